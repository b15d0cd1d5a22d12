// ratchet.hpp: the double ratchet that carries a live conversation after the
// handshake.
//
// Every message has its own key from a symmetric hash chain (forward secrecy);
// every change of speaker brings a fresh X25519 exchange that re-seeds the
// chains through the root key (recovery after a compromise). Keys of skipped
// messages wait in a bounded store, so messages may arrive late or out of
// order.
//
// Seeding after the handshake: the initiator calls init_initiator(session key,
// hello.x_pub) and may send at once; the responder calls init_responder(session
// key, the X25519 secret its finishing call returned) and can send only after
// its first successful decrypt.
//
// Message numbers. A message number never repeats under one chain: the largest
// number a chain carries is 2^32 - 2. A sending chain that has used it is
// exhausted (can_send is false) until a message from the peer turns the
// ratchet and opens a new chain; decrypt refuses a header whose n is 2^32 - 1,
// which no conforming sender produces, so the receive counter cannot wrap.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"

namespace quenlix::ratchet {

using crypto::SessionKey;
using crypto::X25519Public;
using crypto::X25519Secret;

// MAX_SKIP bounds how far one decrypt may skip ahead in a receiving chain
// (exactly 256 is allowed); MAX_TOTAL_SKIP bounds the skipped-key store
// (exactly 2000 entries is allowed). Together they bound the work and memory a
// peer or an attacker can cause.
inline constexpr std::uint32_t MAX_SKIP = 256;
inline constexpr std::size_t MAX_TOTAL_SKIP = 2000;
// MAX_MESSAGE_NUMBER is the largest message number a chain carries.
inline constexpr std::uint32_t MAX_MESSAGE_NUMBER = std::numeric_limits<std::uint32_t>::max() - 1;

inline constexpr std::size_t HEADER_LEN = 40;

inline constexpr std::string_view RK_LABEL = "quenlix/v1/ratchet-rk";
inline constexpr std::string_view MSG_LABEL = "quenlix/v1/msg";
static_assert(RK_LABEL.size() == 21 && MSG_LABEL.size() == 14);

// DhKeyPair is one ratchet key pair; the secret is wiped on release.
// (`public` is a C++ keyword, so the public half is public_key.)
struct DhKeyPair {
  X25519Secret secret;
  X25519Public public_key;

  // generate draws 32 fresh random bytes; fatal if the random source fails.
  [[nodiscard]] static DhKeyPair generate() noexcept;
  // from_secret takes the secret over.
  [[nodiscard]] static DhKeyPair from_secret(X25519Secret secret) noexcept;
  [[nodiscard]] DhKeyPair clone() const noexcept { return {secret.clone(), public_key}; }
};

// Header travels in clear and is authenticated as associated data.
// Bytes: dh(32) || pn(4, big-endian) || n(4, big-endian).
struct Header {
  X25519Public dh;
  std::uint32_t pn;
  std::uint32_t n;

  [[nodiscard]] ByteArray<HEADER_LEN> to_bytes() const noexcept;
  // from_bytes accepts exactly 40 bytes.
  [[nodiscard]] static std::optional<Header> from_bytes(ByteView b) noexcept;
  friend bool operator==(const Header&, const Header&) = default;
};

// RatchetMessage is a header and the AEAD output (plaintext + 16 bytes).
//
// to_bytes / from_bytes are a transport encoding for applications that need
// one: the 40 header bytes followed by the ciphertext, with no length field, so
// the message must travel in a container that delimits it (a TYPE_MSG frame
// does). from_bytes refuses anything shorter than a header and a tag.
struct RatchetMessage {
  Header header;
  Bytes ciphertext;

  [[nodiscard]] Bytes to_bytes() const;
  [[nodiscard]] static std::optional<RatchetMessage> from_bytes(ByteView b);
  friend bool operator==(const RatchetMessage&, const RatchetMessage&) = default;
};

inline constexpr std::size_t MIN_MESSAGE_LEN = HEADER_LEN + crypto::TAG_LEN;

namespace detail {

// The key derivations, exposed for tests.
struct RootStep {
  Secret<32> root_key;
  Secret<32> chain_key;
};
struct ChainStep {
  Secret<32> chain_key;
  Secret<32> message_key;
};
struct MessageKeys {
  crypto::AeadKey key;
  crypto::Nonce nonce;
};

// kdf_rk: HKDF-SHA-256(salt = rk, IKM = dh, info = RK_LABEL, 64 bytes).
[[nodiscard]] RootStep kdf_rk(const Secret<32>& rk, const Secret<32>& dh) noexcept;
// kdf_ck: next chain key HMAC(ck, 0x02), message key HMAC(ck, 0x01).
[[nodiscard]] ChainStep kdf_ck(const Secret<32>& ck) noexcept;
// message_key_nonce: HKDF-SHA-256(no salt, IKM = mk, info = MSG_LABEL, 44
// bytes): the AEAD key, then the nonce.
[[nodiscard]] MessageKeys message_key_nonce(const Secret<32>& mk) noexcept;

}  // namespace detail

// Ratchet is one side of a session: a value with one owner. encrypt and
// decrypt change it and must not run concurrently on it. Releasing it wipes
// every key it holds.
class Ratchet {
 public:
  // init_initiator starts with a sending chain from the session key and a
  // first DH with the responder's handshake key (already checked by the
  // handshake). Fatal if the random source fails.
  [[nodiscard]] static Ratchet init_initiator(const SessionKey& session_key,
                                              const X25519Public& their_dh_public) noexcept;
  // init_responder takes the handshake X25519 secret over as its first ratchet
  // key pair; it has no chains until its first decrypt.
  [[nodiscard]] static Ratchet init_responder(const SessionKey& session_key, X25519Secret our_dh_secret) noexcept;

  Ratchet(Ratchet&&) noexcept = default;
  Ratchet& operator=(Ratchet&&) noexcept = default;

  // can_send: a sending chain exists and is not exhausted.
  [[nodiscard]] bool can_send() const noexcept;

  // encrypt seals the plaintext under the next message key, with aad ||
  // header bytes as associated data. Calling it when can_send is false is a
  // caller's error that stops the process: "no sending chain yet — receive a
  // message first" (no chain), or "sending chain exhausted — receive a message
  // first" (2^32 - 1 messages sent on it). It never produces a message then.
  [[nodiscard]] RatchetMessage encrypt(ByteView plaintext, ByteView aad);

  // decrypt returns the plaintext, or absent, without saying why, when a skip
  // passes MAX_SKIP or MAX_TOTAL_SKIP, the peer's new ratchet key is zero or
  // of small order, no receiving chain exists, n is 2^32 - 1, or the tag does
  // not verify. The aad must be the one given to encrypt.
  //
  // Every change (skipped keys stored, a used skipped key removed, the DH
  // ratchet step, the chain advance) is staged and committed only when the tag
  // verifies: a forged, damaged or replayed message changes nothing and can
  // never make a genuine message unreadable.
  [[nodiscard]] std::optional<Bytes> decrypt(const RatchetMessage& msg, ByteView aad);

  // Observers, for the application's bookkeeping and for tests. None of them
  // reveals a secret.
  [[nodiscard]] const X25519Public& our_public() const noexcept { return state_.dhs.public_key; }
  [[nodiscard]] const std::optional<X25519Public>& their_public() const noexcept { return state_.dhr; }
  [[nodiscard]] std::uint32_t sent_in_chain() const noexcept { return state_.ns; }
  [[nodiscard]] std::uint32_t received_in_chain() const noexcept { return state_.nr; }
  [[nodiscard]] std::uint32_t previous_chain_length() const noexcept { return state_.pn; }
  [[nodiscard]] std::size_t skipped_count() const noexcept { return skipped_.size(); }

 private:
  // The chain state apart from the skipped store. It is small, so decrypt
  // works on a copy and swaps it in when the tag verifies.
  struct ChainState {
    DhKeyPair dhs;
    std::optional<X25519Public> dhr;
    Secret<32> rk;
    std::optional<Secret<32>> cks;
    std::optional<Secret<32>> ckr;
    std::uint32_t ns = 0;
    std::uint32_t nr = 0;
    std::uint32_t pn = 0;
    [[nodiscard]] ChainState clone() const;
  };
  using SkippedKey = std::pair<X25519Public, std::uint32_t>;
  struct Staged;

  explicit Ratchet(ChainState s) noexcept : state_(std::move(s)) {}
  [[nodiscard]] bool skip_message_keys(Staged& st, std::uint32_t until) const;
  [[nodiscard]] static bool dh_ratchet(ChainState& s, const Header& header);

  ChainState state_;
  // An ordered map keyed by the peer's bytes: no hash to flood, and the size
  // is capped at MAX_TOTAL_SKIP anyway.
  std::map<SkippedKey, Secret<32>> skipped_;

  friend struct RatchetTestAccess;
};

}  // namespace quenlix::ratchet
