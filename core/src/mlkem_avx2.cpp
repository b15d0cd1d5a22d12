// mlkem_avx2.cpp: the AVX2 path of the ML-KEM polynomial layer.
//
// Every function repeats its portable counterpart lane by lane: the same
// Montgomery and Barrett steps, in the same order, on sixteen coefficients at
// once, in the same coefficient order. The results are therefore identical,
// not merely congruent, and the two paths can be checked against each other
// value for value. Each function is compiled for AVX2 on its own (a target
// attribute, no global flag), so the library still runs on processors without
// it; mlkem_poly.cpp calls here only after checking the processor.
//
// Constant time: no branch and no memory index depends on a coefficient. The
// one table lookup (rej_uniform's compaction pattern) is indexed by which
// candidates fell below q, which comes from the public seed rho.
#include "keccak_internal.hpp"
#include "mlkem_internal.hpp"

#include <cstring>

#if defined(QUENLIX_HAVE_AVX2_PATH)

#include <immintrin.h>

namespace quenlix::detail::mlkem::avx2 {
namespace {

using namespace tables;

#define QUENLIX_AVX2 __attribute__((target("avx2")))

constexpr std::int16_t mul_qinv(std::int16_t z) { return static_cast<std::int16_t>(z * QINV); }

// Barrett constant of barrett_reduce: round(2^26 / q).
constexpr std::int16_t BARRETT_V = ((1 << 26) + Q / 2) / Q;
static_assert(BARRETT_V == 20159);

// Montgomery product a * b * R^-1 with bq = b * q^-1 mod 2^16 given: the low
// half of a * b times q^-1 equals a * bq mod 2^16, so it costs one multiply
// less than montgomery_reduce and yields exactly its value.
QUENLIX_AVX2 inline __m256i mont_mul(__m256i a, __m256i b, __m256i bq) noexcept {
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(a, bq);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(Q)));
}

// barrett_reduce on sixteen lanes: (a * V + 2^25) >> 26 is computed as the
// high product, then a rounding shift by 10 (mulhrs by 2^5), which floors to
// the same quotient.
QUENLIX_AVX2 inline __m256i barrett(__m256i a) noexcept {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(BARRETT_V));
  t = _mm256_mulhrs_epi16(t, _mm256_set1_epi16(1 << 5));
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(Q)));
}

// montgomery_reduce of eight 32-bit values: the result lands in the high
// 16-bit half of each 32-bit lane (the low half is garbage).
QUENLIX_AVX2 inline __m256i mont_reduce32_hi(__m256i x) noexcept {
  const __m256i t = _mm256_mullo_epi16(x, _mm256_set1_epi16(QINV));
  const __m256i u = _mm256_mulhi_epi16(t, _mm256_set1_epi16(Q));
  return _mm256_sub_epi16(x, _mm256_slli_epi32(u, 16));
}

QUENLIX_AVX2 inline __m256i load(const std::int16_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QUENLIX_AVX2 inline void store(std::int16_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

QUENLIX_AVX2 inline void fwd_butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) noexcept {
  const __m256i t = mont_mul(hi, z, zq);
  hi = _mm256_sub_epi16(lo, t);
  lo = _mm256_add_epi16(lo, t);
}

QUENLIX_AVX2 inline void inv_butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) noexcept {
  const __m256i t = lo;
  lo = barrett(_mm256_add_epi16(t, hi));
  hi = mont_mul(_mm256_sub_epi16(hi, t), z, zq);
}

// --- the three layers inside one register ---------------------------------------
// Layers with distance 8, 4 and 2 pair coefficients within a register. They
// run on two registers A and B (32 coefficients) at a time, regrouped into L
// (every lower element) and H (its partner) so the butterfly is again
// register against register; each lane of L then needs its own twiddle.

// lane_coeff: the coefficient index (0..31, relative to A) held by lane i of
// L for distance len.
constexpr int lane_coeff(int len, int i) {
  const int half = i / 8, within = i % 8;
  if (len == 8) return i < 8 ? i : 16 + (i - 8);
  if (len == 4) return (within < 4 ? 0 : 16) + 8 * half + within % 4;
  // len == 2: L holds dwords 0 and 2 of each 128-bit half of A, then of B.
  const int dword = within / 2;
  return (dword < 2 ? 0 : 16) + 8 * half + 4 * (dword % 2) + i % 2;
}

struct LaneTwiddles {
  std::int16_t z[8][16];
  std::int16_t zq[8][16];
};

// The forward NTT uses ZETAS[128/len + block] (k counting up from 1); the
// inverse walks k down from 127, i.e. ZETAS[256/len - 1 - block].
constexpr LaneTwiddles make_lane_twiddles(int len, bool inverse) {
  LaneTwiddles t{};
  for (int p = 0; p < 8; ++p) {
    for (int i = 0; i < 16; ++i) {
      const int block = (32 * p + lane_coeff(len, i)) / (2 * len);
      const std::int16_t z = ZETAS[inverse ? 256 / len - 1 - block : 128 / len + block];
      t.z[p][i] = z;
      t.zq[p][i] = mul_qinv(z);
    }
  }
  return t;
}

constexpr LaneTwiddles FWD8 = make_lane_twiddles(8, false), FWD4 = make_lane_twiddles(4, false),
                       FWD2 = make_lane_twiddles(2, false);
constexpr LaneTwiddles INV8 = make_lane_twiddles(8, true), INV4 = make_lane_twiddles(4, true),
                       INV2 = make_lane_twiddles(2, true);

// Regrouping for each distance, and its inverse.
QUENLIX_AVX2 inline void split8(__m256i a, __m256i b, __m256i& l, __m256i& h) noexcept {
  l = _mm256_permute2x128_si256(a, b, 0x20);
  h = _mm256_permute2x128_si256(a, b, 0x31);
}
QUENLIX_AVX2 inline void split4(__m256i a, __m256i b, __m256i& l, __m256i& h) noexcept {
  l = _mm256_unpacklo_epi64(a, b);
  h = _mm256_unpackhi_epi64(a, b);
}
QUENLIX_AVX2 inline void split2(__m256i a, __m256i b, __m256i& l, __m256i& h) noexcept {
  a = _mm256_shuffle_epi32(a, 0xd8);
  b = _mm256_shuffle_epi32(b, 0xd8);
  l = _mm256_unpacklo_epi64(a, b);
  h = _mm256_unpackhi_epi64(a, b);
}
QUENLIX_AVX2 inline void join8(__m256i l, __m256i h, __m256i& a, __m256i& b) noexcept { split8(l, h, a, b); }
QUENLIX_AVX2 inline void join4(__m256i l, __m256i h, __m256i& a, __m256i& b) noexcept { split4(l, h, a, b); }
QUENLIX_AVX2 inline void join2(__m256i l, __m256i h, __m256i& a, __m256i& b) noexcept {
  a = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(l, h), 0xd8);
  b = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(l, h), 0xd8);
}

QUENLIX_AVX2 inline __m256i lane_z(const LaneTwiddles& t, int p) noexcept { return load(t.z[p]); }
QUENLIX_AVX2 inline __m256i lane_zq(const LaneTwiddles& t, int p) noexcept { return load(t.zq[p]); }

QUENLIX_AVX2 void ntt_impl(std::int16_t* f) noexcept {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = load(f + 16 * i);
  // Distances 128 down to 16: whole registers, one twiddle per block.
  int k = 1;
  for (int dist = 8; dist >= 1; dist /= 2) {
    for (int start = 0; start < 16; start += 2 * dist) {
      const __m256i z = _mm256_set1_epi16(ZETAS[k]);
      const __m256i zq = _mm256_set1_epi16(mul_qinv(ZETAS[k]));
      ++k;
      for (int j = start; j < start + dist; ++j) fwd_butterfly(v[j], v[j + dist], z, zq);
    }
  }
  for (int p = 0; p < 8; ++p) {
    __m256i a = v[2 * p], b = v[2 * p + 1], l, h;
    split8(a, b, l, h);
    fwd_butterfly(l, h, lane_z(FWD8, p), lane_zq(FWD8, p));
    join8(l, h, a, b);
    split4(a, b, l, h);
    fwd_butterfly(l, h, lane_z(FWD4, p), lane_zq(FWD4, p));
    join4(l, h, a, b);
    split2(a, b, l, h);
    fwd_butterfly(l, h, lane_z(FWD2, p), lane_zq(FWD2, p));
    join2(l, h, a, b);
    store(f + 32 * p, barrett(a));
    store(f + 32 * p + 16, barrett(b));
  }
}

QUENLIX_AVX2 void invntt_impl(std::int16_t* f) noexcept {
  __m256i v[16];
  for (int p = 0; p < 8; ++p) {
    __m256i a = load(f + 32 * p), b = load(f + 32 * p + 16), l, h;
    split2(a, b, l, h);
    inv_butterfly(l, h, lane_z(INV2, p), lane_zq(INV2, p));
    join2(l, h, a, b);
    split4(a, b, l, h);
    inv_butterfly(l, h, lane_z(INV4, p), lane_zq(INV4, p));
    join4(l, h, a, b);
    split8(a, b, l, h);
    inv_butterfly(l, h, lane_z(INV8, p), lane_zq(INV8, p));
    join8(l, h, a, b);
    v[2 * p] = a;
    v[2 * p + 1] = b;
  }
  int k = 15;
  for (int dist = 1; dist <= 8; dist *= 2) {
    for (int start = 0; start < 16; start += 2 * dist) {
      const __m256i z = _mm256_set1_epi16(ZETAS[k]);
      const __m256i zq = _mm256_set1_epi16(mul_qinv(ZETAS[k]));
      --k;
      for (int j = start; j < start + dist; ++j) inv_butterfly(v[j], v[j + dist], z, zq);
    }
  }
  const __m256i s = _mm256_set1_epi16(INVNTT_SCALE), sq = _mm256_set1_epi16(mul_qinv(INVNTT_SCALE));
  for (int i = 0; i < 16; ++i) store(f + 16 * i, mont_mul(v[i], s, sq));
}

// GAMMAS widened to 32-bit lanes with a zero high half, for _mm256_madd_epi16.
struct Gammas32 {
  std::int32_t g[128];
};
constexpr Gammas32 make_gammas32() {
  Gammas32 t{};
  for (int i = 0; i < 128; ++i) t.g[i] = static_cast<std::uint16_t>(GAMMAS[i]);
  return t;
}
constexpr Gammas32 GAMMAS32 = make_gammas32();

QUENLIX_AVX2 void basemul_impl(std::int16_t* r, const PolyVec& a, const PolyVec& b) noexcept {
  // Each 32-bit lane holds one pair (x0, x1). The three sums of basemul_acc
  // are 32-bit dot products: a . (b0, 0), a . (0, b1), a . (b1, b0).
  const __m256i low = _mm256_set1_epi32(0xffff);
  for (int v = 0; v < 16; ++v) {
    __m256i s00 = _mm256_setzero_si256(), s11 = s00, s01 = s00;
    for (int k = 0; k < K; ++k) {
      const __m256i x = load(a[k].c.data() + 16 * v);
      const __m256i y = load(b[k].c.data() + 16 * v);
      s00 = _mm256_add_epi32(s00, _mm256_madd_epi16(x, _mm256_and_si256(y, low)));
      s11 = _mm256_add_epi32(s11, _mm256_madd_epi16(x, _mm256_andnot_si256(low, y)));
      const __m256i swapped = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_srli_epi32(y, 16));
      s01 = _mm256_add_epi32(s01, _mm256_madd_epi16(x, swapped));
    }
    // montgomery_reduce(s11) moved to the low half (high half zero) times
    // gamma, again as a dot product.
    const __m256i m11 = _mm256_srli_epi32(mont_reduce32_hi(s11), 16);
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(GAMMAS32.g + 8 * v));
    const __m256i r0 = mont_reduce32_hi(_mm256_add_epi32(s00, _mm256_madd_epi16(m11, g)));
    const __m256i r1 = mont_reduce32_hi(s01);
    store(r + 16 * v, _mm256_blend_epi16(_mm256_srli_epi32(r0, 16), r1, 0xaa));
  }
}

QUENLIX_AVX2 void cbd2_impl(std::int16_t* r, const std::uint8_t* buf) noexcept {
  // Byte k gives coefficients 2k (low nibble) and 2k + 1 (high nibble), each
  // (b0 + b1) - (b2 + b3) of its four bits, as in the portable word loop.
  const __m128i m55 = _mm_set1_epi8(0x55), m03 = _mm_set1_epi8(0x03);
  for (int i = 0; i < 8; ++i) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * i));
    const __m128i pairs = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(pairs, m03), _mm_and_si128(_mm_srli_epi16(pairs, 2), m03));
    const __m128i hi =
        _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(pairs, 4), m03), _mm_and_si128(_mm_srli_epi16(pairs, 6), m03));
    store(r + 32 * i, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    store(r + 32 * i + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

// COMPACT[m]: the byte shuffle that moves the 16-bit words selected by the
// bits of m to the front, in order.
struct Compact {
  std::uint8_t idx[256][16];
};
constexpr Compact make_compact() {
  Compact t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int j = 0; j < 8; ++j) {
      if ((m >> j) & 1) {
        t.idx[m][2 * n] = static_cast<std::uint8_t>(2 * j);
        t.idx[m][2 * n + 1] = static_cast<std::uint8_t>(2 * j + 1);
        ++n;
      }
    }
    for (; n < 8; ++n) t.idx[m][2 * n] = t.idx[m][2 * n + 1] = 0x80;
  }
  return t;
}
constexpr Compact COMPACT = make_compact();

__attribute__((target("avx2,popcnt"))) int rej_impl(std::int16_t* out, int ctr, const std::uint8_t* buf,
                                                    std::size_t len) noexcept {
  // 24 bytes give 16 candidates: bytes 0..11 go to the low 128-bit half and
  // 12..23 to the high one, each three bytes b0 b1 b2 spread to the words
  // b0|b1<<8 (keep 12 bits) and b1|b2<<8 (shift right by 4).
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 4, 5, 5, 6, 7, 8, 8, 9,
                                          10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i q = _mm256_set1_epi16(Q), mask12 = _mm256_set1_epi16(0x0fff);
  std::size_t pos = 0;
  while (ctr <= N - 16 && pos + 24 <= len) {
    __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    f = _mm256_permute4x64_epi64(f, 0x94);
    f = _mm256_shuffle_epi8(f, spread);
    f = _mm256_blend_epi16(_mm256_and_si256(f, mask12), _mm256_srli_epi16(f, 4), 0xaa);
    const __m256i good = _mm256_cmpgt_epi16(q, f);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    const unsigned m0 = bits & 0xff, m1 = (bits >> 16) & 0xff;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(f),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(COMPACT.idx[m0])));
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(f, 1),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(COMPACT.idx[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), lo);
    ctr += __builtin_popcount(m0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), hi);
    ctr += __builtin_popcount(m1);
    pos += 24;
  }
  for (; ctr < N && pos + 3 <= len; pos += 3) {
    const int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    if (d1 < Q) out[ctr++] = static_cast<std::int16_t>(d1);
    if (d2 < Q && ctr < N) out[ctr++] = static_cast<std::int16_t>(d2);
  }
  return ctr;
}

// --- encodings and compression ---------------------------------------------------

QUENLIX_AVX2 inline __m256i canonical(__m256i a) noexcept {
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(Q)));
}

// Compress_d of sixteen canonical values, in order, as 16-bit lanes. With
// x < q, floor((x 2^d + (q-1)/2) / q) equals (x M + C) >> S for the constants
// below, checked for every x in the tests; 32-bit lanes hold x M + C.
template <int D>
struct CompressConstants;
template <>
struct CompressConstants<10> {
  static constexpr int M = 161271, C = 262025, S = 19;
};
template <>
struct CompressConstants<4> {
  static constexpr int M = 315, C = 32718, S = 16;
};
template <>
struct CompressConstants<1> {
  static constexpr int M = 315, C = 262025, S = 19;
};

template <int D>
QUENLIX_AVX2 inline __m256i compress8(__m128i half) noexcept {
  using K = CompressConstants<D>;
  const __m256i v = _mm256_cvtepu16_epi32(half);
  const __m256i t = _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(K::M)), _mm256_set1_epi32(K::C));
  return _mm256_and_si256(_mm256_srli_epi32(t, K::S), _mm256_set1_epi32((1 << D) - 1));
}

template <int D>
QUENLIX_AVX2 inline __m256i compress16(__m256i a) noexcept {
  const __m256i x = canonical(a);
  const __m256i packed =
      _mm256_packus_epi32(compress8<D>(_mm256_castsi256_si128(x)), compress8<D>(_mm256_extracti128_si256(x, 1)));
  return _mm256_permute4x64_epi64(packed, 0xd8);
}

QUENLIX_AVX2 void compress_du_impl(std::uint8_t* out, const std::int16_t* p) noexcept {
  // Each 64-bit lane gathers four 10-bit values (5 bytes); each 128-bit half
  // then yields 10 bytes, written through a scratch buffer with room for the
  // 16-byte stores.
  alignas(32) std::uint8_t tmp[N * DU / 8 + 16];
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8, 9,
                                          10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int i = 0; i < N / 16; ++i) {
    const __m256i c = compress16<DU>(load(p + 16 * i));
    const __m256i pairs = _mm256_madd_epi16(c, _mm256_set1_epi32(0x04000001));  // c0 + c1 << 10
    const __m256i quads = _mm256_or_si256(_mm256_and_si256(pairs, _mm256_set1_epi64x(0xffffffff)),
                                          _mm256_slli_epi64(_mm256_srli_epi64(pairs, 32), 20));
    const __m256i bytes = _mm256_shuffle_epi8(quads, gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + 20 * i), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + 20 * i + 10), _mm256_extracti128_si256(bytes, 1));
  }
  std::memcpy(out, tmp, N * DU / 8);
  secure_wipe(tmp, sizeof tmp);
}

QUENLIX_AVX2 void decompress_du_impl(std::int16_t* p, const std::uint8_t* in) noexcept {
  // Value j of each 10-byte group spans bytes 10j/8 and 10j/8 + 1 from bit
  // 10j mod 8: a multiply by 2^(6 - that bit) and a shift right by 6 keep
  // exactly its ten bits. Decompress_10(y) = (y q + 512) >> 10 is
  // mulhrs(y << 5, q).
  alignas(32) std::uint8_t tmp[N * DU / 8 + 32] = {};
  std::memcpy(tmp, in, N * DU / 8);
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6,
                                          6, 7, 7, 8, 8, 9);
  const __m256i align = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int i = 0; i < N / 16; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tmp + 20 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tmp + 20 * i + 10));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    v = _mm256_srli_epi16(_mm256_mullo_epi16(v, align), 6);
    store(p + 16 * i, _mm256_mulhrs_epi16(_mm256_slli_epi16(v, 5), _mm256_set1_epi16(Q)));
  }
}

QUENLIX_AVX2 void compress_dv_impl(std::uint8_t* out, const std::int16_t* p) noexcept {
  for (int i = 0; i < N / 16; ++i) {
    const __m256i c = compress16<DV>(load(p + 16 * i));
    // Low byte of each 32-bit lane: c0 | c1 << 4.
    const __m256i t = _mm256_or_si256(c, _mm256_srli_epi32(c, 12));
    const __m256i w = _mm256_packus_epi32(_mm256_and_si256(t, _mm256_set1_epi32(0xff)), _mm256_setzero_si256());
    const __m256i b = _mm256_packus_epi16(w, _mm256_setzero_si256());
    const __m256i g = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * i), _mm256_castsi256_si128(g));
  }
}

QUENLIX_AVX2 void decompress_dv_impl(std::int16_t* p, const std::uint8_t* in) noexcept {
  // Decompress_4(y) = (y q + 8) >> 4 is mulhrs(y << 11, q).
  for (int i = 0; i < N / 16; ++i) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * i));
    const __m256i w = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(_mm_and_si128(bytes, _mm_set1_epi8(0x0f)),
                                                             _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0f))));
    store(p + 16 * i, _mm256_mulhrs_epi16(_mm256_slli_epi16(w, 11), _mm256_set1_epi16(Q)));
  }
}

QUENLIX_AVX2 void to_message_impl(std::uint8_t* m, const std::int16_t* p) noexcept {
  // Compress_1 bits moved to the sign of each byte and collected in order.
  for (int i = 0; i < N / 32; ++i) {
    const __m256i a = _mm256_slli_epi16(compress16<1>(load(p + 32 * i)), 15);
    const __m256i b = _mm256_slli_epi16(compress16<1>(load(p + 32 * i + 16)), 15);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    for (int j = 0; j < 4; ++j) m[4 * i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
  }
}

QUENLIX_AVX2 void encode12_impl(std::uint8_t* out, const std::int16_t* p) noexcept {
  alignas(32) std::uint8_t tmp[POLY_BYTES + 16];
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (int i = 0; i < N / 16; ++i) {
    const __m256i x = canonical(load(p + 16 * i));
    const __m256i pairs = _mm256_madd_epi16(x, _mm256_set1_epi32(0x10000001));  // a + b << 12
    const __m256i bytes = _mm256_shuffle_epi8(pairs, gather);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + 24 * i), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tmp + 24 * i + 12), _mm256_extracti128_si256(bytes, 1));
  }
  std::memcpy(out, tmp, POLY_BYTES);
  secure_wipe(tmp, sizeof tmp);
}

QUENLIX_AVX2 void decode12_impl(std::int16_t* p, const std::uint8_t* in) noexcept {
  // The same spreading as rej_uniform, then one masked subtraction of q.
  alignas(32) std::uint8_t tmp[POLY_BYTES + 8];
  std::memcpy(tmp, in, POLY_BYTES);
  std::memset(tmp + POLY_BYTES, 0, 8);
  const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 4, 5, 5, 6, 7, 8, 8, 9,
                                          10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i q = _mm256_set1_epi16(Q), mask12 = _mm256_set1_epi16(0x0fff);
  for (int i = 0; i < N / 16; ++i) {
    __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tmp + 24 * i));
    f = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(f, 0x94), spread);
    f = _mm256_blend_epi16(_mm256_and_si256(f, mask12), _mm256_srli_epi16(f, 4), 0xaa);
    const __m256i r = _mm256_sub_epi16(f, q);
    store(p + 16 * i, _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q)));
  }
  secure_wipe(tmp, sizeof tmp);
}

// --- coefficient-wise operations ------------------------------------------------

QUENLIX_AVX2 void add_impl(std::int16_t* r, const std::int16_t* a) noexcept {
  for (int i = 0; i < N / 16; ++i) store(r + 16 * i, _mm256_add_epi16(load(r + 16 * i), load(a + 16 * i)));
}
QUENLIX_AVX2 void sub_impl(std::int16_t* r, const std::int16_t* a) noexcept {
  for (int i = 0; i < N / 16; ++i) store(r + 16 * i, _mm256_sub_epi16(load(r + 16 * i), load(a + 16 * i)));
}
QUENLIX_AVX2 void reduce_impl(std::int16_t* r) noexcept {
  for (int i = 0; i < N / 16; ++i) store(r + 16 * i, barrett(load(r + 16 * i)));
}
QUENLIX_AVX2 void to_mont_impl(std::int16_t* r) noexcept {
  const __m256i f = _mm256_set1_epi16(MONT_R2), fq = _mm256_set1_epi16(mul_qinv(MONT_R2));
  for (int i = 0; i < N / 16; ++i) store(r + 16 * i, mont_mul(load(r + 16 * i), f, fq));
}

}  // namespace

void ntt(Poly& p) noexcept { ntt_impl(p.c.data()); }
void invntt_from_mont(Poly& p) noexcept { invntt_impl(p.c.data()); }
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept { basemul_impl(r.c.data(), a, b); }
void sample_cbd2(Poly& p, const std::uint8_t buf[64 * ETA]) noexcept { cbd2_impl(p.c.data(), buf); }
int rej_uniform(std::int16_t* out, int ctr, const std::uint8_t* buf, std::size_t len) noexcept {
  return rej_impl(out, ctr, buf, len);
}
void encode12(std::uint8_t out[POLY_BYTES], const Poly& p) noexcept { encode12_impl(out, p.c.data()); }
void decode12(Poly& p, const std::uint8_t in[POLY_BYTES]) noexcept { decode12_impl(p.c.data(), in); }
void compress_du(std::uint8_t out[N * DU / 8], const Poly& p) noexcept { compress_du_impl(out, p.c.data()); }
void decompress_du(Poly& p, const std::uint8_t in[N * DU / 8]) noexcept { decompress_du_impl(p.c.data(), in); }
void compress_dv(std::uint8_t out[N * DV / 8], const Poly& p) noexcept { compress_dv_impl(out, p.c.data()); }
void decompress_dv(Poly& p, const std::uint8_t in[N * DV / 8]) noexcept { decompress_dv_impl(p.c.data(), in); }
void to_message(std::uint8_t m[32], const Poly& p) noexcept { to_message_impl(m, p.c.data()); }
void add(Poly& r, const Poly& a) noexcept { add_impl(r.c.data(), a.c.data()); }
void sub(Poly& r, const Poly& a) noexcept { sub_impl(r.c.data(), a.c.data()); }
void reduce(Poly& p) noexcept { reduce_impl(p.c.data()); }
void to_mont(Poly& p) noexcept { to_mont_impl(p.c.data()); }

}  // namespace quenlix::detail::mlkem::avx2

#else

// Without the AVX2 path use_avx2() is always false and nothing calls here.
namespace quenlix::detail::mlkem::avx2 {
void ntt(Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void invntt_from_mont(Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void basemul_acc(Poly&, const PolyVec&, const PolyVec&) noexcept { fatal("mlkem avx2 path unavailable"); }
void sample_cbd2(Poly&, const std::uint8_t*) noexcept { fatal("mlkem avx2 path unavailable"); }
int rej_uniform(std::int16_t*, int, const std::uint8_t*, std::size_t) noexcept { fatal("mlkem avx2 path unavailable"); }
void encode12(std::uint8_t*, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void decode12(Poly&, const std::uint8_t*) noexcept { fatal("mlkem avx2 path unavailable"); }
void compress_du(std::uint8_t*, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void decompress_du(Poly&, const std::uint8_t*) noexcept { fatal("mlkem avx2 path unavailable"); }
void compress_dv(std::uint8_t*, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void decompress_dv(Poly&, const std::uint8_t*) noexcept { fatal("mlkem avx2 path unavailable"); }
void to_message(std::uint8_t*, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void add(Poly&, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void sub(Poly&, const Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void reduce(Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
void to_mont(Poly&) noexcept { fatal("mlkem avx2 path unavailable"); }
}  // namespace quenlix::detail::mlkem::avx2

#endif
