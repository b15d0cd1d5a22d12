// offline_bench.cpp: offline envelopes and the channel snapshot, each beside
// the primitives that bound it, so the ratio reads the same on any machine.
#include <benchmark/benchmark.h>

#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/offline.hpp"
#include "quenlix/outbox.hpp"
#include "quenlix/pqkem.hpp"

namespace {

using namespace quenlix;

constexpr std::uint64_t EXPIRY = 1'900'000'000;
constexpr std::uint64_t NOW = EXPIRY - 1000;
const Bytes MESSAGE(100, 'm');

// compose + ingest of a 100-byte message without a mix-in.
void BM_OfflineComposeIngest(benchmark::State& state) {
  const Secret<32> root = Secret<32>::random();
  Bytes32 alice;
  random_bytes(alice);
  offline::SenderOffline tx(root, alice);
  offline::RecipientOffline rx(root, alice);
  for (auto _ : state) {
    auto env = tx.compose(MESSAGE);
    auto pt = rx.ingest(*env);
    benchmark::DoNotOptimize(pt);
  }
}
BENCHMARK(BM_OfflineComposeIngest);

// The primitives that bound it: ten HMAC-SHA-256 (per side two for the chain
// step, two for the message key's AEAD key and nonce, one for the envelope
// nonce), the frame's seal and open (125 bytes) and the envelope's seal and
// open (256 bytes).
void BM_OfflineComposeIngestPrimitives(benchmark::State& state) {
  const Secret<32> key = Secret<32>::random();
  const crypto::Nonce nonce{};
  const ByteArray<9> aad{};
  Bytes frame_ct(MESSAGE.size() + 16), frame_pt(MESSAGE.size());
  Bytes env_pt(256, 1), env_ct(256 + 16), env_back(256);
  const auto label = as_bytes("quenlix/v1/async/chain");
  const ByteArray<8> seq{};
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      benchmark::DoNotOptimize(crypto::hmac_sha256(key.view(), {label}));
      benchmark::DoNotOptimize(crypto::hmac_sha256(key.view(), {label}));
      benchmark::DoNotOptimize(crypto::hmac_sha256(key.view(), {label}));
      benchmark::DoNotOptimize(crypto::hmac_sha256(key.view(), {label}));
      benchmark::DoNotOptimize(crypto::hmac_sha256(key.view(), {as_bytes("quenlix/v1/env-nonce"), seq}));
    }
    crypto::seal_into(key, nonce, aad, MESSAGE, frame_ct);
    crypto::seal_into(key, nonce, seq, env_pt, env_ct);
    benchmark::DoNotOptimize(crypto::open_into(key, nonce, seq, env_ct, env_back));
    benchmark::DoNotOptimize(crypto::open_into(key, nonce, aad, frame_ct, frame_pt));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OfflineComposeIngestPrimitives);

// compose + ingest of a 100-byte message with a prekey mix-in. Each round
// needs a fresh prekey; issuing it is outside the measurement.
void BM_OfflineComposeIngestMixed(benchmark::State& state) {
  const Secret<32> root = Secret<32>::random();
  const auto bob = identity::Identity::generate();
  Bytes32 alice;
  random_bytes(alice);
  offline::SenderOffline tx(root, alice);
  offline::RecipientOffline rx(root, alice);
  for (auto _ : state) {
    state.PauseTiming();
    const auto bundles = rx.issue_prekeys(bob, 1, EXPIRY);
    state.ResumeTiming();
    auto env = tx.compose(MESSAGE, &bundles[0]);
    auto pt = rx.ingest(*env);
    benchmark::DoNotOptimize(pt);
  }
}
BENCHMARK(BM_OfflineComposeIngestMixed);

// The primitives that dominate a mix-in: the ephemeral X25519 key, two X25519
// agreements, one ML-KEM-768 encapsulation and one decapsulation.
void BM_OfflineMixPrimitives(benchmark::State& state) {
  const auto kp = pqkem::generate();
  const crypto::X25519Secret prekey_sk = crypto::x25519_generate();
  const crypto::X25519Public prekey_pk = crypto::x25519_public(prekey_sk);
  for (auto _ : state) {
    const crypto::X25519Secret eph = crypto::x25519_generate();
    const crypto::X25519Public eph_pk = crypto::x25519_public(eph);
    benchmark::DoNotOptimize(crypto::x25519_shared(eph, prekey_pk));
    const auto enc = pqkem::encapsulate(kp.ek);
    benchmark::DoNotOptimize(crypto::x25519_shared(prekey_sk, eph_pk));
    benchmark::DoNotOptimize(pqkem::decapsulate(kp.dk, enc.ct));
  }
}
BENCHMARK(BM_OfflineMixPrimitives);

// A channel at both caps: 256 pending 100-byte messages and 512 prekeys.
struct FullChannel {
  Secret<32> root = Secret<32>::random();
  identity::Identity me = identity::Identity::generate();
  identity::PublicKey peer{};
  outbox::OfflineChannel channel{root, me.public_key(), peer};
  FullChannel() {
    (void)channel.issue_prekeys(me, outbox::MAX_PREKEYS, EXPIRY);
    for (std::size_t i = 0; i < outbox::MAX_ITEMS; ++i) (void)channel.queue(MESSAGE);
  }
};

void BM_OfflineSnapshot(benchmark::State& state) {
  const FullChannel full;
  for (auto _ : state) benchmark::DoNotOptimize(full.channel.snapshot());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(full.channel.snapshot().size()));
}
BENCHMARK(BM_OfflineSnapshot);

void BM_OfflineRestore(benchmark::State& state) {
  const FullChannel full;
  const SecretBytes snap = full.channel.snapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        outbox::OfflineChannel::restore(full.root, full.me.public_key(), full.peer, NOW, snap.view()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(snap.size()));
}
BENCHMARK(BM_OfflineRestore);

// The floor for both: one wiped copy of a snapshot-sized buffer.
void BM_OfflineSnapshotCopy(benchmark::State& state) {
  const FullChannel full;
  const SecretBytes snap = full.channel.snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(snap.clone());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(snap.size()));
}
BENCHMARK(BM_OfflineSnapshotCopy);

}  // namespace
