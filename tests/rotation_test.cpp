// rotation_test.cpp: migration records and their transport.
#include "quenlix/rotation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenlix::rotation {
namespace {

using identity::Identity;

// Fixture with two fresh identities and a migration record from old to new. Members initialize in
// declaration order, so both keys exist before create_migration runs.
struct Rotation {
  Identity old_id = Identity::generate();
  Identity new_id = Identity::generate();
  MigrationRecord record = create_migration(old_id, new_id);
};

// The record layout is old_pub at 0..31, new_pub at 32..63, sig_old at 64..127 and sig_new at
// 128..191, which adds up to MIGRATION_RECORD_LEN (192). Verifying against the old key yields the
// new key, and from_bytes restores an equal record.
TEST(Rotation, RecordVerifiesAgainstTheOldKeyAndYieldsTheNewOne) {
  const Rotation r;
  EXPECT_EQ(verify_migration(r.record, r.old_id.public_key()), r.new_id.public_key());

  const Bytes b = r.record.to_bytes();
  ASSERT_EQ(b.size(), MIGRATION_RECORD_LEN);
  EXPECT_EQ(to_bytes(ByteView(b).first(32)), to_bytes(r.old_id.public_key()));
  EXPECT_EQ(to_bytes(ByteView(b).subspan(32, 32)), to_bytes(r.new_id.public_key()));
  EXPECT_EQ(to_bytes(ByteView(b).subspan(64, 64)), to_bytes(r.record.sig_old));
  EXPECT_EQ(to_bytes(ByteView(b).subspan(128, 64)), to_bytes(r.record.sig_new));
  EXPECT_EQ(MigrationRecord::from_bytes(b), r.record);

  // Both signatures are over the one statement, old key first.
  const auto s = migrate_signed(r.old_id.public_key(), r.new_id.public_key());
  // Both identities sign the same migrate_signed(old, new) bytes. Swapping its arguments gives a
  // different statement, as the StatementAndDerivations test checks.
  EXPECT_TRUE(identity::verify(r.old_id.public_key(), s, r.record.sig_old));
  EXPECT_TRUE(identity::verify(r.new_id.public_key(), s, r.record.sig_new));
}

TEST(Rotation, VerifyMigrationRefusals) {
  const Rotation r;
  const Identity third = Identity::generate();
  const PublicKey old_pub = r.old_id.public_key();
  // Copies the record and applies one change, so r.record stays intact for the later cases.
  auto changed = [&](auto&& change) {
    MigrationRecord m = r.record;
    change(m);
    return m;
  };
  // A record for the new key signed only by the old one.
  MigrationRecord one_sided = r.record;
  // sig_old is valid for (old, third), but sig_new is still the new identity's signature over
  // (old, new). Nothing signed by the third key backs this record.
  one_sided.new_pub = third.public_key();
  one_sided.sig_old = r.old_id.sign(migrate_signed(old_pub, third.public_key()));

  struct Case {
    const char* name;
    MigrationRecord record;
    PublicKey expected_old;
  };
  // Each case must make verify_migration return an empty result. The swap case fails because the
  // signatures cover old-then-new in that order.
  const Case cases[] = {
      {"checked against a third identity", r.record, third.public_key()},
      {"sig_old flipped", changed([](MigrationRecord& m) { m.sig_old[0] ^= 1; }), old_pub},
      {"sig_new flipped", changed([](MigrationRecord& m) { m.sig_new[63] ^= 1; }), old_pub},
      {"new_pub replaced by a third key", changed([&](MigrationRecord& m) { m.new_pub = third.public_key(); }), old_pub},
      {"old_pub changed, checked against the changed key",
       changed([](MigrationRecord& m) { m.old_pub[0] ^= 1; }), [&] { PublicKey k = old_pub; k[0] ^= 1; return k; }()},
      {"old and new swapped", changed([](MigrationRecord& m) { std::swap(m.old_pub, m.new_pub); }),
       r.new_id.public_key()},
      {"valid old signature, no signature of the new key", one_sided, old_pub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_migration(c.record, c.expected_old));
  }
}

// Only an input of exactly 192 bytes parses. Since 192 zero bytes parse, signatures are checked by
// verify_migration, not by from_bytes.
TEST(Rotation, FromBytesAcceptsOnlyTheExactLength) {
  EXPECT_FALSE(MigrationRecord::from_bytes(as_bytes("short")));
  EXPECT_FALSE(MigrationRecord::from_bytes(Bytes(191, 0)));
  EXPECT_FALSE(MigrationRecord::from_bytes(Bytes(193, 0)));
  EXPECT_FALSE(MigrationRecord::from_bytes({}));
  EXPECT_TRUE(MigrationRecord::from_bytes(Bytes(192, 0)));
}

TEST(Rotation, StatementAndDerivations) {
  // a and b have first byte 1 and 2, and every other byte is zero.
  const PublicKey a{1}, b{2};
  const auto s = migrate_signed(a, b);
  // The statement is 93 bytes: a 29-byte label, then a at offset 29 and b at offset 61 (29 + 32),
  // each 32 bytes long.
  EXPECT_EQ(s.size(), 93u);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 29), "quenlix/v1/identity-migration");
  EXPECT_EQ(s[29], 1);
  EXPECT_EQ(s[61], 2);
  EXPECT_NE(migrate_signed(b, a), s);

  const Secret<32> root = Secret<32>::random();
  const Secret<32> root2 = Secret<32>::random();
  // The token and the seal key differ for the same inputs. Each is deterministic, and each changes
  // with either the root or the old key.
  EXPECT_NE(migration_token(root, a), migration_seal_key(root, a).array());
  EXPECT_EQ(migration_token(root, a), migration_token(root, a));
  EXPECT_EQ(migration_seal_key(root, a), migration_seal_key(root, a));
  EXPECT_NE(migration_token(root, a), migration_token(root, b));
  EXPECT_NE(migration_seal_key(root, a), migration_seal_key(root, b));
  EXPECT_NE(migration_token(root, a), migration_token(root2, a));
  EXPECT_NE(migration_seal_key(root, a), migration_seal_key(root2, a));
}

// Sealing is deterministic, so a retry gives the same bytes. The first 12 bytes differ between
// records from the same old key.
TEST(Rotation, SealedRecordRoundTripsAndRefusesTampering) {
  const Rotation r;
  const Secret<32> root = Secret<32>::random();
  const Secret<32> key = migration_seal_key(root, r.old_id.public_key());
  const Bytes sealed = seal_migration(key, r.record);
  ASSERT_EQ(sealed.size(), SEALED_MIGRATION_LEN);
  EXPECT_EQ(open_migration(key, sealed), r.record);
  EXPECT_EQ(seal_migration(key, r.record), sealed) << "a retried deposit is byte-identical";

  // A second record from the same old key (to another new key) gets its own nonce.
  const Bytes second = seal_migration(key, create_migration(r.old_id, Identity::generate()));
  EXPECT_NE(to_bytes(ByteView(second).first(12)), to_bytes(ByteView(sealed).first(12)));

  // A seal key derived from another root for the same old key must fail to open.
  EXPECT_FALSE(open_migration(migration_seal_key(Secret<32>::random(), r.old_id.public_key()), sealed));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes b = sealed;
    // Flipping bit 2 of each byte in turn, leading 12 bytes included, must make open_migration
    // fail.
    b[i] ^= 0x04;
    EXPECT_FALSE(open_migration(key, b)) << "flipped byte " << i;
  }
  // Dropping the last byte must also fail.
  EXPECT_FALSE(open_migration(key, ByteView(sealed).first(sealed.size() - 1)));
}

}  // namespace
}  // namespace quenlix::rotation
