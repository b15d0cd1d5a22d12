// prekey.hpp: one-time hybrid prekeys that re-seed the offline chains.
//
// A recipient who expects to be offline publishes signed one-time prekeys,
// each a fresh X25519 key pair together with a fresh ML-KEM-768 key pair. A
// sender who fetched one runs a hybrid agreement against it without any
// interaction and sends the MixHeader with its next offline message; both
// ends then mix the 64-byte hybrid secret into their chains. The private
// halves never leave the recipient and are deleted after use, so an attacker
// who had learned a chain state loses it again, and the ML-KEM half keeps
// that true against a quantum adversary.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/pqkem.hpp"

namespace quenlix::prekey {

inline constexpr std::size_t BUNDLE_ID_LEN = 16;
inline constexpr std::size_t HYBRID_SECRET_LEN = 64;
// BUNDLE_LEN: id(16) || x_pk(32) || expiry(8) || sig(64) || kem_ek(1184).
inline constexpr std::size_t BUNDLE_LEN = 1304;
// PREKEY_LEN: id(16) || expiry(8) || x_sk(32) || kem_dk(2400).
inline constexpr std::size_t PREKEY_LEN = 2456;
// MIX_HEADER_LEN: bundle_id(16) || eph_pk(32) || kem_ct(1088).
inline constexpr std::size_t MIX_HEADER_LEN = 1136;

static_assert(BUNDLE_LEN == BUNDLE_ID_LEN + 32 + 8 + 64 + pqkem::ENCAPSULATION_KEY_LEN);
static_assert(PREKEY_LEN == BUNDLE_ID_LEN + 8 + 32 + pqkem::DECAPSULATION_KEY_LEN);
static_assert(MIX_HEADER_LEN == BUNDLE_ID_LEN + 32 + pqkem::CIPHERTEXT_LEN);

using BundleId = Bytes16;
// HybridSecret: bytes 0..32 the X25519 secret, 32..64 the ML-KEM secret.
using HybridSecret = Secret<HYBRID_SECRET_LEN>;

// signed_bytes is what a bundle's signature covers:
// "quenlix/v1/prekey-bundle" || id || x_pk || kem_ek || expiry (8 bytes).
// Note the order differs from the serialized bundle.
[[nodiscard]] Bytes signed_bytes(const BundleId& id, const Bytes32& x_pk, ByteView kem_ek,
                                 std::uint64_t expiry);

// PrekeyBundle is the public, signed half of a one-time prekey. It is a plain,
// copyable value.
struct PrekeyBundle {
  BundleId id{};
  crypto::X25519Public x_pk{};
  Bytes kem_ek;  // 1184 bytes when valid
  std::uint64_t expiry = 0;
  identity::Signature sig{};

  // verify is true only if kem_ek is 1184 bytes, now < expiry (a bundle is
  // already invalid at the second of its expiry) and sig verifies under
  // publisher_id, checked in that order.
  [[nodiscard]] bool verify(const identity::PublicKey& publisher_id, std::uint64_t now) const;

  // to_bytes is the 1304-byte form. A bundle whose kem_ek is not 1184 bytes
  // cannot come from generate or from_bytes; serialising one is a caller's
  // error and stops the process.
  [[nodiscard]] Bytes to_bytes() const;
  // from_bytes parses exactly 1304 bytes; it checks neither signature nor
  // expiry.
  [[nodiscard]] static std::optional<PrekeyBundle> from_bytes(ByteView bytes);

  friend bool operator==(const PrekeyBundle&, const PrekeyBundle&) = default;
};

// OneTimePrekey is the private half, held by the recipient only. x_sk is kept
// exactly as drawn from the random source (clamped at use, never stored
// clamped), so its serialisation is byte-stable.
struct OneTimePrekey {
  BundleId id{};
  crypto::X25519Secret x_sk;
  pqkem::DecapsulationKey kem_dk;
  std::uint64_t expiry = 0;

  struct Generated;
  // generate draws a fresh id, X25519 secret and ML-KEM-768 pair and signs the
  // public half with `signer`. Fatal if the random source fails.
  [[nodiscard]] static Generated generate(const identity::Identity& signer, std::uint64_t expiry);

  // to_bytes is the 2456-byte form, in a wiped buffer.
  [[nodiscard]] SecretBytes to_bytes() const;
  // write_to writes the 2456-byte form into `out` (exactly PREKEY_LEN bytes,
  // owned by the caller and wiped by it), for writers that assemble many
  // prekeys into one secret buffer.
  void write_to(MutableByteView out) const noexcept;
  // from_bytes parses exactly 2456 bytes; absent on any other length or a
  // decapsulation key that does not parse.
  [[nodiscard]] static std::optional<OneTimePrekey> from_bytes(ByteView bytes);

  [[nodiscard]] OneTimePrekey clone() const { return {id, x_sk.clone(), kem_dk.clone(), expiry}; }
};

struct OneTimePrekey::Generated {
  OneTimePrekey prekey;
  PrekeyBundle bundle;
};

// MixHeader travels, encrypted, inside an envelope that carries a mix-in.
struct MixHeader {
  BundleId bundle_id{};
  crypto::X25519Public eph_pk{};
  pqkem::Ciphertext kem_ct{};

  [[nodiscard]] Bytes to_bytes() const;
  // from_bytes parses exactly 1136 bytes.
  [[nodiscard]] static std::optional<MixHeader> from_bytes(ByteView bytes);

  friend bool operator==(const MixHeader&, const MixHeader&) = default;
};

// combine is ss_dh || ss_kem, unhashed: the hashing happens when the secret is
// mixed into a chain key.
[[nodiscard]] HybridSecret combine(const Secret<32>& ss_dh, const Secret<32>& ss_kem) noexcept;

struct SenderMix {
  MixHeader header;
  HybridSecret secret;
};

// sender_mix runs the hybrid agreement against a bundle: a fresh ephemeral
// X25519 key and an ML-KEM encapsulation. Absent when the encapsulation key
// does not parse or fails the FIPS 203 modulus check, or the X25519 result is
// all zero. It checks neither
// signature nor expiry: the caller verifies the bundle first.
[[nodiscard]] std::optional<SenderMix> sender_mix(const PrekeyBundle& bundle);

// receiver_mix recomputes the hybrid secret from the private prekey. Absent
// when the header names another bundle or the X25519 result is all zero. It
// neither looks at the expiry nor consumes the prekey.
[[nodiscard]] std::optional<HybridSecret> receiver_mix(const OneTimePrekey& prekey, const MixHeader& hdr);

}  // namespace quenlix::prekey
