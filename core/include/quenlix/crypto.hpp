// crypto.hpp: the shared primitives and key derivations of quenlix_core.
//
// Every other module reaches X25519, HMAC/HKDF-SHA-256, SHA-256/512 and
// ChaCha20-Poly1305 through here, so that each use follows one convention:
// contributory X25519, transcript-bound session keys, the at-rest blob, and the
// safety emoji.
#pragma once

#include <optional>
#include <string>

#include "quenlix/common.hpp"

namespace quenlix::crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t AT_REST_SALT_LEN = 16;
// An at-rest blob is always this much longer than its plaintext.
inline constexpr std::size_t AT_REST_OVERHEAD = AT_REST_SALT_LEN + TAG_LEN;

using X25519Secret = Secret<32>;
using X25519Public = Bytes32;
using SessionKey = Secret<32>;
using AeadKey = Secret<32>;
using Nonce = Bytes12;

// ---------------------------------------------------------------------------
// X25519

// x25519_generate draws a fresh 32-byte secret (clamped at use, never stored
// clamped). Fatal if the random source fails.
[[nodiscard]] X25519Secret x25519_generate() noexcept;

// x25519_public is the public u-coordinate of a secret.
[[nodiscard]] X25519Public x25519_public(const X25519Secret& secret) noexcept;

// x25519_shared is the contributory agreement: absent when the output is all
// zero (a zero or small-order peer key), decided by a full OR fold with one
// test at the end.
[[nodiscard]] std::optional<Secret<32>> x25519_shared(const X25519Secret& secret,
                                                      const X25519Public& peer) noexcept;

// ---------------------------------------------------------------------------
// Hashes and keyed derivations (SHA-256 runs on the fast internal engine)

[[nodiscard]] Bytes32 sha256(ByteView data) noexcept;
[[nodiscard]] Bytes64 sha512(ByteView data) noexcept;

// hmac_sha256 of the concatenation of `parts` (no length prefixes) under any
// key length; keys longer than 64 bytes are hashed first as RFC 2104 says.
[[nodiscard]] Secret<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) noexcept;
[[nodiscard]] Secret<32> hmac_sha256(ByteView key, ByteView data) noexcept;

// hkdf_sha256 is RFC 5869 extract-then-expand. An empty salt means 32 zero
// bytes. Absent only when length exceeds 255 * 32.
[[nodiscard]] std::optional<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                                     std::size_t length);
// hkdf_sha256_32 is the common 32-byte case; it cannot fail.
[[nodiscard]] Secret<32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) noexcept;

// ---------------------------------------------------------------------------
// Session keys

// derive_session_key: HKDF-SHA-256, no salt, info "quenlix/v1/hybrid-kem" ||
// transcript, 32 bytes.
[[nodiscard]] SessionKey derive_session_key(ByteView ikm, ByteView transcript) noexcept;

// hybrid_session_key binds both shared secrets (X25519 first) and the whole
// transcript; the 64-byte input is wiped before returning.
[[nodiscard]] SessionKey hybrid_session_key(const Secret<32>& x25519_ss, const Secret<32>& ml_kem_ss,
                                            ByteView transcript) noexcept;

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305 (IETF)

// seal returns ciphertext || 16-byte tag.
[[nodiscard]] Bytes seal(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView plaintext);
// seal_into writes ciphertext || tag into `out` (plaintext.size() + 16 bytes);
// `out` may alias nothing but itself.
void seal_into(const AeadKey& key, const Nonce& nonce, ByteView aad, ByteView plaintext,
               MutableByteView out) noexcept;

// open returns the plaintext only when the tag verifies; absent for input
// shorter than the tag or any failure, without saying which.
[[nodiscard]] std::optional<Bytes> open(const AeadKey& key, const Nonce& nonce, ByteView aad,
                                        ByteView ciphertext);
// open_secret is open into a wiped buffer, for plaintexts that are secrets.
[[nodiscard]] std::optional<SecretBytes> open_secret(const AeadKey& key, const Nonce& nonce,
                                                     ByteView aad, ByteView ciphertext);
// open_into verifies and decrypts into `out` (ciphertext.size() - 16 bytes);
// false, with `out` zeroed, on failure.
[[nodiscard]] bool open_into(const AeadKey& key, const Nonce& nonce, ByteView aad,
                             ByteView ciphertext, MutableByteView out) noexcept;

// ---------------------------------------------------------------------------
// At rest

// at_rest_subkey: HKDF-SHA-256, salt = salt, IKM = master_key, info =
// "quenlix/v1/at-rest/" || domain, 32 bytes.
[[nodiscard]] Secret<32> at_rest_subkey(const Secret<32>& master_key, ByteView salt,
                                        ByteView domain) noexcept;

// seal_at_rest returns salt(16) || ciphertext || tag(16) under a subkey that
// is new for every call, so the all-zero nonce never repeats under one key.
// Fatal if the random source fails.
[[nodiscard]] Bytes seal_at_rest(const Secret<32>& master_key, ByteView aad, ByteView plaintext);

// open_at_rest: the plaintext, in a wiped buffer, or absent for any failure
// (wrong key, wrong AAD, changed byte, shorter than 32 bytes).
[[nodiscard]] std::optional<SecretBytes> open_at_rest(const Secret<32>& master_key, ByteView aad,
                                                      ByteView blob);

// ---------------------------------------------------------------------------
// Safety emoji

// safety_emoji: 16 emoji, joined by single spaces, from the first 8 bytes of
// derive_session_key(session_key, "sas"), high nibble first.
[[nodiscard]] std::string safety_emoji(const SessionKey& session_key);

}  // namespace quenlix::crypto
