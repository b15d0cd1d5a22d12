// directory.hpp: encrypted, signed address records, one per contact pair, and
// the pairwise root every later derivation of a pair is keyed with.
//
// A publisher tells one peer where it can be reached: the record is signed by
// the publisher's identity, sealed under a key derived from the root the two
// share, and deposited at a relay under a token that rotates with the epoch.
// Only that peer can find the blob, open it and check who wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/identity.hpp"

namespace quenlix::directory {

using identity::PublicKey;
using Token = Bytes32;
// Root is the 32-byte pairwise root two contacts share; secret.
using Root = Secret<32>;

// MAX_ADDRS addresses per record and MAX_ADDR_LEN bytes (UTF-8 bytes, not
// characters) per address text; both bounds are inclusive.
inline constexpr std::size_t MAX_ADDRS = 8;
inline constexpr std::size_t MAX_ADDR_LEN = 256;
inline constexpr std::size_t SIGNATURE_LEN = 64;
inline constexpr std::uint8_t RECORD_VERSION = 0x01;
// version(1) identity(32) seq(8) expires_at(8) count(1)
inline constexpr std::size_t RECORD_HEADER_LEN = 50;
inline constexpr std::size_t ADDRESS_HEADER_LEN = 3;
inline constexpr std::size_t MAX_RECORD_LEN = RECORD_HEADER_LEN + MAX_ADDRS * (ADDRESS_HEADER_LEN + MAX_ADDR_LEN);
inline constexpr std::size_t NONCE_LEN = 12;
// A published blob is the record encoding plus nonce, signature and tag.
inline constexpr std::size_t BLOB_OVERHEAD = NONCE_LEN + SIGNATURE_LEN + 16;
// read refuses anything shorter than a nonce and a signature.
inline constexpr std::size_t MIN_BLOB_LEN = NONCE_LEN + SIGNATURE_LEN;

static_assert(MAX_RECORD_LEN == 2122);
static_assert(BLOB_OVERHEAD == 92);
static_assert(MIN_BLOB_LEN == 76);

// Address is where a publisher can be reached. The text is carried as given;
// the library checks only its length and that it is UTF-8.
struct Address {
  enum class Kind : std::uint8_t { Onion = 1, Direct = 2 };
  Kind kind = Kind::Onion;
  std::string text;

  // onion: an onion-service address (a name ending in ".onion").
  [[nodiscard]] static Address onion(std::string text) { return {Kind::Onion, std::move(text)}; }
  // direct: a host and port.
  [[nodiscard]] static Address direct(std::string text) { return {Kind::Direct, std::move(text)}; }

  friend bool operator==(const Address&, const Address&) = default;
};

// AddressRecord is what a publisher states about itself to one peer. Fields in
// the order of the encoding.
struct AddressRecord {
  PublicKey identity{};  // the publisher's identity public key
  std::uint64_t seq = 0;  // the publisher's sequence number; enters the nonce
  std::uint64_t expires_at = 0;  // Unix seconds from which the record is no longer valid
  std::vector<Address> addresses;  // at most MAX_ADDRS, order kept

  // is_expired is true exactly when now >= expires_at.
  [[nodiscard]] bool is_expired(std::uint64_t now) const noexcept { return now >= expires_at; }

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

[[nodiscard]] std::string to_string(Address::Kind kind);
[[nodiscard]] std::string to_string(const Address& address);
[[nodiscard]] std::string to_string(const AddressRecord& record);
std::ostream& operator<<(std::ostream& os, Address::Kind kind);
std::ostream& operator<<(std::ostream& os, const Address& address);
std::ostream& operator<<(std::ostream& os, const AddressRecord& record);

// Published is what publish returns: the blob and the token to deposit it under.
struct Published {
  Token token{};
  Bytes blob;
};

// pairwise_root: HMAC(session_key, "quenlix/v1/pairwise-root"). Both peers of
// a new contact pair derive it from their shared session key.
[[nodiscard]] Root pairwise_root(const Secret<32>& session_key) noexcept;

// mac: HMAC(root, ctx || publisher_id || tail), the shape of every directory
// derivation.
[[nodiscard]] Secret<32> mac(const Root& root, ByteView ctx, const PublicKey& publisher_id,
                             ByteView tail) noexcept;

// dir_key is the AEAD key of one publisher's records for one peer; secret.
[[nodiscard]] Secret<32> dir_key(const Root& root, const PublicKey& publisher_id) noexcept;

// dir_token is the relay location of that publisher's record in `epoch`.
[[nodiscard]] Token dir_token(const Root& root, const PublicKey& publisher_id, std::uint64_t epoch) noexcept;

// dir_nonce: the first 12 bytes of HMAC(dkey, "quenlix/v1/dir-nonce" || epoch
// || seq || plaintext). Bound to the whole plaintext, so two different
// plaintexts never share a nonce under one key, even at one seq and epoch.
[[nodiscard]] Bytes12 dir_nonce(const Secret<32>& dkey, std::uint64_t epoch, std::uint64_t seq,
                                ByteView plaintext) noexcept;

// serialize encodes a record; absent for more than MAX_ADDRS addresses, an
// address text longer than MAX_ADDR_LEN bytes, a text that is not UTF-8 or an
// unknown kind (parse would refuse the bytes: a record nobody can read must
// not be published).
[[nodiscard]] std::optional<Bytes> serialize(const AddressRecord& record);

// parse decodes a record encoding exactly; absent for a wrong version, a count
// above MAX_ADDRS, an over-long or truncated address, an unknown kind, a text
// that is not UTF-8 or trailing bytes. Never aborts.
[[nodiscard]] std::optional<AddressRecord> parse(ByteView b);

// publish signs and seals a record for the peer that shares `root`. A pure
// function of its arguments: identical arguments give a byte-identical blob.
// Absent only when serialize refuses the record.
[[nodiscard]] std::optional<Published> publish(const Root& root, const identity::Identity& signer,
                                               std::uint64_t seq, std::uint64_t expires_at,
                                               std::span<const Address> addresses, std::uint64_t epoch);

// read opens, checks the signature, parses and checks the publisher, in that
// order; absent on any failure. It does not look at expires_at or seq: the
// caller checks expiry and chooses among records.
[[nodiscard]] std::optional<AddressRecord> read(const Root& root, const PublicKey& publisher_id, ByteView blob);

}  // namespace quenlix::directory
