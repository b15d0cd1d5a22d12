// relay_bench.cpp: the proof-of-work search against a naive search, relay
// admission against the hashing it cannot avoid, and memory per stored entry.
//
// Run: build/bench/quenlix_bench --benchmark_filter='Pow|Relay'
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <chrono>
#include <random>

#include "quenlix/crypto.hpp"
#include "quenlix/pow.hpp"
#include "quenlix/relay.hpp"
#include "sha256_internal.hpp"

namespace {

using namespace quenlix;
using namespace quenlix::relay;

constexpr std::uint8_t SOLVE_DIFFICULTY = 16;
constexpr std::size_t CHALLENGES = 16;

std::vector<Challenge> challenges() {
  std::vector<Challenge> out(CHALLENGES);
  std::mt19937 rng(1);
  for (auto& c : out)
    for (auto& b : c) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The search as a straightforward loop would write it: the whole 103-byte
// stamp input hashed with libsodium for every trial.
std::uint64_t naive_solve(const Challenge& challenge, std::uint8_t difficulty) {
  std::uint8_t in[pow::LABEL.size() + CHALLENGE_LEN + 8];
  std::memcpy(in, pow::LABEL.data(), pow::LABEL.size());
  std::memcpy(in + pow::LABEL.size(), challenge.data(), CHALLENGE_LEN);
  for (std::uint64_t nonce = 0;; ++nonce) {
    store_u64_be(in + sizeof in - 8, nonce);
    Bytes32 h;
    crypto_hash_sha256(h.data(), in, sizeof in);
    if (pow::leading_zero_bits(h) >= difficulty) return nonce;
  }
}

// Both searches run over the same challenges at the same difficulty, so they
// make the same trials; trials/s compares them directly.
void BM_PowSolve(benchmark::State& state) {
  const auto cs = challenges();
  std::uint64_t trials = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto nonce = pow::solve(cs[i++ % CHALLENGES], SOLVE_DIFFICULTY);
    benchmark::DoNotOptimize(nonce);
    trials += *nonce + 1;
  }
  state.counters["trials/s"] = benchmark::Counter(static_cast<double>(trials), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowSolve)->Iterations(CHALLENGES * 4)->Unit(benchmark::kMillisecond);

void BM_PowSolveNaiveLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  const auto cs = challenges();
  std::uint64_t trials = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t nonce = naive_solve(cs[i++ % CHALLENGES], SOLVE_DIFFICULTY);
    benchmark::DoNotOptimize(nonce);
    trials += nonce + 1;
  }
  state.counters["trials/s"] = benchmark::Counter(static_cast<double>(trials), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowSolveNaiveLibsodium)->Iterations(CHALLENGES * 4)->Unit(benchmark::kMillisecond);

// --- admission -------------------------------------------------------------------

constexpr std::uint64_t NOW = 1'700'000'000;

struct Deposits {
  std::vector<Request> requests;
  Bytes blob;
};

// batch_of: enough deposits per timed batch to amortise the untimed setup,
// without holding gigabytes of 64 KiB blobs.
std::size_t batch_of(std::size_t blob_len) { return blob_len > 4096 ? 256 : 4096; }

const AccessKey& bench_key() {
  static const AccessKey k = AccessKey::random();
  return k;
}

Deposits make_deposits(std::size_t blob_len, bool gated, std::uint64_t now = NOW) {
  Deposits d;
  d.blob = Bytes(blob_len, 0x5a);
  std::mt19937_64 rng(now);
  const std::size_t n = batch_of(blob_len);
  for (std::size_t i = 0; i < n; ++i) {
    Token t;
    for (auto& b : t) b = static_cast<std::uint8_t>(rng());
    d.requests.push_back(*build_deposit(gated ? &bench_key() : nullptr, t, now, d.blob, 0));
  }
  return d;
}

// A relay that has been running: it already held a batch's worth of entries
// and request identifiers, which have since expired and been swept, so its
// tables have their working size. A relay growing from empty also pays for
// each doubling of its tables (page faults on fresh memory included).
constexpr std::uint64_t WARM_AT = NOW - 100'000;

Relay warmed_relay(bool gated, const Deposits& warm) {
  RelayPolicy p = gated ? RelayPolicy::gated(bench_key()) : RelayPolicy::open();
  p.pow_difficulty = 0;
  p.max_total_blobs = SIZE_MAX;
  p.max_per_token = SIZE_MAX;
  p.ttl_secs = 1000;
  Relay relay(std::move(p));
  for (const Request& r : warm.requests) (void)relay.try_deposit(r, warm.blob, WARM_AT);
  relay.sweep(NOW);
  return relay;
}

RelayPolicy bench_policy(bool gated) {
  RelayPolicy p = gated ? RelayPolicy::gated(bench_key()) : RelayPolicy::open();
  p.pow_difficulty = 0;
  p.max_total_blobs = SIZE_MAX;
  p.max_per_token = SIZE_MAX;
  return p;
}

// The hashing every admitted deposit needs, whatever the implementation: the
// blob hash, the stamp over the 81-byte challenge, the request identifier and,
// gated, the capability HMAC.
void unavoidable_hashing(const Request& r, ByteView blob, bool gated) {
  const Bytes32 bh = detail::sha256(blob);
  std::uint8_t fields[1 + 32 + 8 + 8 + 8 + 32];
  fields[0] = OP_DEPOSIT;
  std::memcpy(fields + 1, r.token.data(), 32);
  store_u64_be(fields + 33, r.timestamp);
  store_u64_be(fields + 41, r.salt);
  store_u64_be(fields + 49, r.pow_nonce);
  std::memcpy(fields + 57, bh.data(), 32);
  if (gated) {
    const Secret<32> tag = crypto::hmac_sha256(bench_key().view(), {as_bytes(CAPABILITY_LABEL), ByteView(fields)});
    benchmark::DoNotOptimize(tag.data());
  }
  Challenge c;
  std::memcpy(c.data(), fields, 49);
  std::memcpy(c.data() + 49, bh.data(), 32);
  const Bytes32 stamp = pow::stamp_hash(c, r.pow_nonce);
  benchmark::DoNotOptimize(stamp);
  detail::Sha256 h;
  h.update(as_bytes(REQUEST_ID_LABEL));
  h.update(fields);
  const Bytes32 id = h.finish();
  benchmark::DoNotOptimize(id);
}

// Each iteration times one batch of admitted deposits into a warmed relay (a
// fresh one each time: the requests would be replays otherwise; preparing the
// relay and the blob copies it takes over is untimed) and, right after, the unavoidable hashing of the
// same batch. Interleaving the two keeps a busy machine from skewing one side;
// the ratio is taken between the best batch of each. The reported time is the
// admission batch.
void BM_RelayAdmission(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const bool gated = state.range(1) != 0;
  const Deposits d = make_deposits(len, gated);
  const Deposits warm = make_deposits(len, gated, WARM_AT);
  const double n = static_cast<double>(d.requests.size());
  double best_admit = 1e9, best_hash = 1e9;
  for (auto _ : state) {
    Relay relay = warmed_relay(gated, warm);
    if (relay.stats().total_blobs != 0 || relay.replay_memory_size() != 0) state.SkipWithError("warm-up");
    // Both sides read freshly copied blobs, as a relay reads what it receives.
    std::vector<Bytes> blobs(d.requests.size(), d.blob);
    const std::vector<Bytes> copies(d.requests.size(), d.blob);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < d.requests.size(); ++i) {
      auto res = relay.try_deposit(d.requests[i], std::move(blobs[i]), NOW);
      benchmark::DoNotOptimize(res);
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < d.requests.size(); ++i) unavoidable_hashing(d.requests[i], copies[i], gated);
    const auto t2 = std::chrono::steady_clock::now();
    if (relay.stats().total_blobs != d.requests.size()) state.SkipWithError("a deposit was refused");
    const double admit = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(admit);
    best_admit = std::min(best_admit, admit / n);
    best_hash = std::min(best_hash, std::chrono::duration<double>(t2 - t1).count() / n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * n));
  state.counters["admit_ns"] = best_admit * 1e9;
  state.counters["hashing_ns"] = best_hash * 1e9;
  state.counters["ratio"] = best_admit / best_hash;
}
BENCHMARK(BM_RelayAdmission)
    ->ArgsProduct({{280, 65536}, {0, 1}})
    ->ArgNames({"blob", "gated"})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// --- memory ------------------------------------------------------------------------

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Heap bytes per stored 280-byte entry, the blob included: with every entry
// under its own token (a map node and a list each, the worst case) and with
// the entries spread over 100 tokens. Filled by import_entry, so that the
// replay memory is not counted here; it is measured below.
void BM_RelayMemoryPerEntry(benchmark::State& state) {
  const bool own_token = state.range(0) != 0;
  constexpr std::size_t N = 20000;
  constexpr std::size_t LEN = 280;
  double per_entry = 0;
  for (auto _ : state) {
    Relay relay(bench_policy(false));
    std::mt19937_64 rng(3);
    const std::size_t base = heap_in_use();
    for (std::size_t i = 0; i < N; ++i) {
      Token t{};
      if (own_token) {
        for (auto& b : t) b = static_cast<std::uint8_t>(rng());
      } else {
        t[0] = static_cast<std::uint8_t>(i % 100);
      }
      relay.import_entry(t, NOW, Bytes(LEN, 1));
    }
    per_entry = static_cast<double>(heap_in_use() - base) / N;
    benchmark::DoNotOptimize(relay.stats());
  }
  state.counters["bytes/entry"] = per_entry;
  state.counters["beyond_blob"] = per_entry - LEN;
}
BENCHMARK(BM_RelayMemoryPerEntry)->Arg(1)->Arg(0)->ArgName("own_token")->Iterations(1);

// Heap bytes per remembered request identifier (map node, bucket, index).
void BM_RelayMemoryPerReplayId(benchmark::State& state) {
  constexpr std::size_t N = 20000;
  double per_id = 0;
  for (auto _ : state) {
    Relay relay(bench_policy(false));
    const std::size_t base = heap_in_use();
    Request p;
    p.timestamp = NOW;
    for (std::size_t i = 0; i < N; ++i) {
      p.salt = i;
      (void)relay.try_pull(p, NOW);
    }
    if (relay.replay_memory_size() != N) state.SkipWithError("a pull was refused");
    per_id = static_cast<double>(heap_in_use() - base) / N;
  }
  state.counters["bytes/id"] = per_id;
}
BENCHMARK(BM_RelayMemoryPerReplayId)->Iterations(1);

}  // namespace
