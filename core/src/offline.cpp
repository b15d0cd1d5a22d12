// offline.cpp: offline envelopes, hourly tokens and sealed prekey bundles.
#include "quenlix/offline.hpp"

#include <sstream>

namespace quenlix::offline {

namespace {

// Each derivation below feeds its own label into HMAC, so the same root and id give unrelated
// outputs for the mailbox location, the prekey location, the seal key, the envelope key, the two
// nonces and media chunks.
constexpr std::string_view MBX_LOC_LABEL = "quenlix/v1/mbx/loc";
constexpr std::string_view PREKEY_LOC_LABEL = "quenlix/v1/prekey/loc";
constexpr std::string_view PREKEY_SEAL_LABEL = "quenlix/v1/prekey/seal";
constexpr std::string_view MBX_ENV_LABEL = "quenlix/v1/mbx/env";
constexpr std::string_view ENV_NONCE_LABEL = "quenlix/v1/env-nonce";
constexpr std::string_view PREKEY_NONCE_LABEL = "quenlix/v1/prekey-nonce";
constexpr std::string_view MEDIA_CHUNK_LABEL = "quenlix/v1/media-chunk";

// Fixed 8-byte big-endian form of an epoch or sequence number, so a MAC input is the same bytes on
// every host.
ByteArray<8> be64(std::uint64_t v) noexcept {
  ByteArray<8> out;
  store_u64_be(out.data(), v);
  return out;
}

// HMAC under root over ctx, id and the 8-byte epoch; a different epoch for the same id gives a
// different token.
Bytes32 public_token(const Secret<32>& root, std::string_view ctx, const Bytes32& id,
                     std::uint64_t epoch) noexcept {
  return mac(root, ctx, id, be64(epoch)).array();
}

}  // namespace

// A Chain error carries the send chain's own error text inside the parentheses.
std::string to_string(const OfflineError& e) {
  switch (e.kind) {
    case OfflineError::Kind::Malformed: return "Malformed";
    case OfflineError::Kind::UnknownPrekey: return "UnknownPrekey";
    case OfflineError::Kind::Chain: return "Chain(" + std::string(sendchain::to_string(e.chain)) + ")";
  }
  // Reached only for a kind value outside the enumerators listed above.
  return "OfflineError(?)";
}

std::ostream& operator<<(std::ostream& os, const OfflineError& e) { return os << to_string(e); }

// --- derivations ------------------------------------------------------------------------

Secret<32> mac(const Secret<32>& root, std::string_view ctx, const Bytes32& id, ByteView tail) noexcept {
  // HMAC-SHA256 keyed by root over ctx, then id, then tail; key derivations pass an empty tail,
  // leaving only ctx and id.
  return crypto::hmac_sha256(root.view(), {as_bytes(ctx), id, tail});
}

// The nonce is the first Nonce-size bytes of HMAC(key, label || tail), so equal key, label and
// tail always give the same nonce and each tail must differ per key.
crypto::Nonce nonce12(const Secret<32>& key, std::string_view label, ByteView tail) noexcept {
  const Secret<32> full = crypto::hmac_sha256(key.view(), {as_bytes(label), tail});
  crypto::Nonce out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

// Mailbox location is keyed by the sender's id and the epoch.
Bytes32 mailbox_token(const Secret<32>& root, const Bytes32& sender_id, std::uint64_t epoch) noexcept {
  return public_token(root, MBX_LOC_LABEL, sender_id, epoch);
}

// Prekey location is keyed by the recipient's id and the epoch.
Bytes32 prekey_token(const Secret<32>& root, const Bytes32& recipient_id, std::uint64_t epoch) noexcept {
  return public_token(root, PREKEY_LOC_LABEL, recipient_id, epoch);
}

// No epoch goes in, so the seal key stays the same for a given root and recipient.
Secret<32> prekey_seal_key(const Secret<32>& root, const Bytes32& recipient_id) noexcept {
  return mac(root, PREKEY_SEAL_LABEL, recipient_id, {});
}

// Epoch-free like the seal key; sender and recipient both derive it from the sender's id.
Secret<32> envelope_key(const Secret<32>& root, const Bytes32& sender_id) noexcept {
  return mac(root, MBX_ENV_LABEL, sender_id, {});
}

// The seq travels in clear in the envelope, so the recipient rebuilds this nonce from the
// envelope's first bytes.
crypto::Nonce env_nonce(const Secret<32>& env_key, std::uint64_t seq) noexcept {
  return nonce12(env_key, ENV_NONCE_LABEL, be64(seq));
}

// Keyed by the media id itself with the index as 4 big-endian bytes, so the token depends only on
// those two values.
Bytes32 media_chunk_token(const Bytes16& media_id, std::uint32_t index) noexcept {
  ByteArray<4> idx;
  store_u32_be(idx.data(), index);
  return crypto::hmac_sha256(media_id, {as_bytes(MEDIA_CHUNK_LABEL), idx}).array();
}

// --- SenderOffline ----------------------------------------------------------------------

SenderOffline::SenderOffline(const Secret<32>& root, const Bytes32& my_id) noexcept
    : env_key_(envelope_key(root, my_id)), chain_(sendchain::SendChain::from_root(root, my_id)) {}

// The envelope key is re-derived from root and id, while the chain resumes from the stored key and
// index.
SenderOffline SenderOffline::from_state(const Secret<32>& root, const Bytes32& my_id, sendchain::ChainKey ck,
                                        std::uint64_t index) noexcept {
  return SenderOffline(envelope_key(root, my_id), sendchain::SendChain::from_state(std::move(ck), index));
}

std::optional<Bytes> SenderOffline::compose(ByteView plaintext, const prekey::PrekeyBundle* mix) {
  // Refused before sender_mix so that an exhausted chain is not re-seeded.
  if (chain_.exhausted()) return std::nullopt;
  // Stays empty without a bundle; a failed sender_mix returns before the chain or buffer is
  // touched.
  std::optional<prekey::SenderMix> mixed;
  if (mix != nullptr) {
    mixed = prekey::sender_mix(*mix);
    if (!mixed) return std::nullopt;
  }
  const std::size_t header_len = mixed ? prekey::MIX_HEADER_LEN : 0;
  // Flag byte, mix header and frame overhead are subtracted so that inner_len can never exceed
  // MAX_CONTENT.
  if (plaintext.size() > pad::MAX_CONTENT - 1 - header_len - sendchain::FRAME_OVERHEAD) {
    fatal("quenlix: compose of a message too long for the padding's length field");
  }
  // Inner layout is one flag byte, the optional mix header, then the sealed frame.
  const std::size_t frame_len = sendchain::frame_len(plaintext.size());
  const std::size_t inner_len = 1 + header_len + frame_len;
  const std::size_t padded_len = pad::padded_len(inner_len);

  // The envelope is built in one buffer: seq, then the padded inner plaintext,
  // which is sealed in place.
  Bytes out(SEQ_LEN + padded_len + crypto::TAG_LEN);
  // The envelope's seq is the index the chain seals next, so seq and frame position agree.
  const std::uint64_t seq = chain_.next_index();
  store_u64_be(out.data(), seq);
  // The padded region starts after the clear seq; the inner data sits after the length field,
  // which frame_in_place fills later.
  const MutableByteView padded(out.data() + SEQ_LEN, padded_len);
  std::uint8_t* inner = padded.data() + pad::LENGTH_LEN;
  inner[0] = mixed ? MIX_PRESENT : MIX_NONE;
  if (mixed) {
    const prekey::MixHeader& h = mixed->header;
    // Header offsets: bundle id at 1, ephemeral key at 17, KEM ciphertext at 49, matching the
    // 16-byte and 32-byte fields before them.
    std::memcpy(inner + 1, h.bundle_id.data(), h.bundle_id.size());
    std::memcpy(inner + 17, h.eph_pk.data(), h.eph_pk.size());
    std::memcpy(inner + 49, h.kem_ct.bytes.data(), h.kem_ct.bytes.size());
    // Re-seed immediately before sealing the frame that carries the header:
    // the recipient re-seeds at exactly this chain position.
    chain_.pcs_mix_in(mixed->secret, h.bundle_id);
  }
  // Chain exhaustion was refused at the top, so a failure here cannot be a normal outcome and is
  // fatal.
  if (!chain_.seal_next_into(plaintext, MutableByteView(inner + 1 + header_len, frame_len))) {
    fatal("quenlix: send chain refused a frame after it was checked");
  }
  // Writes the length field and zeroes the bytes after the inner data.
  pad::frame_in_place(padded, inner_len);
  // Sealed in place with the clear seq as associated data; the tag lands right after the padded
  // bytes, giving seq || ciphertext || tag.
  crypto::seal_into(env_key_, env_nonce(env_key_, seq), ByteView(out.data(), SEQ_LEN), padded,
                    MutableByteView(padded.data(), padded_len + crypto::TAG_LEN));
  return out;
}

// --- RecipientOffline -------------------------------------------------------------------

RecipientOffline::RecipientOffline(const Secret<32>& root, const Bytes32& their_id) noexcept
    : env_key_(envelope_key(root, their_id)), chain_(sendchain::RecvChain::from_root(root, their_id)) {}

// next_index is the next chain position this recipient expects to open.
RecipientOffline RecipientOffline::from_state(const Secret<32>& root, const Bytes32& their_id,
                                              sendchain::ChainKey ck, std::uint64_t next_index) noexcept {
  return RecipientOffline(envelope_key(root, their_id),
                          sendchain::RecvChain::from_state(std::move(ck), next_index));
}

// Each prekey's secret half is kept by id while its bundle is returned; a repeated id replaces the
// stored entry, and a count of zero returns an empty vector.
std::vector<prekey::PrekeyBundle> RecipientOffline::issue_prekeys(const identity::Identity& identity,
                                                                  std::size_t count, std::uint64_t expiry) {
  std::vector<prekey::PrekeyBundle> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto g = prekey::OneTimePrekey::generate(identity, expiry);
    prekeys_.insert_or_assign(g.prekey.id, std::move(g.prekey));
    out.push_back(std::move(g.bundle));
  }
  return out;
}

std::vector<SecretBytes> RecipientOffline::export_prekeys() const {
  // std::map over std::array keys iterates in bytewise order of the id.
  std::vector<SecretBytes> out;
  out.reserve(prekeys_.size());
  for (const auto& [id, pk] : prekeys_) out.push_back(pk.to_bytes());
  return out;
}

// Items that fail to parse are skipped; an id already stored is overwritten.
void RecipientOffline::import_prekeys(std::span<const ByteView> items) {
  for (ByteView item : items) {
    if (auto pk = prekey::OneTimePrekey::from_bytes(item)) prekeys_.insert_or_assign(pk->id, std::move(*pk));
  }
}

void RecipientOffline::import_prekeys(std::span<const SecretBytes> items) {
  for (const SecretBytes& item : items) {
    if (auto pk = prekey::OneTimePrekey::from_bytes(item.view())) prekeys_.insert_or_assign(pk->id, std::move(*pk));
  }
}

// An expiry equal to now already counts as expired.
void RecipientOffline::prune_prekeys(std::uint64_t now) {
  std::erase_if(prekeys_, [now](const auto& entry) { return entry.second.expiry <= now; });
}

Result<Bytes, OfflineError> RecipientOffline::ingest(ByteView blob) {
  // The size check comes before any cryptography: a flood of oversized blobs
  // costs no decryption.
  if (blob.size() < SEQ_LEN || blob.size() > MAX_BLOB) return unexpected(OfflineError::malformed());
  const ByteView seq_bytes = blob.first(SEQ_LEN);
  const ByteView body = blob.subspan(SEQ_LEN);
  // The body must at least hold the AEAD tag.
  if (body.size() < crypto::TAG_LEN) return unexpected(OfflineError::malformed());
  Bytes padded(body.size() - crypto::TAG_LEN);
  // The seq is both the nonce source and associated data, so an altered seq fails to open.
  if (!crypto::open_into(env_key_, env_nonce(env_key_, load_u64_be(seq_bytes.data())), seq_bytes, body,
                         padded)) {
    return unexpected(OfflineError::malformed());
  }
  const auto inner = pad::unpad(padded);
  // An empty inner is refused because the flag byte is required.
  if (!inner || inner->empty()) return unexpected(OfflineError::malformed());

  const std::uint8_t flag = (*inner)[0];
  if (flag == MIX_NONE) {
    auto pt = chain_.open(inner->subspan(1));
    if (!pt) return unexpected(OfflineError::chain_error(pt.error()));
    return std::move(*pt);
  }
  // Any flag other than the two known values is malformed.
  if (flag != MIX_PRESENT) return unexpected(OfflineError::malformed());

  // Length is checked before the header is parsed so that the subspan stays in bounds.
  if (inner->size() < 1 + prekey::MIX_HEADER_LEN) return unexpected(OfflineError::malformed());
  const auto hdr = prekey::MixHeader::from_bytes(inner->subspan(1, prekey::MIX_HEADER_LEN));
  if (!hdr) return unexpected(OfflineError::malformed());
  const ByteView frame = inner->subspan(1 + prekey::MIX_HEADER_LEN);

  const auto it = prekeys_.find(hdr->bundle_id);
  // Ids erased after use or pruned end up here, so a second envelope naming a spent bundle gets
  // UnknownPrekey.
  if (it == prekeys_.end()) return unexpected(OfflineError::unknown_prekey());
  const auto ss = prekey::receiver_mix(it->second, *hdr);
  if (!ss) return unexpected(OfflineError::malformed());
  // The chain is re-seeded only if the re-seeded chain really opens the frame;
  // otherwise neither chain nor prekey changes, so a forged header burns
  // nothing.
  auto pt = chain_.open_mixed(frame, *ss, hdr->bundle_id);
  if (!pt) return unexpected(OfflineError::chain_error(pt.error()));
  // The prekey is erased only after a successful open, so it is used at most once.
  prekeys_.erase(it);
  return std::move(*pt);
}

// --- prekey blobs -----------------------------------------------------------------------

Bytes prekey_blob(const Secret<32>& seal_key, const prekey::PrekeyBundle& bundle) {
  const Bytes plain = bundle.to_bytes();
  // The nonce comes from the bundle id, so the same bundle under the same key always yields the
  // same blob: nonce || ciphertext || tag.
  const crypto::Nonce nonce = nonce12(seal_key, PREKEY_NONCE_LABEL, bundle.id);
  Bytes out(PREKEY_BLOB_LEN);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  crypto::seal_into(seal_key, nonce, {}, plain, MutableByteView(out).subspan(crypto::NONCE_LEN));
  return out;
}

std::optional<prekey::PrekeyBundle> open_bundle(const Secret<32>& seal_key, ByteView blob) {
  // Needs the nonce plus at least one byte.
  if (blob.size() < crypto::NONCE_LEN + 1) return std::nullopt;
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), blob.data(), nonce.size());
  const auto plain = crypto::open(seal_key, nonce, {}, blob.subspan(crypto::NONCE_LEN));
  if (!plain) return std::nullopt;
  auto bundle = prekey::PrekeyBundle::from_bytes(*plain);
  if (!bundle) return std::nullopt;
  // The nonce must be the one the bundle id gives: a blob cannot be re-sealed
  // under another nonce and still pass for the same bundle.
  if (nonce12(seal_key, PREKEY_NONCE_LABEL, bundle->id) != nonce) return std::nullopt;
  return bundle;
}

}  // namespace quenlix::offline
