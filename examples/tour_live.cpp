// tour_live.cpp: a live session. Alice and Bob are both online; Bob listens,
// Alice connects. They run the authenticated hybrid handshake over a socket
// pair in frames, compare the safety emoji, and chat through the double
// ratchet, one message of Alice's overtaking another on the way.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "quenlix/lib.hpp"
#include "tour.hpp"

namespace {

using namespace quenlix;

// This application's frame types for the handshake; the library defines only
// TYPE_MSG for conversation messages.
constexpr std::uint8_t TYPE_HELLO = 0x10;
constexpr std::uint8_t TYPE_AUTH_REPLY = 0x11;
constexpr std::uint8_t TYPE_AUTH_CONFIRM = 0x12;

const Bytes AAD = to_bytes(as_bytes("tour live session"));

std::string short_hex(ByteView key) { return to_hex(key.first(8)) + "…"; }

std::optional<Bytes> receive(wire::FdSource& in, std::uint8_t type) {
  auto frame = wire::read_frame(in);
  if (!frame || frame->msg_type != type) return std::nullopt;
  return std::move(frame->payload);
}

bool run() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } closer{fds};
  wire::FdSink bob_out(fds[0]), alice_out(fds[1]);
  wire::FdSource bob_in(fds[0]), alice_in(fds[1]);

  const identity::Identity alice_id = identity::Identity::generate();
  const identity::Identity bob_id = identity::Identity::generate();
  tour::say("Alice's identity key: %s", to_hex(alice_id.public_key()).c_str());
  tour::say("Bob's identity key:   %s", to_hex(bob_id.public_key()).c_str());

  // Bob: a fresh X25519 key and a fresh ML-KEM-768 key, sent as the hello.
  handshake::ResponderStart start = handshake::responder_init();
  const Bytes hello_bytes = wire::encode_hello(start.hello);
  if (!wire::write_frame(bob_out, TYPE_HELLO, hello_bytes)) return false;
  tour::say("Bob -> Alice  hello, %zu bytes (X25519 %s, ML-KEM-768 key)", hello_bytes.size(),
            short_hex(start.hello.x_pub).c_str());

  // Alice: encapsulate to Bob's key, sign the transcript with her identity.
  auto hello_in = receive(alice_in, TYPE_HELLO);
  auto hello = hello_in ? wire::decode_hello(*hello_in) : std::nullopt;
  if (!hello) return false;
  auto step = handshake::initiator_step_auth(*hello, alice_id);
  if (!step) return false;
  const Bytes reply_bytes = wire::encode_auth_reply(step->reply);
  if (!wire::write_frame(alice_out, TYPE_AUTH_REPLY, reply_bytes)) return false;
  tour::say("Alice -> Bob  signed reply, %zu bytes (X25519, ML-KEM ciphertext, signature)", reply_bytes.size());

  // Bob: check Alice's signature, derive the key, sign a confirmation.
  auto reply_in = receive(bob_in, TYPE_AUTH_REPLY);
  auto reply = reply_in ? wire::decode_auth_reply(*reply_in) : std::nullopt;
  if (!reply) return false;
  auto fin = handshake::responder_finish_auth(std::move(start.state), *reply, bob_id);
  if (!fin) return false;
  tour::say("Bob verified the reply; it was signed by %s", short_hex(fin->peer_id).c_str());
  if (!wire::write_frame(bob_out, TYPE_AUTH_CONFIRM, wire::encode_auth_confirm(fin->confirm))) return false;
  tour::say("Bob -> Alice  confirmation, %zu bytes", wire::AUTH_CONFIRM_LEN);

  // Alice: check Bob's confirmation against the transcript she kept.
  auto confirm_in = receive(alice_in, TYPE_AUTH_CONFIRM);
  auto confirm = confirm_in ? wire::decode_auth_confirm(*confirm_in) : std::nullopt;
  if (!confirm) return false;
  auto bob_seen = handshake::initiator_verify_confirm(step->transcript, *confirm);
  if (!bob_seen) return false;
  tour::say("Alice verified the confirmation; it was signed by %s", short_hex(*bob_seen).c_str());
  if (*bob_seen != bob_id.public_key() || fin->peer_id != alice_id.public_key()) return false;

  // The emoji let the two people confirm, out of band, that nobody sits in
  // the middle: both screens must show the same 16.
  const std::string alice_sees = crypto::safety_emoji(step->session_key);
  const std::string bob_sees = crypto::safety_emoji(fin->session_key);
  tour::say("safety emoji on Alice's screen: %s", alice_sees.c_str());
  tour::say("safety emoji on Bob's screen:   %s", bob_sees.c_str());
  if (alice_sees != bob_sees) return false;

  // The session key seeds both ratchets; Alice speaks first.
  ratchet::Ratchet alice = ratchet::Ratchet::init_initiator(step->session_key, hello->x_pub);
  ratchet::Ratchet bob = ratchet::Ratchet::init_responder(fin->session_key, std::move(fin->x_secret));
  tour::say("Bob can send before hearing from Alice: %s", bob.can_send() ? "yes" : "no");

  auto post = [](wire::FdSink& out, const ratchet::RatchetMessage& m) {
    return bool(wire::write_frame(out, wire::TYPE_MSG, m.to_bytes()));
  };
  auto hear = [](wire::FdSource& in, ratchet::Ratchet& r, const char* who) {
    auto payload = receive(in, wire::TYPE_MSG);
    auto msg = payload ? ratchet::RatchetMessage::from_bytes(*payload) : std::nullopt;
    auto text = msg ? r.decrypt(*msg, AAD) : std::nullopt;
    if (!text) return false;
    tour::say("%s reads message #%u: \"%.*s\"", who, msg->header.n, static_cast<int>(text->size()),
              reinterpret_cast<const char*>(text->data()));
    return true;
  };

  const auto first = alice.encrypt(as_bytes("Hi Bob, it's really me."), AAD);
  const auto second = alice.encrypt(as_bytes("Lunch on Friday?"), AAD);
  tour::say("%s", "Alice sends two messages; the network delivers #1 before #0");
  if (!post(alice_out, second) || !post(alice_out, first)) return false;
  if (!hear(bob_in, bob, "Bob") || !hear(bob_in, bob, "Bob")) return false;

  tour::say("Bob can send now: %s", bob.can_send() ? "yes" : "no");
  if (!post(bob_out, bob.encrypt(as_bytes("Friday works. Noon?"), AAD))) return false;
  if (!hear(alice_in, alice, "Alice")) return false;
  if (!post(alice_out, alice.encrypt(as_bytes("Noon it is."), AAD))) return false;
  if (!hear(bob_in, bob, "Bob")) return false;
  tour::say("every reply carried a fresh ratchet key: Alice's is now %s", short_hex(alice.our_public()).c_str());
  return true;
}

QUENLIX_TOUR_STEP(40, "Live session", run);

}  // namespace
