// keyed_hash.hpp: the hasher for in-memory maps whose keys clients choose.
//
// A relay's tokens and request identifiers are picked by whoever sends the
// request. With a fixed hash function a client could pick keys that all land in
// one bucket and turn every lookup into a linear scan. KeyedHasher is SipHash
// under a key drawn fresh for each map owner, so collisions cannot be planned.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "quenlix/common.hpp"

namespace quenlix::detail {

class KeyedHasher {
 public:
  static constexpr std::size_t KEY_LEN = 16;

  // A default hasher draws its own random key (fatal if the source fails).
  KeyedHasher() noexcept;
  explicit KeyedHasher(const ByteArray<KEY_LEN>& key) noexcept
      : k0_(load_le(key.data())), k1_(load_le(key.data() + 8)) {}

  // SipHash-2-4 of the 32 bytes (the function of libsodium's
  // crypto_shorthash), written out for this one input length: every relay
  // request hashes two keys, and this needs no library call or message loop.
  //
  // Deliberately not noexcept: libstdc++ then stores each node's hash beside
  // it, so growing a map re-links nodes instead of recomputing SipHash for
  // every key (measured: a third of a small deposit's admission overhead),
  // and lookups compare hashes before keys. It never throws.
  [[nodiscard]] std::size_t operator()(const Bytes32& v) const {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
    auto round = [&] {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    };
    auto absorb = [&](std::uint64_t m) {
      v3 ^= m;
      round();
      round();
      v0 ^= m;
    };
    for (std::size_t i = 0; i < 32; i += 8) absorb(load_le(v.data() + i));
    absorb(std::uint64_t{32} << 56);  // the length byte; 32 leaves no tail bytes
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
  }

 private:
  static std::uint64_t load_le(const std::uint8_t* p) noexcept {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return std::endian::native == std::endian::little ? x : __builtin_bswap64(x);
  }

  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace quenlix::detail
