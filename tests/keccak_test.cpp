// keccak_test.cpp: the SHA-3 family against OpenSSL's EVP implementation, over
// many input lengths and with squeezes and absorbs split at every awkward
// place (lane and block boundaries).
#include <gtest/gtest.h>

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
