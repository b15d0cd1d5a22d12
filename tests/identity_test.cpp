// identity_test.cpp: Ed25519 identities, their sealed form, and strict
// verification: Wycheproof plus crafted signatures that isolate each rule.
//
// The crafted cases are built with libsodium's group and scalar operations,
// and each one first proves, with an independent double-and-add over
// crypto_core_ed25519_add, which verification equation it satisfies. A case
// that satisfies the cofactorless equation can then only be refused by the
// rule it was built to exercise.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "support/vectors.hpp"

namespace quenlix::identity {
namespace {

using quenlix::testing::hex;

Bytes32 b32(const std::string& h) {
  const Bytes b = hex(h);
  Bytes32 a{};
  if (b.size() == 32) std::copy(b.begin(), b.end(), a.begin());
  else ADD_FAILURE() << "expected 32 bytes: " << h;
  return a;
}

Secret<32> fixed_seed(std::uint8_t tag) {
  Secret<32> s;
  for (std::size_t i = 0; i < 32; ++i) s.data()[i] = static_cast<std::uint8_t>(tag + 7 * i);
  return s;
}

Signature join(const Bytes32& r, const Bytes32& s) {
  Signature sig;
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// --- group arithmetic for crafting and checking signatures ---------------------------------

const Bytes32 IDENTITY = b32("0100000000000000000000000000000000000000000000000000000000000000");
const Bytes32 BASE = b32("5866666666666666666666666666666666666666666666666666666666666666");
// A point of order 8 (its order is checked below, not assumed).
const Bytes32 ORDER8 = b32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
// The group order L, little-endian.
const Bytes32 ORDER_L = b32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

Bytes32 add(const Bytes32& p, const Bytes32& q) {
  Bytes32 r{};
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
  return r;
}

Bytes32 sub(const Bytes32& p, const Bytes32& q) {
  Bytes32 r{};
  EXPECT_EQ(crypto_core_ed25519_sub(r.data(), p.data(), q.data()), 0);
  return r;
}

// mul is [k]P for any 256-bit k and any point P, small or mixed order
// included: plain double-and-add, so no reduction or subgroup check hides what
// the bytes mean.
Bytes32 mul(const Bytes32& k, const Bytes32& p) {
  Bytes32 acc = IDENTITY;
  for (int bit = 255; bit >= 0; --bit) {
    acc = add(acc, acc);
    if ((k[bit / 8] >> (bit % 8)) & 1) acc = add(acc, p);
  }
  return acc;
}

Bytes32 reduce64(const std::uint8_t h[64]) {
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), h);
  return k;
}

// challenge is k = SHA-512(R || A || msg) mod L, over the bytes exactly as
// they appear in the signature and the key.
Bytes32 challenge(const Bytes32& r, const Bytes32& a, ByteView msg) {
  std::uint8_t h[64];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, h);
  return reduce64(h);
}

Bytes32 r_of(const Signature& sig) {
  Bytes32 r;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  return r;
}
Bytes32 s_of(const Signature& sig) {
  Bytes32 s;
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  return s;
}

// [s]B - [k]A, the point the cofactorless equation compares with R.
Bytes32 r_prime(const Bytes32& pk, ByteView msg, const Signature& sig) {
  return sub(mul(s_of(sig), BASE), mul(challenge(r_of(sig), pk, msg), pk));
}

bool cofactorless_holds(const Bytes32& pk, ByteView msg, const Signature& sig) {
  return r_prime(pk, msg, sig) == r_of(sig);
}

bool cofactored_holds(const Bytes32& pk, ByteView msg, const Signature& sig) {
  Bytes32 d = sub(r_prime(pk, msg, sig), r_of(sig));
  for (int i = 0; i < 3; ++i) d = add(d, d);
  return d == IDENTITY;
}

// An RFC 8032 key pair whose secret scalar a we hold, as libsodium derives it.
struct KeyMaterial {
  Identity id;
  Bytes32 a;  // a mod L
};

KeyMaterial key_material(std::uint8_t tag) {
  const Secret<32> seed = fixed_seed(tag);
  Identity id = Identity::from_seed(seed);
  Bytes32 pk;
  Secret<64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  EXPECT_EQ(pk, id.public_key());
  std::uint8_t wide[64] = {};
  crypto_sign_ed25519_sk_to_curve25519(wide, sk.data());  // the clamped scalar a
  KeyMaterial km{std::move(id), reduce64(wide)};
  sodium_memzero(wide, sizeof wide);
  EXPECT_EQ(mul(km.a, BASE), km.id.public_key()) << "a is the identity's secret scalar";
  return km;
}

Bytes32 scalar_mul(const Bytes32& x, const Bytes32& y) {
  Bytes32 z;
  crypto_core_ed25519_scalar_mul(z.data(), x.data(), y.data());
  return z;
}
Bytes32 scalar_add(const Bytes32& x, const Bytes32& y) {
  Bytes32 z;
  crypto_core_ed25519_scalar_add(z.data(), x.data(), y.data());
  return z;
}
Bytes32 random_scalar() {
  Bytes32 r;
  crypto_core_ed25519_scalar_random(r.data());
  return r;
}
Bytes32 base_mul(const Bytes32& r) {
  Bytes32 p;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), r.data()), 0);
  return p;
}

Bytes message(std::uint32_t n) {
  Bytes m = to_bytes(as_bytes("crafted message #"));
  for (int i = 24; i >= 0; i -= 8) m.push_back(static_cast<std::uint8_t>(n >> i));
  return m;
}

class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// --- signing and sealing -------------------------------------------------------------------------

TEST_F(IdentityTest, SignsAsRfc8032) {
  // RFC 8032 section 7.1, TEST 1 (empty message).
  const Secret<32> seed(b32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const Identity id = Identity::from_seed(seed);
  EXPECT_EQ(to_hex(id.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Signature sig = id.sign({});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify(id.public_key(), {}, sig));
}

TEST_F(IdentityTest, SignatureVerifiesOnlyForItsKeyAndMessage) {
  const Identity alice = Identity::generate();
  const Identity bob = Identity::generate();
  const Bytes msg = to_bytes(as_bytes("hello"));
  const Signature sig = alice.sign(msg);
  EXPECT_EQ(sig, alice.sign(msg));  // deterministic
  EXPECT_TRUE(verify(alice.public_key(), msg, sig));
  EXPECT_FALSE(verify(alice.public_key(), as_bytes("hellp"), sig));
  EXPECT_FALSE(verify(bob.public_key(), msg, sig));
  for (std::size_t i = 0; i < sig.size() * 8; ++i) {
    Signature t = sig;
    t[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    ASSERT_FALSE(verify(alice.public_key(), msg, t)) << "bit " << i;
  }
  EXPECT_EQ(alice.clone().public_key(), alice.public_key());
  EXPECT_EQ(alice.clone().sign(msg), sig);
}

TEST_F(IdentityTest, SealedIdentityRoundTrips) {
  const Identity id = Identity::generate();
  const Secret<32> storage_key = Secret<32>::random();
  const Bytes blob = id.to_encrypted(storage_key);
  ASSERT_EQ(blob.size(), SEALED_IDENTITY_LEN);
  EXPECT_NE(blob, id.to_encrypted(storage_key));  // a fresh salt every time

  const auto back = Identity::from_encrypted(storage_key, blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), id.public_key());
  const Signature sig = back->sign(as_bytes("after reopening"));
  EXPECT_TRUE(verify(id.public_key(), as_bytes("after reopening"), sig));
  EXPECT_EQ(sig, id.sign(as_bytes("after reopening")));
}

TEST_F(IdentityTest, SealedIdentityRefusesWrongKeyAndChangedBytes) {
  const Identity id = Identity::generate();
  const Secret<32> storage_key = Secret<32>::random();
  const Bytes blob = id.to_encrypted(storage_key);
  EXPECT_FALSE(Identity::from_encrypted(Secret<32>::random(), blob));
  Bytes salt_flipped = blob;
  salt_flipped[0] ^= 1;
  EXPECT_FALSE(Identity::from_encrypted(storage_key, salt_flipped));
  for (std::size_t n = 0; n < blob.size(); ++n) {
    ASSERT_FALSE(Identity::from_encrypted(storage_key, ByteView(blob).first(n))) << "cut to " << n;
  }
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(Identity::from_encrypted(storage_key, longer));

  // Well-formed at-rest blobs that are not a sealed identity: another AAD, or
  // the right AAD around a plaintext that is not 32 bytes.
  const Secret<32> seed = Secret<32>::random();
  EXPECT_FALSE(Identity::from_encrypted(
      storage_key, crypto::seal_at_rest(storage_key, as_bytes("quenlix/contacts-at-rest/v1"), seed.view())));
  for (std::size_t n : {0u, 31u, 33u, 64u}) {
    const Bytes plain(n, 0x42);
    EXPECT_FALSE(Identity::from_encrypted(
        storage_key, crypto::seal_at_rest(storage_key, as_bytes("quenlix/identity-at-rest/v1"), plain)))
        << n << "-byte plaintext";
  }
  EXPECT_TRUE(Identity::from_encrypted(
      storage_key, crypto::seal_at_rest(storage_key, as_bytes("quenlix/identity-at-rest/v1"), seed.view())));
}

// --- strict verification, one rule at a time -----------------------------------------------------------

TEST_F(IdentityTest, CraftingToolsAreSound) {
  // ORDER8 has order exactly 8; a genuine signature satisfies both equations.
  const Bytes32 t2 = add(ORDER8, ORDER8);
  const Bytes32 t4 = add(t2, t2);
  EXPECT_NE(ORDER8, IDENTITY);
  EXPECT_NE(t2, IDENTITY);
  EXPECT_NE(t4, IDENTITY);
  EXPECT_EQ(add(t4, t4), IDENTITY);
  const KeyMaterial km = key_material(1);
  const Signature sig = km.id.sign(as_bytes("genuine"));
  EXPECT_TRUE(cofactorless_holds(km.id.public_key(), as_bytes("genuine"), sig));
  EXPECT_TRUE(cofactored_holds(km.id.public_key(), as_bytes("genuine"), sig));
  EXPECT_FALSE(cofactorless_holds(km.id.public_key(), as_bytes("other"), sig));
}

// Rule: a public key of small order is refused, even with a signature that
// satisfies the cofactorless equation. With A of small order, [k]A vanishes
// whenever k is a multiple of A's order, and then R = [s]B is a "valid"
// signature that anyone can make.
TEST_F(IdentityTest, SmallOrderPublicKeyIsRefused) {
  const struct {
    const char* name;
    Bytes32 pk;
  } keys[] = {
      {"identity", IDENTITY},
      {"identity, non-canonical y = p + 1", b32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 2, y = -1", b32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 8", ORDER8},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    const Bytes32 s = random_scalar();
    const Bytes32 r = base_mul(s);
    // Find a message whose challenge is a multiple of 8, so [k]A = 0.
    std::uint32_t n = 0;
    while (challenge(r, k.pk, message(n))[0] & 7) ++n;
    const Signature sig = join(r, s);
    ASSERT_TRUE(cofactorless_holds(k.pk, message(n), sig));
    EXPECT_FALSE(verify(k.pk, message(n), sig));
  }
}

// Rule: R of small order is refused. With R the identity and s = k*a, the
// cofactorless equation [s]B - [k]A = R holds for any message, without any
// knowledge of a nonce.
TEST_F(IdentityTest, SmallOrderRIsRefused) {
  const KeyMaterial km = key_material(2);
  const Bytes msg = to_bytes(as_bytes("R is the identity"));
  const Bytes32 k = challenge(IDENTITY, km.id.public_key(), msg);
  const Signature sig = join(IDENTITY, scalar_mul(k, km.a));
  ASSERT_TRUE(cofactorless_holds(km.id.public_key(), msg, sig));
  EXPECT_FALSE(verify(km.id.public_key(), msg, sig));
}

// Rule: s must be below L. s + L satisfies the same equation, so accepting it
// would make every signature malleable.
TEST_F(IdentityTest, NonCanonicalSIsRefused) {
  const KeyMaterial km = key_material(3);
  const Bytes msg = to_bytes(as_bytes("malleable?"));
  const Signature sig = km.id.sign(msg);
  Bytes32 s = s_of(sig);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned v = s[i] + ORDER_L[i] + carry;
    s[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  const Signature plus_l = join(r_of(sig), s);
  ASSERT_TRUE(cofactorless_holds(km.id.public_key(), msg, plus_l));
  EXPECT_TRUE(verify(km.id.public_key(), msg, sig));
  EXPECT_FALSE(verify(km.id.public_key(), msg, plus_l));
}

// Rule: the public key's encoding must be canonical (y below p). The only
// non-canonical encodings of large-order points have y = p + 2 ... p + 18, and
// nobody knows their discrete logarithms, so no signature can satisfy the
// equation for them; the small-order case above shows y = p + 1 with a
// signature that does. Here: those encodings that a lax decoder accepts as
// points are refused, also beside a genuine signature.
TEST_F(IdentityTest, NonCanonicalPublicKeyEncodingIsRefused) {
  const Identity id = Identity::generate();
  const Signature sig = id.sign(as_bytes("m"));
  int decodable = 0;
  for (std::uint8_t y = 2; y <= 18; ++y) {
    Bytes32 pk = b32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // p
    pk[0] = static_cast<std::uint8_t>(pk[0] + y);                                                // p + y
    Bytes32 sum;
    if (crypto_core_ed25519_add(sum.data(), pk.data(), IDENTITY.data()) != 0) continue;
    ++decodable;
    SCOPED_TRACE("y = p + " + std::to_string(y));
    EXPECT_FALSE(verify(pk, as_bytes("m"), sig));
  }
  EXPECT_GT(decodable, 0);
}

// Rule: the equation is cofactorless. For A' = A + T with T of order 8,
// s = r + k*a gives [s]B - [k]A' = R - [k]T: the cofactored equation always
// holds, the cofactorless one only when 8 divides k. A' itself is neither small
// order nor non-canonical, so the equation alone decides.
TEST_F(IdentityTest, OnlyTheCofactorlessEquationCounts) {
  const KeyMaterial km = key_material(4);
  const Bytes32 mixed = add(km.id.public_key(), ORDER8);
  bool saw_refused = false, saw_accepted = false;
  for (std::uint32_t n = 0; !(saw_refused && saw_accepted); ++n) {
    ASSERT_LT(n, 400u) << "no challenge divisible by 8 found";
    const Bytes32 r = random_scalar();
    const Bytes32 big_r = base_mul(r);
    const Bytes32 k = challenge(big_r, mixed, message(n));
    const bool k_divisible_by_8 = (k[0] & 7) == 0;
    if (saw_refused && !k_divisible_by_8) continue;
    if (saw_accepted && k_divisible_by_8) continue;
    const Signature sig = join(big_r, scalar_add(r, scalar_mul(k, km.a)));
    ASSERT_TRUE(cofactored_holds(mixed, message(n), sig));
    ASSERT_EQ(cofactorless_holds(mixed, message(n), sig), k_divisible_by_8);
    SCOPED_TRACE(k_divisible_by_8 ? "8 divides k" : "8 does not divide k");
    EXPECT_EQ(verify(mixed, message(n), sig), k_divisible_by_8);
    (k_divisible_by_8 ? saw_accepted : saw_refused) = true;
  }
}

TEST_F(IdentityTest, MalformedInputsAreRefused) {
  const Identity id = Identity::generate();
  const Signature sig = id.sign(as_bytes("m"));
  // y = 2 is not the y of any curve point: the key does not decode.
  EXPECT_FALSE(verify(b32("0200000000000000000000000000000000000000000000000000000000000000"), as_bytes("m"), sig));
  // R that does not decode, and R = p (a non-canonical zero y).
  for (const char* r : {"0200000000000000000000000000000000000000000000000000000000000000",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(verify(id.public_key(), as_bytes("m"), join(b32(r), s_of(sig)))) << r;
  }
  EXPECT_FALSE(verify(PublicKey{}, as_bytes("m"), Signature{}));
  Signature all_ones;
  all_ones.fill(0xff);
  EXPECT_FALSE(verify(id.public_key(), as_bytes("m"), all_ones));
}

// --- Wycheproof ------------------------------------------------------------------------------------

// Every case agrees with strict verification. Signatures that are not 64 bytes
// (truncated, or with garbage appended) cannot be passed at all: Signature is
// a 64-byte array, so they are refused by type; all of them are "invalid".
TEST_F(IdentityTest, WycheproofEd25519) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "wycheproof/ed25519_test.json");
  std::size_t checked = 0, refused_by_type = 0;
  for (const auto& group : doc["testGroups"]) {
    const Bytes32 pk = b32(group["publicKey"]["pk"]);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes sig_bytes = hex(t["sig"]);
      const bool valid = t["result"] == "valid";
      ASSERT_NE(t["result"], "acceptable");
      if (sig_bytes.size() != 64) {
        EXPECT_FALSE(valid);
        ++refused_by_type;
        continue;
      }
      Signature sig;
      std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
      EXPECT_EQ(verify(pk, hex(t["msg"]), sig), valid);
      ++checked;
    }
  }
  EXPECT_EQ(checked + refused_by_type, 151u);
  RecordProperty("refused_by_type", static_cast<int>(refused_by_type));
}

}  // namespace
}  // namespace quenlix::identity
