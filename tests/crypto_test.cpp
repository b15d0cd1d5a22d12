// crypto_test.cpp: the crypto module against the standards' vectors (RFC 5869,
// RFC 8439, RFC 7748, Wycheproof) and its own rules: the all-zero X25519
// refusal, transcript-bound session keys, the at-rest blob and the safety emoji.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quenlix/crypto.hpp"
#include "quenlix/lib.hpp"
#include "support/vectors.hpp"

namespace quenlix::crypto {
namespace {

using quenlix::testing::hex;

// Decodes hex into a fixed N-byte array. On a length mismatch it records a non-fatal gtest failure
// and returns the value-initialized array, so the test goes on and fails at its expectations
// instead of stopping here.
template <std::size_t N>
ByteArray<N> arr(const std::string& h) {
  const Bytes b = hex(h);
  ByteArray<N> a{};
  if (b.size() != N) {
    ADD_FAILURE() << "expected " << N << " bytes: " << h;
    return a;
  }
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Same as arr, with the result wrapped in Secret<N>, so a wrong-length hex string is reported the
// same way.
template <std::size_t N>
Secret<N> secret(const std::string& h) {
  return Secret<N>(arr<N>(h));
}

// Fills n bytes counting up from start, wrapping modulo 256 through the uint8_t cast. For example,
// seq(3, 0xfe) gives fe ff 00.
Bytes seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Fixed key with bytes 00 to 1f. It is shared by the session-key, at-rest and safety-emoji known
// answers, so all of them are reproducible outside the library.
const Secret<32> KEY_0_31 = Secret<32>(arr<32>("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));

// --- standards' vectors -------------------------------------------------------------

TEST(Conformance, Rfc5869TestCase1) {
  // RFC 5869 test case 1 uses 22 bytes of 0x0b as input keying material, with a 13-byte salt and a
  // 10-byte info.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  // HKDF-Extract is HMAC with the salt as key and the IKM as message, so hmac_sha256(salt, ikm)
  // must give the published PRK.
  EXPECT_EQ(to_hex(hmac_sha256(salt, ikm).view()),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");  // PRK
  // 42 bytes of output take two SHA-256 blocks (32 + 10), so the expand step's counter loop runs
  // more than once.
  const auto okm = hkdf_sha256(salt, ikm, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The fixed-size variant must agree with the first 32 bytes of the general one for the same
  // salt, ikm and info.
  EXPECT_EQ(to_bytes(hkdf_sha256_32(salt, ikm, info).view()), to_bytes(okm->view().first(32)));
}

// RFC 8439 section 2.8.2: a 114-byte text sealed with a fixed key, nonce and 12-byte AAD.
TEST(Conformance, Rfc8439Section282) {
  const AeadKey key = secret<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  const Nonce nonce = arr<12>("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag
  // seal returns the ciphertext followed directly by the 16-byte tag, which is the layout of want.
  const Bytes sealed = seal(key, nonce, aad, as_bytes(text));
  EXPECT_EQ(to_hex(sealed), want);
  const auto opened = open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  // open yields an optional plaintext, which is dereferenced only after the ASSERT.
  EXPECT_EQ(*opened, to_bytes(as_bytes(text)));
}

TEST(Conformance, Rfc7748Section52) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The second u has bit 255 set, which X25519 must ignore.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // SCOPED_TRACE tags any failure with the scalar, so the failing case can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // Bit 255 of the second case's u is set; the expected output only holds if x25519_shared
    // ignores that bit.
    const auto ss = x25519_shared(secret<32>(c.scalar), arr<32>(c.u));
    ASSERT_TRUE(ss);
    EXPECT_EQ(to_hex(ss->view()), c.out);
  }

  // The iterated test: k = u = 9, then k, u = X25519(k, u), k.
  X25519Public k = arr<32>("0900000000000000000000000000000000000000000000000000000000000000");
  X25519Public u = k;
  // Each round computes r = X25519(k, u). The round count, and the checks after round 1 and round
  // 1000, follow the RFC's iterated test.
  for (int i = 1; i <= 1000; ++i) {
    const auto r = x25519_shared(X25519Secret(k), u);
    ASSERT_TRUE(r);
    // u must take the old k before k is overwritten; swapping these two lines would feed the new k
    // back as u.
    u = k;
    k = r->array();
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// --- X25519 ---------------------------------------------------------------------------

TEST(X25519, HonestExchangeAgrees) {
  // Two fresh key pairs: each side combines its own secret with the other's public key, and both
  // results must be equal and not all zero.
  const X25519Secret a = x25519_generate();
  const X25519Secret b = x25519_generate();
  const auto ab = x25519_shared(a, x25519_public(b));
  const auto ba = x25519_shared(b, x25519_public(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(*ab == *ba);
  EXPECT_FALSE(ct::is_zero(ab->view()));
}

// A peer key of small order (or zero) makes the product zero for every
// clamped scalar: the agreement would carry no secret at all.
TEST(X25519, SmallOrderAndZeroPeersAreAbsent) {
  const char* peers[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // zero
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1, order 2
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, i.e. 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "0000000000000000000000000000000000000000000000000000000000000080",  // zero, bit 255 set
  };
  // One random secret is enough, because these peers give a zero product for any clamped scalar.
  const X25519Secret mine = x25519_generate();
  for (const char* p : peers) {
    SCOPED_TRACE(p);
    // Each listed peer must yield no shared secret at all, not a zero-valued one.
    EXPECT_FALSE(x25519_shared(mine, arr<32>(p)));
  }
}

// --- session keys -------------------------------------------------------------------

TEST(SessionKeys, KnownAnswersAndBinding) {
  // Expected values computed with an independent HKDF-SHA-256 (Python's hmac
  // and hashlib) from the documented labels.
  EXPECT_EQ(to_hex(derive_session_key(KEY_0_31.view(), as_bytes("transcript")).view()),
            "0d0f7f89009c62267fedf0467d2de69bfdb0d807663ce8de517276700c2eb7b7");
  // x is 32 bytes of 0x11 and m is 32 bytes of 0x22; together they give the fixed inputs for the
  // hybrid known answer below.
  const Secret<32> x(ByteArray<32>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
  // A default-constructed Secret<32> is filled in place through data() rather than built from an
  // array.
  Secret<32> m;
  std::fill(m.data(), m.data() + 32, std::uint8_t{0x22});
  EXPECT_EQ(to_hex(hybrid_session_key(x, m, as_bytes("t")).view()),
            "b5715618b446358227f918e35485459593dbf3d4bd98262ede3654ad0ab9c1af");

  // Every input counts: each secret, their order, and each transcript byte.
  const Bytes transcript = seq(40);
  const SessionKey base = hybrid_session_key(x, m, transcript);
  // The same inputs give the same key, so the inequalities below come from the changed inputs and
  // not from randomness.
  EXPECT_TRUE(base == hybrid_session_key(x, m, transcript));
  // Swapping the two secrets must change the key, so the combination is not symmetric in its
  // arguments.
  EXPECT_FALSE(base == hybrid_session_key(m, x, transcript));
  Secret<32> x2 = x.clone();
  // A single flipped low bit in the last byte of x must change the key.
  x2.data()[31] ^= 1;
  EXPECT_FALSE(base == hybrid_session_key(x2, m, transcript));
  Secret<32> m2 = m.clone();
  m2.data()[0] ^= 1;
  EXPECT_FALSE(base == hybrid_session_key(x, m2, transcript));
  // The transcript is 40 bytes; flipping bit 0x40 in each of them in turn must change the key
  // every time.
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    Bytes t = transcript;
    t[i] ^= 0x40;
    EXPECT_FALSE(base == hybrid_session_key(x, m, t)) << "transcript byte " << i;
  }
  // Dropping the last transcript byte also changes the key, so the length is bound as well as the
  // content.
  EXPECT_FALSE(base == hybrid_session_key(x, m, ByteView(transcript).first(39)));
}

// The bound is 255 SHA-256 blocks, 255 * 32 = 8160 bytes: exactly 8160 is allowed and 8161 is
// refused.
TEST(Hkdf, RefusesMoreThan255Blocks) {
  EXPECT_TRUE(hkdf_sha256({}, seq(32), {}, 255 * 32));
  EXPECT_FALSE(hkdf_sha256({}, seq(32), {}, 255 * 32 + 1));
  // A request for zero bytes is valid and returns an empty result, not a refusal.
  const auto empty = hkdf_sha256({}, seq(32), {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// --- AEAD -------------------------------------------------------------------------------

TEST(Aead, RoundTripAndWrongInputs) {
  // The plaintext lengths 0, 1, 63, 64 and 1000 sit around the 64-byte ChaCha20 block boundary.
  const AeadKey key = Secret<32>::random();
  const Nonce nonce = arr<12>("000102030405060708090a0b");
  const Bytes aad = to_bytes(as_bytes("aad"));
  for (std::size_t n : {0u, 1u, 63u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    const Bytes pt = seq(n, 7);
    const Bytes ct = seal(key, nonce, aad, pt);
    // The sealed output is exactly the plaintext plus TAG_LEN bytes; for n = 63 that is 79 bytes.
    ASSERT_EQ(ct.size(), n + TAG_LEN);
    EXPECT_EQ(open(key, nonce, aad, ct), pt);
    // open_secret must return the same plaintext as open, only held in a Secret container.
    const auto secret_pt = open_secret(key, nonce, aad, ct);
    ASSERT_TRUE(secret_pt);
    EXPECT_EQ(to_bytes(secret_pt->view()), pt);

    // Any single wrong input must refuse: a different key, a nonce with its last byte changed,
    // different AAD, or empty AAD instead of "aad".
    EXPECT_FALSE(open(Secret<32>::random(), nonce, aad, ct));
    EXPECT_FALSE(open(key, arr<12>("000102030405060708090a0c"), aad, ct));
    EXPECT_FALSE(open(key, nonce, as_bytes("aae"), ct));
    EXPECT_FALSE(open(key, nonce, {}, ct));
  }
  // 15 bytes is one short of the 16-byte tag, and the empty input is shorter still; both must be
  // refused rather than read out of bounds.
  EXPECT_FALSE(open(key, nonce, aad, seq(15)));
  EXPECT_FALSE(open(key, nonce, aad, {}));
}

// Tamper loops: every single-bit change, every truncation and an extension of
// the sealed bytes must be refused, with no partial output.
TEST(Aead, EveryChangedBitAndEveryTruncationIsRefused) {
  const AeadKey key = Secret<32>::random();
  // A zero nonce is acceptable here because each run uses a fresh random key.
  const Nonce nonce{};
  // "hdr" is the AAD. The 20-byte text plus its tag makes 36 sealed bytes, so the loop below makes
  // 288 single-bit flips.
  const Bytes ct = seal(key, nonce, as_bytes("hdr"), as_bytes("twenty bytes of text"));
  for (std::size_t i = 0; i < ct.size() * 8; ++i) {
    Bytes t = ct;
    // Bit i maps to byte i / 8 and bit i % 8; for example, i = 10 flips bit 2 of byte 1.
    t[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    ASSERT_FALSE(open(key, nonce, as_bytes("hdr"), t)) << "bit " << i;
  }
  // Every proper prefix, from empty to 35 bytes, is tried; the ASSERT stops at the first prefix
  // that opens.
  for (std::size_t n = 0; n < ct.size(); ++n) {
    ASSERT_FALSE(open(key, nonce, as_bytes("hdr"), ByteView(ct).first(n))) << "cut to " << n;
  }
  Bytes longer = ct;
  longer.push_back(0);
  EXPECT_FALSE(open(key, nonce, as_bytes("hdr"), longer));

  // open_into leaves nothing of a refused plaintext behind.
  Bytes flipped = ct;
  flipped[0] ^= 1;
  // out is prefilled with 0xcc, so all zeros afterwards shows that open_into wiped the buffer
  // rather than leaving it untouched.
  Bytes out(ct.size() - TAG_LEN, 0xcc);
  EXPECT_FALSE(open_into(key, nonce, as_bytes("hdr"), flipped, out));
  EXPECT_TRUE(ct::is_zero(out));
  // An output buffer one byte too long is refused with a false result; compare seal_into below,
  // which aborts instead.
  Bytes wrong_size(ct.size() - TAG_LEN + 1);
  EXPECT_FALSE(open_into(key, nonce, as_bytes("hdr"), ct, wrong_size));
}

TEST(AeadDeathTest, SealIntoAWrongSizedBufferIsACallerError) {
  const AeadKey key = Secret<32>::random();
  Bytes out(10);
  // seal_into needs room for 10 bytes plus the tag, so a 10-byte buffer must abort with a message
  // containing "wrong length".
  EXPECT_DEATH(seal_into(key, Nonce{}, {}, seq(10), out), "wrong length");
}

// --- at rest ------------------------------------------------------------------------------

constexpr std::string_view TEST_AAD = "quenlix/test-at-rest/v1";

TEST(AtRest, OpensABlobBuiltIndependentlyFromTheLayout) {
  // salt(16) || ChaCha20-Poly1305(subkey, 12 zero bytes, aad, "kept on disk"),
  // subkey = HKDF(salt, master, "quenlix/v1/at-rest/" || aad): built with
  // Python's hmac/hashlib and the cryptography package.
  const Bytes blob = hex(
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeafedc24327f06c9545e0799f84f85e4441466ce3d6f538e4695de3ce70");
  // The blob is 44 bytes: a 16-byte salt, 12 bytes of "kept on disk", and a 16-byte tag.
  const auto opened = open_at_rest(KEY_0_31, as_bytes(TEST_AAD), blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_bytes(opened->view()), to_bytes(as_bytes("kept on disk")));
  // The salt here, seq(16, 0xa0), is the blob's salt a0..af, paired with a different AAD label;
  // this pins the subkey derivation on its own.
  EXPECT_EQ(to_hex(at_rest_subkey(KEY_0_31, seq(16, 0xa0), as_bytes("quenlix/identity-at-rest/v1")).view()),
            "f803a529c3e1611b87abd539317e05b51b4ca6e4b22630b8c28592ae1e61635a");
}

TEST(AtRest, BlobIsThirtyTwoBytesLongerAndSaltsDiffer) {
  // A random master key per run: every value is checked only by round trip and size, not against
  // fixed bytes.
  const Secret<32> master = Secret<32>::random();
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    const Bytes pt = seq(n);
    const Bytes a = seal_at_rest(master, as_bytes(TEST_AAD), pt);
    const Bytes b = seal_at_rest(master, as_bytes(TEST_AAD), pt);
    // AT_REST_OVERHEAD covers the 16-byte salt plus the tag, and holds for every length, including
    // 0.
    ASSERT_EQ(a.size(), n + AT_REST_OVERHEAD);
    ASSERT_EQ(b.size(), n + AT_REST_OVERHEAD);
    // Two seals of the same plaintext under the same master must start with different 16-byte
    // salts, so their subkeys differ too.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
    EXPECT_NE(a, b);
    // Both blobs, despite different salts, must open back to the same plaintext.
    for (const Bytes* blob : {&a, &b}) {
      const auto opened = open_at_rest(master, as_bytes(TEST_AAD), *blob);
      ASSERT_TRUE(opened);
      EXPECT_EQ(to_bytes(opened->view()), pt);
    }
  }
}

TEST(AtRest, WrongKeyOtherAadAndEveryTamperingAreAbsent) {
  const Secret<32> master = Secret<32>::random();
  const Bytes blob = seal_at_rest(master, as_bytes(TEST_AAD), as_bytes("seed-like secret"));
  // A wrong master key, another AAD, or an empty AAD must each refuse, so the AAD takes part in
  // opening.
  EXPECT_FALSE(open_at_rest(Secret<32>::random(), as_bytes(TEST_AAD), blob));
  EXPECT_FALSE(open_at_rest(master, as_bytes("quenlix/contacts-at-rest/v1"), blob));
  EXPECT_FALSE(open_at_rest(master, {}, blob));
  // Flipping bits across the whole blob, salt included, must refuse, because the salt feeds the
  // subkey.
  for (std::size_t i = 0; i < blob.size() * 8; ++i) {
    Bytes t = blob;
    t[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    ASSERT_FALSE(open_at_rest(master, as_bytes(TEST_AAD), t)) << "bit " << i;
  }
  for (std::size_t n = 0; n < blob.size(); ++n) {
    ASSERT_FALSE(open_at_rest(master, as_bytes(TEST_AAD), ByteView(blob).first(n))) << "cut to " << n;
  }
  // An empty plaintext seals to exactly the overhead; nothing shorter opens.
  const Bytes empty = seal_at_rest(master, as_bytes(TEST_AAD), {});
  // An empty plaintext seals to the overhead alone, which must be 32 bytes; every shorter prefix
  // is then tried below.
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_TRUE(open_at_rest(master, as_bytes(TEST_AAD), empty));
  for (std::size_t n = 0; n < 32; ++n) {
    EXPECT_FALSE(open_at_rest(master, as_bytes(TEST_AAD), ByteView(empty).first(n))) << "cut to " << n;
  }
}

// --- safety emoji ----------------------------------------------------------------------------

// The table as code points, kept apart from the library's UTF-8 literals.
constexpr char32_t EMOJI[16] = {0x1F98A, 0x1F422, 0x1F30A, 0x1F525, 0x1F332, 0x2693, 0x1F340, 0x1F319,
                                0x2B50,  0x1F3B2, 0x1F511, 0x1F3B8, 0x1F34E, 0x1F9ED, 0x1F989, 0x1F433};

// Encodes only the 3-byte form below 0x10000 and the 4-byte form above it; every table entry is at
// least 0x2693. For example, 0x2693 gives E2 9A 93.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  }
  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

TEST(SafetyEmoji, KnownTextForAFixedKey) {
  // sas = HKDF(no salt, 00..1f, "quenlix/v1/hybrid-kem" || "sas"), first 8
  // bytes 9301ebd26d5c507f, computed with Python's hmac and hashlib:
  // 🎲 🔥 🦊 🐢 🦉 🎸 🧭 🌊 🍀 🧭 ⚓ 🍎 ⚓ 🦊 🌙 🐳
  const Bytes want_utf8 = hex(
      "f09f8eb220f09f94a520f09fa68a20f09f90a220f09fa68920f09f8eb820f09fa7ad20f09f8c8a20f09f8d8020f09fa7ad20"
      "e29a9320f09f8d8e20e29a9320f09fa68a20f09f8c9920f09f90b3");
  // The expected text is copied byte for byte from the hex into a std::string, to match what
  // safety_emoji returns.
  const std::string want(want_utf8.begin(), want_utf8.end());
  EXPECT_EQ(safety_emoji(KEY_0_31), want);
  // A clone of the key must give the same text, so the result depends only on the key bytes.
  EXPECT_EQ(safety_emoji(KEY_0_31), safety_emoji(KEY_0_31.clone()));
}

// Over enough keys every table entry appears; each text is 16 single code
// points from the table, high nibble first, one space apart, and no variation
// selector (U+FE0F, bytes ef b8 8f) anywhere.
TEST(SafetyEmoji, SixteenTableEntriesPerKeyAndEveryEntryUsed) {
  // seen collects the table indices used; texts collects the full strings, to show that different
  // keys give different texts.
  std::set<unsigned> seen;
  std::set<std::string> texts;
  for (std::uint8_t k = 0; k < 64; ++k) {
    // Setting the first byte to k makes the 64 keys differ by construction, not only by chance.
    SessionKey key = Secret<32>::random();
    key.data()[0] = k;
    // The two adjacent literals join into one label, "quenlix/v1/hybrid-kem" followed by "sas".
    // The 8 bytes derived give 16 four-bit indices.
    const auto sas = hkdf_sha256({}, key.view(), as_bytes("quenlix/v1/hybrid-kem" "sas"), 8);
    ASSERT_TRUE(sas);
    std::string want;
    for (std::size_t i = 0; i < 8; ++i) {
      // The high nibble comes first; for example, byte 0x93 gives index 9 and then index 3.
      for (unsigned idx : {unsigned((*sas)[i] >> 4), unsigned((*sas)[i] & 15)}) {
        // A space goes before every entry except the first, giving 15 spaces between 16 entries.
        if (!want.empty()) want += ' ';
        want += utf8(EMOJI[idx]);
        seen.insert(idx);
      }
    }
    const std::string text = safety_emoji(key);
    ASSERT_EQ(text, want);
    // The searched bytes are the variation selector U+FE0F in UTF-8; none of them may appear in
    // the text.
    EXPECT_EQ(text.find("\xef\xb8\x8f"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 15);
    texts.insert(text);
  }
  // 64 keys draw 1024 indices, which the test expects to cover all 16 table entries.
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(texts.size(), 64u);  // different keys, different texts
}

// Pins the version string that the library reports.
TEST(Library, Version) { EXPECT_EQ(quenlix::version(), "0.1.1"); }

// --- Wycheproof -----------------------------------------------------------------------------------

// Our rule: an all-zero X25519 output is refused. Wycheproof marks those 31
// cases (LowOrderPublic, ZeroSharedSecret) "acceptable"; here they must be
// absent. Every other case, NonCanonicalPublic and Twist included, must match.
TEST(Wycheproof, X25519) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "wycheproof/x25519_test.json");
  // checked counts every case; refused_by_our_rule counts the cases whose expected output is all
  // zero.
  std::size_t checked = 0, refused_by_our_rule = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes shared = hex(t["shared"]);
      // The hex strings from the JSON go through arr, so a case whose key is not 32 bytes becomes
      // a recorded failure.
      const auto got = x25519_shared(Secret<32>(arr<32>(t["private"])), arr<32>(t["public"]));
      // No case in this file may be marked invalid; the rule below only reclassifies cases marked
      // acceptable.
      ASSERT_NE(t["result"], "invalid");
      // The expected output decides the branch: all zero means it must be refused; anything else
      // must match exactly.
      if (ct::is_zero(shared)) {
        EXPECT_EQ(t["result"], "acceptable");
        EXPECT_FALSE(got) << "an all-zero shared secret must be refused";
        ++refused_by_our_rule;
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(to_bytes(got->view()), shared);
      }
      ++checked;
    }
  }
  // The totals pin the test file's contents, so a changed vector file shows up as a failure rather
  // than as silently skipped cases.
  EXPECT_EQ(checked, 518u);
  EXPECT_EQ(refused_by_our_rule, 31u);
}

// The 9 cases whose nonce is not 12 bytes cannot be expressed: Nonce is a
// 12-byte array, so they are refused by type. All are "invalid".
TEST(Wycheproof, ChaCha20Poly1305) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "wycheproof/chacha20_poly1305_test.json");
  std::size_t checked = 0, refused_by_type = 0;
  for (const auto& group : doc["testGroups"]) {
    // Only 256-bit keys and 128-bit tags are expected; any other group stops the test.
    ASSERT_EQ(group["keySize"], 256);
    ASSERT_EQ(group["tagSize"], 128);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // ivSize is in bits: any size other than 96, which is 12 bytes, cannot be built as a Nonce,
      // so such cases are counted and skipped.
      if (group["ivSize"] != 96) {
        EXPECT_EQ(t["result"], "invalid");
        ++refused_by_type;
        continue;
      }
      const AeadKey key = Secret<32>(arr<32>(t["key"]));
      const Nonce nonce = arr<12>(t["iv"]);
      const Bytes aad = hex(t["aad"]);
      const Bytes msg = hex(t["msg"]);
      // The vector's ct and tag are joined because open takes the sealed form, ciphertext followed
      // by tag.
      const Bytes sealed = concat({hex(t["ct"]), hex(t["tag"])});
      const auto opened = open(key, nonce, aad, sealed);
      if (t["result"] == "valid") {
        // For valid cases seal must also reproduce the exact bytes, not only round-trip.
        EXPECT_EQ(seal(key, nonce, aad, msg), sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, msg);
      } else {
        EXPECT_FALSE(opened);
      }
      ++checked;
    }
  }
  // Opened cases plus skipped cases must add up to the file's total of 325.
  EXPECT_EQ(checked + refused_by_type, 325u);
  EXPECT_EQ(refused_by_type, 9u);
}

TEST(Wycheproof, HkdfSha256) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "wycheproof/hkdf_sha256_test.json");
  std::size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // salt and info may be empty hex strings, so hkdf_sha256 is exercised with empty inputs too.
      const Bytes ikm = hex(t["ikm"]), salt = hex(t["salt"]), info = hex(t["info"]);
      const std::size_t size = t["size"];
      const auto okm = hkdf_sha256(salt, ikm, info, size);
      if (t["result"] == "valid") {
        ASSERT_TRUE(okm);
        EXPECT_EQ(to_hex(okm->view()), t["okm"].get<std::string>());
        // The fixed 32-byte variant is compared only when the case asks for at least 32 bytes,
        // taking the first 32 of okm.
        if (size >= 32) {
          EXPECT_EQ(to_bytes(hkdf_sha256_32(salt, ikm, info).view()), to_bytes(okm->view().first(32)));
        }
      } else {
        // The invalid cases ask for more than 255 * 32 bytes.
        EXPECT_GT(size, 255u * 32);
        EXPECT_FALSE(okm);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 86u);
}

// Groups with 128-bit tags test truncated HMAC: the tag is the prefix.
TEST(Wycheproof, HmacSha256) {
  QUENLIX_LOAD_JSON_OR_SKIP(doc, "wycheproof/hmac_sha256_test.json");
  std::size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    // tagSize is given in bits; for example, 128 becomes a 16-byte tag, compared against the first
    // 16 bytes of the full MAC.
    const std::size_t tag_len = group["tagSize"].get<std::size_t>() / 8;
    ASSERT_LE(tag_len, 32u);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const Bytes tag = hex(t["tag"]);
      const Secret<32> mac = hmac_sha256(hex(t["key"]), hex(t["msg"]));
      // A tag of the wrong length never matches. The prefix is compared with ct::equal, and the
      // result must equal whether the case is valid.
      const bool match = tag.size() == tag_len && ct::equal(mac.view().first(tag_len), tag);
      EXPECT_EQ(match, t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 174u);
}

}  // namespace
}  // namespace quenlix::crypto
