// handshake_test.cpp: the hybrid handshake, plain and authenticated, and the
// ways a peer or an attacker can make it fail.
#include "quenlix/handshake.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"

namespace quenlix::handshake {
namespace {

using identity::Identity;

crypto::Nonce zero_nonce() { return {}; }

// Keys agree when a message sealed by one side opens on the other.
bool keys_interoperate(const SessionKey& a, const SessionKey& b) {
  const Bytes sealed = crypto::seal(a, zero_nonce(), as_bytes("ad"), as_bytes("hello across the handshake"));
  return crypto::open(b, zero_nonce(), as_bytes("ad"), sealed).has_value();
}

// X25519 public keys whose product with any clamped scalar is zero: zero, one,
// the two points of order 8, and p - 1 (order 2).
std::vector<X25519Public> small_order_keys() {
  std::vector<X25519Public> out;
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const Bytes b = *from_hex(hex);
    X25519Public k;
    std::copy(b.begin(), b.end(), k.begin());
    out.push_back(k);
  }
  return out;
}

TEST(HandshakePlain, BothSidesDeriveTheSameKeyAndTheRatchetSecretMatchesTheHello) {
  ResponderStart r = responder_init();
  const X25519Public hello_x = r.hello.x_pub;
  auto i = initiator_step(r.hello);
  ASSERT_TRUE(i.has_value());
  auto fin = responder_finish_ratchet(std::move(r.state), i->reply);
  ASSERT_TRUE(fin.has_value());
  EXPECT_TRUE(fin->session_key == i->session_key);
  EXPECT_TRUE(keys_interoperate(i->session_key, fin->session_key));
  // The returned secret is the one behind the hello: the initiator's ratchet
  // treats hello.x_pub as the responder's first ratchet key.
  EXPECT_EQ(crypto::x25519_public(fin->x_secret), hello_x);
}

TEST(HandshakePlain, ResponderFinishAgreesWithInitiator) {
  ResponderStart r = responder_init();
  auto i = initiator_step(r.hello);
  ASSERT_TRUE(i.has_value());
  auto key = responder_finish(std::move(r.state), i->reply);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == i->session_key);
}

TEST(HandshakePlain, IndependentHandshakesGiveUnrelatedKeys) {
  ResponderStart r1 = responder_init();
  ResponderStart r2 = responder_init();
  auto i1 = initiator_step(r1.hello);
  auto i2 = initiator_step(r2.hello);
  ASSERT_TRUE(i1 && i2);
  EXPECT_FALSE(i1->session_key == i2->session_key);
  EXPECT_NE(r1.hello.x_pub, r2.hello.x_pub);
  EXPECT_NE(i1->reply.x_pub, i2->reply.x_pub);
}

TEST(HandshakePlain, FlippedCiphertextByteMakesKeysDifferWithoutAnError) {
  for (std::size_t at : {std::size_t{0}, pqkem::CIPHERTEXT_LEN / 2, pqkem::CIPHERTEXT_LEN - 1}) {
    SCOPED_TRACE(at);
    ResponderStart r = responder_init();
    auto i = initiator_step(r.hello);
    ASSERT_TRUE(i.has_value());
    InitiatorReply tampered = i->reply;
    tampered.ct.bytes[at] ^= 0x01;
    auto key = responder_finish(std::move(r.state), tampered);
    ASSERT_TRUE(key.has_value()) << "implicit rejection gives a key, not an error";
    EXPECT_FALSE(*key == i->session_key);
    EXPECT_FALSE(keys_interoperate(i->session_key, *key));
  }
}

TEST(HandshakePlain, SmallOrderKeysAreRefusedOnBothSides) {
  for (const X25519Public& bad : small_order_keys()) {
    SCOPED_TRACE(to_hex(bad));
    ResponderStart r = responder_init();
    ResponderHello hello = r.hello;
    hello.x_pub = bad;
    EXPECT_FALSE(initiator_step(hello).has_value());

    auto i = initiator_step(r.hello);
    ASSERT_TRUE(i.has_value());
    InitiatorReply reply = i->reply;
    reply.x_pub = bad;
    EXPECT_FALSE(responder_finish(std::move(r.state), reply).has_value());
  }
}

// A hello whose ML-KEM key carries a coefficient >= q is not a FIPS 203 key:
// both initiator entry points refuse it instead of encapsulating to it.
TEST(HandshakePlain, EncapsulationKeyFailingTheModulusCheckIsRefused) {
  ResponderStart r = responder_init();
  ResponderHello hello = r.hello;
  // The first coefficient is the low 12 bits of bytes 0 and 1: set it to 4095.
  hello.ek.bytes[0] = 0xff;
  hello.ek.bytes[1] |= 0x0f;
  EXPECT_FALSE(initiator_step(hello).has_value());
  const auto alice = identity::Identity::generate();
  EXPECT_FALSE(initiator_step_auth(hello, alice).has_value());
  EXPECT_TRUE(initiator_step(r.hello).has_value());
}

TEST(HandshakeTranscript, EveryComponentBindsTheSessionKey) {
  const Secret<32> x_ss = Secret<32>::random();
  const Secret<32> pq_ss = Secret<32>::random();
  const X25519Public xr{1}, xi{2};
  const Bytes ek(pqkem::ENCAPSULATION_KEY_LEN, 3), ct(pqkem::CIPHERTEXT_LEN, 4);
  const Bytes base = auth_transcript(xr, xi, ek, ct);
  ASSERT_EQ(base.size(), TRANSCRIPT_LEN);
  const SessionKey base_key = crypto::hybrid_session_key(x_ss, pq_ss, base);

  // One flipped byte in each of the four fields, at its first and last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}, std::size_t{64},
                         std::size_t{1247}, std::size_t{1248}, TRANSCRIPT_LEN - 1}) {
    SCOPED_TRACE(at);
    Bytes t = base;
    t[at] ^= 0x80;
    EXPECT_FALSE(crypto::hybrid_session_key(x_ss, pq_ss, t) == base_key);
  }
  // Field order: x_pub_r first, then x_pub_i, then ek, then ct.
  EXPECT_EQ(base[0], 1);
  EXPECT_EQ(base[32], 2);
  EXPECT_EQ(base[64], 3);
  EXPECT_EQ(base[1248], 4);
}

TEST(HandshakeTranscript, SignedPayloadLayout) {
  const Bytes t1(TRANSCRIPT_LEN, 0xaa);
  Bytes t2 = t1;
  t2.back() ^= 1;
  const Bytes p0 = signed_payload(ROLE_INITIATOR, t1);
  const Bytes p1 = signed_payload(ROLE_RESPONDER, t1);
  ASSERT_EQ(p0.size(), t1.size() + 26);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p0.data()), 25), "quenlix/handshake-auth/v1");
  EXPECT_EQ(p0[25], 0);
  EXPECT_EQ(p1[25], 1);
  EXPECT_TRUE(std::equal(t1.begin(), t1.end(), p0.begin() + 26));
  EXPECT_NE(p0, p1);
  EXPECT_NE(p0, signed_payload(ROLE_INITIATOR, t2));
}

// ---------------------------------------------------------------------------
// Authenticated variant

struct AuthRun {
  Identity alice = Identity::generate();  // initiator
  Identity bob = Identity::generate();    // responder
  ResponderStart r = responder_init();
  std::optional<InitiatorAuthStep> i = initiator_step_auth(r.hello, alice);
};

TEST(HandshakeAuth, BothSidesAgreeAndLearnEachOthersIdentity) {
  AuthRun run;
  ASSERT_TRUE(run.i.has_value());
  EXPECT_EQ(run.i->transcript.size(), TRANSCRIPT_LEN);
  auto fin = responder_finish_auth(std::move(run.r.state), run.i->reply, run.bob);
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ(fin->peer_id, run.alice.public_key());
  EXPECT_TRUE(fin->session_key == run.i->session_key);
  EXPECT_EQ(crypto::x25519_public(fin->x_secret), run.r.hello.x_pub);
  auto bob_id = initiator_verify_confirm(run.i->transcript, fin->confirm);
  ASSERT_TRUE(bob_id.has_value());
  EXPECT_EQ(*bob_id, run.bob.public_key());
}

// Every way to spoil the initiator's AuthReply makes responder_finish_auth
// absent.
TEST(HandshakeAuth, SpoiledAuthRepliesAreRefused) {
  const Identity mallory = Identity::generate();
  struct Case {
    std::string_view name;
    void (*spoil)(AuthReply&, const Identity& mallory);
  };
  const Case cases[] = {
      {"flipped signature byte", [](AuthReply& a, const Identity&) { a.sig[10] ^= 0x01; }},
      {"flipped last signature byte", [](AuthReply& a, const Identity&) { a.sig[63] ^= 0x01; }},
      {"another identity's key", [](AuthReply& a, const Identity& m) { a.id_pub = m.public_key(); }},
      {"flipped ciphertext byte", [](AuthReply& a, const Identity&) { a.reply.ct.bytes[100] ^= 0x01; }},
      {"changed initiator X25519 key", [](AuthReply& a, const Identity&) { a.reply.x_pub[0] ^= 0x01; }},
      {"signature of another transcript",
       [](AuthReply& a, const Identity& m) {
         a.id_pub = m.public_key();
         a.sig = m.sign(signed_payload(ROLE_INITIATOR, Bytes(TRANSCRIPT_LEN, 0)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthRun run;
    ASSERT_TRUE(run.i.has_value());
    AuthReply ar = run.i->reply;
    c.spoil(ar, mallory);
    EXPECT_FALSE(responder_finish_auth(std::move(run.r.state), ar, run.bob).has_value());
  }
}

// A signature made for the responder's role cannot stand in for the
// initiator's, and the other way round.
TEST(HandshakeAuth, RoleByteStopsReflection) {
  AuthRun run;
  ASSERT_TRUE(run.i.has_value());
  AuthReply ar = run.i->reply;
  ar.sig = run.alice.sign(signed_payload(ROLE_RESPONDER, run.i->transcript));
  EXPECT_FALSE(responder_finish_auth(std::move(run.r.state), ar, run.bob).has_value());

  const AuthConfirm reflected{run.alice.public_key(), run.i->reply.sig};
  EXPECT_FALSE(initiator_verify_confirm(run.i->transcript, reflected).has_value());
}

TEST(HandshakeAuth, SpoiledConfirmationsAreRefused) {
  AuthRun run;
  ASSERT_TRUE(run.i.has_value());
  auto fin = responder_finish_auth(std::move(run.r.state), run.i->reply, run.bob);
  ASSERT_TRUE(fin.has_value());
  const Identity mallory = Identity::generate();

  AuthConfirm flipped = fin->confirm;
  flipped.sig[0] ^= 0x01;
  AuthConfirm swapped = fin->confirm;
  swapped.id_pub = mallory.public_key();
  Bytes other_transcript = run.i->transcript;
  other_transcript[40] ^= 0x01;

  EXPECT_FALSE(initiator_verify_confirm(run.i->transcript, flipped).has_value());
  EXPECT_FALSE(initiator_verify_confirm(run.i->transcript, swapped).has_value());
  EXPECT_FALSE(initiator_verify_confirm(other_transcript, fin->confirm).has_value());
}

TEST(HandshakeAuth, SmallOrderKeysAreRefused) {
  for (const X25519Public& bad : small_order_keys()) {
    SCOPED_TRACE(to_hex(bad));
    // The hello side: the initiator refuses before signing anything.
    ResponderStart r = responder_init();
    ResponderHello hello = r.hello;
    hello.x_pub = bad;
    const Identity alice = Identity::generate();
    EXPECT_FALSE(initiator_step_auth(hello, alice).has_value());

    // The reply side: an initiator that signs a small-order key of its own
    // still does not get a session.
    auto i = initiator_step_auth(r.hello, alice);
    ASSERT_TRUE(i.has_value());
    AuthReply ar = i->reply;
    ar.reply.x_pub = bad;
    const Bytes t = auth_transcript(r.hello.x_pub, bad, r.hello.ek.bytes, ar.reply.ct.bytes);
    ar.sig = alice.sign(signed_payload(ROLE_INITIATOR, t));
    EXPECT_FALSE(responder_finish_auth(std::move(r.state), ar, Identity::generate()).has_value());
  }
}

// The finishing calls consume the state: after a move the caller's copy holds
// no secret, whether the call succeeded or not.
TEST(HandshakeState, FinishingWipesTheCallersState) {
  ResponderStart r = responder_init();
  auto i = initiator_step(r.hello);
  ASSERT_TRUE(i.has_value());
  InitiatorReply bad = i->reply;
  bad.x_pub = X25519Public{};
  ResponderState& st = r.state;
  EXPECT_FALSE(responder_finish(std::move(st), bad).has_value());
  EXPECT_TRUE(ct::is_zero(st.x_secret.view()));
  EXPECT_TRUE(ct::is_zero(st.dk.bytes.view()));
}

}  // namespace
}  // namespace quenlix::handshake
