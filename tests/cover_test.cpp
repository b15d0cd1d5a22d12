// cover_test.cpp: jitter, the cover decision, cover blobs and self tokens.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <set>

#include "quenlix/cover.hpp"

namespace quenlix::cover {
namespace {

// A fixed-fill secret, so expected outputs are repeatable across runs.
Secret<32> secret_of(std::uint8_t n) {
  ByteArray<32> a;
  a.fill(n);
  return Secret<32>(a);
}

TEST(CoverDelay, WindowEndsAndMean) {
  struct Case {
    std::uint64_t base, rand, expected;
  };
  // The table fits base/2 plus rand modulo base+1: for base 7, rand 7 that is 3 + 7 = 10, and for
  // base 8000, rand 8001 wraps back to 4000; the three delay functions must agree on every case.
  const Case cases[] = {
      {0, 12345, 0},   {8000, 0, 4000},  {8000, 8000, 12000}, {8000, 8001, 4000},
      {1, 0, 0},       {1, 1, 1},        {7, 7, 10},          {30000, 30000, 45000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.rand);
    EXPECT_EQ(jittered_delay_ms(c.base, c.rand), c.expected);
    EXPECT_EQ(next_poll_delay_ms(c.base, c.rand), c.expected);
    EXPECT_EQ(next_cover_deposit_delay_ms(c.base, c.rand), c.expected);
  }
  std::uint64_t sum = 0;
  // Each rand from 0 to 8000 hits each of the 8001 offsets once, so the sum of 4000 + r over them
  // is 8000 × 8001.
  for (std::uint64_t r = 0; r <= 8000; ++r) sum += jittered_delay_ms(8000, r);
  EXPECT_EQ(sum, 8000u * 8001u);  // mean exactly the base
  std::uint64_t lo = UINT64_MAX, hi = 0;
  // Scattered rand values, which wrap when multiplied, must still land in the window 4000 to
  // 12000.
  for (std::uint64_t r = 0; r < 200000; ++r) {
    const std::uint64_t d = jittered_delay_ms(8000, r * 0x9e3779b97f4a7c15ULL);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 4000u);
  EXPECT_LE(hi, 12000u);
  const std::set<std::uint64_t> some = {jittered_delay_ms(8000, 111), jittered_delay_ms(8000, 999983),
                                        jittered_delay_ms(8000, 42424242)};
  EXPECT_GT(some.size(), 1u);
}

// Bases above the documented limit neither divide by zero nor wrap around.
TEST(CoverDelay, HugeBasesSaturate) {
  // For the largest base, max/2 plus max would wrap, so the result stops at max; at 2^63 the sum
  // 2^62 + 2^63 still fits and comes out exact.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(jittered_delay_ms(max, 0), max / 2);
  EXPECT_EQ(jittered_delay_ms(max, max), max);
  EXPECT_EQ(jittered_delay_ms(std::uint64_t{1} << 63, std::uint64_t{1} << 63), (std::uint64_t{1} << 62) * 3);
}

TEST(CoverDecision, CoverOnlyWhenNothingRealIsPending) {
  EXPECT_TRUE(should_send_cover(false));
  EXPECT_FALSE(should_send_cover(true));
}

// Block 1 is HMAC-SHA256 keyed by the seed over the label and a 4-byte big-endian counter of 1,
// and it fills bytes 32 to 63, so the first 32 bytes are an earlier block.
TEST(CoverBlob, IsACounterModeHmacStreamCutToLength) {
  const Secret<32> seed = secret_of(3);
  // Block 1 of the stream, from its definition.
  Bytes32 block1;
  const Bytes msg = concat({as_bytes(COVER_DEPOSIT_LABEL), *from_hex("00000001")});
  crypto_auth_hmacsha256(block1.data(), msg.data(), msg.size(), seed.data());
  const Bytes b64 = cover_blob(seed, 64);
  EXPECT_EQ(Bytes(b64.begin() + 32, b64.end()), to_bytes(block1));

  // Any length, zero included, returns a prefix of the 1000-byte stream for the same seed.
  for (std::size_t len : {0u, 1u, 33u, 40u, 280u, 1000u}) {
    SCOPED_TRACE(len);
    const Bytes b = cover_blob(seed, len);
    EXPECT_EQ(b.size(), len);
    const Bytes longer = cover_blob(seed, 1000);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), longer.begin()));
  }
  const Bytes a = cover_blob(seed, 280);
  EXPECT_EQ(a, cover_blob(seed, 280));
  EXPECT_NE(a, cover_blob(secret_of(4), 280));
  // More than 64 distinct byte values in 280 bytes is a loose check that the output is not a short
  // repeating pattern.
  EXPECT_GT(std::set<std::uint8_t>(a.begin(), a.end()).size(), 64u);
}

// Known answers computed outside this code base with the literal labels.
TEST(CoverKnownAnswers, StreamAndSelfToken) {
  EXPECT_EQ(to_hex(cover_blob(secret_of(3), 40)),
            "d87f8875b2193ee89a88799cdd1077087c18beaf4b494ed5af34cea2aa7095a1e9edc9b1c6ac1b8f");
  EXPECT_EQ(to_hex(self_deposit_token(secret_of(1), 100)),
            "a33966a96672d2e46cb20903447b9e05d3463923d81b7f1c56b4a347470bae52");
}

// The expected token is HMAC-SHA256 keyed by the device secret over the label and the epoch as 8
// big-endian bytes (100 is 0x64); changing epoch or device must change it.
TEST(CoverToken, RotatesPerEpochAndDevice) {
  const Secret<32> dev = secret_of(1);
  Bytes32 expected;
  const Bytes msg = concat({as_bytes(SELF_TOKEN_LABEL), *from_hex("0000000000000064")});
  crypto_auth_hmacsha256(expected.data(), msg.data(), msg.size(), dev.data());
  EXPECT_EQ(self_deposit_token(dev, 100), expected);
  EXPECT_EQ(self_deposit_token(dev, 100), self_deposit_token(dev, 100));
  EXPECT_NE(self_deposit_token(dev, 100), self_deposit_token(dev, 101));
  EXPECT_NE(self_deposit_token(dev, 100), self_deposit_token(secret_of(2), 100));
  EXPECT_NE(self_deposit_token(dev, 100), Bytes32{});
}

}  // namespace
}  // namespace quenlix::cover
