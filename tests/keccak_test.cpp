// keccak_test.cpp: the SHA-3 family against OpenSSL's EVP implementation, over
// many input lengths and with squeezes and absorbs split at every awkward
// place (lane and block boundaries).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keccak_internal.hpp"
#include "quenlix/common.hpp"

#ifdef QUENLIX_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using namespace quenlix;
using detail::Keccak;

TEST(Keccak, EmptyInputKnownAnswer) {
  std::uint8_t out[32];
  detail::sha3_256(out, {});
  EXPECT_EQ(to_hex(ByteView(out, 32)), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

// The four-way sponge against four runs of the one-way sponge: distinct
// inputs per slot, lengths across block boundaries of both rates, several
// squeezed blocks.
TEST(KeccakX4, MatchesFourSingleSponges) {
  if (!detail::cpu_has_avx2()) GTEST_SKIP() << "processor has no AVX2";
  detail::KeccakX4State st;
  std::uint64_t single[4][25];
  for (std::size_t i = 0; i < 25; ++i) {
    for (std::size_t j = 0; j < 4; ++j) st.lanes[i][j] = single[j][i] = 0x9e3779b97f4a7c15ull * (i * 4 + j + 1);
  }
  detail::keccak_f1600_x4(st);
  // The plain build and the BMI build of the one-way permutation agree too.
  std::uint64_t plain[25];
  std::copy(single[0], single[0] + 25, plain);
  detail::keccak_force_portable(true);
  detail::keccak_f1600(plain);
  detail::keccak_force_portable(false);
  for (auto& s : single) detail::keccak_f1600(s);
  ASSERT_TRUE(std::equal(plain, plain + 25, single[0]));
  for (std::size_t i = 0; i < 25; ++i) {
    for (std::size_t j = 0; j < 4; ++j) ASSERT_EQ(st.lanes[i][j], single[j][i]) << "lane " << i << " state " << j;
  }

  for (std::size_t rate : {detail::SHAKE128_RATE, detail::SHAKE256_RATE}) {
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{34}, rate - 1, rate,
                            rate + 1, 3 * rate + 5}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + " length " + std::to_string(len));
      Bytes in[4], got[4];
      for (std::size_t j = 0; j < 4; ++j) {
        in[j].resize(len);
        for (std::size_t b = 0; b < len; ++b) in[j][b] = static_cast<std::uint8_t>(b * 7 + j * 61 + 1);
        got[j].resize(3 * rate);
      }
      const std::uint8_t* const ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
      std::uint8_t* const outs[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
      detail::KeccakX4 x4(rate, 0x1f);
      x4.absorb_once(ins, len);
      x4.squeeze_blocks(outs, 2);
      std::uint8_t* const tails[4] = {outs[0] + 2 * rate, outs[1] + 2 * rate, outs[2] + 2 * rate, outs[3] + 2 * rate};
      x4.squeeze_blocks(tails, 1);
      for (std::size_t j = 0; j < 4; ++j) {
        Keccak one(rate, 0x1f);
        one.absorb(in[j]);
        Bytes want(3 * rate);
        one.squeeze(want);
        EXPECT_EQ(got[j], want) << "slot " << j;
      }
    }
  }
}

#ifdef QUENLIX_HAVE_OPENSSL

struct Algo {
  const char* name;
  Keccak (*make)();
  const EVP_MD* (*md)();
  bool xof;
  std::size_t digest;
};

const Algo ALGOS[] = {
    {"SHA3-256", detail::sha3_256_ctx, EVP_sha3_256, false, 32},
    {"SHA3-512", detail::sha3_512_ctx, EVP_sha3_512, false, 64},
    {"SHAKE128", detail::shake128, EVP_shake128, true, 0},
    {"SHAKE256", detail::shake256, EVP_shake256, true, 0},
};

Bytes openssl_hash(const Algo& a, ByteView in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, a.md(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (a.xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// Every input length up to past three blocks of the largest rate, absorbed in
// one call and in two calls split at every lane offset.
TEST(Keccak, MatchesOpenSslForEveryLengthAndSplit) {
  const Bytes input = pattern(3 * 168 + 9);
  for (const auto& a : ALGOS) {
    SCOPED_TRACE(a.name);
    const std::size_t out_len = a.xof ? 200 : a.digest;
    for (std::size_t len = 0; len <= input.size(); ++len) {
      const ByteView in(input.data(), len);
      const Bytes want = openssl_hash(a, in, out_len);
      Keccak one = a.make();
      one.absorb(in);
      Bytes got(out_len);
      one.squeeze(got);
      ASSERT_EQ(got, want) << "length " << len;

      // Splits around lane and block boundaries of this rate.
      const std::size_t r = one.rate();
      for (std::size_t split : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, r - 1, r, r + 1, len / 2}) {
        if (split > len) continue;
        Keccak two = a.make();
        two.absorb(in.first(split));
        two.absorb(in.subspan(split));
        Bytes got2(out_len);
        two.squeeze(got2);
        ASSERT_EQ(got2, want) << "length " << len << " split at " << split;
      }
    }
  }
}

// Squeezing in pieces of every size from 1 to 200 bytes (and whole blocks)
// gives the same stream as one long squeeze.
TEST(Keccak, IncrementalSqueezeMatchesOneShot) {
  const Bytes input = pattern(34);
  for (const auto& a : ALGOS) {
    if (!a.xof) continue;
    SCOPED_TRACE(a.name);
    const Bytes want = openssl_hash(a, input, 4000);
    for (std::size_t piece = 1; piece <= 200; ++piece) {
      Keccak x = a.make();
      x.absorb(input);
      Bytes got;
      while (got.size() < want.size()) {
        Bytes chunk(std::min(piece, want.size() - got.size()));
        x.squeeze(chunk);
        got.insert(got.end(), chunk.begin(), chunk.end());
      }
      ASSERT_EQ(got, want) << "pieces of " << piece;
    }
    Keccak blocks = a.make();
    blocks.absorb(input);
    Bytes got(5 * blocks.rate());
    blocks.squeeze_blocks(got.data(), 2);
    blocks.squeeze_blocks(got.data() + 2 * blocks.rate(), 3);
    EXPECT_EQ(got, Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size())));
  }
}

#else
TEST(Keccak, MatchesOpenSsl) { GTEST_SKIP() << "OpenSSL libcrypto not found; cross-check skipped"; }
#endif

}  // namespace
