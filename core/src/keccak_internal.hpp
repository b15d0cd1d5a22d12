// keccak_internal.hpp: Keccak-f[1600] and the SHA-3 family (FIPS 202) that
// ML-KEM needs: SHA3-256 (H), SHA3-512 (G), SHAKE128 (the matrix XOF) and
// SHAKE256 (PRF and J). Internal to the library; nothing outside pqkem and its
// tests uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "quenlix/common.hpp"

namespace quenlix::detail {

// keccak_f1600 applies the 24-round permutation in place. Lanes are indexed
// x + 5*y; the byte order inside a lane is little-endian (FIPS 202 §B.1).
// Processors with AVX2 (hence BMI1/BMI2) run a build of the same code for
// those instructions.
void keccak_f1600(std::uint64_t state[25]) noexcept;
// keccak_force_portable makes keccak_f1600 take the plain build (tests).
void keccak_force_portable(bool on) noexcept;

// Keccak is a sponge with a fixed rate and domain-separation suffix. It
// absorbs any number of times, then squeezes any number of times; absorbing
// after the first squeeze is a caller error (it is ignored, never silently
// mixed). The state is wiped on destruction because most inputs here are
// secret (seeds, messages, keys).
class Keccak {
 public:
  Keccak(std::size_t rate, std::uint8_t suffix) noexcept : rate_(rate), suffix_(suffix) { reset(); }
  Keccak(const Keccak&) noexcept = default;
  Keccak& operator=(const Keccak&) noexcept = default;
  ~Keccak() { wipe(); }

  void reset() noexcept;
  void absorb(ByteView data) noexcept;
  void squeeze(MutableByteView out) noexcept;
  // squeeze_blocks writes whole rate-sized blocks; valid only while the
  // squeeze position sits on a block boundary (right after the first call, or
  // after earlier whole-block squeezes), which is how SampleNTT uses it.
  void squeeze_blocks(std::uint8_t* out, std::size_t nblocks) noexcept;
  void wipe() noexcept;

  [[nodiscard]] std::size_t rate() const noexcept { return rate_; }

 private:
  void pad() noexcept;

  std::uint64_t s_[25];
  std::size_t rate_;
  std::size_t pos_;  // bytes absorbed into, or squeezed out of, the current block
  std::uint8_t suffix_;
  bool squeezing_;
};

inline constexpr std::size_t SHAKE128_RATE = 168;
inline constexpr std::size_t SHAKE256_RATE = 136;
inline constexpr std::size_t SHA3_256_RATE = 136;
inline constexpr std::size_t SHA3_512_RATE = 72;

[[nodiscard]] inline Keccak shake128() noexcept { return Keccak(SHAKE128_RATE, 0x1f); }
[[nodiscard]] inline Keccak shake256() noexcept { return Keccak(SHAKE256_RATE, 0x1f); }
[[nodiscard]] inline Keccak sha3_256_ctx() noexcept { return Keccak(SHA3_256_RATE, 0x06); }
[[nodiscard]] inline Keccak sha3_512_ctx() noexcept { return Keccak(SHA3_512_RATE, 0x06); }

// One-shot forms over the concatenation of `parts`.
void sha3_256(std::uint8_t out[32], std::initializer_list<ByteView> parts) noexcept;
void sha3_512(std::uint8_t out[64], std::initializer_list<ByteView> parts) noexcept;
void shake256(MutableByteView out, std::initializer_list<ByteView> parts) noexcept;

// --- four sponges at once (AVX2) -------------------------------------------------
// ML-KEM draws its matrix and noise from many short, independent XOF calls of
// the same shape, so four of them run side by side in the four 64-bit slots
// of each AVX2 register. Everything below requires cpu_has_avx2(); callers
// check it (mlkem decides per operation, see mlkem_internal.hpp).

#if defined(__x86_64__) && defined(__GNUC__)
#define QUENLIX_HAVE_AVX2_PATH 1
#endif

// cpu_has_avx2: the processor has AVX2, BMI1, BMI2 and POPCNT and the
// operating system saves the YMM registers. Detected once.
[[nodiscard]] bool cpu_has_avx2() noexcept;

// KeccakX4State holds four states interleaved: lanes[i][j] is lane i of
// state j, so lanes[i] is one AVX2 register.
struct KeccakX4State {
  alignas(32) std::uint64_t lanes[25][4];
};

// keccak_f1600_x4 permutes the four states; requires cpu_has_avx2().
void keccak_f1600_x4(KeccakX4State& s) noexcept;
// The same over four separate 25-lane states (distinct, not overlapping), for
// callers that run unrelated sponges side by side and regroup them between
// permutations.
void keccak_f1600_x4(std::uint64_t* const states[4]) noexcept;

// KeccakX4 runs four sponges of one rate and suffix, each absorbing a single
// input (all four of the same length) and then squeezing whole blocks. The
// state is wiped on destruction: the noise seeds are secret.
class KeccakX4 {
 public:
  KeccakX4(std::size_t rate, std::uint8_t suffix) noexcept;
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  // absorb_once absorbs in[j][0..len) into sponge j and pads; call it once.
  void absorb_once(const std::uint8_t* const in[4], std::size_t len) noexcept;
  // squeeze_blocks writes nblocks whole blocks of sponge j to out[j].
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t nblocks) noexcept;

 private:
  KeccakX4State s_;
  std::size_t rate_;
  std::uint8_t suffix_;
};

}  // namespace quenlix::detail
