// keccak.cpp: Keccak-f[1600] and the sponge (FIPS 202).
//
// The permutation is written over 25 local lanes with every index a
// compile-time constant, so the compiler keeps the state in registers; the
// round constants and rotation offsets are derived from their definitions in
// FIPS 202 §3.2 at compile time rather than typed in.
#include "keccak_internal.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace quenlix::detail {
namespace {

// rc(t) of FIPS 202 Algorithm 5: an LFSR over GF(2)[x]/(x^8+x^6+x^5+x^4+1).
constexpr bool rc_bit(unsigned t) {
  if (t % 255 == 0) return true;
  unsigned r = 0x01;
  for (unsigned i = 1; i <= t % 255; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x171;
  }
  return (r & 1) != 0;
}

constexpr std::array<std::uint64_t, 24> make_round_constants() {
  std::array<std::uint64_t, 24> rc{};
  for (unsigned ir = 0; ir < 24; ++ir) {
    std::uint64_t v = 0;
    for (unsigned j = 0; j <= 6; ++j) {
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
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

constexpr auto ROUND_CONSTANTS = make_round_constants();
constexpr auto ROTATIONS = make_rotations();
static_assert(ROUND_CONSTANTS[0] == 1 && ROUND_CONSTANTS[23] == 0x8000000080008008ull);
static_assert(ROTATIONS[1] == 1 && ROTATIONS[24] == 14);

template <std::size_t... I, typename F>
[[gnu::always_inline]] inline void unroll_impl(std::index_sequence<I...>, F&& f) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <std::size_t N, typename F>
[[gnu::always_inline]] inline void unroll(F&& f) {
  unroll_impl(std::make_index_sequence<N>{}, std::forward<F>(f));
}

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

void keccak_f1600(std::uint64_t state[25]) noexcept {
  std::uint64_t a[25], b[25], c[5], d[5];
  unroll<25>([&](auto i) { a[i] = state[i]; });
  for (std::size_t round = 0; round < 24; ++round) {
    // theta
    unroll<5>([&](auto x) { c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20]; });
    unroll<5>([&](auto x) { d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1); });
    // rho and pi: lane (x, y) moves to (y, 2x + 3y)
    unroll<25>([&](auto i) {
      constexpr std::size_t x = i % 5, y = i / 5;
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[i] ^ d[x], static_cast<int>(ROTATIONS[i]));
    });
    // chi
    unroll<25>([&](auto i) {
      constexpr std::size_t x = i % 5, y = i / 5;
      a[i] = b[i] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    });
    // iota
    a[0] ^= ROUND_CONSTANTS[round];
  }
  unroll<25>([&](auto i) { state[i] = a[i]; });
}

void Keccak::reset() noexcept {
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
    s_[pos_ / 8] ^= std::uint64_t{*p} << (8 * (pos_ % 8));
    ++p;
    --n;
    ++pos_;
  }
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
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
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
    if (pos_ == rate_) keccak_f1600(s_);
    for (std::size_t i = 0; i < rate_ / 8; ++i) store_le64(out + 8 * i, s_[i]);
    out += rate_;
    pos_ = rate_;
  }
}

void sha3_256(std::uint8_t out[32], std::initializer_list<ByteView> parts) noexcept {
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
  Keccak h = detail::shake256();
  for (ByteView p : parts) h.absorb(p);
  h.squeeze(out);
}

}  // namespace quenlix::detail
