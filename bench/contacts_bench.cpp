// contacts_bench.cpp: the friend-request exchange beside the primitives it is
// made of, and the contacts store beside sealing the same number of bytes.
//
// Ratios to read off one run:
//   Invite_Exchange / Invite_ExchangePrimitives          (goal: within 1.15)
//   Contacts_ToEncrypted/N / Contacts_SealAtRestSameBytes/N   (goal: within 1.5)
//   Contacts_FromEncrypted/N / Contacts_OpenAtRestSameBytes/N (goal: within 1.5)
// and linearity from N = 1000 to N = 10000. On a shared machine separate
// benchmarks drift apart with the load, so the *_Paired benchmarks run the
// operation and its baseline alternately in one loop, time each on the
// thread's CPU clock and report the ratio directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "quenlix/contacts.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/directory.hpp"
#include "quenlix/invite.hpp"

namespace {

using namespace quenlix;
using identity::Identity;

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// paired runs op and base alternately and reports op/base CPU time as "ratio"
// and each one's mean in microseconds.
template <typename Op, typename Base>
void paired(benchmark::State& state, Op op, Base base) {
  double op_ns = 0;
  double base_ns = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    op();
    const double t1 = thread_cpu_ns();
    base();
    const double t2 = thread_cpu_ns();
    op_ns += t1 - t0;
    base_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ratio"] = op_ns / base_ns;
  state.counters["op_us"] = op_ns / n / 1e3;
  state.counters["base_us"] = base_ns / n / 1e3;
}

struct ExchangeFixture {
  Identity alice = Identity::generate();
  Identity bob = Identity::generate();
  invite::InvitePair pair = invite::create_invite_pair(alice);
};

void exchange_once(const ExchangeFixture& f) {
  auto req = invite::request_friend(f.pair.invite, f.bob);
  auto acc = invite::accept_friend(f.pair.secret, f.alice, req->request);
  const bool ok = invite::verify_accept(req->transcript, req->peer_id, acc->accept);
  benchmark::DoNotOptimize(ok);
  benchmark::DoNotOptimize(acc->root.data());
}

void Invite_Exchange(benchmark::State& state) {
  const ExchangeFixture f;
  for (auto _ : state) exchange_once(f);
}
BENCHMARK(Invite_Exchange);

// The same exchange as nothing but its primitives, on messages of the same
// sizes built once outside the loop: three verifications, two signatures, two
// fixed-base and two variable-base X25519 operations, one encapsulation, one
// decapsulation, two session-key derivations over the transcript and two
// pairwise roots.
struct Primitives {
  const ExchangeFixture& f;
  std::optional<invite::RequestOutcome> req = invite::request_friend(f.pair.invite, f.bob);
  Bytes prekey_msg = invite::prekey_signed(f.pair.invite.id_pub, f.pair.invite.xpk, f.pair.invite.ek);
  Bytes role1 = invite::signed_transcript(invite::ROLE_REQUESTER, req->transcript);
  Bytes role2 = invite::signed_transcript(invite::ROLE_INVITER, req->transcript);
  std::optional<pqkem::EncapsulationKey> ek = pqkem::encapsulation_key_from_bytes(f.pair.invite.ek);
  std::optional<pqkem::DecapsulationKey> dk = pqkem::decapsulation_key_from_bytes(f.pair.secret.dk_bytes.view());
  std::optional<pqkem::Ciphertext> ct = pqkem::ciphertext_from_bytes(req->request.ct);
  identity::Signature sig1 = f.bob.sign(role1);
  identity::Signature sig2 = f.alice.sign(role2);

  void operator()() const {
    // B: request_friend
    bool ok = identity::verify(f.alice.public_key(), prekey_msg, f.pair.invite.prekey_sig);
    const auto eph = crypto::x25519_generate();
    auto xpk_b = crypto::x25519_public(eph);
    const auto xb = crypto::x25519_shared(eph, f.pair.invite.xpk);
    const auto enc = pqkem::encapsulate(*ek);
    const auto kb = crypto::hybrid_session_key(*xb, enc.shared_secret, req->transcript);
    const auto rb = directory::pairwise_root(kb);
    auto s1 = f.bob.sign(role1);
    // A: accept_friend
    auto xpk_a = crypto::x25519_public(f.pair.secret.xsk);
    const auto xa = crypto::x25519_shared(f.pair.secret.xsk, req->request.xpk);
    const auto ss = pqkem::decapsulate(*dk, *ct);
    ok &= identity::verify(f.bob.public_key(), role1, sig1);
    const auto ka = crypto::hybrid_session_key(*xa, ss, req->transcript);
    const auto ra = directory::pairwise_root(ka);
    auto s2 = f.alice.sign(role2);
    // B: verify_accept
    ok &= identity::verify(f.alice.public_key(), role2, sig2);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(xpk_b);
    benchmark::DoNotOptimize(xpk_a);
    benchmark::DoNotOptimize(s1);
    benchmark::DoNotOptimize(s2);
    benchmark::DoNotOptimize(rb.data());
    benchmark::DoNotOptimize(ra.data());
  }
};

void Invite_ExchangePrimitives(benchmark::State& state) {
  const ExchangeFixture f;
  const Primitives prims{f};
  for (auto _ : state) prims();
}
BENCHMARK(Invite_ExchangePrimitives);

void Invite_ExchangeVsPrimitives_Paired(benchmark::State& state) {
  const ExchangeFixture f;
  const Primitives prims{f};
  paired(state, [&] { exchange_once(f); }, [&] { prims(); });
}
BENCHMARK(Invite_ExchangeVsPrimitives_Paired);

// A store of n contacts with names of 13 to 14 bytes; every other one has a
// root, all verified.
contacts::Contacts make_store(std::size_t n) {
  contacts::Contacts c;
  char name[32];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "contact-%06zu", i);
    identity::PublicKey k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    (void)c.verify_or_pin(name, k);
    (void)c.mark_verified(name);
    if (i % 2 == 0) (void)c.establish_root(name, Secret<32>::random());
  }
  return c;
}

const Secret<32>& storage_key() {
  static const Secret<32> k = Secret<32>::random();
  return k;
}

constexpr std::string_view kAad = "quenlix/contacts-at-rest/v1";

void Contacts_ToEncrypted(benchmark::State& state) {
  const auto c = make_store(static_cast<std::size_t>(state.range(0)));
  const std::size_t bytes = c.encode_plaintext().size();
  for (auto _ : state) {
    Bytes blob = c.to_encrypted(storage_key());
    benchmark::DoNotOptimize(blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Contacts_ToEncrypted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void Contacts_SealAtRestSameBytes(benchmark::State& state) {
  const SecretBytes plain = make_store(static_cast<std::size_t>(state.range(0))).encode_plaintext();
  for (auto _ : state) {
    Bytes blob = crypto::seal_at_rest(storage_key(), as_bytes(kAad), plain.view());
    benchmark::DoNotOptimize(blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(Contacts_SealAtRestSameBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void Contacts_FromEncrypted(benchmark::State& state) {
  const auto c = make_store(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = c.to_encrypted(storage_key());
  for (auto _ : state) {
    auto back = contacts::Contacts::from_encrypted(storage_key(), blob);
    benchmark::DoNotOptimize(back->len());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (blob.size() - crypto::AT_REST_OVERHEAD)));
}
BENCHMARK(Contacts_FromEncrypted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void Contacts_OpenAtRestSameBytes(benchmark::State& state) {
  const auto c = make_store(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = c.to_encrypted(storage_key());
  for (auto _ : state) {
    auto plain = crypto::open_at_rest(storage_key(), as_bytes(kAad), blob);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (blob.size() - crypto::AT_REST_OVERHEAD)));
}
BENCHMARK(Contacts_OpenAtRestSameBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void Contacts_ToEncryptedVsSeal_Paired(benchmark::State& state) {
  const auto c = make_store(static_cast<std::size_t>(state.range(0)));
  const SecretBytes plain = c.encode_plaintext();
  paired(
      state, [&] { benchmark::DoNotOptimize(c.to_encrypted(storage_key()).data()); },
      [&] { benchmark::DoNotOptimize(crypto::seal_at_rest(storage_key(), as_bytes(kAad), plain.view()).data()); });
}
BENCHMARK(Contacts_ToEncryptedVsSeal_Paired)->Arg(1000)->Arg(10000);

void Contacts_FromEncryptedVsOpen_Paired(benchmark::State& state) {
  const auto c = make_store(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = c.to_encrypted(storage_key());
  paired(
      state, [&] { benchmark::DoNotOptimize(contacts::Contacts::from_encrypted(storage_key(), blob)->len()); },
      [&] { benchmark::DoNotOptimize(crypto::open_at_rest(storage_key(), as_bytes(kAad), blob)->data()); });
}
BENCHMARK(Contacts_FromEncryptedVsOpen_Paired)->Arg(1000)->Arg(10000);

}  // namespace
