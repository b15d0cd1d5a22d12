// directory.cpp: address records, their encoding and the published blob.
#include "quenlix/directory.hpp"

#include <sstream>

#include "quenlix/crypto.hpp"
#include "utf8_internal.hpp"

namespace quenlix::directory {

namespace {

// The pairwise root is HMAC(session key, this label). Both ends of an invite exchange compute it
// from the same session key.
constexpr std::string_view PAIRWISE_ROOT_LABEL = "quenlix/v1/pairwise-root";
constexpr std::string_view DIR_KEY_LABEL = "quenlix/v1/dir-key";
constexpr std::string_view DIR_LOC_LABEL = "quenlix/v1/dir-loc";
constexpr std::string_view DIR_NONCE_LABEL = "quenlix/v1/dir-nonce";
constexpr std::string_view DIR_SIGN_LABEL = "quenlix/v1/dir-record";
// The AEAD's associated data deliberately differs from the signing label.
constexpr std::string_view DIR_AAD = "quenlix/dir-record";

// These pin each label's byte length, so editing a label's text also means editing the length
// here.
static_assert(PAIRWISE_ROOT_LABEL.size() == 24);
static_assert(DIR_KEY_LABEL.size() == 18 && DIR_LOC_LABEL.size() == 18);
static_assert(DIR_NONCE_LABEL.size() == 20 && DIR_SIGN_LABEL.size() == 21 && DIR_AAD.size() == 18);

// Fixed-width big-endian encoding for epoch and seq in MAC inputs. Because both are 8 bytes, the
// plaintext that follows them needs no length prefix.
ByteArray<8> be64(std::uint64_t v) noexcept {
  ByteArray<8> out;
  store_u64_be(out.data(), v);
  return out;
}

}  // namespace

// --- rendering -------------------------------------------------------------------

std::string to_string(Address::Kind kind) {
  switch (kind) {
    case Address::Kind::Onion: return "Onion";
    case Address::Kind::Direct: return "Direct";
  }
  // A value outside the two named kinds prints as Kind(n) instead of failing.
  return "Kind(" + std::to_string(static_cast<unsigned>(kind)) + ")";
}

std::string to_string(const Address& address) { return to_string(address.kind) + "(\"" + address.text + "\")"; }

// Debug text: the identity is shown in hex, and the addresses are listed in order.
std::string to_string(const AddressRecord& record) {
  std::ostringstream os;
  os << "AddressRecord { identity: " << to_hex(record.identity) << ", seq: " << record.seq
     << ", expires_at: " << record.expires_at << ", addresses: [";
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    if (i != 0) os << ", ";
    os << to_string(record.addresses[i]);
  }
  os << "] }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, Address::Kind kind) { return os << to_string(kind); }
std::ostream& operator<<(std::ostream& os, const Address& address) { return os << to_string(address); }
std::ostream& operator<<(std::ostream& os, const AddressRecord& record) { return os << to_string(record); }

// --- derivations -------------------------------------------------------------------

Root pairwise_root(const Secret<32>& session_key) noexcept {
  return crypto::hmac_sha256(session_key.view(), as_bytes(PAIRWISE_ROOT_LABEL));
}

// HMAC(root, ctx || publisher_id || tail). The label and the 32-byte publisher id keep outputs for
// different purposes and publishers apart.
Secret<32> mac(const Root& root, ByteView ctx, const PublicKey& publisher_id, ByteView tail) noexcept {
  return crypto::hmac_sha256(root.view(), {ctx, publisher_id, tail});
}

// The record key does not depend on the epoch, so one key opens a publisher's records in every
// epoch; only the token changes.
Secret<32> dir_key(const Root& root, const PublicKey& publisher_id) noexcept {
  return mac(root, as_bytes(DIR_KEY_LABEL), publisher_id, {});
}

// The lookup token is HMAC(root, loc label || id || be64(epoch)). It changes each epoch, and
// anyone holding the root can compute it.
Token dir_token(const Root& root, const PublicKey& publisher_id, std::uint64_t epoch) noexcept {
  const auto e = be64(epoch);
  return mac(root, as_bytes(DIR_LOC_LABEL), publisher_id, e).array();
}

// A synthetic nonce: the first 12 bytes of HMAC(dkey, label || epoch || seq || plaintext).
// Republishing the same inputs gives the same nonce, and any change to the plaintext changes it.
Bytes12 dir_nonce(const Secret<32>& dkey, std::uint64_t epoch, std::uint64_t seq, ByteView plaintext) noexcept {
  const auto e = be64(epoch);
  const auto s = be64(seq);
  const Secret<32> full = crypto::hmac_sha256(dkey.view(), {as_bytes(DIR_NONCE_LABEL), e, s, plaintext});
  Bytes12 nonce;
  std::memcpy(nonce.data(), full.data(), nonce.size());
  return nonce;
}

// --- encoding ----------------------------------------------------------------------

std::optional<Bytes> serialize(const AddressRecord& record) {
  // The address count is written as one byte.
  if (record.addresses.size() > MAX_ADDRS) return std::nullopt;
  // The exact length is summed first, so the Writer is sized once.
  std::size_t len = RECORD_HEADER_LEN;
  for (const Address& a : record.addresses) {
    if (a.kind != Address::Kind::Onion && a.kind != Address::Kind::Direct) return std::nullopt;
    if (a.text.size() > MAX_ADDR_LEN || !detail::is_utf8(a.text)) return std::nullopt;
    len += ADDRESS_HEADER_LEN + a.text.size();
  }
  Writer w(len);
  // Layout: version(1), identity(32), seq, expires_at, count(1), then for each address kind(1),
  // length(2) and text.
  w.u8(RECORD_VERSION).bytes(record.identity).u64(record.seq).u64(record.expires_at);
  w.u8(static_cast<std::uint8_t>(record.addresses.size()));
  for (const Address& a : record.addresses) {
    w.u8(static_cast<std::uint8_t>(a.kind)).u16(static_cast<std::uint16_t>(a.text.size())).bytes(as_bytes(a.text));
  }
  return std::move(w).take();
}

// The parse is strict. It checks the version, the count and length bounds, UTF-8, the known kinds
// and that no bytes trail, and any failure gives nullopt. A record therefore has only one accepted
// encoding.
std::optional<AddressRecord> parse(ByteView b) {
  Reader r(b);
  const auto version = r.read_u8();
  if (!version || *version != RECORD_VERSION) return std::nullopt;
  const auto identity = r.read_array<32>();
  const auto seq = r.read_u64();
  const auto expires_at = r.read_u64();
  const auto count = r.read_u8();
  // The four header reads are checked together; any that ran past the end fails here.
  if (!identity || !seq || !expires_at || !count) return std::nullopt;
  // The count is checked before anything is reserved.
  if (*count > MAX_ADDRS) return std::nullopt;

  AddressRecord record{*identity, *seq, *expires_at, {}};
  record.addresses.reserve(*count);
  for (std::uint8_t i = 0; i < *count; ++i) {
    const auto kind = r.read_u8();
    const auto len = r.read_u16();
    if (!kind || !len) return std::nullopt;
    // The length bound is checked before the bytes are read.
    if (*len > MAX_ADDR_LEN) return std::nullopt;
    const auto text = r.read_bytes(*len);
    if (!text || !detail::is_utf8(*text)) return std::nullopt;
    Address::Kind k;
    if (*kind == static_cast<std::uint8_t>(Address::Kind::Onion)) {
      k = Address::Kind::Onion;
    } else if (*kind == static_cast<std::uint8_t>(Address::Kind::Direct)) {
      k = Address::Kind::Direct;
    } else {
      return std::nullopt;
    }
    record.addresses.push_back({k, std::string(reinterpret_cast<const char*>(text->data()), text->size())});
  }
  // Trailing bytes are rejected.
  if (!r.at_end()) return std::nullopt;
  return record;
}

// --- publish and read ----------------------------------------------------------------

std::optional<Published> publish(const Root& root, const identity::Identity& signer, std::uint64_t seq,
                                 std::uint64_t expires_at, std::span<const Address> addresses,
                                 std::uint64_t epoch) {
  // Checked before the span is copied into the record.
  if (addresses.size() > MAX_ADDRS) return std::nullopt;
  const AddressRecord record{signer.public_key(), seq, expires_at, {addresses.begin(), addresses.end()}};
  auto body = serialize(record);
  if (!body) return std::nullopt;

  // The signature covers DIR_SIGN_LABEL || body, so it cannot be taken as a signature over
  // anything else.
  const Bytes signed_msg = concat({as_bytes(DIR_SIGN_LABEL), *body});
  const identity::Signature sig = signer.sign(signed_msg);

  // The serialized body is reused in place as the plaintext, body || signature.
  Bytes& plaintext = *body;
  plaintext.insert(plaintext.end(), sig.begin(), sig.end());

  const Secret<32> dkey = dir_key(root, record.identity);
  const Bytes12 nonce = dir_nonce(dkey, epoch, seq, plaintext);

  Published out;
  out.token = dir_token(root, record.identity, epoch);
  // Blob layout: nonce(NONCE_LEN) || ciphertext || tag.
  out.blob.resize(NONCE_LEN + plaintext.size() + crypto::TAG_LEN);
  std::memcpy(out.blob.data(), nonce.data(), NONCE_LEN);
  crypto::seal_into(dkey, nonce, as_bytes(DIR_AAD), plaintext, MutableByteView(out.blob).subspan(NONCE_LEN));
  return out;
}

// Reverses publish. The key is derived from the expected publisher id, so a blob sealed for
// another publisher fails decryption. Then the trailing signature is checked against that id, the
// body is parsed, and the record's identity must match the id.
std::optional<AddressRecord> read(const Root& root, const PublicKey& publisher_id, ByteView blob) {
  if (blob.size() < MIN_BLOB_LEN) return std::nullopt;
  Bytes12 nonce;
  std::memcpy(nonce.data(), blob.data(), NONCE_LEN);
  const Secret<32> dkey = dir_key(root, publisher_id);
  const auto plaintext = crypto::open(dkey, nonce, as_bytes(DIR_AAD), blob.subspan(NONCE_LEN));
  // Plaintext too short to hold a signature is refused before it is split.
  if (!plaintext || plaintext->size() < SIGNATURE_LEN) return std::nullopt;

  const ByteView pt(*plaintext);
  const ByteView body = pt.first(pt.size() - SIGNATURE_LEN);
  identity::Signature sig;
  std::memcpy(sig.data(), pt.data() + body.size(), SIGNATURE_LEN);
  if (!identity::verify(publisher_id, concat({as_bytes(DIR_SIGN_LABEL), body}), sig)) return std::nullopt;

  auto record = parse(body);
  // The signed record must name the same identity that was asked for.
  if (!record || record->identity != publisher_id) return std::nullopt;
  return record;
}

}  // namespace quenlix::directory
