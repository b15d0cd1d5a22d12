// trust_known_answer_test.cpp: byte-exact answers for the contact-pair
// derivations and formats, computed independently (Python hashlib/hmac and a
// separate Ed25519 / ChaCha20-Poly1305 implementation) from fixed inputs.
// Round-trip tests cannot catch a label, field order or HMAC key/message
// mix-up that both sides share; these can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlix/contacts.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/directory.hpp"
#include "quenlix/invite.hpp"
#include "quenlix/rotation.hpp"

namespace quenlix {
namespace {

using identity::Identity;

// Decodes fixed test hex. Malformed input is a non-fatal failure that yields an empty buffer.
Bytes hex(std::string_view h) {
  auto b = from_hex(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(Bytes{});
}

Secret<32> filled(std::uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return Secret<32>(a);
}

// Bytes run from, from+1, … for 32 bytes, wrapping at 256. counting(0) is 00..1f and counting(32)
// is 20..3f.
Secret<32> counting(std::uint8_t from) {
  ByteArray<32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return Secret<32>(a);
}

// Alice's and Bob's identities come from the RFC 8032 seeds 00..1f and 20..3f;
// the session key is 32 bytes of 0x11, the rendezvous 32 bytes of 0x22.
struct Fixture {
  Identity alice = Identity::from_seed(counting(0));
  Identity bob = Identity::from_seed(counting(32));
  // The root is derived from 32 bytes of 0x11. Each test builds its own Fixture, so no state
  // carries between tests.
  directory::Root root = directory::pairwise_root(filled(0x11));
};

// These keys are reused: both appear in the contacts plaintext and the migration record, and kRoot
// in the contacts plaintext.
constexpr std::string_view kAlicePub = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr std::string_view kBobPub = "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7";
constexpr std::string_view kRoot = "893a1f22a6857b6724515375c1e2872597095a38501c9e606f6ce1a711edbf13";

TEST(TrustKnownAnswer, PairwiseRootAndDirectoryDerivations) {
  Fixture f;
  // ASSERT stops here because every later answer depends on these derived keys.
  ASSERT_EQ(to_hex(f.alice.public_key()), kAlicePub);
  ASSERT_EQ(to_hex(f.bob.public_key()), kBobPub);
  EXPECT_EQ(to_hex(f.root.view()), kRoot);
  EXPECT_EQ(to_hex(directory::dir_key(f.root, f.alice.public_key()).view()),
            "4c3601a54ba5998579742ac8be4d971e7e2e1e93a14052707b3c4ec24d76ffba");
  // Counter 7 here must produce the same token that publish returns below with the same counter.
  EXPECT_EQ(to_hex(directory::dir_token(f.root, f.alice.public_key(), 7)),
            "a4e95f737418e9f2054b39aa3c636b196f4d47d633d8cd2bdb71736f9e705710");
}

TEST(TrustKnownAnswer, DirectoryRecordAndPublishedBlob) {
  Fixture f;
  const std::vector<directory::Address> addrs = {directory::Address::onion("abc.onion"),
                                                 directory::Address::direct("198.51.100.7:4433")};
  const std::uint64_t seq = 0x0102030405060708;
  const directory::AddressRecord record{f.alice.public_key(), seq, 9999, addrs};
  const std::string body =
      "0103a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b80102030405060708000000000000270f02010009"
      "6162632e6f6e696f6e0200113139382e35312e3130302e373a34343333";
  const auto encoded = directory::serialize(record);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(to_hex(*encoded), body);

  const auto published = directory::publish(f.root, f.alice, seq, 9999, addrs, 7);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(to_hex(published->token), "a4e95f737418e9f2054b39aa3c636b196f4d47d633d8cd2bdb71736f9e705710");
  EXPECT_EQ(to_hex(published->blob),
            "a28a72aeec2188bea9767509620301c043ec4d8664f0ce085bf84e239e991bb55dece9caf241bca5d3a02a852791120ffadc14a5"
            "9351551f883421586e73dc2341ddb486a9f1862e9126dd08e3b84286ee4d92e804879a85e3a54279bcfa24ac862d2692d1410eb6"
            "349797bc71cac3909d5ef2caa6376a9bba83fe71f6f7854943c5a6f6a47a043e95518540022f5a36a2877cab5995e6075450ff7c"
            "acf7489ae703e29e84060f16bf8f64b77fec");
  // The hex round trip hands read a separate copy of the blob. Reading needs the same root and
  // Alice's key to recover the record.
  const auto back = directory::read(f.root, f.alice.public_key(), hex(to_hex(published->blob)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
}

TEST(TrustKnownAnswer, ContactsPlaintextInsideTheAtRestBlob) {
  Fixture f;
  contacts::Contacts store;
  // Inserted out of order: the saved form is in ascending byte order of names.
  ASSERT_TRUE(store.verify_or_pin("bob", f.bob.public_key()).has_value());
  ASSERT_TRUE(store.verify_or_pin("alice", f.alice.public_key()).has_value());
  ASSERT_TRUE(store.mark_verified("bob"));
  ASSERT_TRUE(store.establish_root("bob", f.root));
  // After a leading 01 byte, each entry is a 2-byte name length, the name, the 32-byte key, a
  // verified byte and a root byte. A root byte of 01 is followed by the 32-byte root. Alice ends
  // 00 00; Bob ends 01 01 and kRoot.
  const std::string plaintext =
      "010005616c69636503a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b800000003626f6229acbae141bccaf0"
      "b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd70101893a1f22a6857b6724515375c1e2872597095a38501c9e606f6ce1a711"
      "edbf13";
  EXPECT_EQ(to_hex(store.encode_plaintext().view()), plaintext);

  const Secret<32> storage_key = filled(0x33);
  const Bytes blob = store.to_encrypted(storage_key);
  // The contacts blob opens under its own label, the same label the message-log test shows is
  // refused there.
  const auto opened = crypto::open_at_rest(storage_key, as_bytes("quenlix/contacts-at-rest/v1"), blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_hex(opened->view()), plaintext);
}

TEST(TrustKnownAnswer, RendezvousDerivations) {
  const Secret<32> rv = filled(0x22);
  // One rendezvous secret yields three different values, so the request token, accept token and
  // seal key cannot be confused.
  EXPECT_EQ(to_hex(invite::request_token(rv)), "44072c2135842c1c12578c132fa3d1ed247f2922cc88740736dfe173499f1345");
  EXPECT_EQ(to_hex(invite::accept_token(rv)), "980c52dec946f02b1c92bff2e345778104d694e00f6bfe8d21a060f0d65d7db6");
  EXPECT_EQ(to_hex(invite::seal_key(rv).view()), "65ff85f995737b7ccb04c418c690c52c77eaac9001fe030a954e3558425573d0");
}

TEST(TrustKnownAnswer, MigrationRecordAndTransport) {
  Fixture f;
  const rotation::MigrationRecord record = rotation::create_migration(f.alice, f.bob);
  // The record starts with the old key (Alice) and then the new key (Bob), followed by the bytes
  // fixed by this vector.
  EXPECT_EQ(to_hex(record.to_bytes()),
            std::string(kAlicePub) + std::string(kBobPub) +
                "d0898a3807b8b381fc958fc6d24e47a45b94260714dc30f06b5f52f24076cb20837f70d3416a591e32a385e53bd598aab71a11"
                "634bcd5016498be4c9f55a6e0d614b2a0e401b2a500511043623cdfb52fc54d1de807cbe1bb9292b829e921c539617b3a42d70"
                "519ca83e81b0d081b7f8687fb43aca87ffd500ee516316faef00");
  // Both values depend on the pair's root and Alice's old key, so only someone holding that root
  // can derive them.
  EXPECT_EQ(to_hex(rotation::migration_token(f.root, f.alice.public_key())),
            "30c989797c8dace6a41182f5bdc1e8390cfc1a79a1e19bcc930bfda39635f405");
  EXPECT_EQ(to_hex(rotation::migration_seal_key(f.root, f.alice.public_key()).view()),
            "cfa3985316d5a5367df4043c09f0a2eb551ae72656efeca6f24809d7921723e7");
}

}  // namespace
}  // namespace quenlix
