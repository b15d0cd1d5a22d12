// keccak.cpp: Keccak-f[1600] and the sponge (FIPS 202).
//
// The permutation is written over 25 local lanes with every index a
// compile-time constant, so the compiler keeps the state in registers; the
// round constants and rotation offsets are derived from their definitions in
// FIPS 202 §3.2 at compile time rather than typed in.
#include "keccak_internal.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(QUENLIX_HAVE_AVX2_PATH)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quenlix::detail {
namespace {

// rc(t) of FIPS 202 Algorithm 5: an LFSR over GF(2)[x]/(x^8+x^6+x^5+x^4+1).
constexpr bool rc_bit(unsigned t) {
  // The code reduces t modulo 255 before stepping the register; zero steps leave r at its start
  // value 1, so rc(0), rc(255) and so on are 1 without running the loop.
  if (t % 255 == 0) return true;
  unsigned r = 0x01;
  for (unsigned i = 1; i <= t % 255; ++i) {
    r <<= 1;
    // A shift that sets bit 8 is reduced by XOR with the polynomial from the comment above (bits
    // 8, 6, 5, 4 and 0), which keeps r within 8 bits.
    if (r & 0x100) r ^= 0x171;
  }
  return (r & 1) != 0;
}

constexpr std::array<std::uint64_t, 24> make_round_constants() {
  std::array<std::uint64_t, 24> rc{};
  for (unsigned ir = 0; ir < 24; ++ir) {
    std::uint64_t v = 0;
    for (unsigned j = 0; j <= 6; ++j) {
      // Bit j of the round constant goes to bit 2^j - 1, that is bits 0, 1, 3, 7, 15, 31 and 63.
      // For ir = 0: j = 0 gives t = 0, which is true, so bit 0 is set. For j = 1..6, r only shifts
      // from 0x01 up to 0x40 with bit 0 clear, so rc[0] is 1.
      if (rc_bit(j + 7 * ir)) v |= std::uint64_t{1} << ((1u << j) - 1);
    }
    rc[ir] = v;
  }
  return rc;
}

// Rotation offsets of rho (FIPS 202 Algorithm 2), indexed x + 5*y.
constexpr std::array<unsigned, 25> make_rotations() {
  std::array<unsigned, 25> r{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    // For t = 0 the walk is at (1, 0), so r[1] = 1. The step gives (0, 2), so t = 1 sets r[10] =
    // 3. Index 0 is never visited and keeps its rotation of 0.
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

constexpr auto ROUND_CONSTANTS = make_round_constants();
constexpr auto ROTATIONS = make_rotations();
// These check the derived tables at known points, so a change to either derivation fails at
// compile time rather than producing a wrong permutation.
static_assert(ROUND_CONSTANTS[0] == 1 && ROUND_CONSTANTS[23] == 0x8000000080008008ull);
static_assert(ROTATIONS[1] == 1 && ROTATIONS[24] == 14);

// Each index reaches the lambda as a std::integral_constant. The body can then use it in constant
// expressions such as constexpr x, y and ROTATIONS[i]. Every array index stays a compile-time
// constant.
template <std::size_t... I, typename F>
[[gnu::always_inline]] inline void unroll_impl(std::index_sequence<I...>, F&& f) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <std::size_t N, typename F>
[[gnu::always_inline]] inline void unroll(F&& f) {
  unroll_impl(std::make_index_sequence<N>{}, std::forward<F>(f));
}

// memcpy reads from any alignment without breaking aliasing rules. On big-endian hosts the swap
// makes byte 0 the lane's least significant byte, as the sponge expects.
[[gnu::always_inline]] inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
[[gnu::always_inline]] inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

namespace {

// Relaxed order is enough because the flag guards no other data. keccak_f1600 reads it once per
// call.
std::atomic<bool> g_force_portable{false};

[[gnu::always_inline]] inline void f1600(std::uint64_t state[25]) noexcept {
  // a holds the working lanes, b holds the lanes after rho and pi, c holds the five column
  // parities and d holds the value theta adds to each column.
  std::uint64_t a[25], b[25], c[5], d[5];
  unroll<25>([&](auto i) { a[i] = state[i]; });
  for (std::size_t round = 0; round < 24; ++round) {
    // theta
    unroll<5>([&](auto x) { c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20]; });
    // (x + 4) % 5 is x - 1 modulo 5 without unsigned wraparound. d[x] is XORed into every lane of
    // column x during the next step.
    unroll<5>([&](auto x) { d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1); });
    // rho and pi: lane (x, y) moves to (y, 2x + 3y)
    unroll<25>([&](auto i) {
      constexpr std::size_t x = i % 5, y = i / 5;
      // Theta is applied here, as a[i] ^ d[x], instead of in a separate pass. For example, i = 1
      // is (x = 1, y = 0); it is rotated by ROTATIONS[1] = 1 and stored at b[0 + 5*2] = b[10].
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[i] ^ d[x], static_cast<int>(ROTATIONS[i]));
    });
    // chi
    unroll<25>([&](auto i) {
      constexpr std::size_t x = i % 5, y = i / 5;
      // Each lane is combined with the next two lanes of its row, with x wrapping modulo 5. Chi
      // reads only b, so it can overwrite a in any order.
      a[i] = b[i] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    });
    // iota
    a[0] ^= ROUND_CONSTANTS[round];
  }
  // The state array is written only once, after all 24 rounds.
  unroll<25>([&](auto i) { state[i] = a[i]; });
}

#if defined(QUENLIX_HAVE_AVX2_PATH)
// The same rounds compiled for BMI1/BMI2 (and-not in one instruction,
// rotations that leave flags alone), which every AVX2 processor has.
__attribute__((target("bmi,bmi2"))) void f1600_bmi(std::uint64_t state[25]) noexcept { f1600(state); }
#endif

}  // namespace

void keccak_f1600(std::uint64_t state[25]) noexcept {
#if defined(QUENLIX_HAVE_AVX2_PATH)
  // Both builds compute the same permutation. keccak_force_portable lets tests select the plain
  // build even on an AVX2 processor.
  if (cpu_has_avx2() && !g_force_portable.load(std::memory_order_relaxed)) return f1600_bmi(state);
#endif
  f1600(state);
}

void keccak_force_portable(bool on) noexcept { g_force_portable.store(on, std::memory_order_relaxed); }

void Keccak::reset() noexcept {
  // Rate and suffix are kept, so after reset the same object hashes a new message from the start.
  std::memset(s_, 0, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

void Keccak::wipe() noexcept {
  secure_wipe(s_, sizeof s_);
  pos_ = 0;
}

void Keccak::absorb(ByteView data) noexcept {
  if (squeezing_) return;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Bytes up to the next lane boundary, which may be the block end.
  while (n > 0 && pos_ % 8 != 0) {
    // A byte at position pos lands in lane pos/8 at bit 8*(pos%8), which is little-endian within
    // the lane. Example: with pos_ = 5 and 10 bytes, this loop takes 3 bytes to reach pos 8, and
    // the remaining 7 go to the final byte loop.
    s_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
    ++p;
    --n;
    ++pos_;
  }
  // The byte loop can end exactly at the block end. Without this check the lane loop would write
  // s_[rate_/8] before testing the boundary, and pad() would start past the block.
  if (pos_ == rate_) {
    keccak_f1600(s_);
    pos_ = 0;
  }
  // Whole lanes, permuting at each block end.
  while (n >= 8) {
    s_[pos_ / 8] ^= load_le64(p);
    p += 8;
    n -= 8;
    pos_ += 8;
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  // Fewer than 8 bytes remain and pos_ is at most rate_ - 8: no block end.
  for (; n > 0; --n, ++p, ++pos_) s_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
}

void Keccak::pad() noexcept {
  // pos_ is below rate_ here because absorb permutes whenever it reaches rate_. If pos_ is rate_ -
  // 1, the suffix and 0x80 share one byte; for example, 0x06 becomes 0x86.
  s_[pos_ / 8] ^= std::uint64_t{suffix_} << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Keccak::squeeze(MutableByteView out) noexcept {
  if (!squeezing_) pad();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // The state is permuted only when more output is requested. A squeeze that ends exactly on the
    // block end leaves pos_ at rate_, so the next call permutes first.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    // Whole lanes are copied when aligned and at least 8 bytes remain; otherwise one byte at a
    // time. A 32-byte SHA3-256 digest from pos_ 0 takes four lane stores.
    if (pos_ % 8 == 0 && n >= 8) {
      store_le64(p, s_[pos_ / 8]);
      p += 8;
      n -= 8;
      pos_ += 8;
    } else {
      *p++ = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
      --n;
      ++pos_;
    }
  }
}

void Keccak::squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept {
  if (!squeezing_) pad();
  for (std::size_t blk = 0; blk < nblocks; ++blk) {
    // Right after pad() pos_ is 0, so the first block is the padded-and-permuted state itself.
    // Every later block needs a new permutation first.
    if (pos_ == rate_) keccak_f1600(s_);
    for (std::size_t i = 0; i < rate_ / 8; ++i) store_le64(out + 8 * i, s_[i]);
    out += rate_;
    // Marking the block as used means the next block, or a later squeeze(), permutes first.
    // Example at rate 168 with nblocks = 2 after padding: block 0 is read directly, one
    // permutation runs, block 1 is read, and pos_ ends at 168.
    pos_ = rate_;
  }
}

void sha3_256(std::uint8_t out[32], std::initializer_list<ByteView> parts) noexcept {
  // Parts are absorbed in order, so the digest is that of their concatenation. h's destructor
  // wipes its state on return.
  Keccak h = sha3_256_ctx();
  for (ByteView p : parts) h.absorb(p);
  h.squeeze({out, 32});
}

void sha3_512(std::uint8_t out[64], std::initializer_list<ByteView> parts) noexcept {
  Keccak h = sha3_512_ctx();
  for (ByteView p : parts) h.absorb(p);
  h.squeeze({out, 64});
}

void shake256(MutableByteView out, std::initializer_list<ByteView> parts) noexcept {
  // This calls the zero-argument factory from the header, a SHAKE256 sponge at rate 136 with
  // suffix 0x1f.
  Keccak h = detail::shake256();
  for (ByteView p : parts) h.absorb(p);
  h.squeeze(out);
}

// --- four states at once --------------------------------------------------------

#if defined(QUENLIX_HAVE_AVX2_PATH)

namespace {

bool detect_avx2() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 7 is queried below only when the highest basic leaf is at least 7.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, a, b, c, d);
  // Leaf 1 ECX: bit 27 is OSXSAVE, bit 28 is AVX and bit 23 is POPCNT. OSXSAVE must be confirmed
  // before xgetbv, which is only usable when it is set.
  const bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1, popcnt = (c >> 23) & 1;
  if (!osxsave || !avx || !popcnt) return false;
  // XCR0 bits 1 and 2: the OS saves the SSE and AVX register state.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  // The mask 6 selects XCR0 bits 1 and 2; both must be set.
  if ((xcr0_lo & 6u) != 6u) return false;
  __cpuid_count(7, 0, a, b, c, d);
  // Leaf 7, subleaf 0, EBX: bit 5 is AVX2, bit 3 is BMI1 and bit 8 is BMI2.
  const bool avx2 = (b >> 5) & 1, bmi1 = (b >> 3) & 1, bmi2 = (b >> 8) & 1;
  return avx2 && bmi1 && bmi2;
}

#define QUENLIX_AVX2 __attribute__((target("avx2")))

template <unsigned R>
[[gnu::always_inline]] QUENLIX_AVX2 inline __m256i rotl64x4(__m256i v) noexcept {
  // Lane 0 has rotation 0, so the value passes through unchanged and no shift pair is emitted.
  if constexpr (R == 0) {
    return v;
  } else if constexpr (R == 8 || R == 56) {
    // Whole-byte rotations are one byte shuffle instead of two shifts and an or.
    constexpr int S = R / 8;
    // Output byte k of each 64-bit word takes input byte (k + 8 - S) % 8. For R = 8 (S = 1),
    // output byte 1 takes input byte 0 and output byte 0 takes byte 7, which is a left rotation by
    // 8. The shuffle works within each 128-bit half, so entries 8 and up address the upper word of
    // a half, and the pattern repeats for the second half.
    const __m256i idx = _mm256_setr_epi8(
        (8 - S) % 8, (9 - S) % 8, (10 - S) % 8, (11 - S) % 8, (12 - S) % 8, (13 - S) % 8, (14 - S) % 8,
        (15 - S) % 8, 8 + (8 - S) % 8, 8 + (9 - S) % 8, 8 + (10 - S) % 8, 8 + (11 - S) % 8, 8 + (12 - S) % 8,
        8 + (13 - S) % 8, 8 + (14 - S) % 8, 8 + (15 - S) % 8, (8 - S) % 8, (9 - S) % 8, (10 - S) % 8,
        (11 - S) % 8, (12 - S) % 8, (13 - S) % 8, (14 - S) % 8, (15 - S) % 8, 8 + (8 - S) % 8, 8 + (9 - S) % 8,
        8 + (10 - S) % 8, 8 + (11 - S) % 8, 8 + (12 - S) % 8, 8 + (13 - S) % 8, 8 + (14 - S) % 8,
        8 + (15 - S) % 8);
    return _mm256_shuffle_epi8(v, idx);
  } else {
    // For every other R in 1..63, the low bits come from the left shift and the wrapped-around
    // high bits from the right shift by 64 - R.
    return _mm256_or_si256(_mm256_slli_epi64(v, R), _mm256_srli_epi64(v, 64 - R));
  }
}

// One step of each round per lane, expanded at compile time through these
// templates (a lambda would not inherit the AVX2 target).
template <std::size_t I>
[[gnu::always_inline]] QUENLIX_AVX2 inline void rho_pi_x4(__m256i* b, const __m256i* a, const __m256i* d) noexcept {
  constexpr std::size_t x = I % 5, y = I / 5;
  b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl64x4<ROTATIONS[I]>(_mm256_xor_si256(a[I], d[x]));
}
template <std::size_t I>
[[gnu::always_inline]] QUENLIX_AVX2 inline void chi_x4(__m256i* a, const __m256i* b) noexcept {
  constexpr std::size_t x = I % 5, y = I / 5;
  a[I] = _mm256_xor_si256(b[I], _mm256_andnot_si256(b[(x + 1) % 5 + 5 * y], b[(x + 2) % 5 + 5 * y]));
}
template <std::size_t X>
[[gnu::always_inline]] QUENLIX_AVX2 inline void theta_x4(__m256i* c, const __m256i* a) noexcept {
  c[X] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[X], a[X + 5]), _mm256_xor_si256(a[X + 10], a[X + 15])),
                          a[X + 20]);
}
template <std::size_t X>
[[gnu::always_inline]] QUENLIX_AVX2 inline void theta_d_x4(__m256i* d, const __m256i* c) noexcept {
  d[X] = _mm256_xor_si256(c[(X + 4) % 5], rotl64x4<1>(c[(X + 1) % 5]));
}

template <std::size_t... I>
[[gnu::always_inline]] QUENLIX_AVX2 inline void round_x4(std::index_sequence<I...>, __m256i* a, __m256i* b, std::uint64_t rc) noexcept {
  __m256i c[5], d[5];
  theta_x4<0>(c, a);
  theta_x4<1>(c, a);
  theta_x4<2>(c, a);
  theta_x4<3>(c, a);
  theta_x4<4>(c, a);
  theta_d_x4<0>(d, c);
  theta_d_x4<1>(d, c);
  theta_d_x4<2>(d, c);
  theta_d_x4<3>(d, c);
  theta_d_x4<4>(d, c);
  (rho_pi_x4<I>(b, a, d), ...);
  (chi_x4<I>(a, b), ...);
  // All four states receive the same round constant, so it is broadcast to every slot.
  a[0] = _mm256_xor_si256(a[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

[[gnu::always_inline]] QUENLIX_AVX2 inline void permute_regs(__m256i* a) noexcept {
  __m256i b[25];
  // a carries the four states through all 24 rounds; b is scratch that each round fully rewrites.
  for (std::size_t round = 0; round < 24; ++round) round_x4(std::make_index_sequence<25>{}, a, b, ROUND_CONSTANTS[round]);
}

QUENLIX_AVX2 void permute_x4(KeccakX4State& s) noexcept {
  __m256i a[25];
  // Aligned loads are valid because lanes is alignas(32) and each row lanes[i] is exactly 32
  // bytes.
  for (std::size_t i = 0; i < 25; ++i) a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lanes[i]));
  permute_regs(a);
  for (std::size_t i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(s.lanes[i]), a[i]);
}

// transpose4 turns four rows of four lanes into four columns (its own inverse).
[[gnu::always_inline]] QUENLIX_AVX2 inline void transpose4(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) noexcept {
  const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
  // Control 0x20 joins the low 128-bit halves and 0x31 joins the high halves. t0 is (r0[0], r1[0],
  // r0[2], r1[2]) and t2 is (r2[0], r3[0], r2[2], r3[2]), so the new r0 is (r0[0], r1[0], r2[0],
  // r3[0]).
  r0 = _mm256_permute2x128_si256(t0, t2, 0x20);
  r1 = _mm256_permute2x128_si256(t1, t3, 0x20);
  r2 = _mm256_permute2x128_si256(t0, t2, 0x31);
  r3 = _mm256_permute2x128_si256(t1, t3, 0x31);
}

QUENLIX_AVX2 void permute_x4_separate(std::uint64_t* const st[4]) noexcept {
  __m256i a[25];
  // Lanes 0..23 form six groups of four. Each unaligned load reads lanes i..i+3 of one state.
  // After the transpose, a[i+j] holds lane i+j of all four states, with state j in slot j.
  for (std::size_t i = 0; i < 24; i += 4) {
    __m256i r[4];
    for (std::size_t j = 0; j < 4; ++j) r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(st[j] + i));
    transpose4(r[0], r[1], r[2], r[3]);
    for (std::size_t j = 0; j < 4; ++j) a[i + j] = r[j];
  }
  // Lane 24 is left over from the groups of four, so it is gathered slot by slot, with state 0 in
  // the lowest slot.
  a[24] = _mm256_setr_epi64x(static_cast<long long>(st[0][24]), static_cast<long long>(st[1][24]),
                             static_cast<long long>(st[2][24]), static_cast<long long>(st[3][24]));
  permute_regs(a);
  for (std::size_t i = 0; i < 24; i += 4) {
    // The transpose is its own inverse, so this regrouping returns each state's lanes i..i+3 to
    // one register for its store.
    transpose4(a[i], a[i + 1], a[i + 2], a[i + 3]);
    for (std::size_t j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(st[j] + i), a[i + j]);
  }
  // This aligned buffer lets the single lane-24 register be split back into the four separate
  // states.
  alignas(32) std::uint64_t last[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), a[24]);
  for (std::size_t j = 0; j < 4; ++j) st[j][24] = last[j];
}

}  // namespace

bool cpu_has_avx2() noexcept {
  // The function-local static runs detection on the first call, with thread-safe initialization;
  // later calls return the cached result.
  static const bool has = detect_avx2();
  return has;
}

void keccak_f1600_x4(KeccakX4State& s) noexcept { permute_x4(s); }
void keccak_f1600_x4(std::uint64_t* const states[4]) noexcept { permute_x4_separate(states); }

#else

bool cpu_has_avx2() noexcept { return false; }
// Never reached: callers check cpu_has_avx2() first.
void keccak_f1600_x4(KeccakX4State&) noexcept { fatal("keccak_f1600_x4 without AVX2"); }
void keccak_f1600_x4(std::uint64_t* const[4]) noexcept { fatal("keccak_f1600_x4 without AVX2"); }

#endif

KeccakX4::KeccakX4(std::size_t rate, std::uint8_t suffix) noexcept : rate_(rate), suffix_(suffix) {
  // All four states start at zero, as the sponge requires before absorbing.
  std::memset(&s_, 0, sizeof s_);
}

KeccakX4::~KeccakX4() { secure_wipe(&s_, sizeof s_); }

void KeccakX4::absorb_once(const std::uint8_t* const in[4], std::size_t len) noexcept {
  std::size_t pos = 0;
  for (std::size_t off = 0; off < len; ++off) {
    // Byte off of every input goes to the same position in its own state, so the four sponges stay
    // in step. They are permuted together each time pos reaches rate_.
    for (std::size_t j = 0; j < 4; ++j) s_.lanes[pos / 8][j] ^= std::uint64_t{in[j][off]} << (8 * (pos % 8));
    if (++pos == rate_) {
      keccak_f1600_x4(s_);
      pos = 0;
    }
  }
  for (std::size_t j = 0; j < 4; ++j) {
    // This pads the same way as Keccak::pad but does not permute. squeeze_blocks permutes before
    // every block, so the first permutation of the padded state happens there.
    s_.lanes[pos / 8][j] ^= std::uint64_t{suffix_} << (8 * (pos % 8));
    s_.lanes[(rate_ - 1) / 8][j] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  }
}

void KeccakX4::squeeze_blocks(std::uint8_t* const out[4], std::size_t nblocks) noexcept {
  for (std::size_t blk = 0; blk < nblocks; ++blk) {
    keccak_f1600_x4(s_);
    for (std::size_t j = 0; j < 4; ++j) {
      // Each out[j] needs nblocks * rate_ bytes. Block blk of sponge j starts at offset blk *
      // rate_.
      for (std::size_t i = 0; i < rate_ / 8; ++i) store_le64(out[j] + blk * rate_ + 8 * i, s_.lanes[i][j]);
    }
  }
}

}  // namespace quenlix::detail
