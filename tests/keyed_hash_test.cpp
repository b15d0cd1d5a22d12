// keyed_hash_test.cpp: the map hasher is SipHash-2-4 exactly.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quenlix/keyed_hash.hpp"

namespace quenlix::detail {
namespace {

// The reference test key 00..0f over the 32 bytes 00..1f (the published
// vector for a 32-byte message), then random keys and inputs against
// libsodium's SipHash-2-4.
TEST(KeyedHasher, IsSipHash24) {
  ASSERT_GE(sodium_init(), 0);
  ByteArray<16> key;
  Bytes32 in;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(KeyedHasher(key)(in), static_cast<std::size_t>(0x7127512f72f27cceULL));
  for (int round = 0; round < 64; ++round) {
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, in.data(), in.size(), key.data());
    std::uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
    EXPECT_EQ(KeyedHasher(key)(in), static_cast<std::size_t>(expected)) << round;
    randombytes_buf(key.data(), key.size());
    randombytes_buf(in.data(), in.size());
  }
}

}  // namespace
}  // namespace quenlix::detail
