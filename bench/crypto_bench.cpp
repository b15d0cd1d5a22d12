// crypto_bench.cpp: the crypto and identity wrappers beside the raw libsodium
// calls they stand on, in the same run.
//
// Every operation has two rows, ".../raw" (libsodium called directly into a
// ready buffer) and ".../ours" (the library's call). The "ours" row carries a
// counter x_raw = ours / raw measured in alternating batches of both, in
// thread CPU time, so that load from other processes falls on both sides
// alike; a summary of all ratios is printed at exit. For the at-rest blob the
// raw side is one HKDF-SHA-256 on libsodium's HMAC plus one AEAD call. Run:
//   build/bench/quenlix_bench --benchmark_filter='^crypto/'
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"

namespace {

using namespace quenlix;

// Reads the CPU time this thread has used, in nanoseconds. Time spent waiting for a core is not
// counted, so other processes' load does not stretch the reading.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// paired_ratio times batches of raw and ours alternately and divides the best
// time of each: a batch lasts long enough (>= 50 us) for the clock read to
// vanish in it, and the best of many batches is the one no other process
// disturbed.
template <typename Raw, typename Ours>
double paired_ratio(const Raw& raw, const Ours& ours) {
  // One raw call, timed alone, sizes the batch. It also warms caches before the timed rounds
  // begin.
  double t = thread_cpu_ns();
  raw();
  // The floor of 1 ns prevents a division by zero when one call reads as no time at all.
  const double one = std::max(thread_cpu_ns() - t, 1.0);
  // Worked example: if raw takes 200 ns, a batch is 250 calls, about 50 us. If raw takes 2 ns, a
  // batch is 25000 calls. If raw takes 80 us, the batch is clamped to 1 call.
  const int batch = static_cast<int>(std::clamp(50'000.0 / one, 1.0, 100'000.0));
  double best_raw = std::numeric_limits<double>::infinity();
  double best_ours = best_raw;
  // In each of the 25 rounds, raw runs right before ours, so a burst of outside load tends to hit
  // both sides of that round. Taking each side's minimum discards the disturbed rounds.
  for (int round = 0; round < 25; ++round) {
    t = thread_cpu_ns();
    for (int i = 0; i < batch; ++i) raw();
    const double mid = thread_cpu_ns();
    for (int i = 0; i < batch; ++i) ours();
    const double end = thread_cpu_ns();
    best_raw = std::min(best_raw, mid - t);
    best_ours = std::min(best_ours, end - mid);
  }
  // Both batches have the same length, so this equals the per-call ratio. For example, a best raw
  // batch of 50 us and a best ours batch of 55 us give 1.10.
  return best_ours / best_raw;
}

// The latest paired ratio of every operation, printed at exit.
std::map<std::string, double>& summary_table() {
  // The map is keyed by operation name and created on first call. A later run of the same "ours"
  // row overwrites its entry. Iteration is alphabetical, so the summary prints in name order.
  static std::map<std::string, double> m;
  return m;
}

// Prints the summary table during static destruction, after the benchmark runner has printed its
// own rows.
struct Summary {
  Summary() { summary_table(); }  // constructed first, so it outlives this object
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;
  ~Summary() {
    // The table is empty when no "ours" row ran, for example under a filter that selects only raw
    // rows; then nothing is printed.
    if (summary_table().empty()) return;
    std::printf("\nours / raw, best of alternating batches (thread CPU time):\n");
    for (const auto& [op, ratio] : summary_table()) std::printf("  %-22s %6.3f\n", op.c_str(), ratio);
  }
};

// Registers two rows per operation, "crypto/<op>/raw" and "crypto/<op>/ours". The lambdas copy raw
// and ours, so callers hold their buffers in shared_ptr. The copies then share those buffers,
// which outlive register_all. A bytes value of 0 means no throughput is reported.
template <typename Raw, typename Ours>
void pair(const std::string& op, std::int64_t bytes, Raw raw, Ours ours) {
  benchmark::RegisterBenchmark(("crypto/" + op + "/raw").c_str(), [=](benchmark::State& state) {
    for (auto _ : state) raw();
    if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
  });
  benchmark::RegisterBenchmark(("crypto/" + op + "/ours").c_str(), [=](benchmark::State& state) {
    for (auto _ : state) ours();
    if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
    // The paired ratio is computed after the timed loop, so its rounds do not add to this row's
    // own time.
    const double ratio = paired_ratio(raw, ours);
    state.counters["x_raw"] = ratio;
    summary_table()[op] = ratio;
  });
}

// Returns n random bytes, used as plaintext and message input.
Bytes filled(std::size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Raw HKDF-SHA-256 (RFC 5869, L = 32) on libsodium's HMAC.
void raw_hkdf32(std::uint8_t out[32], ByteView salt, ByteView ikm, ByteView info) {
  std::uint8_t prk[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, info.data(), info.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, out);
  // Both the PRK and the HMAC state hold key material, so both are wiped before returning.
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(&st, sizeof st);
}

// Produces row names such as 64 -> "64B", 1024 -> "1KiB" and 65536 -> "64KiB". Division truncates,
// so 1536 would print as "1KiB".
std::string size_name(std::size_t n) {
  return n >= 1024 ? std::to_string(n / 1024) + "KiB" : std::to_string(n) + "B";
}

void register_all() {
  // If libsodium cannot start, nothing is registered and no crypto/ rows appear.
  if (sodium_init() < 0) return;
  const auto key = std::make_shared<crypto::AeadKey>(Secret<32>::random());
  const crypto::Nonce nonce{1, 2, 3};
  const Bytes aad = to_bytes(as_bytes("bench aad"));

  // --- seal / open --------------------------------------------------------------
  for (std::size_t n : {std::size_t{1024}, std::size_t{65536}}) {
    const auto pt = std::make_shared<Bytes>(filled(n));
    const auto ct = std::make_shared<Bytes>(crypto::seal(*key, nonce, aad, *pt));
    // Holds n ciphertext bytes followed by the tag. The raw seal writes the tag at offset n, and
    // the raw open decrypts back into the same buffer.
    const auto out = std::make_shared<Bytes>(n + crypto::TAG_LEN);
    pair(
        "seal_" + size_name(n), static_cast<std::int64_t>(n),
        [=] {
          crypto_aead_chacha20poly1305_ietf_encrypt_detached(out->data(), out->data() + n, nullptr, pt->data(), n,
                                                             aad.data(), aad.size(), nullptr, nonce.data(),
                                                             key->data());
          benchmark::DoNotOptimize(out->data());
        },
        [=] { benchmark::DoNotOptimize(crypto::seal(*key, nonce, aad, *pt)); });
    pair(
        "open_" + size_name(n), static_cast<std::int64_t>(n),
        [=] {
          // Reads ct as n bytes of ciphertext followed by the tag at ct + n.
          const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
              out->data(), nullptr, ct->data(), n, ct->data() + n, aad.data(), aad.size(), nonce.data(), key->data());
          benchmark::DoNotOptimize(rc);
          benchmark::DoNotOptimize(out->data());
        },
        [=] { benchmark::DoNotOptimize(crypto::open(*key, nonce, aad, *ct)); });
  }

  // --- at rest: a fresh salt, one HKDF and one AEAD call ---------------------------------
  {
    const auto master = std::make_shared<Secret<32>>(Secret<32>::random());
    const Bytes at_rest_aad = to_bytes(as_bytes("quenlix/identity-at-rest/v1"));
    // The HKDF info is the label prefix followed by the same AAD the blob is bound to.
    const Bytes info = concat({as_bytes("quenlix/v1/at-rest/"), at_rest_aad});
    const std::uint8_t zero_nonce[12] = {};
    for (std::size_t n : {std::size_t{32}, std::size_t{65536}}) {
      const auto pt = std::make_shared<Bytes>(filled(n));
      const auto blob = std::make_shared<Bytes>(crypto::seal_at_rest(*master, at_rest_aad, *pt));
      // Layout is a 16-byte salt, then n ciphertext bytes, then the 16-byte tag. For n = 32 that
      // is salt 0..16, ciphertext 16..48 and tag 48..64.
      const auto out = std::make_shared<Bytes>(n + 32);
      pair(
          "seal_at_rest_" + size_name(n), static_cast<std::int64_t>(n),
          [=] {
            std::uint8_t sub[32];
            // Each raw seal draws a fresh salt into the blob's first 16 bytes and derives a fresh
            // subkey from it, so the nonce can stay all zero.
            randombytes_buf(out->data(), 16);
            raw_hkdf32(sub, ByteView(*out).first(16), master->view(), info);
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(out->data() + 16, out->data() + 16 + n, nullptr,
                                                               pt->data(), n, at_rest_aad.data(), at_rest_aad.size(),
                                                               nullptr, zero_nonce, sub);
            sodium_memzero(sub, sizeof sub);
            benchmark::DoNotOptimize(out->data());
          },
          [=] { benchmark::DoNotOptimize(crypto::seal_at_rest(*master, at_rest_aad, *pt)); });
      pair(
          "open_at_rest_" + size_name(n), static_cast<std::int64_t>(n),
          [=] {
            std::uint8_t sub[32];
            // Takes the salt from the library's blob and reads ciphertext and tag at the same
            // offsets the raw seal writes.
            raw_hkdf32(sub, ByteView(*blob).first(16), master->view(), info);
            const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                out->data(), nullptr, blob->data() + 16, n, blob->data() + 16 + n, at_rest_aad.data(),
                at_rest_aad.size(), zero_nonce, sub);
            sodium_memzero(sub, sizeof sub);
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(out->data());
          },
          [=] { benchmark::DoNotOptimize(crypto::open_at_rest(*master, at_rest_aad, *blob)); });
    }
  }

  // --- X25519 ------------------------------------------------------------------------
  {
    const auto mine = std::make_shared<crypto::X25519Secret>(crypto::x25519_generate());
    const crypto::X25519Public peer = crypto::x25519_public(crypto::x25519_generate());
    pair(
        "x25519_shared", 0,
        [=] {
          std::uint8_t ss[32];
          // crypto_scalarmult's return code is kept alive along with the output, so the comparison
          // includes the check the call makes.
          benchmark::DoNotOptimize(crypto_scalarmult(ss, mine->data(), peer.data()));
          benchmark::DoNotOptimize(ss);
          sodium_memzero(ss, sizeof ss);
        },
        [=] { benchmark::DoNotOptimize(crypto::x25519_shared(*mine, peer)); });
  }

  // --- Ed25519 -----------------------------------------------------------------------
  {
    const auto seed = std::make_shared<Secret<32>>(Secret<32>::random());
    const auto id = std::make_shared<identity::Identity>(identity::Identity::from_seed(*seed));
    // The libsodium secret key and public key come from the same seed as the identity, so both
    // sides sign and verify with one key pair.
    const auto sk = std::make_shared<Secret<64>>();
    identity::PublicKey pk;
    crypto_sign_seed_keypair(pk.data(), sk->data(), seed->data());
    const Bytes msg = filled(100);
    // Ed25519 signing is deterministic, so this one signature serves as valid input to both verify
    // rows.
    const identity::Signature sig = id->sign(msg);
    pair(
        "sign", 0,
        [=] {
          identity::Signature s;
          crypto_sign_detached(s.data(), nullptr, msg.data(), msg.size(), sk->data());
          benchmark::DoNotOptimize(s);
        },
        [=] { benchmark::DoNotOptimize(id->sign(msg)); });
    pair(
        "verify", 0,
        [=] { benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data())); },
        [=] { benchmark::DoNotOptimize(identity::verify(pk, msg, sig)); });
  }

  // --- SHA-256 -----------------------------------------------------------------------
  for (std::size_t n : {std::size_t{64}, std::size_t{16384}}) {
    // SHA-256 is measured at 64 bytes, where call overhead dominates, and at 16 KiB, where
    // throughput does.
    const auto data = std::make_shared<Bytes>(filled(n));
    pair(
        "sha256_" + size_name(n), static_cast<std::int64_t>(n),
        [=] {
          std::uint8_t h[32];
          crypto_hash_sha256(h, data->data(), data->size());
          benchmark::DoNotOptimize(h);
        },
        [=] { benchmark::DoNotOptimize(crypto::sha256(*data)); });
  }
}

// Defined before the next line, so it is constructed before register_all fills the table, and
// destroyed after every row has run.
Summary summary;
// The comma expression runs register_all during static initialization, so every pair is registered
// before the benchmark main starts.
[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
