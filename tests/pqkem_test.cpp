// pqkem_test.cpp: ML-KEM-768 against the NIST ACVP vectors, its layers against
// independent slow references, and the public API's byte-level contract.
#include "quenlix/pqkem.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "keccak_internal.hpp"
#include "mlkem_internal.hpp"
#include "quenlix/crypto.hpp"
#include "support/vectors.hpp"

namespace {

using namespace quenlix;
namespace mk = quenlix::detail::mlkem;
using quenlix::testing::hex;

template <std::size_t N>
ByteArray<N> hex_array(const std::string& s) {
  Bytes b = hex(s);
  ByteArray<N> out{};
  EXPECT_EQ(b.size(), N) << "vector field has the wrong length";
  std::copy_n(b.begin(), std::min(b.size(), N), out.begin());
  return out;
}

// --- layers ----------------------------------------------------------------------

enum class Path { Portable, Avx2 };

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::Portable ? "Portable" : "Avx2";
}

// PathTest runs its body on one path: the portable one forced, or AVX2
// (skipped on processors without it).
class PathTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::Avx2 && !mk::avx2_available()) GTEST_SKIP() << "processor has no AVX2";
    mk::force_portable(GetParam() == Path::Portable);
  }
  void TearDown() override { mk::force_portable(false); }
};


int mod_q(long long x) { return static_cast<int>(((x % mk::Q) + mk::Q) % mk::Q); }

TEST(MlkemArithmetic, BarrettIsCentredAndCorrectForEveryInt16) {
  for (int a = -32768; a <= 32767; ++a) {
    const int r = mk::barrett_reduce(static_cast<std::int16_t>(a));
    ASSERT_LE(std::abs(r), (mk::Q - 1) / 2) << a;
    ASSERT_EQ(mod_q(r), mod_q(a)) << a;
  }
}

// The multiply-and-shift compression must equal the textbook rounding
// division for every canonical input, or ciphertexts stop interoperating.
TEST(MlkemArithmetic, CompressMatchesRoundedDivisionForEveryCoefficient) {
  auto ref = [](int x, int d) { return (((x << d) + mk::Q / 2) / mk::Q) & ((1 << d) - 1); };
  for (int x = 0; x < mk::Q; ++x) {
    const auto u = static_cast<std::uint16_t>(x);
    ASSERT_EQ(mk::compress<1>(u), ref(x, 1)) << x;
    ASSERT_EQ(mk::compress<4>(u), ref(x, 4)) << x;
    ASSERT_EQ(mk::compress<10>(u), ref(x, 10)) << x;
  }
  for (int y = 0; y < 1024; ++y) {
    ASSERT_EQ(mk::decompress<10>(static_cast<std::uint16_t>(y)), (y * mk::Q + 512) >> 10) << y;
  }
}

// Multiplying through the NTT must equal schoolbook multiplication in
// Z_q[X]/(X^256 + 1); this pins down the twiddles, base multiplication and
// the Montgomery factors together.
using MlkemNtt = PathTest;
INSTANTIATE_TEST_SUITE_P(Paths, MlkemNtt, ::testing::Values(Path::Portable, Path::Avx2), path_name);

TEST_P(MlkemNtt, ProductThroughNttMatchesSchoolbook) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coef(0, mk::Q - 1);
  for (int trial = 0; trial < 4; ++trial) {
    mk::PolyVec a{}, b{};
    for (int i = 0; i < mk::N; ++i) {
      a[0].c[i] = static_cast<std::int16_t>(coef(rng));
      // Small values, as the secret and noise are, plus full-range ones.
      b[0].c[i] = static_cast<std::int16_t>(trial % 2 ? coef(rng) : coef(rng) % 5 - 2);
    }
    std::vector<long long> want(mk::N, 0);
    for (int i = 0; i < mk::N; ++i) {
      for (int j = 0; j < mk::N; ++j) {
        const long long p = static_cast<long long>(a[0].c[i]) * b[0].c[j];
        if (i + j < mk::N) want[i + j] += p;
        else want[i + j - mk::N] -= p;
      }
    }
    mk::ntt(a[0]);
    mk::ntt(b[0]);
    mk::Poly r;
    mk::basemul_acc(r, a, b);
    mk::invntt_from_mont(r);
    for (int i = 0; i < mk::N; ++i) ASSERT_EQ(mod_q(r.c[i]), mod_q(want[i])) << "coefficient " << i;
  }
}

TEST(MlkemEncoding, Encode12RoundTripsAndTheModulusCheckFindsOutOfRangeValues) {
  mk::Poly p;
  for (int i = 0; i < mk::N; ++i) p.c[i] = static_cast<std::int16_t>((i * 13 + 3328) % mk::Q);
  std::uint8_t buf[mk::POLY_BYTES];
  mk::encode12(buf, p);
  mk::Poly back;
  mk::decode12(back, buf);
  EXPECT_EQ(back.c, p.c);
  EXPECT_TRUE(mk::decode12_is_canonical(buf, 1));
  // Coefficient 255 sits in the top 12 bits: 0xfff there is 4095 >= q.
  buf[mk::POLY_BYTES - 1] = 0xff;
  buf[mk::POLY_BYTES - 2] |= 0xf0;
  EXPECT_FALSE(mk::decode12_is_canonical(buf, 1));
  mk::decode12(back, buf);
  EXPECT_EQ(back.c[255], 4095 - mk::Q);
}

// --- ACVP conformance ---------------------------------------------------------------
// internalProjection.json holds the prompt and every expected answer. keyGen
// cases run KeyGen_internal(d, z); encapDecap groups run Encaps_internal,
// Decaps_internal (with the key expanded from a seed or given in full) and
// the two FIPS 203 key checks. Both run on each arithmetic path.
using MlkemAcvp = PathTest;
INSTANTIATE_TEST_SUITE_P(Paths, MlkemAcvp, ::testing::Values(Path::Portable, Path::Avx2), path_name);

TEST_P(MlkemAcvp, KeyGen) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "acvp-mlkem/ML-KEM-keyGen-FIPS203/internalProjection.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["parameterSet"] != "ML-KEM-768") continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto kp = pqkem::generate_derand(hex_array<32>(t["d"]), hex_array<32>(t["z"]));
      EXPECT_EQ(to_bytes(kp.ek.bytes), hex(t["ek"]));
      EXPECT_EQ(to_bytes(kp.dk.bytes.view()), hex(t["dk"]));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 25);
}

TEST_P(MlkemAcvp, EncapDecapAndKeyChecks) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "acvp-mlkem/ML-KEM-encapDecap-FIPS203/internalProjection.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["parameterSet"] != "ML-KEM-768") continue;
    const std::string fn = group["function"];
    const std::string format = group.value("keyFormat", "none");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(group["tgId"].get<int>()) + " tcId " +
                   std::to_string(t["tcId"].get<int>()) + " " + t.value("reason", ""));
      ++cases;
      if (fn == "encapsulation") {
        auto ek = pqkem::encapsulation_key_from_bytes(hex(t["ek"]));
        ASSERT_TRUE(ek);
        auto enc = pqkem::encapsulate_derand(*ek, hex_array<32>(t["m"]));
        EXPECT_EQ(to_bytes(enc.ct.bytes), hex(t["c"]));
        EXPECT_EQ(to_bytes(enc.shared_secret.view()), hex(t["k"]));
      } else if (fn == "decapsulation") {
        std::optional<pqkem::DecapsulationKey> dk;
        if (format == "seed") {
          dk = pqkem::generate_derand(hex_array<32>(t["d"]), hex_array<32>(t["z"])).dk;
        } else {
          dk = pqkem::decapsulation_key_from_bytes(hex(t["dk"]));
        }
        ASSERT_TRUE(dk);
        auto ct = pqkem::ciphertext_from_bytes(hex(t["c"]));
        ASSERT_TRUE(ct);
        EXPECT_EQ(to_bytes(pqkem::decapsulate(*dk, *ct).view()), hex(t["k"]));
      } else if (fn == "decapsulationKeyCheck") {
        auto dk = pqkem::decapsulation_key_from_bytes(hex(t["dk"]));
        ASSERT_TRUE(dk);
        EXPECT_EQ(pqkem::check_decapsulation_key(*dk), t["testPassed"].get<bool>());
      } else if (fn == "encapsulationKeyCheck") {
        // §7.2 is the length check (our parser) and then the modulus check.
        // The failing cases in this release are 1600 bytes long, so they
        // stop at the parser; MlkemEncoding and ModulusCheck cover the rest.
        auto ek = pqkem::encapsulation_key_from_bytes(hex(t["ek"]));
        EXPECT_EQ(ek.has_value() && pqkem::check_encapsulation_key(*ek), t["testPassed"].get<bool>());
      } else {
        ADD_FAILURE() << "unknown function " << fn;
      }
    }
  }
  EXPECT_EQ(cases, 65);
}

// --- AVX2 against portable ------------------------------------------------------------
// The two paths promise identical values, not just congruent ones, so every
// layer is compared value for value on random inputs at the edges of its
// input bound, and the whole KEM byte for byte.

class MlkemCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mk::avx2_available()) GTEST_SKIP() << "processor has no AVX2";
  }
  void TearDown() override { mk::force_portable(false); }

  // both runs f once on each path and returns {portable, avx2}.
  template <typename T, typename F>
  std::pair<T, T> both(const T& input, F&& f) {
    T p = input, v = input;
    mk::force_portable(true);
    f(p);
    mk::force_portable(false);
    f(v);
    return {p, v};
  }

  // A coefficient with |c| < q, drawn to hit the extremes often.
  std::int16_t coeff() {
    const int pick = static_cast<int>(rng_() % 8);
    if (pick == 0) return static_cast<std::int16_t>(mk::Q - 1);
    if (pick == 1) return static_cast<std::int16_t>(1 - mk::Q);
    return static_cast<std::int16_t>(static_cast<int>(rng_() % (2 * mk::Q - 1)) - (mk::Q - 1));
  }
  mk::Poly poly() {
    mk::Poly p;
    for (auto& c : p.c) c = coeff();
    return p;
  }

  std::mt19937_64 rng_{20261213};
};

TEST_F(MlkemCrossCheck, NttInverseNttAndBaseMultiplicationAgree) {
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    auto [fp, fv] = both(poly(), [](mk::Poly& p) { mk::ntt(p); });
    ASSERT_EQ(fp.c, fv.c) << "ntt";
    auto [ip, iv] = both(poly(), [](mk::Poly& p) { mk::invntt_from_mont(p); });
    ASSERT_EQ(ip.c, iv.c) << "invntt";
    const mk::PolyVec a{poly(), poly(), poly()}, b{poly(), poly(), poly()};
    auto [bp, bv] = both(mk::Poly{}, [&](mk::Poly& r) { mk::basemul_acc(r, a, b); });
    ASSERT_EQ(bp.c, bv.c) << "basemul";
  }
}

TEST_F(MlkemCrossCheck, SamplersAgree) {
  std::uint8_t buf[64 * mk::ETA];
  for (int trial = 0; trial < 100; ++trial) {
    for (auto& x : buf) x = static_cast<std::uint8_t>(rng_());
    auto [cp, cv] = both(mk::Poly{}, [&](mk::Poly& p) { mk::sample_cbd2(p, buf); });
    ASSERT_EQ(cp.c, cv.c) << "cbd trial " << trial;
  }
  // Noise vectors in groups of four and fewer, as key generation (6) and
  // encryption (7) draw them.
  std::uint8_t sigma[32];
  for (auto& x : sigma) x = static_cast<std::uint8_t>(rng_());
  for (int count : {1, 4, 6, 7}) {
    std::array<mk::Poly, 7> p{}, v{};
    std::array<mk::Poly*, 7> pp{}, vp{};
    for (int i = 0; i < 7; ++i) pp[i] = &p[i], vp[i] = &v[i];
    mk::force_portable(true);
    mk::prf_cbd2_many(pp.data(), count, sigma, 3);
    mk::force_portable(false);
    mk::prf_cbd2_many(vp.data(), count, sigma, 3);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(p[i].c, v[i].c) << "count " << count << " poly " << i;
  }
  // Some of these 2 x 9 x 150 streams need a fourth SHAKE128 block.
  std::uint8_t rho[32];
  for (int trial = 0; trial < 150; ++trial) {
    for (auto& x : rho) x = static_cast<std::uint8_t>(rng_());
    for (bool transposed : {false, true}) {
      using Matrix = std::array<mk::PolyVec, mk::K>;
      auto [mp, mv] = both(Matrix{}, [&](Matrix& m) { mk::generate_matrix(m, rho, transposed); });
      for (int i = 0; i < mk::K; ++i) {
        for (int j = 0; j < mk::K; ++j) ASSERT_EQ(mp[i][j].c, mv[i][j].c) << trial << " " << i << "," << j;
      }
    }
  }
}

// Hashes computed beside the matrix: input lengths around the block size
// (padding in the last byte of a block, or a block of padding alone), inputs
// split between the two parts, and up to the eight a caller may pass.
TEST_F(MlkemCrossCheck, SideHashesMatchTheirOwnSponge) {
  Bytes input(1300);
  for (auto& x : input) x = static_cast<std::uint8_t>(rng_());
  std::uint8_t rho[32] = {7};
  struct Spec {
    std::size_t rate;
    std::uint8_t suffix;
    std::size_t a_len, b_len, out_len;
  };
  const Spec specs[] = {
      {detail::SHAKE256_RATE, 0x1f, 32, 1088, 32},  {detail::SHA3_256_RATE, 0x06, 1184, 0, 32},
      {detail::SHAKE256_RATE, 0x1f, 32, 1, 128},    {detail::SHAKE256_RATE, 0x1f, 0, 0, 136},
      {detail::SHAKE256_RATE, 0x1f, 100, 35, 64},   {detail::SHAKE256_RATE, 0x1f, 136, 0, 16},
      {detail::SHA3_512_RATE, 0x06, 70, 75, 64},    {detail::SHAKE128_RATE, 0x1f, 1, 1200, 168},
  };
  std::vector<Bytes> want, got;
  std::vector<mk::SideHash> hashes;
  for (const auto& sp : specs) {
    want.emplace_back(sp.out_len);
    got.emplace_back(sp.out_len);
    detail::Keccak ref(sp.rate, sp.suffix);
    ref.absorb({input.data(), sp.a_len + sp.b_len});
    ref.squeeze(want.back());
  }
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    const auto& sp = specs[i];
    hashes.push_back({input.data(), sp.a_len, input.data() + sp.a_len, sp.b_len, sp.rate, sp.suffix, got[i].data(),
                      sp.out_len});
  }
  for (int count : {1, 3, mk::MAX_SIDE_HASHES}) {
    std::array<mk::PolyVec, mk::K> a;
    mk::generate_matrix_with(a, rho, false, hashes.data(), count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], want[i]) << "count " << count << " hash " << i;
  }
}

// The vector rejection sampler against the rule of Algorithm 7, on buffers
// where every candidate is rejected, every one accepted, or a mix, starting
// from counts that make it stop at N mid-register.
TEST_F(MlkemCrossCheck, RejectionSamplerKeepsTheFirstAcceptedValuesInOrder) {
  auto reference = [](std::vector<std::int16_t> out, const Bytes& buf) {
    for (std::size_t pos = 0; pos + 3 <= buf.size() && out.size() < mk::N; pos += 3) {
      const int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
      const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
      if (d1 < mk::Q) out.push_back(static_cast<std::int16_t>(d1));
      if (d2 < mk::Q && out.size() < mk::N) out.push_back(static_cast<std::int16_t>(d2));
    }
    return out;
  };
  for (int kind = 0; kind < 3; ++kind) {
    for (int start : {0, 100, 239, 240, 241, 250, 255, 256}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " start " + std::to_string(start));
      Bytes buf(3 * 168 + 8);
      for (auto& x : buf) x = kind == 0 ? 0xff : kind == 1 ? static_cast<std::uint8_t>(rng_() % 0xd0) : static_cast<std::uint8_t>(rng_());
      const Bytes stream(buf.begin(), buf.end() - 8);
      std::vector<std::int16_t> prefix(static_cast<std::size_t>(start));
      for (auto& c : prefix) c = static_cast<std::int16_t>(rng_() % mk::Q);
      const auto want = reference(prefix, stream);

      std::array<std::int16_t, mk::N + 16> out{};
      std::copy(prefix.begin(), prefix.end(), out.begin());
      const int n = mk::avx2::rej_uniform(out.data(), start, buf.data(), stream.size());
      ASSERT_EQ(n, static_cast<int>(want.size()));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    }
  }
}

// Every value each encoding can meet: all of (-q, q) into the compressions
// and encode12, every 10-, 4- and 12-bit code into the decoders (codes of
// 12 bits include the out-of-range ones a hostile key carries).
TEST_F(MlkemCrossCheck, EncodingsAgreeOnEveryValue) {
  auto pack_bits = [](const std::vector<int>& values, int bits) {
    Bytes out(values.size() * static_cast<std::size_t>(bits) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (int b = 0; b < bits; ++b) {
        const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
        out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | (((values[i] >> b) & 1) << (bit % 8)));
      }
    }
    return out;
  };
  auto all_codes = [](int bits) {
    std::vector<int> v;
    for (int y = 0; y < (1 << bits); ++y) v.push_back(y);
    while (v.size() % mk::N != 0) v.push_back(static_cast<int>(v.size()) % (1 << bits));
    return v;
  };
  auto on_both = [](auto&& f) {
    mk::force_portable(true);
    auto p = f();
    mk::force_portable(false);
    return std::make_pair(p, f());
  };

  for (int first = 1 - mk::Q; first < mk::Q; first += mk::N) {
    SCOPED_TRACE(first);
    mk::Poly p;
    for (int i = 0; i < mk::N; ++i) p.c[i] = static_cast<std::int16_t>(std::min(first + i, mk::Q - 1));
    auto [du_p, du_v] = on_both([&] {
      std::array<std::uint8_t, mk::N * mk::DU / 8> b;
      mk::compress_du(b.data(), p);
      return b;
    });
    ASSERT_EQ(du_p, du_v) << "compress_du";
    auto [dv_p, dv_v] = on_both([&] {
      std::array<std::uint8_t, mk::N * mk::DV / 8> b;
      mk::compress_dv(b.data(), p);
      return b;
    });
    ASSERT_EQ(dv_p, dv_v) << "compress_dv";
    auto [m_p, m_v] = on_both([&] {
      std::array<std::uint8_t, 32> b;
      mk::to_message(b.data(), p);
      return b;
    });
    ASSERT_EQ(m_p, m_v) << "to_message";
    auto [e_p, e_v] = on_both([&] {
      std::array<std::uint8_t, mk::POLY_BYTES> b;
      mk::encode12(b.data(), p);
      return b;
    });
    ASSERT_EQ(e_p, e_v) << "encode12";
  }

  struct Decoder {
    const char* name;
    int bits;
    void (*decode)(mk::Poly&, const std::uint8_t*);
  };
  const Decoder decoders[] = {
      {"decompress_du", mk::DU, [](mk::Poly& p, const std::uint8_t* b) { mk::decompress_du(p, b); }},
      {"decompress_dv", mk::DV, [](mk::Poly& p, const std::uint8_t* b) { mk::decompress_dv(p, b); }},
      {"decode12", 12, [](mk::Poly& p, const std::uint8_t* b) { mk::decode12(p, b); }},
  };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    const Bytes codes = pack_bits(all_codes(d.bits), d.bits);
    const std::size_t per_poly = mk::N * static_cast<std::size_t>(d.bits) / 8;
    for (std::size_t off = 0; off < codes.size(); off += per_poly) {
      auto [p, v] = on_both([&] {
        mk::Poly r;
        d.decode(r, codes.data() + off);
        return r.c;
      });
      ASSERT_EQ(p, v) << "offset " << off;
    }
  }
}

TEST_F(MlkemCrossCheck, WholeKemAgreesByteForByte) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Bytes32 d, z, m;
    for (auto* b : {&d, &z, &m}) {
      for (auto& x : *b) x = static_cast<std::uint8_t>(rng_());
    }
    struct Run {
      Bytes ek, dk, ct, k, k_bad;
    };
    auto run = [&] {
      auto kp = pqkem::generate_derand(d, z);
      auto enc = pqkem::encapsulate_derand(kp.ek, m);
      pqkem::Ciphertext bad = enc.ct;
      bad.bytes[static_cast<std::size_t>(trial) * 53 % mk::CT_BYTES] ^= 0x10;
      return Run{to_bytes(kp.ek.bytes), to_bytes(kp.dk.bytes.view()), to_bytes(enc.ct.bytes),
                 to_bytes(pqkem::decapsulate(kp.dk, enc.ct).view()), to_bytes(pqkem::decapsulate(kp.dk, bad).view())};
    };
    mk::force_portable(true);
    const Run p = run();
    mk::force_portable(false);
    const Run v = run();
    EXPECT_EQ(p.ek, v.ek);
    EXPECT_EQ(p.dk, v.dk);
    EXPECT_EQ(p.ct, v.ct);
    EXPECT_EQ(p.k, v.k);
    EXPECT_EQ(p.k_bad, v.k_bad);
  }
}

// --- public API -------------------------------------------------------------------

TEST(Pqkem, FreshPairAgreesAndSurvivesSerialisation) {
  auto kp = pqkem::generate();
  EXPECT_TRUE(pqkem::check_encapsulation_key(kp.ek));
  EXPECT_TRUE(pqkem::check_decapsulation_key(kp.dk));

  Bytes ek_bytes = pqkem::encapsulation_key_to_bytes(kp.ek);
  SecretBytes dk_bytes = pqkem::decapsulation_key_to_bytes(kp.dk);
  ASSERT_EQ(ek_bytes.size(), 1184u);
  ASSERT_EQ(dk_bytes.size(), 2400u);
  auto ek = pqkem::encapsulation_key_from_bytes(ek_bytes);
  auto dk = pqkem::decapsulation_key_from_bytes(dk_bytes);
  ASSERT_TRUE(ek && dk);
  EXPECT_EQ(*ek, kp.ek);
  EXPECT_EQ(pqkem::decapsulation_key_to_bytes(*dk), dk_bytes);

  auto enc = pqkem::encapsulate(*ek);
  Bytes ct_bytes = pqkem::ciphertext_to_bytes(enc.ct);
  ASSERT_EQ(ct_bytes.size(), 1088u);
  EXPECT_EQ(enc.shared_secret.size(), 32u);
  auto ct = pqkem::ciphertext_from_bytes(ct_bytes);
  ASSERT_TRUE(ct);
  EXPECT_EQ(*ct, enc.ct);
  EXPECT_TRUE(pqkem::decapsulate(*dk, *ct) == enc.shared_secret);
  EXPECT_TRUE(pqkem::decapsulate(kp.dk, enc.ct) == enc.shared_secret);

  // Two encapsulations to the same key draw fresh randomness.
  auto enc2 = pqkem::encapsulate(kp.ek);
  EXPECT_NE(enc2.ct, enc.ct);
  EXPECT_FALSE(enc2.shared_secret == enc.shared_secret);
}

TEST(Pqkem, ParsersAcceptOnlyTheExactLength) {
  struct Case {
    const char* name;
    std::size_t exact;
    bool (*parses)(ByteView);
  };
  const Case cases[] = {
      {"encapsulation key", 1184, [](ByteView b) { return pqkem::encapsulation_key_from_bytes(b).has_value(); }},
      {"decapsulation key", 2400, [](ByteView b) { return pqkem::decapsulation_key_from_bytes(b).has_value(); }},
      {"ciphertext", 1088, [](ByteView b) { return pqkem::ciphertext_from_bytes(b).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes of 0xff: also shows that nothing beyond the length is validated
    // at parse time (every coefficient of such a key is out of range).
    for (std::size_t len : {std::size_t{0}, std::size_t{10}, c.exact - 1, c.exact + 1, c.exact}) {
      Bytes b(len, 0xff);
      EXPECT_EQ(c.parses(b), len == c.exact) << "length " << len;
    }
  }
}

TEST(Pqkem, ModulusCheckRefusesACoefficientOfQ) {
  auto kp = pqkem::generate();
  for (std::size_t coeff : {std::size_t{0}, std::size_t{401}, std::size_t{767}}) {
    SCOPED_TRACE(coeff);
    pqkem::EncapsulationKey ek = kp.ek;
    // Write q = 0xd01 into 12-bit slot `coeff`.
    const std::size_t byte = coeff / 2 * 3;
    if (coeff % 2 == 0) {
      ek.bytes[byte] = 0x01;
      ek.bytes[byte + 1] = static_cast<std::uint8_t>((ek.bytes[byte + 1] & 0xf0) | 0x0d);
    } else {
      ek.bytes[byte + 1] = static_cast<std::uint8_t>((ek.bytes[byte + 1] & 0x0f) | 0x10);
      ek.bytes[byte + 2] = 0xd0;
    }
    EXPECT_FALSE(pqkem::check_encapsulation_key(ek));
    // Still usable without a crash: the value is taken mod q.
    auto enc = pqkem::encapsulate(ek);
    EXPECT_EQ(enc.ct.bytes.size(), 1088u);
  }
}

// A changed ciphertext must decapsulate to the implicit-rejection secret
// J(z || c), never to the sender's secret and never to an error.
TEST(Pqkem, ChangedCiphertextYieldsTheRejectionSecret) {
  Bytes32 d{}, z{}, m{};
  d[0] = 1;
  z[0] = 2;
  m[0] = 3;
  auto kp = pqkem::generate_derand(d, z);
  auto enc = pqkem::encapsulate_derand(kp.ek, m);
  for (std::size_t pos : {std::size_t{0}, std::size_t{500}, mk::CT_U_BYTES, std::size_t{1087}}) {
    SCOPED_TRACE(pos);
    pqkem::Ciphertext bad = enc.ct;
    bad.bytes[pos] ^= 0x01;
    auto k = pqkem::decapsulate(kp.dk, bad);
    EXPECT_FALSE(k == enc.shared_secret);
    std::uint8_t want[32];
    detail::shake256(want, {z, bad.bytes});
    EXPECT_EQ(to_bytes(k.view()), Bytes(want, want + 32));
  }
}

TEST(Pqkem, HybridWithX25519AgreesOnBothSides) {
  auto bob = pqkem::generate();
  auto bob_x = crypto::x25519_generate();
  auto alice_x = crypto::x25519_generate();
  auto enc = pqkem::encapsulate(bob.ek);
  const Bytes transcript = concat({crypto::x25519_public(bob_x), bob.ek.bytes, crypto::x25519_public(alice_x), enc.ct.bytes});

  auto alice_ss = crypto::x25519_shared(alice_x, crypto::x25519_public(bob_x));
  auto bob_ss = crypto::x25519_shared(bob_x, crypto::x25519_public(alice_x));
  ASSERT_TRUE(alice_ss && bob_ss);
  auto alice_key = crypto::hybrid_session_key(*alice_ss, enc.shared_secret, transcript);
  auto bob_key = crypto::hybrid_session_key(*bob_ss, pqkem::decapsulate(bob.dk, enc.ct), transcript);
  EXPECT_TRUE(alice_key == bob_key);
}

}  // namespace
