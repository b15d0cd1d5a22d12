// pow_test.cpp: stamps, the leading-zero count, verification and the search.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quenlix/pow.hpp"
#include "sha256_internal.hpp"

namespace quenlix::pow {
namespace {

// The stamp as an independent SHA-256 sees it: label || challenge || nonce BE.
Bytes32 reference_stamp(ByteView challenge, std::uint64_t nonce, bool with_label = true, bool big_endian = true) {
  Bytes in;
  if (with_label) in = to_bytes(as_bytes(LABEL));
  in.insert(in.end(), challenge.begin(), challenge.end());
  for (int i = 0; i < 8; ++i) {
    const int shift = big_endian ? 56 - 8 * i : 8 * i;
    in.push_back(static_cast<std::uint8_t>(nonce >> shift));
  }
  Bytes32 out;
  crypto_hash_sha256(out.data(), in.data(), in.size());
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return b;
}

TEST(Pow, LeadingZeroBitsReadsTheDigestAsOneBigEndianNumber) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::size_t, std::uint8_t>> set;  // (index, byte) over zeros
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"all zero", {}, 256},
      {"top bit set", {{0, 0x80}}, 0},
      {"first byte 0x01", {{0, 0x01}, {5, 0xff}}, 7},
      {"0x00 0x10", {{1, 0x10}, {31, 0xff}}, 11},
      {"only the last bit", {{31, 0x01}}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes32 h{};
    for (auto [i, v] : c.set) h[i] = v;
    EXPECT_EQ(leading_zero_bits(h), c.expected);
  }
}

TEST(Pow, StampCoversLabelAndBigEndianNonce) {
  const Bytes challenge = pattern(81, 3);
  const std::uint64_t nonce = 0x0102030405060708ULL;
  EXPECT_EQ(stamp_hash(challenge, nonce), reference_stamp(challenge, nonce));
  EXPECT_NE(stamp_hash(challenge, nonce), reference_stamp(challenge, nonce, /*with_label=*/false));
  EXPECT_NE(stamp_hash(challenge, nonce), reference_stamp(challenge, nonce, true, /*big_endian=*/false));
}

TEST(Pow, DifficultyZeroAcceptsEveryNonce) {
  const Bytes challenge = pattern(81, 9);
  EXPECT_TRUE(verify(challenge, 0, 0));
  EXPECT_TRUE(verify(challenge, 0, 99999));
  EXPECT_EQ(solve(challenge, 0), 0u);
}

// solve keeps a midstate and a preformatted tail; the lengths straddle every
// layout it handles: prefix shorter than a block, nonce and padding in one
// tail block or spilling into a second, and several whole prefix blocks.
TEST(Pow, SolveFindsTheSmallestVerifyingNonceForEveryChallengeLength) {
  for (std::size_t len : {0u, 1u, 33u, 34u, 35u, 41u, 42u, 49u, 50u, 51u, 81u, 97u, 98u, 99u, 113u, 114u, 178u, 300u}) {
    SCOPED_TRACE(len);
    const Bytes challenge = pattern(len, static_cast<std::uint8_t>(len));
    const std::uint8_t difficulty = 8;
    const auto nonce = solve(challenge, difficulty);
    ASSERT_TRUE(nonce.has_value());
    EXPECT_TRUE(verify(challenge, difficulty, *nonce));
    EXPECT_GE(leading_zero_bits(reference_stamp(challenge, *nonce)), difficulty);
    for (std::uint64_t smaller = 0; smaller < *nonce; ++smaller) {
      ASSERT_LT(leading_zero_bits(reference_stamp(challenge, smaller)), difficulty) << smaller;
    }
  }
}

TEST(Pow, SolveAgreesOnThePortablePath) {
  const Bytes challenge = pattern(81, 77);
  const auto fast = solve(challenge, 12);
  detail::sha256_force_portable(true);
  const auto portable = solve(challenge, 12);
  detail::sha256_force_portable(false);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast, portable);
}

TEST(Pow, SolutionIsBoundToChallengeAndDifficulty) {
  const Bytes a = pattern(81, 1);
  const Bytes b = pattern(81, 2);
  const auto na = solve(a, 12);
  ASSERT_TRUE(na.has_value());
  EXPECT_EQ(solve(a, 12), na);  // deterministic
  EXPECT_TRUE(verify(a, 12, *na));
  EXPECT_FALSE(verify(b, 12, *na));
  const auto easy = solve(a, 4);
  ASSERT_TRUE(easy.has_value());
  EXPECT_FALSE(verify(a, 20, *easy));
}

// Known answers computed outside this code base from the written definition
// (literal label, big-endian nonce), so a misspelt label cannot hide behind a
// reference that shares the constant.
TEST(Pow, KnownAnswers) {
  Bytes challenge(81);
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(to_hex(stamp_hash(challenge, 0x0102030405060708ULL)),
            "825606a755a84bc3092bbaa6a64520166cefb7417342844b42509dfbd7229c78");
  EXPECT_EQ(solve(challenge, 12), std::optional<std::uint64_t>(3991));
}

}  // namespace
}  // namespace quenlix::pow
