// mlkem_poly.cpp: the polynomial layer of ML-KEM (FIPS 203 §4): NTT, base
// multiplication, sampling, encodings and compression, portable path, and the
// choice between it and the AVX2 path.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "keccak_internal.hpp"
#include "mlkem_internal.hpp"

namespace quenlix::detail::mlkem {

using namespace tables;

namespace {
std::atomic<bool> g_force_portable{false};
}  // namespace

bool avx2_available() noexcept { return cpu_has_avx2(); }

bool use_avx2() noexcept { return avx2_available() && !g_force_portable.load(std::memory_order_relaxed); }

void force_portable(bool on) noexcept {
  g_force_portable.store(on, std::memory_order_relaxed);
  keccak_force_portable(on);
}

// The layers are instantiated per length so that every loop has a constant
// trip count: compilers then vectorise the butterflies at their default
// optimisation level.
namespace {

template <int LEN>
inline void ntt_layer(std::int16_t* f, int& k) noexcept {
  for (int start = 0; start < N; start += 2 * LEN) {
    const std::int16_t zeta = ZETAS[k++];
    std::int16_t* lo = f + start;
    std::int16_t* hi = f + start + LEN;
    for (int j = 0; j < LEN; ++j) {
      const std::int16_t t = fqmul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

template <int LEN>
inline void invntt_layer(std::int16_t* f, int& k) noexcept {
  for (int start = 0; start < N; start += 2 * LEN) {
    const std::int16_t zeta = ZETAS[k--];
    std::int16_t* lo = f + start;
    std::int16_t* hi = f + start + LEN;
    for (int j = 0; j < LEN; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

}  // namespace

void ntt(Poly& p) noexcept {
  if (use_avx2()) return avx2::ntt(p);
  std::int16_t* f = p.c.data();
  int k = 1;
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
  // Seven layers each add less than q to the bound: |c| < 8q < 2^15 here.
  reduce(p);
}

void invntt_from_mont(Poly& p) noexcept {
  if (use_avx2()) return avx2::invntt_from_mont(p);
  std::int16_t* f = p.c.data();
  int k = 127;
  invntt_layer<2>(f, k);
  invntt_layer<4>(f, k);
  invntt_layer<8>(f, k);
  invntt_layer<16>(f, k);
  invntt_layer<32>(f, k);
  invntt_layer<64>(f, k);
  invntt_layer<128>(f, k);
  for (auto& c : p.c) c = fqmul(c, INVNTT_SCALE);
}

void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  if (use_avx2()) return avx2::basemul_acc(r, a, b);
  // Per pair: c0 = a0 b0 + a1 b1 gamma, c1 = a0 b1 + a1 b0, summed over the
  // vector. The sums of products stay below 3 q^2 + q^2 / 2 < q * 2^15, the
  // input bound of montgomery_reduce, so each is reduced once: the a1 b1 sum
  // (to bring it into range for gamma), then c0 and c1.
  for (int i = 0; i < N / 2; ++i) {
    std::int32_t s00 = 0, s11 = 0, s01 = 0;
    for (int k = 0; k < K; ++k) {
      const std::int32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
      const std::int32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
      s00 += a0 * b0;
      s11 += a1 * b1;
      s01 += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = montgomery_reduce(s00 + montgomery_reduce(s11) * static_cast<std::int32_t>(GAMMAS[i]));
    r.c[2 * i + 1] = montgomery_reduce(s01);
  }
}

void to_mont(Poly& p) noexcept {
  if (use_avx2()) return avx2::to_mont(p);
  for (auto& c : p.c) c = fqmul(c, MONT_R2);
}

void reduce(Poly& p) noexcept {
  if (use_avx2()) return avx2::reduce(p);
  for (auto& c : p.c) c = barrett_reduce(c);
}

void add(Poly& r, const Poly& a) noexcept {
  if (use_avx2()) return avx2::add(r, a);
  for (int i = 0; i < N; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) noexcept {
  if (use_avx2()) return avx2::sub(r, a);
  for (int i = 0; i < N; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void sample_cbd2(Poly& p, const std::uint8_t buf[64 * ETA]) noexcept {
  if (use_avx2()) return avx2::sample_cbd2(p, buf);
  // Each coefficient takes four bits: (b0 + b1) - (b2 + b3). Summing bit
  // pairs of a little-endian 32-bit word handles eight coefficients at once.
  for (int w = 0; w < N / 8; ++w) {
    const std::uint32_t t = std::uint32_t{buf[4 * w]} | (std::uint32_t{buf[4 * w + 1]} << 8) |
                            (std::uint32_t{buf[4 * w + 2]} << 16) | (std::uint32_t{buf[4 * w + 3]} << 24);
    const std::uint32_t pairs = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((pairs >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((pairs >> (4 * j + 2)) & 3);
      p.c[8 * w + j] = static_cast<std::int16_t>(x - y);
    }
  }
}

void prf_cbd2(Poly& p, const std::uint8_t sigma[32], std::uint8_t n) noexcept {
  std::uint8_t buf[64 * ETA];
  detail::shake256(buf, {ByteView(sigma, 32), ByteView(&n, 1)});
  sample_cbd2(p, buf);
  secure_wipe(buf, sizeof buf);
}

void prf_cbd2_many(Poly* const* out, int count, const std::uint8_t sigma[32], std::uint8_t first_nonce) noexcept {
  int i = 0;
  if (use_avx2()) {
    // Four PRF calls per permutation; a short last group fills its spare
    // slots with copies of its last input and drops their output.
    std::uint8_t in[4][33];
    alignas(32) std::uint8_t buf[4][SHAKE256_RATE];
    for (; i < count; i += 4) {
      const int n = std::min(4, count - i);
      for (int j = 0; j < 4; ++j) {
        std::memcpy(in[j], sigma, 32);
        in[j][32] = static_cast<std::uint8_t>(first_nonce + i + std::min(j, n - 1));
      }
      const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
      std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
      KeccakX4 prf(SHAKE256_RATE, 0x1f);
      prf.absorb_once(ins, 33);
      prf.squeeze_blocks(outs, 1);
      for (int j = 0; j < n; ++j) avx2::sample_cbd2(*out[i + j], buf[j]);
    }
    secure_wipe(in, sizeof in);
    secure_wipe(buf, sizeof buf);
    return;
  }
  for (; i < count; ++i) prf_cbd2(*out[i], sigma, static_cast<std::uint8_t>(first_nonce + i));
}

namespace {

void sample_ntt_avx2(Poly& p, const std::uint8_t seed[34]) noexcept {
  Keccak xof = shake128();
  xof.absorb({seed, 34});
  // Eight spare bytes: the vector parser loads 32 bytes to use 24.
  alignas(32) std::uint8_t buf[3 * SHAKE128_RATE + 8] = {};
  alignas(32) std::int16_t coeffs[N + 16];
  xof.squeeze_blocks(buf, 3);
  int ctr = avx2::rej_uniform(coeffs, 0, buf, 3 * SHAKE128_RATE);
  while (ctr < N) {
    xof.squeeze_blocks(buf, 1);
    ctr = avx2::rej_uniform(coeffs, ctr, buf, SHAKE128_RATE);
  }
  std::memcpy(p.c.data(), coeffs, sizeof p.c);
}

// One sponge of the AVX2 matrix schedule: a SampleNTT stream or a side hash.
// Lanes are little-endian, as x86 stores them, so the state's bytes are the
// sponge's bytes: streams parse their output straight from it.
struct Job {
  alignas(32) std::uint64_t s[25];
  int estimate;  // permutations probably still needed: the scheduling priority
  bool done;
  // SampleNTT stream
  Poly* poly;
  int ctr;
  alignas(32) std::int16_t coeffs[N + 16];
  // side hash
  const SideHash* hash;
  std::size_t block, blocks;

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(s); }

  // before runs ahead of each permutation: a hash takes in its next input
  // block (a stream's padded seed went in when the job was set up).
  void before() noexcept {
    if (hash == nullptr) return;
    const SideHash& h = *hash;
    const std::size_t lo = block * h.rate, len = h.a_len + h.b_len;
    std::uint8_t* st = bytes();
    // XOR the parts of a and b that fall in [lo, lo + rate) of the message.
    auto part = [&](const std::uint8_t* src, std::size_t start, std::size_t n) {
      const std::size_t from = std::max(lo, start), to = std::min(lo + h.rate, start + n);
      for (std::size_t i = from; i < to; ++i) st[i - lo] ^= src[i - start];
    };
    part(h.a, 0, h.a_len);
    part(h.b, h.a_len, h.b_len);
    if (block + 1 == blocks) {
      st[len - lo] ^= h.suffix;
      st[h.rate - 1] ^= 0x80;
    }
  }

  void after() noexcept {
    --estimate;
    if (hash != nullptr) {
      if (++block == blocks) {
        std::memcpy(hash->out, bytes(), hash->out_len);
        done = true;
      }
    } else {
      ctr = avx2::rej_uniform(coeffs, ctr, bytes(), SHAKE128_RATE);
      if (ctr >= N) {
        std::memcpy(poly->c.data(), coeffs, sizeof poly->c);
        done = true;
      }
    }
  }
};

// The matrix's nine SHAKE128 streams and the side hashes are chains of
// permutations; each round runs the four chains with the most work left
// (longest first keeps the rounds full: 27 + 9 permutations of encapsulation
// fit in 9 rounds). Idle slots permute a scratch state. The schedule depends
// only on input lengths and on rejections in the public matrix streams, never
// on a side hash's (possibly secret) input.
void generate_matrix_avx2(std::array<PolyVec, K>& a, const std::uint8_t rho[32], bool transposed,
                          const SideHash* hashes, int count) noexcept {
#if defined(QUENLIX_HAVE_AVX2_PATH)
  static_assert(std::endian::native == std::endian::little);
#endif
  Job jobs[K * K + MAX_SIDE_HASHES];
  const int njobs = K * K + count;
  for (int e = 0; e < njobs; ++e) {
    Job& j = jobs[e];
    std::memset(j.s, 0, sizeof j.s);
    j.done = false;
    j.ctr = 0;
    j.block = 0;
    if (e < K * K) {
      const int r = e / K, c = e % K;
      j.poly = &a[r][c];
      j.hash = nullptr;
      j.estimate = 3;
      std::memcpy(j.bytes(), rho, 32);
      j.bytes()[32] = static_cast<std::uint8_t>(transposed ? r : c);
      j.bytes()[33] = static_cast<std::uint8_t>(transposed ? c : r);
      j.bytes()[34] ^= 0x1f;
      j.bytes()[SHAKE128_RATE - 1] ^= 0x80;
    } else {
      j.poly = nullptr;
      j.hash = &hashes[e - K * K];
      j.blocks = (j.hash->a_len + j.hash->b_len) / j.hash->rate + 1;
      j.estimate = static_cast<int>(j.blocks);
    }
  }
  alignas(32) std::uint64_t scratch[4][25] = {};
  for (;;) {
    // The four unfinished jobs of highest priority, earlier jobs first on ties.
    Job* pick[4] = {};
    int prio[4] = {};
    int picked = 0;
    for (int e = 0; e < njobs; ++e) {
      if (jobs[e].done) continue;
      const int p = std::max(jobs[e].estimate, 1);
      if (picked == 4 && p <= prio[3]) continue;
      int at = picked < 4 ? picked++ : 3;
      for (; at > 0 && prio[at - 1] < p; --at) {
        pick[at] = pick[at - 1];
        prio[at] = prio[at - 1];
      }
      pick[at] = &jobs[e];
      prio[at] = p;
    }
    if (picked == 0) break;
    std::uint64_t* states[4];
    for (int i = 0; i < 4; ++i) {
      if (i < picked) {
        pick[i]->before();
        states[i] = pick[i]->s;
      } else {
        states[i] = scratch[i];
      }
    }
    keccak_f1600_x4(states);
    for (int i = 0; i < picked; ++i) pick[i]->after();
  }
  // The side hashes may carry secrets (noise seeds, z).
  secure_wipe(jobs, sizeof jobs);
  secure_wipe(scratch, sizeof scratch);
}

}  // namespace

void sample_ntt(Poly& p, const std::uint8_t seed[34]) noexcept {
  if (use_avx2()) return sample_ntt_avx2(p, seed);
  Keccak xof = shake128();
  xof.absorb({seed, 34});
  // Three blocks give 336 candidates, enough for 256 acceptances almost
  // always (each is accepted with probability q / 4096); more follow one
  // block at a time. Candidates are written unconditionally and the count
  // advances by the comparison, which keeps rejections off the branch
  // predictor; the two spare slots absorb writes past the end, and only the
  // first 256 accepted values are kept, as Algorithm 7 requires.
  std::uint8_t buf[3 * SHAKE128_RATE];
  std::int16_t out[N + 2];
  xof.squeeze_blocks(buf, 3);
  std::size_t len = sizeof buf;
  int j = 0;
  for (;;) {
    for (std::size_t pos = 0; pos + 3 <= len && j < N; pos += 3) {
      const int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
      const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
      out[j] = static_cast<std::int16_t>(d1);
      j += static_cast<int>(d1 < Q);
      out[j] = static_cast<std::int16_t>(d2);
      j += static_cast<int>(d2 < Q);
    }
    if (j >= N) break;
    xof.squeeze_blocks(buf, 1);
    len = SHAKE128_RATE;
  }
  std::memcpy(p.c.data(), out, sizeof p.c);
}

void generate_matrix(std::array<PolyVec, K>& a, const std::uint8_t rho[32], bool transposed) noexcept {
  generate_matrix_with(a, rho, transposed, nullptr, 0);
}

void generate_matrix_with(std::array<PolyVec, K>& a, const std::uint8_t rho[32], bool transposed,
                          const SideHash* hashes, int count) noexcept {
  // Caller errors, fixed at each call site: never reached from outside input.
  if (count > MAX_SIDE_HASHES) fatal("generate_matrix_with: too many side hashes");
  for (int i = 0; i < count; ++i) {
    if (hashes[i].out_len > hashes[i].rate) fatal("generate_matrix_with: side hash output longer than a block");
  }
  if (use_avx2()) return generate_matrix_avx2(a, rho, transposed, hashes, count);
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      // A-hat[i][j] comes from rho || j || i.
      seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
      sample_ntt(a[i][j], seed);
    }
  }
  for (int i = 0; i < count; ++i) {
    const SideHash& h = hashes[i];
    Keccak sponge(h.rate, h.suffix);
    sponge.absorb({h.a, h.a_len});
    sponge.absorb({h.b, h.b_len});
    sponge.squeeze({h.out, h.out_len});
  }
}

void encode12(std::uint8_t out[POLY_BYTES], const Poly& p) noexcept {
  if (use_avx2()) return avx2::encode12(out, p);
  for (int i = 0; i < N / 2; ++i) {
    const std::uint16_t a = to_canonical(p.c[2 * i]);
    const std::uint16_t b = to_canonical(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

namespace {
// reduce_once maps [0, 2^12) to [0, q): 4096 < 2q, so one masked
// subtraction suffices.
inline std::int16_t reduce_once(int v) noexcept {
  const auto r = static_cast<std::int16_t>(v - Q);
  return static_cast<std::int16_t>(r + ((r >> 15) & Q));
}
}  // namespace

void decode12(Poly& p, const std::uint8_t in[POLY_BYTES]) noexcept {
  if (use_avx2()) return avx2::decode12(p, in);
  for (int i = 0; i < N / 2; ++i) {
    const int a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    p.c[2 * i] = reduce_once(a);
    p.c[2 * i + 1] = reduce_once(b);
  }
}

bool decode12_is_canonical(const std::uint8_t* in, std::size_t polys) noexcept {
  // Accumulates the borrow of value - q: set exactly when some value >= q.
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < polys * N / 2; ++i) {
    const std::uint32_t a = in[3 * i] | ((in[3 * i + 1] & 0x0fu) << 8);
    const std::uint32_t b = (in[3 * i + 1] >> 4) | (std::uint32_t{in[3 * i + 2]} << 4);
    bad |= ((Q - 1 - a) | (Q - 1 - b)) >> 31;
  }
  return bad == 0;
}

void compress_du(std::uint8_t out[N * DU / 8], const Poly& p) noexcept {
  if (use_avx2()) return avx2::compress_du(out, p);
  for (int i = 0; i < N / 4; ++i) {
    std::uint64_t v = 0;
    for (int j = 0; j < 4; ++j) v |= std::uint64_t{compress<DU>(to_canonical(p.c[4 * i + j]))} << (10 * j);
    for (int b = 0; b < 5; ++b) out[5 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
}

void decompress_du(Poly& p, const std::uint8_t in[N * DU / 8]) noexcept {
  if (use_avx2()) return avx2::decompress_du(p, in);
  for (int i = 0; i < N / 4; ++i) {
    std::uint64_t v = 0;
    for (int b = 0; b < 5; ++b) v |= std::uint64_t{in[5 * i + b]} << (8 * b);
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = decompress<DU>(static_cast<std::uint16_t>((v >> (10 * j)) & 0x3ff));
  }
}

void compress_dv(std::uint8_t out[N * DV / 8], const Poly& p) noexcept {
  if (use_avx2()) return avx2::compress_dv(out, p);
  for (int i = 0; i < N / 2; ++i) {
    const std::uint16_t a = compress<DV>(to_canonical(p.c[2 * i]));
    const std::uint16_t b = compress<DV>(to_canonical(p.c[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(a | (b << 4));
  }
}

void decompress_dv(Poly& p, const std::uint8_t in[N * DV / 8]) noexcept {
  if (use_avx2()) return avx2::decompress_dv(p, in);
  for (int i = 0; i < N / 2; ++i) {
    p.c[2 * i] = decompress<DV>(in[i] & 0x0f);
    p.c[2 * i + 1] = decompress<DV>(in[i] >> 4);
  }
}

void from_message(Poly& p, const std::uint8_t m[32]) noexcept {
  constexpr std::int16_t HALF_Q = (Q + 1) / 2;  // Decompress_1(1)
  for (int i = 0; i < N; ++i) {
    const auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    p.c[i] = static_cast<std::int16_t>(-bit & HALF_Q);
  }
}

void to_message(std::uint8_t m[32], const Poly& p) noexcept {
  if (use_avx2()) return avx2::to_message(m, p);
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte | (compress<1>(to_canonical(p.c[8 * i + j])) << j));
    m[i] = byte;
  }
}

}  // namespace quenlix::detail::mlkem
