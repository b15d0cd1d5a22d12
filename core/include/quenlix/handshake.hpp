// handshake.hpp: the hybrid key agreement that opens a live session.
//
// Each side contributes an ephemeral X25519 key and the responder an ephemeral
// ML-KEM-768 key; the 32-byte session key binds both shared secrets and a
// transcript of every public value. The plain variant proves no identity (users
// compare the safety emoji); the authenticated variant binds each side's
// Ed25519 identity to the transcript with a signature.
//
// Calling order, plain: responder_init (send the hello), initiator_step (send
// the reply), responder_finish or responder_finish_ratchet.
// Calling order, authenticated: responder_init, initiator_step_auth (send the
// AuthReply, keep the transcript), responder_finish_auth (send the
// AuthConfirm), initiator_verify_confirm with the kept transcript.
//
// After it, the initiator seeds its ratchet with the session key and the
// hello's x_pub, the responder with the session key and the X25519 secret the
// finishing call returns.
#pragma once

#include <optional>
#include <string_view>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/pqkem.hpp"

namespace quenlix::handshake {

using crypto::SessionKey;
using crypto::X25519Public;
using crypto::X25519Secret;

// The transcript is x_pub_r || x_pub_i || ek || ct, fixed widths, no prefixes.
inline constexpr std::size_t TRANSCRIPT_LEN =
    32 + 32 + pqkem::ENCAPSULATION_KEY_LEN + pqkem::CIPHERTEXT_LEN;
static_assert(TRANSCRIPT_LEN == 2336);

// Signature context; the role byte after it keeps one side's signature from
// being reflected as the other's.
inline constexpr std::string_view AUTH_CONTEXT = "quenlix/handshake-auth/v1";
static_assert(AUTH_CONTEXT.size() == 25);
inline constexpr std::uint8_t ROLE_INITIATOR = 0;
inline constexpr std::uint8_t ROLE_RESPONDER = 1;

// ResponderState is the responder's secret half of the exchange. It never
// leaves the responder and is single use: every finishing call takes it by
// value and releases it, wiping the X25519 secret and the decapsulation key,
// whether the call succeeds or not. It cannot be copied.
struct ResponderState {
  X25519Secret x_secret;
  pqkem::DecapsulationKey dk;
  // The encapsulation key exactly as sent in the hello: the responder's
  // transcript uses these bytes, not a re-encoding.
  ByteArray<pqkem::ENCAPSULATION_KEY_LEN> ek_bytes;
};

// ResponderHello: the responder's first message.
struct ResponderHello {
  X25519Public x_pub;
  pqkem::EncapsulationKey ek;
  friend bool operator==(const ResponderHello&, const ResponderHello&) = default;
};

// InitiatorReply: the initiator's answer in the plain variant.
struct InitiatorReply {
  X25519Public x_pub;
  pqkem::Ciphertext ct;
  friend bool operator==(const InitiatorReply&, const InitiatorReply&) = default;
};

// AuthReply: the reply plus the initiator's identity and its signature over
// signed_payload(ROLE_INITIATOR, transcript).
struct AuthReply {
  InitiatorReply reply;
  identity::PublicKey id_pub;
  identity::Signature sig;
  friend bool operator==(const AuthReply&, const AuthReply&) = default;
};

// AuthConfirm: the responder's identity and its signature over
// signed_payload(ROLE_RESPONDER, transcript).
struct AuthConfirm {
  identity::PublicKey id_pub;
  identity::Signature sig;
  friend bool operator==(const AuthConfirm&, const AuthConfirm&) = default;
};

// Results of the steps, named after what they carry.
struct ResponderStart {
  ResponderState state;  // keep it, never send it
  ResponderHello hello;  // send it
};

struct InitiatorStep {
  InitiatorReply reply;
  SessionKey session_key;
};

struct ResponderRatchetKeys {
  SessionKey session_key;
  X25519Secret x_secret;  // the responder's first ratchet secret
};

struct InitiatorAuthStep {
  AuthReply reply;
  SessionKey session_key;
  Bytes transcript;  // keep until initiator_verify_confirm has run
};

struct ResponderAuthFinish {
  SessionKey session_key;
  identity::PublicKey peer_id;  // the initiator's identity, verified
  AuthConfirm confirm;          // send it
  X25519Secret x_secret;        // the responder's first ratchet secret
};

// random_x25519 is an X25519 secret of 32 fresh random bytes (clamped at use).
// Fatal if the random source fails.
[[nodiscard]] X25519Secret random_x25519() noexcept;

// responder_init makes a fresh X25519 key and a fresh ML-KEM-768 key pair.
// Fatal if the random source fails.
[[nodiscard]] ResponderStart responder_init();

// initiator_step answers a hello. Absent when the hello's X25519 key is zero or
// of small order, or when its ML-KEM key fails the FIPS 203 modulus check (a
// coefficient >= q, which no honest responder sends). The initiator keeps no
// X25519 secret afterwards.
[[nodiscard]] std::optional<InitiatorStep> initiator_step(const ResponderHello& hello);

// responder_finish derives the session key from the reply; absent when the
// reply's X25519 key is zero or of small order. A changed ML-KEM ciphertext is
// not detected here: it yields a different key, so the first message sealed
// under it fails to open.
[[nodiscard]] std::optional<SessionKey> responder_finish(ResponderState state, const InitiatorReply& reply);

// responder_finish_ratchet is responder_finish that also hands back the
// responder's X25519 secret, which becomes its first ratchet key pair.
[[nodiscard]] std::optional<ResponderRatchetKeys> responder_finish_ratchet(ResponderState state,
                                                                           const InitiatorReply& reply);

// initiator_step_auth is initiator_step plus an identity signature over the
// transcript. Absent when initiator_step is.
[[nodiscard]] std::optional<InitiatorAuthStep> initiator_step_auth(const ResponderHello& hello,
                                                                   const identity::Identity& my_id);

// responder_finish_auth checks the initiator's signature first (no key
// agreement runs for a bad one), then finishes and signs the confirmation.
// Absent on a bad signature or a refused X25519 key. The returned peer_id is
// verified against the transcript only: whether it is the expected person is
// the caller's decision (pins).
[[nodiscard]] std::optional<ResponderAuthFinish> responder_finish_auth(ResponderState state,
                                                                       const AuthReply& ar,
                                                                       const identity::Identity& my_id);

// initiator_verify_confirm returns the responder's identity key when its
// confirmation signs the kept transcript; absent otherwise.
[[nodiscard]] std::optional<identity::PublicKey> initiator_verify_confirm(ByteView transcript,
                                                                          const AuthConfirm& confirm);

// auth_transcript is x_pub_r || x_pub_i || ek || ct.
[[nodiscard]] Bytes auth_transcript(const X25519Public& x_pub_r, const X25519Public& x_pub_i, ByteView ek,
                                    ByteView ct);

// signed_payload is AUTH_CONTEXT || role || transcript.
[[nodiscard]] Bytes signed_payload(std::uint8_t role, ByteView transcript);

}  // namespace quenlix::handshake
