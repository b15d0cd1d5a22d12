// keyed_hash.cpp: SipHash-2-4 (libsodium's crypto_shorthash) over 32-byte keys.
#include "quenlix/keyed_hash.hpp"

#include <sodium.h>

#include "sodium_internal.hpp"

namespace quenlix::detail {

static_assert(KeyedHasher::KEY_LEN == crypto_shorthash_KEYBYTES);
static_assert(crypto_shorthash_BYTES == 8);

// Each hasher draws its own random key, so hash values differ between instances and are not
// predictable without that key.
KeyedHasher::KeyedHasher() noexcept { random_bytes(key_); }

std::size_t KeyedHasher::operator()(const Bytes32& v) const {
  ensure_sodium();
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, v.data(), v.size(), key_.data());
  std::uint64_t h = 0;
  // The 8 output bytes are read as one native-order 64-bit value. Where size_t is narrower, the
  // cast keeps only its low bits.
  std::memcpy(&h, out, sizeof h);
  return static_cast<std::size_t>(h);
}

}  // namespace quenlix::detail
