// sha256_test.cpp: the internal SHA-256 engine against libsodium's
// crypto_hash_sha256, on both compression paths, every short length, many
// split points, and a state kept after whole blocks and resumed.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "quenlix/common.hpp"
#include "sha256_internal.hpp"

namespace quenlix::detail {
namespace {

Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  // A cheap generator is enough: the oracle hashes the same bytes.
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x >> 11);
  }
  return b;
}

Bytes32 oracle(ByteView data) {
  Bytes32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

enum class Path { Portable, ShaExtensions };

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::Portable ? "Portable" : "ShaExtensions";
}

void PrintTo(Path p, std::ostream* os) { *os << (p == Path::Portable ? "portable" : "SHA extensions"); }

// Each test runs once with every hash forced onto the portable path and once
// on the SHA-extensions path, which this processor may lack.
class Sha256Paths : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (sodium_init() < 0) GTEST_FAIL() << "libsodium did not initialise";
    if (GetParam() == Path::ShaExtensions) {
      if (sha256_compress_shani_if_available() == nullptr) {
        GTEST_SKIP() << "this processor has no SHA extensions; only the portable path is tested";
      }
      sha256_force_portable(false);
    } else {
      sha256_force_portable(true);
    }
  }
  void TearDown() override { sha256_force_portable(false); }
};

TEST_P(Sha256Paths, OneShotEqualsLibsodiumAtEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511u, 512u, 513u, 1000u, 4096u + 55u, 16384u, 65536u + 7u, (1u << 20) + 63u}) {
    lengths.push_back(n);
  }
  for (std::size_t n : lengths) {
    const Bytes m = pattern(n, static_cast<std::uint32_t>(n));
    ASSERT_EQ(sha256(m), oracle(m)) << "length " << n;
  }
}

TEST_P(Sha256Paths, IncrementalEqualsLibsodiumAtEverySplit) {
  // Two-part splits at every position of messages around the block and
  // padding boundaries (55/56 bytes is where the length spills into a second
  // block), then runs of uneven chunks.
  for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 191u, 300u}) {
    const Bytes m = pattern(n, 7);
    const Bytes32 want = oracle(m);
    for (std::size_t cut = 0; cut <= n; ++cut) {
      Sha256 h;
      h.update(ByteView(m).first(cut));
      h.update(ByteView(m).subspan(cut));
      ASSERT_EQ(h.finish(), want) << "length " << n << ", split at " << cut;
    }
  }
  const Bytes m = pattern(5000, 9);
  const Bytes32 want = oracle(m);
  for (std::size_t chunk : {1u, 3u, 17u, 63u, 64u, 65u, 127u, 1000u}) {
    Sha256 h;
    for (std::size_t off = 0; off < m.size(); off += chunk) {
      h.update(ByteView(m).subspan(off, std::min(chunk, m.size() - off)));
    }
    EXPECT_EQ(h.length(), m.size());
    ASSERT_EQ(h.finish(), want) << "chunks of " << chunk;
  }
}

// Proof of work keeps the state after the challenge's whole blocks and spends
// one copy per trial: a copy must resume exactly where the original stood.
TEST_P(Sha256Paths, StateCopiedAfterWholeBlocksResumes) {
  for (std::size_t prefix_len : {64u, 128u, 640u}) {
    const Bytes prefix = pattern(prefix_len, 3);
    Sha256 kept;
    kept.update(prefix);
    for (std::uint32_t trial = 0; trial < 40; ++trial) {
      const Bytes tail = pattern(trial, trial + 100);
      Sha256 h = kept;
      h.update(tail);
      ASSERT_EQ(h.finish(), oracle(concat({prefix, tail}))) << "prefix " << prefix_len << ", trial " << trial;
    }
    // The kept state was never disturbed by its copies.
    EXPECT_EQ(kept.finish(), oracle(prefix));
  }
  Sha256 reused;
  reused.update(pattern(100));
  (void)reused.finish();
  reused.reset();
  reused.update(pattern(70));
  EXPECT_EQ(reused.finish(), oracle(pattern(70)));
}

INSTANTIATE_TEST_SUITE_P(Both, Sha256Paths, ::testing::Values(Path::Portable, Path::ShaExtensions), path_name);

// The two compression functions agree block for block on the raw state,
// including multi-block calls, independently of the padding code above.
TEST(Sha256Compress, ExtensionsMatchPortableOnRawBlocks) {
  const Sha256CompressFn shani = sha256_compress_shani_if_available();
  if (shani == nullptr) GTEST_SKIP() << "this processor has no SHA extensions";
  for (std::size_t nblocks : {1u, 2u, 3u, 16u}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      const Bytes blocks = pattern(64 * nblocks, seed);
      const Bytes st = pattern(32, seed + 1000);
      std::uint32_t a[8], b[8];
      for (int i = 0; i < 8; ++i) a[i] = b[i] = load_u32_be(st.data() + 4 * i);
      sha256_compress_portable(a, blocks.data(), nblocks);
      shani(b, blocks.data(), nblocks);
      ASSERT_TRUE(std::equal(a, a + 8, b)) << nblocks << " blocks, seed " << seed;
    }
  }
}

TEST(Sha256, KnownAnswers) {
  // FIPS 180-4 examples: "abc" and the 448-bit two-block message.
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace quenlix::detail
