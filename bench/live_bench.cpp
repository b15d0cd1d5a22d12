// live_bench.cpp: the live session's handshakes and ratchet, each beside the
// sum of the primitives it is built from, measured in the same run so that
// the ratio means the same on any machine.
//
//   handshake plain  vs  ML-KEM generate + encapsulate + decapsulate,
//                        2 X25519 key generations, 3 base-point and 2 shared
//                        X25519 multiplications
//   handshake auth   vs  the same plus 2 signatures and 2 verifications
//   ratchet in order vs  per message and side: 2 HMAC-SHA-256 (the chain
//                        step), 1 HKDF (key and nonce), and the AEAD seal
//                        (sender) or open (receiver)
//   ratchet with a DH step per message (alternating speakers) vs the above
//                        plus, on the receiving side, 2 shared X25519, one
//                        key generation and 2 root HKDFs
#include <benchmark/benchmark.h>

#include "quenlix/crypto.hpp"
#include "quenlix/handshake.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/pqkem.hpp"
#include "quenlix/ratchet.hpp"

namespace {

using namespace quenlix;
using ratchet::Ratchet;

const Bytes AAD = to_bytes(as_bytes("bench"));
const Bytes MESSAGE_100(100, 0x61);

// --- handshakes ----------------------------------------------------------------

void BM_HandshakePlain(benchmark::State& state) {
  for (auto _ : state) {
    handshake::ResponderStart r = handshake::responder_init();
    auto i = handshake::initiator_step(r.hello);
    auto key = handshake::responder_finish(std::move(r.state), i->reply);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_HandshakePlain);

// The X25519 and ML-KEM work both sides of a handshake do.
void handshake_primitives() {
  crypto::X25519Secret xr = crypto::x25519_generate();
  const crypto::X25519Public xr_pub = crypto::x25519_public(xr);
  pqkem::KeyPair kp = pqkem::generate();
  crypto::X25519Secret xi = crypto::x25519_generate();
  const crypto::X25519Public xi_pub = crypto::x25519_public(xi);
  auto ss_i = crypto::x25519_shared(xi, xr_pub);
  pqkem::Encapsulation enc = pqkem::encapsulate(kp.ek);
  benchmark::DoNotOptimize(crypto::x25519_public(xr));  // the responder recomputes its public key
  auto ss_r = crypto::x25519_shared(xr, xi_pub);
  pqkem::SharedSecret pq = pqkem::decapsulate(kp.dk, enc.ct);
  benchmark::DoNotOptimize(ss_i);
  benchmark::DoNotOptimize(ss_r);
  benchmark::DoNotOptimize(pq);
}

void BM_HandshakePlainPrimitives(benchmark::State& state) {
  for (auto _ : state) handshake_primitives();
}
BENCHMARK(BM_HandshakePlainPrimitives);

void BM_HandshakeAuth(benchmark::State& state) {
  const identity::Identity alice = identity::Identity::generate();
  const identity::Identity bob = identity::Identity::generate();
  for (auto _ : state) {
    handshake::ResponderStart r = handshake::responder_init();
    auto i = handshake::initiator_step_auth(r.hello, alice);
    auto fin = handshake::responder_finish_auth(std::move(r.state), i->reply, bob);
    auto id = handshake::initiator_verify_confirm(i->transcript, fin->confirm);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_HandshakeAuth);

void BM_HandshakeAuthPrimitives(benchmark::State& state) {
  const identity::Identity alice = identity::Identity::generate();
  const identity::Identity bob = identity::Identity::generate();
  const Bytes payload(handshake::TRANSCRIPT_LEN + 26, 0x42);
  for (auto _ : state) {
    handshake_primitives();
    const identity::Signature s1 = alice.sign(payload);
    const bool v1 = identity::verify(alice.public_key(), payload, s1);
    const identity::Signature s2 = bob.sign(payload);
    const bool v2 = identity::verify(bob.public_key(), payload, s2);
    benchmark::DoNotOptimize(v1);
    benchmark::DoNotOptimize(v2);
  }
}
BENCHMARK(BM_HandshakeAuthPrimitives);

// --- ratchet -----------------------------------------------------------------------

struct Pair {
  Ratchet alice;
  Ratchet bob;
};

Pair seeded_pair() {
  const crypto::SessionKey sk = crypto::SessionKey::random();
  crypto::X25519Secret secret = crypto::x25519_generate();
  const crypto::X25519Public pub = crypto::x25519_public(secret);
  Pair p{Ratchet::init_initiator(sk, pub), Ratchet::init_responder(sk, std::move(secret))};
  // Open Bob's chains so both directions are warm.
  (void)p.bob.decrypt(p.alice.encrypt(MESSAGE_100, AAD), AAD);
  return p;
}

void BM_RatchetInOrder(benchmark::State& state) {
  Pair p = seeded_pair();
  for (auto _ : state) {
    const auto m = p.alice.encrypt(MESSAGE_100, AAD);
    auto pt = p.bob.decrypt(m, AAD);
    benchmark::DoNotOptimize(pt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_RatchetInOrder);

// One message's symmetric work on both sides.
void ratchet_symmetric_primitives(const Secret<32>& ck, const crypto::AeadKey& key, const crypto::Nonce& nonce,
                                  const Bytes& ad) {
  static constexpr std::uint8_t one = 1, two = 2;
  for (int side = 0; side < 2; ++side) {
    benchmark::DoNotOptimize(crypto::hmac_sha256(ck.view(), ByteView(&two, 1)));
    benchmark::DoNotOptimize(crypto::hmac_sha256(ck.view(), ByteView(&one, 1)));
    benchmark::DoNotOptimize(crypto::hkdf_sha256({}, ck.view(), as_bytes(ratchet::MSG_LABEL), 44));
  }
  const Bytes sealed = crypto::seal(key, nonce, ad, MESSAGE_100);
  auto opened = crypto::open(key, nonce, ad, sealed);
  benchmark::DoNotOptimize(opened);
}

void BM_RatchetInOrderPrimitives(benchmark::State& state) {
  const Secret<32> ck = Secret<32>::random();
  const crypto::AeadKey key = crypto::AeadKey::random();
  const crypto::Nonce nonce{};
  const Bytes ad(AAD.size() + ratchet::HEADER_LEN, 0x11);
  for (auto _ : state) ratchet_symmetric_primitives(ck, key, nonce, ad);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_RatchetInOrderPrimitives);

// Speakers alternate, so every message arrives with a new ratchet key and
// costs the receiver a DH step. One iteration is one message.
void BM_RatchetAlternating(benchmark::State& state) {
  Pair p = seeded_pair();
  bool alice_turn = false;  // Bob has just received; he speaks first
  for (auto _ : state) {
    Ratchet& from = alice_turn ? p.alice : p.bob;
    Ratchet& to = alice_turn ? p.bob : p.alice;
    const auto m = from.encrypt(MESSAGE_100, AAD);
    auto pt = to.decrypt(m, AAD);
    benchmark::DoNotOptimize(pt);
    alice_turn = !alice_turn;
  }
}
BENCHMARK(BM_RatchetAlternating);

void BM_RatchetAlternatingPrimitives(benchmark::State& state) {
  const Secret<32> ck = Secret<32>::random();
  const crypto::AeadKey key = crypto::AeadKey::random();
  const crypto::Nonce nonce{};
  const Bytes ad(AAD.size() + ratchet::HEADER_LEN, 0x11);
  const crypto::X25519Secret ours = crypto::x25519_generate();
  const crypto::X25519Public theirs = crypto::x25519_public(crypto::x25519_generate());
  for (auto _ : state) {
    ratchet_symmetric_primitives(ck, key, nonce, ad);
    auto dh1 = crypto::x25519_shared(ours, theirs);
    benchmark::DoNotOptimize(crypto::hkdf_sha256(ck.view(), dh1->view(), as_bytes(ratchet::RK_LABEL), 64));
    const crypto::X25519Secret fresh = crypto::x25519_generate();
    benchmark::DoNotOptimize(crypto::x25519_public(fresh));
    auto dh2 = crypto::x25519_shared(fresh, theirs);
    benchmark::DoNotOptimize(crypto::hkdf_sha256(ck.view(), dh2->view(), as_bytes(ratchet::RK_LABEL), 64));
  }
}
BENCHMARK(BM_RatchetAlternatingPrimitives);

}  // namespace
