// rotation.hpp: signed identity rotation.
//
// A user who replaces a long-term identity key tells each contact with a
// migration record: the old key and the new key each sign the statement that
// this old key hands over to this new key. A contact accepts it only against
// the key it has pinned, then moves the pin with Contacts::rotate_identity,
// keeping the pairwise root and the verified flag. The record travels through
// a relay under a token and a sealing key derived from the pair's root and the
// old key, so only that contact finds and reads it.
#pragma once

#include <optional>

#include "quenlix/common.hpp"
#include "quenlix/identity.hpp"

namespace quenlix::rotation {

using identity::PublicKey;
using identity::Signature;
using Token = Bytes32;

inline constexpr std::size_t MIGRATION_RECORD_LEN = 192;
inline constexpr std::size_t MIGRATE_SIGNED_LEN = 93;

// MigrationRecord: old_pub || new_pub || sig_old || sig_new, 192 bytes, no
// version byte.
struct MigrationRecord {
  PublicKey old_pub{};
  PublicKey new_pub{};
  Signature sig_old{};  // the old identity's signature over migrate_signed
  Signature sig_new{};  // the new identity's signature over the same statement

  [[nodiscard]] Bytes to_bytes() const;
  // from_bytes checks the length only (exactly 192); keys and signatures are
  // checked by verify_migration.
  [[nodiscard]] static std::optional<MigrationRecord> from_bytes(ByteView b);

  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

static_assert(sizeof(PublicKey) * 2 + sizeof(Signature) * 2 == MIGRATION_RECORD_LEN);

// migrate_signed: "quenlix/v1/identity-migration" || old_pub || new_pub, 93
// bytes. The order is part of the statement.
[[nodiscard]] ByteArray<MIGRATE_SIGNED_LEN> migrate_signed(const PublicKey& old_pub, const PublicKey& new_pub) noexcept;

// create_migration: both identities sign the statement. Cannot fail.
[[nodiscard]] MigrationRecord create_migration(const identity::Identity& old_id, const identity::Identity& new_id);

// verify_migration returns the new key only when the record names exactly
// `expected_old` (checked before any signature work) and both signatures
// verify; absent otherwise.
[[nodiscard]] std::optional<PublicKey> verify_migration(const MigrationRecord& record,
                                                        const PublicKey& expected_old) noexcept;

// migration_token: where the record for the contact sharing `root` is
// deposited: HMAC(root, "quenlix/v1/migrate-loc" || old_pub).
[[nodiscard]] Token migration_token(const Secret<32>& root, const PublicKey& old_pub) noexcept;
// migration_seal_key: HMAC(root, "quenlix/v1/migrate-key" || old_pub); secret.
[[nodiscard]] Secret<32> migration_seal_key(const Secret<32>& root, const PublicKey& old_pub) noexcept;

// seal_migration seals a record under migration_seal_key for depositing:
// nonce(12) || ciphertext || tag(16), 220 bytes, with AAD
// "quenlix/migration/v1" and the nonce HMAC(key, "quenlix/v1/deposit-nonce"
// || len(aad) (8 bytes) || aad || record)[0..12]: a user who makes a second
// record from the same old key (to another new key) never reuses a nonce, and
// re-depositing one record gives the same bytes.
inline constexpr std::size_t SEALED_MIGRATION_LEN = MIGRATION_RECORD_LEN + 28;
[[nodiscard]] Bytes seal_migration(const Secret<32>& key, const MigrationRecord& record);
// open_migration: absent for a wrong key, any change or a wrong length.
[[nodiscard]] std::optional<MigrationRecord> open_migration(const Secret<32>& key, ByteView sealed);

}  // namespace quenlix::rotation
