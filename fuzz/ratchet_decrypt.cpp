// Fuzz target: Ratchet::decrypt of arbitrary messages against a live session.
//
// The input is a list of operations on Bob's side of a fresh session: deliver a
// genuine message of Alice's, or deliver a message built from the input (a
// header from the input or from a genuine message, ciphertext from the input
// or a genuine ciphertext with flipped bits). Invariants after every step:
// only a genuine message ever opens, to its own text; a refused message changes
// nothing Bob shows; the skipped store stays within its bound. At the end every
// genuine message not yet read still opens, and the conversation continues in
// both directions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quenlix/ratchet.hpp"

namespace {

using namespace quenlix;
using ratchet::Ratchet;
using ratchet::RatchetMessage;
using crypto::X25519Public;
using crypto::X25519Secret;

struct View {
  X25519Public ours;
  std::optional<X25519Public> theirs;
  std::uint32_t ns, nr, pn;
  std::size_t skipped;
  bool can_send;
  friend bool operator==(const View&, const View&) = default;
};

View view(const Ratchet& r) {
  return {r.our_public(),        r.their_public(),   r.sent_in_chain(), r.received_in_chain(),
          r.previous_chain_length(), r.skipped_count(), r.can_send()};
}

const Bytes AAD = to_bytes(as_bytes("fuzz"));

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(ByteView(data, size));
  const crypto::SessionKey sk(ByteArray<32>{7});
  X25519Secret bob_secret = crypto::x25519_generate();
  const X25519Public bob_pub = crypto::x25519_public(bob_secret);
  Ratchet alice = Ratchet::init_initiator(sk, bob_pub);
  Ratchet bob = Ratchet::init_responder(sk, std::move(bob_secret));

  // Alice's genuine messages: two chains, so that a DH step is on the way.
  std::vector<RatchetMessage> genuine;
  std::vector<std::string> texts;
  std::vector<bool> read;
  auto alice_sends = [&](int count) {
    for (int i = 0; i < count; ++i) {
      texts.push_back("genuine " + std::to_string(texts.size()));
      genuine.push_back(alice.encrypt(as_bytes(texts.back()), AAD));
      read.push_back(false);
    }
  };
  alice_sends(4);
  check(bob.decrypt(genuine[0], AAD).has_value());
  read[0] = true;
  check(alice.decrypt(bob.encrypt(as_bytes("turn"), AAD), AAD).has_value());
  alice_sends(4);

  while (!in.at_end()) {
    const std::uint8_t op = *in.read_u8();
    RatchetMessage m;
    if (op % 4 == 0) {
      const std::size_t i = (op / 4) % genuine.size();
      m = genuine[i];
    } else {
      const RatchetMessage& base = genuine[(op / 4) % genuine.size()];
      m = base;
      if (op % 4 == 1) {  // header from the input
        auto h = in.read_array<ratchet::HEADER_LEN>();
        if (!h) break;
        m.header = *ratchet::Header::from_bytes(*h);
      } else if (op % 4 == 2) {  // small changes to a genuine header
        auto pn = in.read_u16();
        auto n = in.read_u16();
        if (!pn || !n) break;
        m.header.pn = *pn;
        m.header.n = *n;
      }
      auto len = in.read_u8();
      if (!len) break;
      if (*len < 0x80) {
        m.ciphertext[*len % m.ciphertext.size()] ^= static_cast<std::uint8_t>(1 + (op >> 3));
      } else {
        auto ct = in.read_bytes(std::min<std::size_t>(*len - 0x80, in.remaining()));
        m.ciphertext = to_bytes(*ct);
      }
    }
    const View before = view(bob);
    auto pt = bob.decrypt(m, AAD);
    check(bob.skipped_count() <= ratchet::MAX_TOTAL_SKIP);
    if (!pt) {
      check(view(bob) == before);
      continue;
    }
    // Only a genuine, unread message opens, and to its own text.
    bool matched = false;
    for (std::size_t i = 0; i < genuine.size(); ++i) {
      if (!read[i] && genuine[i] == m) {
        check(std::string(pt->begin(), pt->end()) == texts[i]);
        read[i] = true;
        matched = true;
        break;
      }
    }
    check(matched);
  }

  for (std::size_t i = 0; i < genuine.size(); ++i) {
    if (read[i]) continue;
    auto pt = bob.decrypt(genuine[i], AAD);
    check(pt.has_value() && std::string(pt->begin(), pt->end()) == texts[i]);
  }
  alice_sends(1);
  check(bob.decrypt(genuine.back(), AAD).has_value());
  check(alice.decrypt(bob.encrypt(as_bytes("still talking"), AAD), AAD).has_value());
  return 0;
}
