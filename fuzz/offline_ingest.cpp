// Fuzz target: a live recipient holding prekeys, fed genuine envelopes (with
// and without mix-ins, in any order, repeated) interleaved with arbitrary and
// mutated blobs. Every refusal leaves chain, skipped keys and prekeys exactly
// as they were; a prekey goes only with the envelope that used it; and after
// it all, a genuine envelope still ingests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlix/offline.hpp"

namespace {

using namespace quenlix;
using namespace quenlix::offline;

constexpr std::size_t PREKEYS = 4;

const Secret<32>& root() {
  static const Secret<32> r = Secret<32>::random();
  return r;
}
constexpr Bytes32 SENDER{9};

struct Published {
  std::vector<prekey::PrekeyBundle> bundles;
  std::vector<SecretBytes> private_halves;
};

const Published& published() {
  static const Published p = [] {
    const auto recipient = identity::Identity::generate();
    RecipientOffline issuer(root(), SENDER);
    Published out;
    out.bundles = issuer.issue_prekeys(recipient, PREKEYS, UINT64_MAX);
    out.private_halves = issuer.export_prekeys();
    return out;
  }();
  return p;
}

struct Fingerprint {
  Bytes ck;
  std::uint64_t next;
  std::size_t skipped;
  std::size_t prekeys;
  explicit Fingerprint(const RecipientOffline& r)
      : ck(to_bytes(r.state().ck.view())),
        next(r.state().index),
        skipped(r.chain().skipped_count()),
        prekeys(r.prekeys_outstanding()) {}
  bool operator==(const Fingerprint&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Published& pub = published();
  RecipientOffline rx(root(), SENDER);
  rx.import_prekeys(pub.private_halves);
  SenderOffline tx(root(), SENDER);
  std::vector<Bytes> sent;
  std::vector<bool> used(PREKEYS, false);

  Reader r(ByteView(data, size));
  while (auto op = r.read_u8()) {
    Bytes blob;
    if (*op < 64) {
      // Compose the next genuine envelope; one in four uses an unused bundle.
      const prekey::PrekeyBundle* mix = nullptr;
      if (*op % 4 == 0 && !used[*op / 4 % PREKEYS]) {
        used[*op / 4 % PREKEYS] = true;
        mix = &pub.bundles[*op / 4 % PREKEYS];
      }
      sent.push_back(*tx.compose(ByteArray<2>{*op, static_cast<std::uint8_t>(sent.size())}, mix));
      continue;
    }
    if (*op < 160) {
      if (sent.empty()) continue;
      blob = sent[*op % sent.size()];
      if (*op >= 128) {
        const auto pos = r.read_u8();
        if (!pos) break;
        blob[(*pos * 7u) % blob.size()] ^= static_cast<std::uint8_t>(*op);
      }
    } else {
      const auto len = r.read_u16();
      if (!len) break;
      blob = to_bytes(*r.read_bytes(std::min<std::size_t>(*len, r.remaining())));
    }
    const Fingerprint before(rx);
    const auto pt = rx.ingest(blob);
    if (!pt && !(Fingerprint(rx) == before)) __builtin_trap();
    if (pt && Fingerprint(rx).prekeys + 1 < before.prekeys) __builtin_trap();
  }
  // Ingesting everything in send order leaves the recipient level with the
  // sender, and a fresh envelope opens.
  for (const Bytes& e : sent) (void)rx.ingest(e);
  const auto last = tx.compose(ByteArray<1>{0xee});
  const auto pt = rx.ingest(*last);
  if (!pt || pt->size() != 1 || (*pt)[0] != 0xee) __builtin_trap();
  return 0;
}
