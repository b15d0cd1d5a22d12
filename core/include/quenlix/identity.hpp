// identity.hpp: long-term Ed25519 identities (pure Ed25519 of RFC 8032).
//
// The public key is how peers name and pin a user. verify is the only
// signature check in the library and it is strict.
#pragma once

#include <optional>

#include "quenlix/common.hpp"

namespace quenlix::identity {

using PublicKey = Bytes32;
using Signature = Bytes64;

inline constexpr std::size_t SEALED_IDENTITY_LEN = 64;

// Identity holds the 32-byte RFC 8032 seed (the only secret ever serialised)
// and the expanded signing key derived from it; both are wiped on release.
class Identity {
 public:
  // generate draws a fresh 32-byte seed. Fatal if the random source fails.
  [[nodiscard]] static Identity generate();
  // from_seed builds the identity an RFC 8032 seed names.
  [[nodiscard]] static Identity from_seed(const Secret<32>& seed);

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_key_; }

  // sign is deterministic: the same identity and message give the same
  // signature.
  [[nodiscard]] Signature sign(ByteView msg) const noexcept;

  // to_encrypted seals the seed at rest under "quenlix/identity-at-rest/v1":
  // always 64 bytes, different on every call.
  [[nodiscard]] Bytes to_encrypted(const Secret<32>& storage_key) const;

  // from_encrypted opens a sealed identity; absent for a wrong key, a changed
  // or truncated blob, another AAD or a plaintext that is not 32 bytes.
  [[nodiscard]] static std::optional<Identity> from_encrypted(const Secret<32>& storage_key,
                                                              ByteView blob);

  [[nodiscard]] Identity clone() const { return from_seed(seed_); }

 private:
  Identity() = default;
  Secret<32> seed_;
  Secret<64> signing_key_;  // seed || public key, the form the signer takes
  PublicKey public_key_{};
};

// verify is strict RFC 8032 verification: the public key and R must decode
// canonically and be of large order, s must be below the group order, and
// [s]B - [k]A must encode to R exactly (no cofactor). False on any failure.
[[nodiscard]] bool verify(const PublicKey& public_key, ByteView msg, const Signature& sig) noexcept;

}  // namespace quenlix::identity
