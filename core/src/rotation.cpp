// rotation.cpp: migration records.
#include "quenlix/rotation.hpp"

#include "deposit_seal_internal.hpp"
#include "quenlix/crypto.hpp"

namespace quenlix::rotation {

namespace {

// Each label keeps one use of the HMAC or signature separate from the others, so output made for
// one purpose never matches output made for another.
constexpr std::string_view MIGRATE_LABEL = "quenlix/v1/identity-migration";
constexpr std::string_view MIGRATE_LOC_LABEL = "quenlix/v1/migrate-loc";
constexpr std::string_view MIGRATE_KEY_LABEL = "quenlix/v1/migrate-key";
constexpr std::string_view MIGRATION_AAD = "quenlix/migration/v1";
// The signed message is the label followed by two 32-byte public keys, and migrate_signed fills
// exactly that many bytes.
static_assert(MIGRATE_LABEL.size() + 64 == MIGRATE_SIGNED_LEN);
static_assert(MIGRATE_LOC_LABEL.size() == 22 && MIGRATE_KEY_LABEL.size() == 22);
// open_migration refuses any other length, so this keeps its size check in step with what
// seal_migration produces.
static_assert(SEALED_MIGRATION_LEN == MIGRATION_RECORD_LEN + detail::DEPOSIT_SEAL_OVERHEAD);

}  // namespace

// The layout is old_pub at 0, new_pub at 32, sig_old at 64 and sig_new at 128, 192 bytes in all,
// and from_bytes reads it back at the same offsets.
Bytes MigrationRecord::to_bytes() const { return concat({old_pub, new_pub, sig_old, sig_new}); }

// Only the length is checked here, and the fields are copied as they are; verify_migration is what
// tests the keys and signatures.
std::optional<MigrationRecord> MigrationRecord::from_bytes(ByteView b) {
  if (b.size() != MIGRATION_RECORD_LEN) return std::nullopt;
  MigrationRecord r;
  const std::uint8_t* p = b.data();
  std::memcpy(r.old_pub.data(), p, 32);
  std::memcpy(r.new_pub.data(), p + 32, 32);
  std::memcpy(r.sig_old.data(), p + 64, 64);
  std::memcpy(r.sig_new.data(), p + 128, 64);
  return r;
}

// The order is fixed, with the old key first, so a record with the two keys swapped signs a
// different message and fails verification.
ByteArray<MIGRATE_SIGNED_LEN> migrate_signed(const PublicKey& old_pub, const PublicKey& new_pub) noexcept {
  ByteArray<MIGRATE_SIGNED_LEN> s;
  std::memcpy(s.data(), MIGRATE_LABEL.data(), MIGRATE_LABEL.size());
  std::memcpy(s.data() + MIGRATE_LABEL.size(), old_pub.data(), 32);
  std::memcpy(s.data() + MIGRATE_LABEL.size() + 32, new_pub.data(), 32);
  return s;
}

// Both identities sign the same bytes, so a valid record needs both private keys.
MigrationRecord create_migration(const identity::Identity& old_id, const identity::Identity& new_id) {
  const auto s = migrate_signed(old_id.public_key(), new_id.public_key());
  return {old_id.public_key(), new_id.public_key(), old_id.sign(s), new_id.sign(s)};
}

std::optional<PublicKey> verify_migration(const MigrationRecord& record, const PublicKey& expected_old) noexcept {
  // Public keys: an ordinary comparison, and a record for another key costs no
  // signature work.
  if (record.old_pub != expected_old) return std::nullopt;
  const auto s = migrate_signed(record.old_pub, record.new_pub);
  // The old key's signature is checked first, then the new key's, and a record must pass both
  // before the new key is returned.
  if (!identity::verify(record.old_pub, s, record.sig_old)) return std::nullopt;
  if (!identity::verify(record.new_pub, s, record.sig_new)) return std::nullopt;
  return record.new_pub;
}

// The token and the seal key come from the same root and old key but use different labels, so they
// are two separate HMAC outputs.
Token migration_token(const Secret<32>& root, const PublicKey& old_pub) noexcept {
  return crypto::hmac_sha256(root.view(), {as_bytes(MIGRATE_LOC_LABEL), old_pub}).array();
}

Secret<32> migration_seal_key(const Secret<32>& root, const PublicKey& old_pub) noexcept {
  return crypto::hmac_sha256(root.view(), {as_bytes(MIGRATE_KEY_LABEL), old_pub});
}

Bytes seal_migration(const Secret<32>& key, const MigrationRecord& record) {
  return detail::seal_deposit(key, as_bytes(MIGRATION_AAD), record.to_bytes());
}

std::optional<MigrationRecord> open_migration(const Secret<32>& key, ByteView sealed) {
  // A blob of the wrong size is refused before any decryption work starts.
  if (sealed.size() != SEALED_MIGRATION_LEN) return std::nullopt;
  const auto plain = detail::open_deposit(key, as_bytes(MIGRATION_AAD), sealed);
  if (!plain) return std::nullopt;
  // A blob that opens under the key is still parsed, but its signatures are not checked here.
  return MigrationRecord::from_bytes(*plain);
}

}  // namespace quenlix::rotation
