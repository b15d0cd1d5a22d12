// mlkem_internal.hpp: the layers of ML-KEM-768 (FIPS 203) below the public
// pqkem API: arithmetic in Z_q, the NTT, sampling, the byte encodings and
// compression. Exposed to the tests, which check each layer on its own.
//
// Coefficients are int16_t. Bounds are stated per function; "centred" means in
// [-(q-1)/2, (q-1)/2] and "canonical" means in [0, q). Every function here is
// constant-time in its secret inputs: no branch and no memory index depends on
// a coefficient. The one exception is SampleNTT, whose input (rho) is public.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(QUENLIX_CT_VALGRIND)
#include <valgrind/memcheck.h>
#endif

namespace quenlix::detail::mlkem {

inline constexpr int N = 256;
inline constexpr int Q = 3329;
inline constexpr int K = 3;  // ML-KEM-768
inline constexpr int ETA = 2;  // eta1 = eta2 = 2 for ML-KEM-768
inline constexpr int DU = 10;
inline constexpr int DV = 4;

inline constexpr std::size_t POLY_BYTES = 384;  // ByteEncode12 of one polynomial
inline constexpr std::size_t POLYVEC_BYTES = K * POLY_BYTES;
inline constexpr std::size_t EK_BYTES = POLYVEC_BYTES + 32;
inline constexpr std::size_t DK_PKE_BYTES = POLYVEC_BYTES;
inline constexpr std::size_t DK_BYTES = DK_PKE_BYTES + EK_BYTES + 32 + 32;
inline constexpr std::size_t CT_U_BYTES = K * N * DU / 8;
inline constexpr std::size_t CT_V_BYTES = N * DV / 8;
inline constexpr std::size_t CT_BYTES = CT_U_BYTES + CT_V_BYTES;
static_assert(EK_BYTES == 1184 && DK_BYTES == 2400 && CT_BYTES == 1088);

// declassify tells the constant-time checker that a value is public from here
// on (the seed rho, the final outputs). It compiles to nothing outside the
// valgrind build.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(QUENLIX_CT_VALGRIND)
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

struct Poly {
  std::array<std::int16_t, N> c;
};
using PolyVec = std::array<Poly, K>;

// --- Z_q arithmetic ------------------------------------------------------------

inline constexpr std::int32_t MONT_R_LOG = 16;  // R = 2^16
inline constexpr std::int16_t QINV = -3327;     // q^-1 mod 2^16, as a signed value
static_assert(static_cast<std::uint16_t>(QINV * Q) == 1);

// montgomery_reduce returns a * R^-1 mod q in (-q, q) for |a| < q * 2^15.
[[nodiscard]] inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * QINV);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * Q) >> MONT_R_LOG);
}

// fqmul returns a * b * R^-1 mod q in (-q, q) for |a * b| < q * 2^15.
[[nodiscard]] inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// barrett_reduce returns the centred representative of a mod q, for any int16.
[[nodiscard]] inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t V = ((1 << 26) + Q / 2) / Q;
  const std::int32_t t = (V * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * Q);
}

// to_canonical maps (-q, q) to [0, q) by adding q to negative values, with a
// mask taken from the sign bit rather than a branch.
[[nodiscard]] inline std::uint16_t to_canonical(std::int16_t a) noexcept {
  return static_cast<std::uint16_t>(a + ((a >> 15) & Q));
}

// compress returns Compress_d(x) = round(2^d * x / q) mod 2^d for canonical x.
// The division by q is a multiplication by a 40-bit reciprocal: a hardware
// divide takes time that depends on its operand, and x is secret.
template <int D>
[[nodiscard]] inline std::uint16_t compress(std::uint16_t x) noexcept {
  static_assert(D >= 1 && D <= 11);
  constexpr std::uint64_t M = ((std::uint64_t{1} << 40) + Q - 1) / Q;
  // (x << D) + 1664 < 2^22, and 2^22 * (M * q - 2^40) < 2^40, so the product
  // floors to the exact quotient.
  const std::uint64_t y = (std::uint64_t{x} << D) + (Q - 1) / 2;
  return static_cast<std::uint16_t>(((y * M) >> 40) & ((1u << D) - 1));
}

// decompress returns Decompress_d(y) = round(q * y / 2^d), canonical.
template <int D>
[[nodiscard]] inline std::int16_t decompress(std::uint16_t y) noexcept {
  return static_cast<std::int16_t>((std::uint32_t{y} * Q + (1u << (D - 1))) >> D);
}

// --- twiddle factors ---------------------------------------------------------------
// Computed at compile time from their definition (powers of zeta = 17 at
// bit-reversed exponents) and kept in Montgomery form, so a product with one
// of them needs no further correction. Shared by both paths.
namespace tables {

constexpr int ZETA = 17;  // a primitive 256th root of unity mod q

constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int pow_mod(int base, int e) {
  long long r = 1, b = base % Q;
  for (; e > 0; e >>= 1, b = b * b % Q) {
    if (e & 1) r = r * b % Q;
  }
  return static_cast<int>(r);
}

// centred_mont returns x * R mod q as a centred signed value.
constexpr std::int16_t centred_mont(long long x) {
  long long v = ((x % Q + Q) % Q) * (1LL << MONT_R_LOG) % Q;
  if (v > Q / 2) v -= Q;
  return static_cast<std::int16_t>(v);
}

// ZETAS[i] = zeta^BitRev7(i) (Algorithms 9 and 10); GAMMAS[i] =
// zeta^(2 BitRev7(i) + 1) (Algorithm 11). Both times R.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = centred_mont(pow_mod(ZETA, bitrev7(i)));
  return z;
}
constexpr std::array<std::int16_t, 128> make_gammas() {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = centred_mont(pow_mod(ZETA, 2 * bitrev7(i) + 1));
  return g;
}
inline constexpr auto ZETAS = make_zetas();
inline constexpr auto GAMMAS = make_gammas();
static_assert(pow_mod(ZETA, 128) == Q - 1, "17 must be a primitive 256th root of unity");

// 128^-1 * R^2 mod q: one Montgomery multiplication by it scales by 1/128 and
// cancels basemul_acc's R^-1.
inline constexpr std::int16_t INVNTT_SCALE = centred_mont(static_cast<long long>(pow_mod(128, Q - 2)) * centred_mont(1));
// R^2 mod q, for to_mont.
inline constexpr std::int16_t MONT_R2 = centred_mont(centred_mont(1));
static_assert((MONT_R2 + Q) % Q == (1LL << 32) % Q);

}  // namespace tables

// --- path selection -------------------------------------------------------------
// The polynomial layer below has a portable path and an AVX2 path, chosen per
// call: AVX2 when the processor has it, unless a test forced the portable one.
// Both paths give identical results (same coefficient order and the same
// arithmetic lane by lane), so every encoding and every shared secret agrees.

[[nodiscard]] bool avx2_available() noexcept;
[[nodiscard]] bool use_avx2() noexcept;
// force_portable makes every later operation take the portable path (tests,
// and the constant-time check, which runs both paths).
void force_portable(bool on) noexcept;

// --- polynomial layer -----------------------------------------------------------

// ntt: FIPS 203 Algorithm 9. In: |c| < q. Out: centred.
void ntt(Poly& p) noexcept;

// invntt_from_mont: FIPS 203 Algorithm 10 applied to the output of
// basemul_acc, removing its R^-1 factor on the way. In: |c| < q. Out: |c| < q.
void invntt_from_mont(Poly& p) noexcept;

// basemul_acc: r = sum_i a[i] o b[i] (FIPS 203 Algorithms 11 and 12), times
// R^-1. In: |c| < q for both vectors. Out: |c| < q.
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept;

// to_mont multiplies by R, undoing basemul_acc's R^-1 when no inverse NTT
// follows. Out: |c| < q.
void to_mont(Poly& p) noexcept;

void reduce(Poly& p) noexcept;                  // any int16 in, centred out
void add(Poly& r, const Poly& a) noexcept;      // caller keeps |sum| < 2^15
void sub(Poly& r, const Poly& a) noexcept;      // r = r - a

// sample_cbd2: SamplePolyCBD_2 (Algorithm 8) over the 128 bytes of PRF output.
// Out: |c| <= 2.
void sample_cbd2(Poly& p, const std::uint8_t buf[64 * ETA]) noexcept;

// prf_cbd2: SamplePolyCBD_2(PRF_2(sigma, n)).
void prf_cbd2(Poly& p, const std::uint8_t sigma[32], std::uint8_t n) noexcept;

// prf_cbd2_many: out[i] = SamplePolyCBD_2(PRF_2(sigma, first_nonce + i)),
// four at a time on the AVX2 path.
void prf_cbd2_many(Poly* const* out, int count, const std::uint8_t sigma[32], std::uint8_t first_nonce) noexcept;

// sample_ntt: SampleNTT (Algorithm 7) from SHAKE128(seed), seed = rho || j || i.
// The seed is public: the rejection loop branches on it. Out: canonical.
void sample_ntt(Poly& p, const std::uint8_t seed[34]) noexcept;

// generate_matrix: a[i][j] = A-hat[i][j] or, transposed, A-hat[j][i].
void generate_matrix(std::array<PolyVec, K>& a, const std::uint8_t rho[32], bool transposed) noexcept;

// SideHash is one more Keccak sponge to compute beside the matrix: rate and
// domain suffix, input a || b, and the first out_len (<= rate) bytes of
// output. On the AVX2 path it shares four-way permutations with the matrix
// sponges, which is why H(ek), J(z || c) and key generation's noise are
// passed here instead of hashed on their own.
struct SideHash {
  const std::uint8_t* a;
  std::size_t a_len;
  const std::uint8_t* b;
  std::size_t b_len;
  std::size_t rate;
  std::uint8_t suffix;
  std::uint8_t* out;
  std::size_t out_len;
};
inline constexpr int MAX_SIDE_HASHES = 8;

// generate_matrix_with: generate_matrix, plus up to MAX_SIDE_HASHES hashes.
void generate_matrix_with(std::array<PolyVec, K>& a, const std::uint8_t rho[32], bool transposed,
                          const SideHash* hashes, int count) noexcept;

// ByteEncode_12 of a polynomial with |c| < q (stored canonical).
void encode12(std::uint8_t out[POLY_BYTES], const Poly& p) noexcept;
// ByteDecode_12, reducing each 12-bit value mod q. Out: canonical.
void decode12(Poly& p, const std::uint8_t in[POLY_BYTES]) noexcept;
// decode12_is_canonical: true when every 12-bit value is below q, i.e.
// ByteEncode_12(ByteDecode_12(in)) == in (the FIPS 203 §7.2 modulus check).
[[nodiscard]] bool decode12_is_canonical(const std::uint8_t* in, std::size_t polys) noexcept;

// ByteEncode_du(Compress_du(p)) and its inverse, du = 10. In: |c| < q.
void compress_du(std::uint8_t out[N * DU / 8], const Poly& p) noexcept;
void decompress_du(Poly& p, const std::uint8_t in[N * DU / 8]) noexcept;
// ByteEncode_dv(Compress_dv(p)) and its inverse, dv = 4. In: |c| < q.
void compress_dv(std::uint8_t out[N * DV / 8], const Poly& p) noexcept;
void decompress_dv(Poly& p, const std::uint8_t in[N * DV / 8]) noexcept;
// Decompress_1(ByteDecode_1(m)) and ByteEncode_1(Compress_1(p)).
void from_message(Poly& p, const std::uint8_t m[32]) noexcept;
void to_message(std::uint8_t m[32], const Poly& p) noexcept;

// --- AVX2 implementations ---------------------------------------------------------
// Same contracts and results as the portable functions above; callable only
// when avx2_available(). Defined in mlkem_avx2.cpp.
namespace avx2 {
void ntt(Poly& p) noexcept;
void invntt_from_mont(Poly& p) noexcept;
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept;
void sample_cbd2(Poly& p, const std::uint8_t buf[64 * ETA]) noexcept;
// rej_uniform appends to out[ctr..) the 12-bit candidates of buf[0..len)
// below q, in order, and returns the new count; it stops once the count
// reaches N. out has room for N + 16 values (vector stores overrun the
// count); buf is readable 8 bytes past len; len is a multiple of 3.
int rej_uniform(std::int16_t* out, int ctr, const std::uint8_t* buf, std::size_t len) noexcept;
void encode12(std::uint8_t out[POLY_BYTES], const Poly& p) noexcept;
void decode12(Poly& p, const std::uint8_t in[POLY_BYTES]) noexcept;
void compress_du(std::uint8_t out[N * DU / 8], const Poly& p) noexcept;
void decompress_du(Poly& p, const std::uint8_t in[N * DU / 8]) noexcept;
void compress_dv(std::uint8_t out[N * DV / 8], const Poly& p) noexcept;
void decompress_dv(Poly& p, const std::uint8_t in[N * DV / 8]) noexcept;
void to_message(std::uint8_t m[32], const Poly& p) noexcept;
void add(Poly& r, const Poly& a) noexcept;
void sub(Poly& r, const Poly& a) noexcept;
void reduce(Poly& p) noexcept;
void to_mont(Poly& p) noexcept;
}  // namespace avx2

// --- K-PKE and ML-KEM internals (Algorithms 13 to 18) ---------------------------

void kpke_keygen(std::uint8_t ek[EK_BYTES], std::uint8_t dk_pke[DK_PKE_BYTES], const std::uint8_t d[32]) noexcept;
void kpke_encrypt(std::uint8_t ct[CT_BYTES], const std::uint8_t ek[EK_BYTES], const std::uint8_t m[32],
                  const std::uint8_t r[32]) noexcept;
// kpke_encrypt_with: K-PKE.Encrypt with the transposed matrix already sampled.
void kpke_encrypt_with(std::uint8_t ct[CT_BYTES], const std::uint8_t ek[EK_BYTES], const std::array<PolyVec, K>& at,
                       const std::uint8_t m[32], const std::uint8_t r[32]) noexcept;
void kpke_decrypt(std::uint8_t m[32], const std::uint8_t dk_pke[DK_PKE_BYTES], const std::uint8_t ct[CT_BYTES]) noexcept;

void keygen_internal(std::uint8_t ek[EK_BYTES], std::uint8_t dk[DK_BYTES], const std::uint8_t d[32],
                     const std::uint8_t z[32]) noexcept;
void encaps_internal(std::uint8_t ct[CT_BYTES], std::uint8_t k[32], const std::uint8_t ek[EK_BYTES],
                     const std::uint8_t m[32]) noexcept;
void decaps_internal(std::uint8_t k[32], const std::uint8_t dk[DK_BYTES], const std::uint8_t ct[CT_BYTES]) noexcept;

}  // namespace quenlix::detail::mlkem
