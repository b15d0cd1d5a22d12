// identity.cpp: Ed25519 identities, strict verification and the sealed form.
#include "quenlix/identity.hpp"

#include <sodium.h>

#include "quenlix/crypto.hpp"
#include "sodium_internal.hpp"

namespace quenlix::identity {

namespace {
constexpr std::string_view IDENTITY_AAD = "quenlix/identity-at-rest/v1";
}  // namespace

Identity Identity::from_seed(const Secret<32>& seed) {
  detail::ensure_sodium();
  Identity id;
  id.seed_ = seed.clone();
  crypto_sign_seed_keypair(id.public_key_.data(), id.signing_key_.data(), id.seed_.data());
  return id;
}

Identity Identity::generate() {
  const Secret<32> seed = Secret<32>::random();
  return from_seed(seed);
}

Signature Identity::sign(ByteView msg) const noexcept {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), signing_key_.data());
  return sig;
}

Bytes Identity::to_encrypted(const Secret<32>& storage_key) const {
  return crypto::seal_at_rest(storage_key, as_bytes(IDENTITY_AAD), seed_.view());
}

std::optional<Identity> Identity::from_encrypted(const Secret<32>& storage_key, ByteView blob) {
  const auto plain = crypto::open_at_rest(storage_key, as_bytes(IDENTITY_AAD), blob);
  if (!plain) return std::nullopt;
  auto seed = Secret<32>::from(plain->view());
  if (!seed) return std::nullopt;
  return from_seed(*seed);
}

bool verify(const PublicKey& public_key, ByteView msg, const Signature& sig) noexcept {
  detail::ensure_sodium();
  // libsodium's detached verify (built without its compatibility switch, as
  // Debian ships it) is already the strict rule: it refuses a non-canonical s,
  // a small-order R or public key (including their non-canonical encodings), a
  // public key that does not decode or is not canonical, and compares the
  // encoding of [s]B - [k]A with R byte for byte, without the cofactor. A
  // non-decoding R can never equal an encoding, so it fails that comparison.
  // The identity tests check each of these rules against crafted signatures.
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

}  // namespace quenlix::identity
