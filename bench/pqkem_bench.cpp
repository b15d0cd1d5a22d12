// pqkem_bench.cpp: ML-KEM-768 and the Keccak permutation, each beside one
// libsodium X25519 scalar multiplication measured in the same run, so the
// printed ratio ("x25519_ratio") holds across machines.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <time.h>

#include <algorithm>

#include "keccak_internal.hpp"
#include "mlkem_internal.hpp"
#include "quenlix/pqkem.hpp"

namespace {

using namespace quenlix;

// Thread CPU time: the build machines are shared, and wall time would charge
// other processes' slices to whichever benchmark was running.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// x25519_seconds times one scalar multiplication (best of five batches). It
// runs right after each measured operation so both figures come from the same
// conditions.
double x25519_seconds() {
  if (sodium_init() < 0) return 0.0;
  std::uint8_t sk[32], pk[32], out[32];
  randombytes_buf(sk, sizeof sk);
  crypto_scalarmult_base(pk, sk);
  constexpr int REPS = 300;
  double best = 1e9;
  for (int trial = 0; trial < 5; ++trial) {
    const double t0 = cpu_seconds();
    for (int i = 0; i < REPS; ++i) {
      if (crypto_scalarmult(out, sk, pk) != 0) return 0.0;
      benchmark::DoNotOptimize(out);
    }
    best = std::min(best, (cpu_seconds() - t0) / REPS);
  }
  return best;
}

// Path selects the ML-KEM arithmetic for one benchmark and restores the
// default afterwards; the AVX2 variants skip on processors without it.
struct Path {
  Path(benchmark::State& state, bool portable) {
    if (!portable && !detail::mlkem::avx2_available()) state.SkipWithError("processor has no AVX2");
    detail::mlkem::force_portable(portable);
  }
  ~Path() { detail::mlkem::force_portable(false); }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
};

template <typename F>
void timed(benchmark::State& state, F&& op) {
  const double t0 = cpu_seconds();
  for (auto _ : state) op();
  if (state.iterations() == 0) return;  // skipped
  const double per_op = (cpu_seconds() - t0) / static_cast<double>(state.iterations());
  const double x = x25519_seconds();
  state.counters["x25519_us"] = x * 1e6;
  state.counters["x25519_ratio"] = x > 0 ? per_op / x : 0.0;
}

void BM_X25519_ScalarMult(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium init failed");
  std::uint8_t sk[32], pk[32], out[32];
  randombytes_buf(sk, sizeof sk);
  crypto_scalarmult_base(pk, sk);
  timed(state, [&] {
    benchmark::DoNotOptimize(crypto_scalarmult(out, sk, pk));
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_X25519_ScalarMult);

void BM_Pqkem_Generate(benchmark::State& state, bool portable) {
  const Path path(state, portable);
  Bytes32 d{}, z{};
  d[0] = 1;
  timed(state, [&] {
    auto kp = pqkem::generate_derand(d, z);
    benchmark::DoNotOptimize(kp.ek.bytes.data());
    ++d[1];
  });
}
BENCHMARK_CAPTURE(BM_Pqkem_Generate, avx2, false);
BENCHMARK_CAPTURE(BM_Pqkem_Generate, portable, true);

void BM_Pqkem_Encapsulate(benchmark::State& state, bool portable) {
  const Path path(state, portable);
  auto kp = pqkem::generate();
  Bytes32 m{};
  timed(state, [&] {
    auto enc = pqkem::encapsulate_derand(kp.ek, m);
    benchmark::DoNotOptimize(enc.ct.bytes.data());
    ++m[0];
  });
}
BENCHMARK_CAPTURE(BM_Pqkem_Encapsulate, avx2, false);
BENCHMARK_CAPTURE(BM_Pqkem_Encapsulate, portable, true);

void BM_Pqkem_Decapsulate(benchmark::State& state, bool portable) {
  const Path path(state, portable);
  auto kp = pqkem::generate();
  auto enc = pqkem::encapsulate(kp.ek);
  timed(state, [&] {
    auto k = pqkem::decapsulate(kp.dk, enc.ct);
    benchmark::DoNotOptimize(k.data());
  });
}
BENCHMARK_CAPTURE(BM_Pqkem_Decapsulate, avx2, false);
BENCHMARK_CAPTURE(BM_Pqkem_Decapsulate, portable, true);

// The random-drawing forms, to show the random source's share.
void BM_Pqkem_EncapsulateRandom(benchmark::State& state, bool portable) {
  const Path path(state, portable);
  auto kp = pqkem::generate();
  timed(state, [&] {
    auto enc = pqkem::encapsulate(kp.ek);
    benchmark::DoNotOptimize(enc.ct.bytes.data());
  });
}
BENCHMARK_CAPTURE(BM_Pqkem_EncapsulateRandom, avx2, false);
BENCHMARK_CAPTURE(BM_Pqkem_EncapsulateRandom, portable, true);

void BM_Pqkem_KeccakF1600(benchmark::State& state) {
  std::uint64_t st[25] = {1};
  timed(state, [&] {
    detail::keccak_f1600(st);
    benchmark::DoNotOptimize(st);
  });
}
BENCHMARK(BM_Pqkem_KeccakF1600);

// Four permutations side by side (AVX2), the engine of matrix and noise sampling.
void BM_Pqkem_KeccakF1600x4(benchmark::State& state) {
  if (!detail::cpu_has_avx2()) {
    state.SkipWithError("processor has no AVX2");
    return;
  }
  detail::KeccakX4State st{};
  timed(state, [&] {
    detail::keccak_f1600_x4(st);
    benchmark::DoNotOptimize(st);
  });
}
BENCHMARK(BM_Pqkem_KeccakF1600x4);

}  // namespace
