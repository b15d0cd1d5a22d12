// sha256.cpp: SHA-256 (FIPS 180-4) with a portable path and an x86 SHA
// extensions path chosen once at run time.
#include <atomic>

#include "sha256_internal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUENLIX_SHA256_X86 1
#endif

namespace quenlix::detail {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Callers pass only n between 1 and 31, so neither shift reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

#ifdef QUENLIX_SHA256_X86

// One SHA-extensions compression per 64-byte block: the message schedule runs
// four words at a time with sha256msg1/msg2, the rounds two at a time with
// sha256rnds2, on state held as (ABEF, CDGH).
__attribute__((target("sha,sse4.1"))) void compress_shani(std::uint32_t* state,
                                                          const std::uint8_t* data,
                                                          std::size_t nblocks) noexcept {
  const __m128i shuf = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The state words are rearranged into the (ABEF, CDGH) pair that sha256rnds2 uses, and they are
  // put back in the original order after the last block.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));      // DCBA
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                          // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);                                          // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);                                  // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);                                       // CDGH

  while (nblocks-- > 0) {
    const __m128i save0 = st0;
    const __m128i save1 = st1;
    // Both loops must unroll fully: only constant indexes let w[] live in
    // registers instead of round-tripping through the stack on every round.
    __m128i w[4];
#pragma GCC unroll 4
    // Each 16-byte load is byte-shuffled with shuf before use, so these four vectors hold the
    // block's first sixteen schedule words.
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), shuf);
    }
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      __m128i cur = w[r & 3];
      // In the first four iterations the loaded words are used as they are; after that each
      // iteration builds the next four schedule words and writes them over the oldest slot of the
      // four-vector ring.
      if (r >= 4) {
        // w[r] = msg2(msg1(w[r-4], w[r-3]) + alignr(w[r-1], w[r-2], 4), w[r-1])
        __m128i m = _mm_sha256msg1_epu32(w[r & 3], w[(r + 1) & 3]);
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(r + 3) & 3], w[(r + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(m, w[(r + 3) & 3]);
        w[r & 3] = cur;
      }
      // Each iteration covers four rounds, so 16 iterations make all 64, with K read four words at
      // a time to match.
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * r)));
      st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
      // sha256rnds2 uses only the low two words of msg, so the high two are moved down for the
      // second pair of rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    }
    // The state saved before the block is added back in, as the portable path does with
    // state[0..7] += a..h.
    st0 = _mm_add_epi32(st0, save0);
    st1 = _mm_add_epi32(st1, save1);
    data += 64;
  }

  tmp = _mm_shuffle_epi32(st0, 0x1B);                // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);                // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);             // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);                // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), st1);
}

bool cpu_has_shani() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // CPUID leaf 7 holds the SHA flag, so a processor whose highest leaf is below 7 is treated as
  // lacking the extensions.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  const bool sha = (b >> 29) & 1;
  __cpuid(1, a, b, c, d);
  const bool ssse3 = (c >> 9) & 1;
  const bool sse41 = (c >> 19) & 1;
  // compress_shani also uses byte shuffles and 16-bit blends, so the SSSE3 and SSE4.1 flags are
  // required as well as SHA.
  return sha && ssse3 && sse41;
}

#endif  // QUENLIX_SHA256_X86

// This flag is read on every sha256_compress call, so tests can switch paths at any time; both
// paths must give the same state.
std::atomic<bool> g_force_portable{false};

// This runs once, through the static in sha256_compress.
Sha256CompressFn select_compress() noexcept {
  if (auto f = sha256_compress_shani_if_available()) return f;
  return &sha256_compress_portable;
}

}  // namespace

void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* p,
                              std::size_t nblocks) noexcept {
  // The schedule is built from the input, which may come from an HMAC key, so it is wiped after
  // the last block.
  std::uint32_t w[64];
  while (nblocks-- > 0) {
    for (int i = 0; i < 16; ++i) w[i] = load_u32_be(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    p += 64;
  }
  secure_wipe(w, sizeof w);
}

Sha256CompressFn sha256_compress_shani_if_available() noexcept {
#ifdef QUENLIX_SHA256_X86
  // CPUID is queried only once, when this static is first initialised, and the static
  // initialisation is thread-safe.
  static const bool has = cpu_has_shani();
  if (has) return &compress_shani;
#endif
  return nullptr;
}

void sha256_force_portable(bool on) noexcept { g_force_portable.store(on, std::memory_order_relaxed); }

void sha256_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  // The fast path is chosen once, but the force flag is checked on every call, so turning it on
  // takes effect at once.
  static const Sha256CompressFn fast = select_compress();
  if (g_force_portable.load(std::memory_order_relaxed)) {
    sha256_compress_portable(state, blocks, nblocks);
  } else {
    fast(state, blocks, nblocks);
  }
}

// finish leaves h_ holding the final state, so reset is needed before the object can hash again.
void Sha256::reset() noexcept {
  std::memcpy(h_, H0, sizeof h_);
  buf_len_ = 0;
  total_ = 0;
}

void Sha256::wipe() noexcept {
  secure_wipe(h_, sizeof h_);
  secure_wipe(buf_, sizeof buf_);
  buf_len_ = 0;
  total_ = 0;
}

// For example, with 60 bytes already buffered and 100 new bytes: 4 bytes fill the buffer and it is
// compressed, then one 64-byte block is compressed straight from the input, and 32 bytes stay
// buffered.
void Sha256::update(ByteView data) noexcept {
  // An empty view may carry a null pointer, which memcpy must never see.
  if (data.empty()) return;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  total_ += n;
  if (buf_len_ != 0) {
    const std::size_t take = std::min(n, BLOCK_LEN - buf_len_);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
    // If the buffer is still not full, all the input has been taken and nothing more can be
    // compressed yet.
    if (buf_len_ < BLOCK_LEN) return;
    sha256_compress(h_, buf_, 1);
    buf_len_ = 0;
  }
  if (n >= BLOCK_LEN) {
    const std::size_t blocks = n / BLOCK_LEN;
    sha256_compress(h_, p, blocks);
    p += blocks * BLOCK_LEN;
    n -= blocks * BLOCK_LEN;
  }
  if (n != 0) {
    std::memcpy(buf_, p, n);
    buf_len_ = n;
  }
}

// update never leaves a full buffer, so buf_len_ is at most 63 here and the 0x80 byte always fits.
void Sha256::finish(std::uint8_t out[DIGEST_LEN]) noexcept {
  const std::uint64_t bits = total_ * 8;
  buf_[buf_len_++] = 0x80;
  // If there are fewer than 8 free bytes after the 0x80, the length cannot fit. With 56 bytes
  // buffered, buf_len_ becomes 57, so that block is padded and compressed, and the length goes
  // into a second block of zeros.
  if (buf_len_ > BLOCK_LEN - 8) {
    std::memset(buf_ + buf_len_, 0, BLOCK_LEN - buf_len_);
    sha256_compress(h_, buf_, 1);
    buf_len_ = 0;
  }
  std::memset(buf_ + buf_len_, 0, BLOCK_LEN - 8 - buf_len_);
  store_u64_be(buf_ + BLOCK_LEN - 8, bits);
  sha256_compress(h_, buf_, 1);
  for (int i = 0; i < 8; ++i) store_u32_be(out + 4 * i, h_[i]);
  buf_len_ = 0;
}

Bytes32 sha256(ByteView data) noexcept {
  Sha256 h;
  h.update(data);
  return h.finish();
}

}  // namespace quenlix::detail
