// prekey_test.cpp: one-time hybrid prekeys, bundles and mix headers.
#include <gtest/gtest.h>

#include "quenlix/prekey.hpp"
#include "quenlix/sendchain.hpp"

namespace quenlix::prekey {
namespace {

// Fixed expiry handed to generate; the fresh and at-expiry cases show a bundle is valid only while
// now is strictly below this value.
constexpr std::uint64_t EXPIRY = 1'900'000'000;

// Each test gets a new identity and a one-time prekey generated under it: g.bundle is the public,
// signed half and g.prekey the secret half.
struct PrekeyTest : ::testing::Test {
  identity::Identity bob = identity::Identity::generate();
  OneTimePrekey::Generated g = OneTimePrekey::generate(bob, EXPIRY);
};

TEST_F(PrekeyTest, BundleVerifiesOnlyUnexpiredUnchangedAndUnderItsPublisher) {
  const auto other = identity::Identity::generate();
  // flip copies the shared bundle before changing it, so each case alters exactly one field and
  // g.bundle stays intact for the others.
  const auto flip = [this](auto mutate) {
    PrekeyBundle b = g.bundle;
    mutate(b);
    return b;
  };
  struct Case {
    const char* name;
    PrekeyBundle bundle;
    identity::PublicKey publisher;
    std::uint64_t now;
    bool valid;
  };
  // The tampered cases check at now = 0, where expiry cannot be the cause, so a false result comes
  // from the signature or the shape; "expiry extended" shows the expiry is signed too.
  const Case cases[] = {
      {"fresh", g.bundle, bob.public_key(), EXPIRY - 1, true},
      {"at expiry", g.bundle, bob.public_key(), EXPIRY, false},
      {"after expiry", g.bundle, bob.public_key(), EXPIRY + 1, false},
      {"other publisher", g.bundle, other.public_key(), 0, false},
      {"x_pk bit flipped", flip([](PrekeyBundle& b) { b.x_pk[0] ^= 1; }), bob.public_key(), 0, false},
      {"id changed", flip([](PrekeyBundle& b) { b.id[15] ^= 1; }), bob.public_key(), 0, false},
      {"kem_ek changed", flip([](PrekeyBundle& b) { b.kem_ek[600] ^= 1; }), bob.public_key(), 0, false},
      {"kem_ek short", flip([](PrekeyBundle& b) { b.kem_ek.pop_back(); }), bob.public_key(), 0, false},
      {"expiry extended", flip([](PrekeyBundle& b) { b.expiry += 3600; }), bob.public_key(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bundle.verify(c.publisher, c.now), c.valid);
  }
}

TEST_F(PrekeyTest, SerialisedFormsHaveTheirExactLayouts) {
  // The serialised bundle is id (16 bytes) at 0, x_pk (32) at 16, the big-endian expiry at 48, the
  // signature at 56 up to 120, then kem_ek from 120.
  const Bytes b = g.bundle.to_bytes();
  ASSERT_EQ(b.size(), BUNDLE_LEN);
  EXPECT_TRUE(std::equal(g.bundle.id.begin(), g.bundle.id.end(), b.begin()));
  EXPECT_TRUE(std::equal(g.bundle.x_pk.begin(), g.bundle.x_pk.end(), b.begin() + 16));
  EXPECT_EQ(load_u64_be(b.data() + 48), EXPIRY);
  EXPECT_TRUE(std::equal(g.bundle.sig.begin(), g.bundle.sig.end(), b.begin() + 56));
  EXPECT_TRUE(std::equal(g.bundle.kem_ek.begin(), g.bundle.kem_ek.end(), b.begin() + 120));
  const auto parsed = PrekeyBundle::from_bytes(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, g.bundle);
  EXPECT_TRUE(parsed->verify(bob.public_key(), 0));

  // The signature covers label || id || x_pk || kem_ek || expiry.
  const Bytes sb = signed_bytes(g.bundle.id, g.bundle.x_pk, g.bundle.kem_ek, EXPIRY);
  // 24-byte label, 16-byte id, 32-byte x_pk, 1184-byte kem_ek and 8-byte expiry, so 1264 bytes
  // with the expiry at offset 1256.
  ASSERT_EQ(sb.size(), 24u + 16 + 32 + 1184 + 8);
  EXPECT_EQ(std::string(sb.begin(), sb.begin() + 24), "quenlix/v1/prekey-bundle");
  EXPECT_EQ(load_u64_be(sb.data() + 24 + 16 + 32 + 1184), EXPIRY);

  // The stored prekey is id at 0, big-endian expiry at 16, then the 32-byte X25519 secret at 24 to
  // 56.
  const SecretBytes p = g.prekey.to_bytes();
  ASSERT_EQ(p.size(), PREKEY_LEN);
  EXPECT_TRUE(std::equal(g.prekey.id.begin(), g.prekey.id.end(), p.data()));
  EXPECT_EQ(load_u64_be(p.data() + 16), EXPIRY);
  EXPECT_TRUE(std::equal(p.data() + 24, p.data() + 56, g.prekey.x_sk.data()));
  const auto p2 = OneTimePrekey::from_bytes(p.view());
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->to_bytes() == p);

  // The mix header starts with the bundle id, which lets the receiver pick the matching prekey.
  const auto mixed = sender_mix(g.bundle);
  ASSERT_TRUE(mixed);
  const Bytes h = mixed->header.to_bytes();
  ASSERT_EQ(h.size(), MIX_HEADER_LEN);
  EXPECT_TRUE(std::equal(g.bundle.id.begin(), g.bundle.id.end(), h.begin()));
  EXPECT_EQ(MixHeader::from_bytes(h), mixed->header);

  // Every parser takes its exact length only.
  for (const std::size_t len : {std::size_t{0}, BUNDLE_LEN - 1, BUNDLE_LEN + 1}) {
    EXPECT_FALSE(PrekeyBundle::from_bytes(Bytes(len, 0))) << len;
  }
  for (const std::size_t len : {std::size_t{0}, PREKEY_LEN - 1, PREKEY_LEN + 1}) {
    EXPECT_FALSE(OneTimePrekey::from_bytes(Bytes(len, 0))) << len;
  }
  for (const std::size_t len : {std::size_t{0}, MIX_HEADER_LEN - 1, MIX_HEADER_LEN + 1}) {
    EXPECT_FALSE(MixHeader::from_bytes(Bytes(len, 0))) << len;
  }
}

// The X25519 secret is stored as drawn: a scalar with the bits clamping
// would clear must come back byte for byte and still agree.
TEST_F(PrekeyTest, UnclampedSecretSurvivesSerialisation) {
  // Offsets 24 and 55 are the first and last bytes of the X25519 secret in the layout checked
  // above.
  SecretBytes raw = g.prekey.to_bytes();
  raw[24] |= 0x07;  // low bits clamping clears
  raw[55] |= 0xC0;  // top bit clamping clears, and the bit it would leave
  const auto pk = OneTimePrekey::from_bytes(raw.view());
  ASSERT_TRUE(pk);
  EXPECT_TRUE(pk->to_bytes() == raw);

  PrekeyBundle bundle = g.bundle;
  // The public key is recomputed from the altered secret so that both sides use the same unclamped
  // scalar; the bundle is not verified again before sender_mix.
  bundle.x_pk = crypto::x25519_public(pk->x_sk);
  const auto mixed = sender_mix(bundle);
  ASSERT_TRUE(mixed);
  const auto ss = receiver_mix(*pk, mixed->header);
  ASSERT_TRUE(ss);
  EXPECT_TRUE(*ss == mixed->secret);
}

TEST_F(PrekeyTest, BothSidesDeriveTheSameHybridSecretOnlyWithTheMatchingPrekey) {
  const auto mixed = sender_mix(g.bundle);
  ASSERT_TRUE(mixed);
  const auto ss = receiver_mix(g.prekey, mixed->header);
  ASSERT_TRUE(ss);
  EXPECT_TRUE(*ss == mixed->secret);

  const auto other = OneTimePrekey::generate(bob, EXPIRY);
  // A prekey with a different id is refused outright rather than giving a wrong secret.
  EXPECT_FALSE(receiver_mix(other.prekey, mixed->header)) << "different bundle id";

  // All-zero X25519 public keys make the mix fail on either side instead of producing a secret.
  MixHeader zero_eph = mixed->header;
  zero_eph.eph_pk = {};
  EXPECT_FALSE(receiver_mix(g.prekey, zero_eph));
  PrekeyBundle zero_x = g.bundle;
  zero_x.x_pk = {};
  EXPECT_FALSE(sender_mix(zero_x));
  PrekeyBundle short_ek = g.bundle;
  short_ek.kem_ek.resize(1183);
  EXPECT_FALSE(sender_mix(short_ek));
  PrekeyBundle out_of_range_ek = g.bundle;  // first coefficient 4095 >= q
  // Byte 0 and the low nibble of byte 1 form the first 12-bit coefficient of the encapsulation
  // key.
  out_of_range_ek.kem_ek[0] = 0xff;
  out_of_range_ek.kem_ek[1] |= 0x0f;
  EXPECT_FALSE(sender_mix(out_of_range_ek));

  // A changed ciphertext decapsulates to an unrelated secret, without error.
  MixHeader bad_ct = mixed->header;
  bad_ct.kem_ct.bytes[0] ^= 1;
  const auto rejected = receiver_mix(g.prekey, bad_ct);
  ASSERT_TRUE(rejected);
  // The first 32 bytes come from X25519 and are unaffected; only the KEM half, the last 32 bytes,
  // changes.
  EXPECT_TRUE(std::equal(rejected->data(), rejected->data() + 32, mixed->secret.data()));
  EXPECT_FALSE(std::equal(rejected->data() + 32, rejected->data() + 64, mixed->secret.data() + 32));
}

TEST(Combine, IsTheX25519SecretThenTheKemSecret) {
  const Secret<32> dh = Secret<32>::random(), kem = Secret<32>::random();
  // combine is a plain concatenation, X25519 part first, so swapping the arguments gives a
  // different result.
  const HybridSecret s = combine(dh, kem);
  EXPECT_TRUE(std::equal(dh.data(), dh.data() + 32, s.data()));
  EXPECT_TRUE(std::equal(kem.data(), kem.data() + 32, s.data() + 32));
  EXPECT_FALSE(combine(kem, dh) == s);
}

TEST_F(PrekeyTest, MixedSecretReseedsAChainPair) {
  const Secret<32> root = Secret<32>::random();
  Bytes32 alice;
  random_bytes(alice);
  auto tx = sendchain::SendChain::from_root(root, alice);
  auto rx = sendchain::RecvChain::from_root(root, alice);
  // One message confirms the fresh pair is in step before anything is mixed in.
  ASSERT_TRUE(rx.open(*tx.seal_next(as_bytes("plain"))));

  const auto mixed = sender_mix(g.bundle);
  ASSERT_TRUE(mixed);
  // The sender keys the mix by the header's bundle id and the receiver by its prekey id; the two
  // are the same value.
  tx.pcs_mix_in(mixed->secret, mixed->header.bundle_id);
  const auto ss = receiver_mix(g.prekey, mixed->header);
  ASSERT_TRUE(ss);
  // before is a copy taken before the mix, so it still holds the old chain; every frame sealed
  // afterwards must fail there with Decrypt.
  auto before = rx.clone();
  rx.pcs_mix_in(*ss, g.prekey.id);
  for (const char* m : {"a", "b", "c"}) {
    const Bytes f = *tx.seal_next(as_bytes(m));
    EXPECT_TRUE(rx.open(f)) << m;
    EXPECT_EQ(before.open(f).error(), sendchain::AsyncError::Decrypt) << m;
  }
}

}  // namespace
}  // namespace quenlix::prekey
