// invite.hpp: invites and asynchronous friend requests.
//
// Two people become contacts without being online together. The inviter (A)
// hands out a card with her identity key, one-time X25519 and ML-KEM-768 keys
// signed by that identity, and a random rendezvous. The requester (B) answers
// with a friend request signed over the transcript of everything exchanged; A
// checks it and answers with her own signature over the same transcript. Both
// end with the same hybrid session key, the same pairwise root and each
// other's identity key. The rendezvous names the relay locations of the
// request and the acceptance and the key that seals what is deposited there.
//
// The module keeps no state: every call is a function of its arguments and
// the random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/pqkem.hpp"

namespace quenlix::invite {

using identity::PublicKey;
using identity::Signature;
using Token = Bytes32;
using EkBytes = ByteArray<pqkem::ENCAPSULATION_KEY_LEN>;
using CtBytes = ByteArray<pqkem::CIPHERTEXT_LEN>;

inline constexpr std::string_view PREKEY_CTX = "quenlix/v1/invite-prekey";
inline constexpr std::string_view TR_CTX = "quenlix/v1/invite-transcript";
static_assert(PREKEY_CTX.size() == 24 && TR_CTX.size() == 28);

// Role bytes of the two transcript signatures.
inline constexpr std::uint8_t ROLE_REQUESTER = 1;
inline constexpr std::uint8_t ROLE_INVITER = 2;

inline constexpr std::size_t INVITE_LEN = 32 + 32 + pqkem::ENCAPSULATION_KEY_LEN + 64 + 32;
inline constexpr std::size_t INVITE_SECRET_LEN = 32 + pqkem::DECAPSULATION_KEY_LEN + pqkem::ENCAPSULATION_KEY_LEN + 32;
inline constexpr std::size_t FRIEND_REQUEST_LEN = 32 + 32 + pqkem::CIPHERTEXT_LEN + 64;
inline constexpr std::size_t ACCEPT_LEN = 64;
static_assert(INVITE_LEN == 1344 && INVITE_SECRET_LEN == 3648 && FRIEND_REQUEST_LEN == 1216 && ACCEPT_LEN == 64);

// Invite is the public card A hands out. Its rendezvous is a secret shared
// with whoever holds the card.
struct Invite {
  PublicKey id_pub{};      // A's identity key
  crypto::X25519Public xpk{};  // the invite's one-time X25519 public key
  EkBytes ek{};            // the invite's one-time ML-KEM-768 encapsulation key
  Signature prekey_sig{};  // A's signature over prekey_signed(id_pub, xpk, ek)
  Secret<32> rendezvous;

  [[nodiscard]] Invite clone() const { return {id_pub, xpk, ek, prekey_sig, rendezvous.clone()}; }
  // to_bytes: id_pub || xpk || ek || prekey_sig || rendezvous, 1344 bytes, in a
  // wiped buffer because of the rendezvous.
  [[nodiscard]] SecretBytes to_bytes() const;
  // from_bytes checks the length only (exactly 1344); the keys are checked
  // when they are used.
  [[nodiscard]] static std::optional<Invite> from_bytes(ByteView b);

  friend bool operator==(const Invite&, const Invite&) = default;
};

// InviteSecret is what A keeps to answer requests to her invite.
struct InviteSecret {
  Secret<32> xsk;  // the invite's X25519 private key, as drawn
  Secret<pqkem::DECAPSULATION_KEY_LEN> dk_bytes;  // ML-KEM-768 decapsulation key
  EkBytes ek{};  // the same encapsulation key as in the card
  Secret<32> rendezvous;  // the same rendezvous as in the card

  [[nodiscard]] InviteSecret clone() const { return {xsk.clone(), dk_bytes.clone(), ek, rendezvous.clone()}; }
  // to_bytes: xsk || dk_bytes || ek || rendezvous, 3648 bytes, wiped buffer.
  [[nodiscard]] SecretBytes to_bytes() const;
  // from_bytes checks the length only (exactly 3648).
  [[nodiscard]] static std::optional<InviteSecret> from_bytes(ByteView b);

  friend bool operator==(const InviteSecret&, const InviteSecret&) = default;
};

// FriendRequest is B's answer to a card.
struct FriendRequest {
  PublicKey id_pub{};          // B's identity key
  crypto::X25519Public xpk{};  // B's ephemeral X25519 key, fresh per request
  CtBytes ct{};                // ML-KEM-768 ciphertext to the invite's ek
  Signature sig{};             // B's signature over signed_transcript(1, t)

  // to_bytes: id_pub || xpk || ct || sig, 1216 bytes.
  [[nodiscard]] Bytes to_bytes() const;
  [[nodiscard]] static std::optional<FriendRequest> from_bytes(ByteView b);

  friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

// Accept is A's answer to a request: her signature over signed_transcript(2, t).
struct Accept {
  Signature sig{};

  [[nodiscard]] Bytes to_bytes() const;
  [[nodiscard]] static std::optional<Accept> from_bytes(ByteView b);

  friend bool operator==(const Accept&, const Accept&) = default;
};

// InvitePair is what create_invite_pair returns.
struct InvitePair {
  Invite invite;
  InviteSecret secret;
};

// RequestOutcome is what B keeps: the request to send, the shared keys, A's
// identity key and the transcript to check A's acceptance against.
struct RequestOutcome {
  FriendRequest request;
  Secret<32> root;
  crypto::SessionKey session_key;
  PublicKey peer_id{};
  Bytes transcript;
};

// AcceptOutcome is what A keeps: the acceptance to send, the shared keys and
// B's identity key.
struct AcceptOutcome {
  Accept accept;
  Secret<32> root;
  crypto::SessionKey session_key;
  PublicKey peer_id{};
};

// create_invite_pair makes a card and its secret: fresh X25519 and ML-KEM-768
// keys and a fresh rendezvous for every invite. Fatal only if the random
// source fails.
[[nodiscard]] InvitePair create_invite_pair(const identity::Identity& me);

// request_friend checks the card's prekey signature under its own id_pub
// before computing anything, then encapsulates and signs. Absent for a card
// whose signature fails, whose ek fails the FIPS 203 modulus check, or whose
// xpk gives an all-zero X25519 result.
[[nodiscard]] std::optional<RequestOutcome> request_friend(const Invite& invite, const identity::Identity& me);

// accept_friend checks the request's signature over the transcript before any
// key is derived. Absent for a bad signature (any changed bit, or a request to
// another invite), an all-zero X25519 result, or a decapsulation key that
// fails the FIPS 203 hash check (a damaged InviteSecret).
// Stateless: the same secret may answer further requests.
[[nodiscard]] std::optional<AcceptOutcome> accept_friend(const InviteSecret& secret, const identity::Identity& me,
                                                         const FriendRequest& req);

// verify_accept checks A's role-2 signature over B's stored transcript.
[[nodiscard]] bool verify_accept(ByteView transcript, const PublicKey& peer_id, const Accept& accept);

// mac: HMAC(rendezvous, label), full 32 bytes.
[[nodiscard]] Secret<32> mac(const Secret<32>& rendezvous, std::string_view label) noexcept;
// request_token: where B deposits his request.
[[nodiscard]] Token request_token(const Secret<32>& rendezvous) noexcept;
// accept_token: where A deposits her acceptance.
[[nodiscard]] Token accept_token(const Secret<32>& rendezvous) noexcept;
// seal_key: the key for sealing what is deposited at those two tokens; secret.
[[nodiscard]] Secret<32> seal_key(const Secret<32>& rendezvous) noexcept;

// prekey_signed: PREKEY_CTX || id_pub || xpk || ek.
[[nodiscard]] Bytes prekey_signed(const PublicKey& id_pub, const crypto::X25519Public& xpk, ByteView ek);
// transcript: id_a || id_b || xpk_a || xpk_b || ek_a || ct, where "a" is the
// inviter and "b" the requester, whichever side computes it.
[[nodiscard]] Bytes transcript(const PublicKey& id_a, const PublicKey& id_b, const crypto::X25519Public& xpk_a,
                               const crypto::X25519Public& xpk_b, ByteView ek_a, ByteView ct);
// signed_transcript: TR_CTX || role || t.
[[nodiscard]] Bytes signed_transcript(std::uint8_t role, ByteView t);

// ---------------------------------------------------------------------------
// Sealing deposits under seal_key
//
// What the relay holds under request_token and accept_token should be sealed:
// a relay, or anyone watching it, must not learn the parties' identity keys.
// These helpers seal under the key of seal_key(rendezvous). The nonce is the
// first 12 bytes of HMAC(key, "quenlix/v1/deposit-nonce" || len(aad) (8
// bytes) || aad || message): never the same for two different messages under
// one key, which matters because every holder of the card shares the key and
// several requesters may seal under it. Sealing the same message again gives
// the same bytes, so a retried deposit is byte-identical. The associated data
// ("quenlix/invite-request/v1", "quenlix/invite-accept/v1") keeps a request
// from being opened as an acceptance. A sealed message is nonce(12) ||
// ciphertext || tag(16).

inline constexpr std::size_t SEALED_OVERHEAD = 28;
inline constexpr std::size_t SEALED_REQUEST_LEN = FRIEND_REQUEST_LEN + SEALED_OVERHEAD;
inline constexpr std::size_t SEALED_ACCEPT_LEN = ACCEPT_LEN + SEALED_OVERHEAD;

[[nodiscard]] Bytes seal_request(const Secret<32>& key, const FriendRequest& request);
// open_request: absent for a wrong key, any change, or a wrong length.
[[nodiscard]] std::optional<FriendRequest> open_request(const Secret<32>& key, ByteView sealed);
[[nodiscard]] Bytes seal_accept(const Secret<32>& key, const Accept& accept);
[[nodiscard]] std::optional<Accept> open_accept(const Secret<32>& key, ByteView sealed);

}  // namespace quenlix::invite
