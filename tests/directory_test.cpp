// directory_test.cpp: address records, their encoding and the published blob.
#include "quenlix/directory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlix/crypto.hpp"
#include "quenlix/mailbox.hpp"

namespace quenlix::directory {
namespace {

using identity::Identity;

// One address of each kind, reused as the record body in most tests below.
const std::vector<Address> kAddrs = {Address::onion("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion"),
                                     Address::direct("198.51.100.7:4433")};

// Each Pair holds two freshly generated identities and a random root, so no test depends on
// another's keys.
struct Pair {
  Identity alice = Identity::generate();
  Identity bob = Identity::generate();
  Root root = Root::random();
};

// If serialize refuses, this records a non-fatal failure and returns empty bytes, so the caller's
// comparison then fails.
Bytes record_bytes(const AddressRecord& r) {
  auto b = serialize(r);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// A blob sealed the way publish seals, around an arbitrary plaintext: lets the
// tests reach the checks behind the AEAD.
Bytes seal_raw(const Root& root, const PublicKey& publisher, ByteView plaintext) {
  // Uses the same key and nonce derivation and the same label as publish, with epoch and seq both
  // fixed at 1. The nonce is put in front of the sealed bytes.
  const Secret<32> dkey = dir_key(root, publisher);
  const Bytes12 nonce = dir_nonce(dkey, 1, 1, plaintext);
  return concat({nonce, crypto::seal(dkey, nonce, as_bytes("quenlix/dir-record"), plaintext)});
}

Bytes signed_plaintext(const Identity& signer, ByteView body) {
  // The signature covers the domain label followed by the body, and is appended after the body.
  // The cases below treat it as 64 bytes.
  const auto sig = signer.sign(concat({as_bytes("quenlix/v1/dir-record"), body}));
  return concat({body, sig});
}

TEST(Directory, PublishThenReadReturnsTheRecord) {
  Pair p;
  // The arguments are seq 7, expiry 9999 and epoch 42. The token depends on the epoch, which is
  // not part of the record.
  const auto pub = publish(p.root, p.alice, 7, 9999, kAddrs, 42);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->token, dir_token(p.root, p.alice.public_key(), 42));
  // The blob is the encoded record plus BLOB_OVERHEAD, whatever the addresses are.
  EXPECT_EQ(pub->blob.size(), record_bytes({p.alice.public_key(), 7, 9999, kAddrs}).size() + BLOB_OVERHEAD);

  const auto rec = read(p.root, p.alice.public_key(), pub->blob);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (AddressRecord{p.alice.public_key(), 7, 9999, kAddrs}));
  // Expiry is exclusive: a record with expiry 9999 is still valid at 9998 and expired from 9999
  // on.
  EXPECT_FALSE(rec->is_expired(9998));
  EXPECT_TRUE(rec->is_expired(9999));
}

// The blob is nonce || seal(dir_key, nonce, "quenlix/dir-record", body || sig)
// with the nonce bound to epoch, seq and the whole plaintext: checked piece by
// piece so that a layout fault cannot hide behind a symmetric read.
TEST(Directory, BlobLayout) {
  Pair p;
  const auto pub = publish(p.root, p.alice, 5, 100, kAddrs, 9);
  ASSERT_TRUE(pub);
  const Bytes body = record_bytes({p.alice.public_key(), 5, 100, kAddrs});
  // The plaintext is rebuilt by hand: the record body and then Alice's signature over the labelled
  // body.
  const Bytes plaintext = signed_plaintext(p.alice, body);
  const Secret<32> dkey = dir_key(p.root, p.alice.public_key());
  // The argument order is key, epoch (9), seq (5), plaintext; swapping epoch and seq would give a
  // different nonce.
  const Bytes12 nonce = dir_nonce(dkey, 9, 5, plaintext);
  EXPECT_EQ(pub->blob, concat({nonce, crypto::seal(dkey, nonce, as_bytes("quenlix/dir-record"), plaintext)}));
}

TEST(Directory, EncodingLayout) {
  // Expected layout: version 1, 32 identity bytes, seq and expiry as 8 big-endian bytes each, a
  // count byte, then kind 2 for direct, a 2-byte big-endian length, and the text.
  AddressRecord r{{}, 0x0102030405060708, 0x1112131415161718, {Address::direct("h:1")}};
  r.identity.fill(0xAB);
  Bytes want = {0x01};
  want.insert(want.end(), 32, 0xAB);
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}) want.push_back(b);
  want.insert(want.end(), {1, 2, 0, 3, 'h', ':', '1'});
  EXPECT_EQ(record_bytes(r), want);
  // With no addresses the encoding is exactly the 50-byte header: 1 + 32 + 8 + 8 + 1.
  EXPECT_EQ(record_bytes({{}, 0, 0, {}}).size(), RECORD_HEADER_LEN);
}

TEST(Directory, ReadRefusesWrongKeysAndTampering) {
  Pair p;
  const auto pub = publish(p.root, p.alice, 1, 100, kAddrs, 3);
  ASSERT_TRUE(pub);
  // A blob sealed under one root or one publisher's key must not read under another.
  EXPECT_FALSE(read(Root::random(), p.alice.public_key(), pub->blob)) << "another root";
  EXPECT_FALSE(read(p.root, p.bob.public_key(), pub->blob)) << "another publisher";
  // Flipping any single byte, including the nonce bytes at the front, must refuse.
  for (std::size_t i = 0; i < pub->blob.size(); ++i) {
    Bytes b = pub->blob;
    b[i] ^= 0x01;
    EXPECT_FALSE(read(p.root, p.alice.public_key(), b)) << "flipped byte " << i;
  }
  for (std::size_t n = 0; n < pub->blob.size(); ++n) {
    EXPECT_FALSE(read(p.root, p.alice.public_key(), ByteView(pub->blob).first(n))) << "cut to " << n;
  }
  // A blob of zeros is refused too.
  EXPECT_FALSE(read(p.root, p.alice.public_key(), Bytes(75, 0)));
}

// Blobs that open correctly but fail a later check: the reader must not trust
// what the AEAD lets through, since everyone holding the root can seal.
TEST(Directory, ReadRefusesWhatOpensButIsNotASignedRecordOfThePublisher) {
  Pair p;
  const PublicKey a = p.alice.public_key();
  const Bytes body = record_bytes({a, 1, 100, kAddrs});
  // A record naming Bob as its identity, used below with Alice's signature.
  const Bytes bob_claims_alice = record_bytes({p.bob.public_key(), 1, 100, kAddrs});
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  // Each case opens under the AEAD but fails a later check: the length left for a signature, the
  // signer, the signed body, the record format, or the identity named in the record.
  const Case cases[] = {
      {"plaintext of 63 bytes", Bytes(63, 0x42)},
      {"plaintext of 64 bytes: a signature and no body", Bytes(64, 0)},
      {"signed by someone else", signed_plaintext(p.bob, body)},
      {"signature over another body", concat({body, ByteView(signed_plaintext(p.alice, bob_claims_alice)).last(64)})},
      {"validly signed, but not a record", signed_plaintext(p.alice, as_bytes("not a record"))},
      {"validly signed record naming another identity", signed_plaintext(p.alice, bob_claims_alice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read(p.root, a, seal_raw(p.root, a, c.plaintext)));
  }
  // The same construction with an honest plaintext reads, so the refusals
  // above come from the checks and not from the fixture.
  EXPECT_TRUE(read(p.root, a, seal_raw(p.root, a, signed_plaintext(p.alice, body))));
}

TEST(Directory, PublishIsDeterministicAndNoncesFollowTheContent) {
  Pair p;
  const auto one = publish(p.root, p.alice, 1, 100, kAddrs, 5);
  const auto again = publish(p.root, p.alice, 1, 100, kAddrs, 5);
  const std::vector<Address> moved = {Address::direct("203.0.113.9:4433")};
  const auto other = publish(p.root, p.alice, 1, 100, moved, 5);
  const auto later = publish(p.root, p.alice, 1, 100, kAddrs, 6);
  ASSERT_TRUE(one && again && other && later);
  // The same inputs give an identical blob, which follows from the nonce being derived rather than
  // random.
  EXPECT_EQ(one->blob, again->blob);
  // The first 12 bytes are the nonce; it must change when only the addresses change.
  EXPECT_NE(Bytes(one->blob.begin(), one->blob.begin() + 12), Bytes(other->blob.begin(), other->blob.begin() + 12))
      << "same seq and epoch, different addresses, must not share a nonce";
  EXPECT_NE(one->blob, later->blob);
  // A different epoch changes both the blob and the token, and both blobs still read.
  EXPECT_NE(one->token, later->token);
  EXPECT_TRUE(read(p.root, p.alice.public_key(), one->blob));
  EXPECT_TRUE(read(p.root, p.alice.public_key(), later->blob));
}

TEST(Directory, SerializeBounds) {
  const std::string longest(MAX_ADDR_LEN, 'a');
  // MAX_ADDRS addresses, each of the longest allowed text, must serialize to exactly
  // MAX_RECORD_LEN and parse back equal.
  AddressRecord full{{}, 1, 2, std::vector<Address>(MAX_ADDRS, Address::direct(longest))};
  const auto b = serialize(full);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), MAX_RECORD_LEN);
  EXPECT_EQ(parse(*b), full);

  struct Case {
    const char* name;
    std::vector<Address> addresses;
  };
  const Case refused[] = {
      {"nine addresses", std::vector<Address>(MAX_ADDRS + 1, Address::direct("h:1"))},
      {"a 257-byte text", {Address::onion(std::string(MAX_ADDR_LEN + 1, 'a'))}},
      {"text that is not UTF-8", {Address::direct("h\xff:1")}},
      {"unknown kind", {Address{static_cast<Address::Kind>(3), "h:1"}}},
  };
  Pair p;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // serialize and publish must both refuse each case: one address too many, one byte too long,
    // invalid UTF-8, or an unknown kind.
    EXPECT_FALSE(serialize({{}, 1, 2, c.addresses}));
    EXPECT_FALSE(publish(p.root, p.alice, 1, 2, c.addresses, 0));
  }
}

TEST(Directory, ParseRefusesMalformedEncodings) {
  // one has a single onion address of 8 bytes: a 50-byte header, kind at byte 50, length at bytes
  // 51 and 52, and text from byte 53, 61 bytes in all.
  const Bytes one = record_bytes({{}, 1, 2, {Address::onion("ab.onion")}});
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = one;
    b[at] = v;
    return b;
  };
  // Eight valid entries, then the count at byte 49 is patched to 9 and a ninth well-formed entry
  // is appended. Only the count limit can refuse it.
  Bytes nine = record_bytes({{}, 1, 2, std::vector<Address>(8, Address::direct("h:1"))});
  nine[49] = 9;
  nine.insert(nine.end(), {2, 0, 3, 'h', ':', '1'});
  // Count 1, kind 1, length bytes 01 01, which is 257, followed by 257 text bytes: one byte past
  // the text limit.
  Bytes long_text = record_bytes({{}, 1, 2, {}});
  long_text[49] = 1;
  for (std::uint8_t b : {1, 0x01, 0x01}) long_text.push_back(b);
  long_text.insert(long_text.end(), 257, 'a');
  // Builds one direct entry whose text is the given raw bytes; the length's high byte is 0 and its
  // low byte is the byte count.
  auto text = [&](std::initializer_list<std::uint8_t> t) {
    Bytes b = record_bytes({{}, 1, 2, {}});
    b[49] = 1;
    b.push_back(2);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(t.size()));
    b.insert(b.end(), t);
    return b;
  };

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case changes one thing: the length, the version, the count, the kind, the text length,
  // trailing data, or UTF-8 validity.
  const Case cases[] = {
      {"empty", {}},
      {"header only, one byte short", Bytes(one.begin(), one.begin() + 49)},
      {"version 2", with(0, 2)},
      {"version 0", with(0, 0)},
      {"count 9 with nine well-formed entries", nine},
      {"first 51 bytes", Bytes(one.begin(), one.begin() + 51)},
      {"first 52 bytes", Bytes(one.begin(), one.begin() + 52)},
      {"length past the end", with(52, 9)},
      {"kind 0", with(50, 0)},
      {"kind 3", with(50, 3)},
      {"text of 257 bytes", long_text},
      {"one trailing byte", concat({one, Bytes{0}})},
      {"count says 2, one entry present", with(49, 2)},
      {"overlong UTF-8", text({0xC0, 0xAF})},
      {"UTF-16 surrogate", text({0xED, 0xA0, 0x80})},
      {"lone continuation byte", text({0x80})},
      {"truncated sequence", text({'a', 0xE2, 0x82})},
      {"above U+10FFFF", text({0xF4, 0x90, 0x80, 0x80})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.bytes));
  }
  // Multi-byte UTF-8 is text like any other.
  EXPECT_TRUE(parse(text({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0xA6, 0x8A})));
  EXPECT_TRUE(parse(one));
}

// Every byte of a valid two-address encoding replaced by every value: each
// result parses back to bytes equal to the input or is refused, never aborts.
TEST(Directory, ParseOfMutatedEncodingsIsExactOrAbsent) {
  const Bytes base = record_bytes({{}, 1, 2, kAddrs});
  // Every byte of the first 60 is mutated, covering the header and the first entry; after that,
  // every seventh byte. Each position is tried with all 256 values.
  for (std::size_t i = 0; i < base.size(); i += (i < 60 ? 1 : 7)) {
    for (int v = 0; v < 256; ++v) {
      Bytes b = base;
      b[i] = static_cast<std::uint8_t>(v);
      if (const auto r = parse(b)) {
        // Any mutation that parses must serialize back to the same bytes, so each record has only
        // one accepted encoding.
        EXPECT_EQ(serialize(*r), b);
      }
    }
  }
}

TEST(Directory, Derivations) {
  const Secret<32> s1 = Secret<32>::random();
  const Secret<32> s2 = Secret<32>::random();
  // pairwise_root is deterministic, differs between secrets, and is not its input.
  EXPECT_EQ(pairwise_root(s1), pairwise_root(s1));
  EXPECT_NE(pairwise_root(s1), pairwise_root(s2));
  EXPECT_NE(pairwise_root(s1), s1);

  Pair p;
  const PublicKey a = p.alice.public_key();
  const PublicKey b = p.bob.public_key();
  // The token and the key come from different labels, so they differ even for epoch 0.
  EXPECT_NE(dir_token(p.root, a, 0), dir_key(p.root, a).array());
  EXPECT_NE(dir_token(p.root, a, 5), dir_token(p.root, a, 6));
  EXPECT_NE(dir_token(p.root, a, 5), dir_token(p.root, b, 5));
  EXPECT_EQ(dir_token(p.root, a, 5), dir_token(p.root, a, 5));
  EXPECT_NE(dir_key(p.root, a), dir_key(p.root, b));
  // dir_key is mac with an empty tail, dir_token mac with the epoch as 8 bytes.
  EXPECT_EQ(dir_key(p.root, a), mac(p.root, as_bytes("quenlix/v1/dir-key"), a, {}));
  // Epoch 0x0102 is encoded as 8 big-endian bytes, 00 00 00 00 00 00 01 02.
  EXPECT_EQ(dir_token(p.root, a, 0x0102), mac(p.root, as_bytes("quenlix/v1/dir-loc"), a,
                                              Bytes{0, 0, 0, 0, 0, 0, 1, 2}).array());
}

TEST(Directory, BlobTravelsThroughATokenMailbox) {
  Pair p;
  const auto pub = publish(p.root, p.alice, 3, 500, kAddrs, 7);
  ASSERT_TRUE(pub);
  // The relay files blobs under the token alone, so a reader pulls by recomputing the token for
  // the epoch it wants.
  mailbox::ObliviousRelay box;
  box.deposit(pub->token, pub->blob);
  // The token for epoch 8 finds nothing; only the publish epoch, 7, returns the single blob.
  EXPECT_TRUE(box.pull(dir_token(p.root, p.alice.public_key(), 8)).empty());
  const auto blobs = box.pull(dir_token(p.root, p.alice.public_key(), 7));
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(read(p.root, p.alice.public_key(), blobs[0]), (AddressRecord{p.alice.public_key(), 3, 500, kAddrs}));
}

TEST(Directory, DebugRenderingShowsEveryField) {
  // The identity is filled with 0xCD, so its hex shows up in the rendering as "cdcdcd".
  AddressRecord r{{}, 17, 99, {Address::onion("x.onion")}};
  r.identity.fill(0xCD);
  const std::string s = to_string(r);
  for (const char* part : {"cdcdcd", "17", "99", "Onion", "x.onion"}) EXPECT_NE(s.find(part), std::string::npos) << s;
}

}  // namespace
}  // namespace quenlix::directory
