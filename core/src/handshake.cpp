// handshake.cpp: the hybrid X25519 + ML-KEM-768 handshake, plain and
// authenticated.
#include "quenlix/handshake.hpp"

namespace quenlix::handshake {

namespace {

// finish is responder_finish on a borrowed state; the public entry points own
// the state and release it on every path.
std::optional<SessionKey> finish(const ResponderState& state, const InitiatorReply& reply, ByteView transcript) {
  auto x_ss = crypto::x25519_shared(state.x_secret, reply.x_pub);
  if (!x_ss) return std::nullopt;
  const pqkem::SharedSecret pq_ss = pqkem::decapsulate(state.dk, reply.ct);
  return crypto::hybrid_session_key(*x_ss, pq_ss, transcript);
}

struct StepWithTranscript {
  InitiatorStep step;
  Bytes transcript;
};

std::optional<StepWithTranscript> step_with_transcript(const ResponderHello& hello) {
  // FIPS 203 requires the modulus check before encapsulating to a peer's key;
  // no honest responder sends a key that fails it, so refusing costs nothing.
  if (!pqkem::check_encapsulation_key(hello.ek)) return std::nullopt;
  // x_i lives only in this frame and is wiped with it.
  const X25519Secret x_i = random_x25519();
  const X25519Public x_pub_i = crypto::x25519_public(x_i);
  auto x_ss = crypto::x25519_shared(x_i, hello.x_pub);
  if (!x_ss) return std::nullopt;
  pqkem::Encapsulation enc = pqkem::encapsulate(hello.ek);
  Bytes transcript = auth_transcript(hello.x_pub, x_pub_i, hello.ek.bytes, enc.ct.bytes);
  SessionKey key = crypto::hybrid_session_key(*x_ss, enc.shared_secret, transcript);
  return StepWithTranscript{InitiatorStep{InitiatorReply{x_pub_i, enc.ct}, std::move(key)}, std::move(transcript)};
}

}  // namespace

X25519Secret random_x25519() noexcept { return X25519Secret::random(); }

ResponderStart responder_init() {
  X25519Secret x_secret = random_x25519();
  const X25519Public x_pub = crypto::x25519_public(x_secret);
  pqkem::KeyPair kp = pqkem::generate();
  ResponderStart out{ResponderState{std::move(x_secret), std::move(kp.dk), kp.ek.bytes},
                     ResponderHello{x_pub, kp.ek}};
  return out;
}

std::optional<InitiatorStep> initiator_step(const ResponderHello& hello) {
  auto s = step_with_transcript(hello);
  if (!s) return std::nullopt;
  return std::move(s->step);
}

std::optional<SessionKey> responder_finish(ResponderState state, const InitiatorReply& reply) {
  const X25519Public x_pub_r = crypto::x25519_public(state.x_secret);
  const Bytes transcript = auth_transcript(x_pub_r, reply.x_pub, state.ek_bytes, reply.ct.bytes);
  return finish(state, reply, transcript);
}

std::optional<ResponderRatchetKeys> responder_finish_ratchet(ResponderState state, const InitiatorReply& reply) {
  X25519Secret kept = state.x_secret.clone();
  auto key = responder_finish(std::move(state), reply);
  if (!key) return std::nullopt;
  return ResponderRatchetKeys{std::move(*key), std::move(kept)};
}

std::optional<InitiatorAuthStep> initiator_step_auth(const ResponderHello& hello, const identity::Identity& my_id) {
  auto s = step_with_transcript(hello);
  if (!s) return std::nullopt;
  const identity::Signature sig = my_id.sign(signed_payload(ROLE_INITIATOR, s->transcript));
  return InitiatorAuthStep{AuthReply{s->step.reply, my_id.public_key(), sig}, std::move(s->step.session_key),
                           std::move(s->transcript)};
}

std::optional<ResponderAuthFinish> responder_finish_auth(ResponderState state, const AuthReply& ar,
                                                         const identity::Identity& my_id) {
  const X25519Public x_pub_r = crypto::x25519_public(state.x_secret);
  const Bytes transcript = auth_transcript(x_pub_r, ar.reply.x_pub, state.ek_bytes, ar.reply.ct.bytes);
  // The signature is checked before any key agreement: an unauthenticated
  // reply costs the responder one verification and nothing secret.
  if (!identity::verify(ar.id_pub, signed_payload(ROLE_INITIATOR, transcript), ar.sig)) return std::nullopt;
  auto key = finish(state, ar.reply, transcript);
  if (!key) return std::nullopt;
  const identity::Signature sig = my_id.sign(signed_payload(ROLE_RESPONDER, transcript));
  return ResponderAuthFinish{std::move(*key), ar.id_pub, AuthConfirm{my_id.public_key(), sig},
                             state.x_secret.clone()};
}

std::optional<identity::PublicKey> initiator_verify_confirm(ByteView transcript, const AuthConfirm& confirm) {
  if (!identity::verify(confirm.id_pub, signed_payload(ROLE_RESPONDER, transcript), confirm.sig)) {
    return std::nullopt;
  }
  return confirm.id_pub;
}

Bytes auth_transcript(const X25519Public& x_pub_r, const X25519Public& x_pub_i, ByteView ek, ByteView ct) {
  return concat({x_pub_r, x_pub_i, ek, ct});
}

Bytes signed_payload(std::uint8_t role, ByteView transcript) {
  return concat({as_bytes(AUTH_CONTEXT), ByteView(&role, 1), transcript});
}

}  // namespace quenlix::handshake
