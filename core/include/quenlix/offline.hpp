// offline.hpp: offline envelopes, hourly relay tokens and sealed prekey
// bundles.
//
// Turns the chains and one-time prekeys into something a store-and-forward
// relay can carry without learning who talks to whom, how long messages are,
// or which prekey was used. Every message becomes an envelope: a sequence
// number and, sealed under the direction's envelope key, a padded plaintext
// holding an optional prekey mix header and the chain frame. Envelopes and
// prekey blobs are deposited under tokens both peers derive from their
// pairwise root; the tokens rotate every hour and differ per direction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/pad.hpp"
#include "quenlix/prekey.hpp"
#include "quenlix/sendchain.hpp"

namespace quenlix::offline {

// MAX_BLOB: the largest envelope ingest accepts, the relay's default largest
// deposit and the largest outbox item a snapshot may carry.
inline constexpr std::size_t MAX_BLOB = 65536;

inline constexpr std::size_t SEQ_LEN = 8;
inline constexpr std::uint8_t MIX_NONE = 0x00;
inline constexpr std::uint8_t MIX_PRESENT = 0x01;
// PREKEY_BLOB_LEN: nonce(12) || seal of the 1304-byte bundle (1320).
inline constexpr std::size_t PREKEY_BLOB_LEN = crypto::NONCE_LEN + prekey::BUNDLE_LEN + crypto::TAG_LEN;
static_assert(PREKEY_BLOB_LEN == 1332);

// envelope_len is the exact length of the envelope compose produces for an
// n-byte message: seq(8) || seal(pad(flag || [header] || frame)). The caller
// keeps n far below 2^32 (the outbox bounds it by MAX_BLOB first).
[[nodiscard]] constexpr std::size_t envelope_len(std::size_t n, bool with_mix) noexcept {
  const std::size_t inner = 1 + (with_mix ? prekey::MIX_HEADER_LEN : 0) + sendchain::frame_len(n);
  return SEQ_LEN + pad::padded_len(inner) + crypto::TAG_LEN;
}
static_assert(envelope_len(0, false) == 280 && envelope_len(226, false) == 280 &&
              envelope_len(227, false) == 536);
static_assert(envelope_len(114, true) == 1304 && envelope_len(115, true) == 1560);

// OfflineError is why ingest refused an envelope.
struct OfflineError {
  enum class Kind : std::uint8_t { Malformed, UnknownPrekey, Chain };
  Kind kind = Kind::Malformed;
  sendchain::AsyncError chain = sendchain::AsyncError::Malformed;  // only for Chain

  [[nodiscard]] static constexpr OfflineError malformed() noexcept { return {Kind::Malformed, {}}; }
  [[nodiscard]] static constexpr OfflineError unknown_prekey() noexcept { return {Kind::UnknownPrekey, {}}; }
  [[nodiscard]] static constexpr OfflineError chain_error(sendchain::AsyncError e) noexcept {
    return {Kind::Chain, e};
  }

  friend constexpr bool operator==(const OfflineError& a, const OfflineError& b) noexcept {
    return a.kind == b.kind && (a.kind != Kind::Chain || a.chain == b.chain);
  }
};
// to_string renders the variant name, with the inner error for Chain:
// "Malformed", "UnknownPrekey", "Chain(Replay)".
[[nodiscard]] std::string to_string(const OfflineError& e);
std::ostream& operator<<(std::ostream& os, const OfflineError& e);

// --- derivations ----------------------------------------------------------------------
// Tokens are public relay locations; keys are secrets.

// epoch_of is the hour number, now_secs / 3600 rounded down.
[[nodiscard]] constexpr std::uint64_t epoch_of(std::uint64_t now_secs) noexcept { return now_secs / 3600; }

// mac: HMAC(root, ctx || id || tail).
[[nodiscard]] Secret<32> mac(const Secret<32>& root, std::string_view ctx, const Bytes32& id,
                             ByteView tail) noexcept;
// nonce12: the first 12 bytes of HMAC(key, label || tail).
[[nodiscard]] crypto::Nonce nonce12(const Secret<32>& key, std::string_view label, ByteView tail) noexcept;

// mailbox_token: where a sender's envelopes are deposited for one hour.
[[nodiscard]] Bytes32 mailbox_token(const Secret<32>& root, const Bytes32& sender_id,
                                    std::uint64_t epoch) noexcept;
// prekey_token: where a recipient's prekey blobs are deposited for one hour.
[[nodiscard]] Bytes32 prekey_token(const Secret<32>& root, const Bytes32& recipient_id,
                                   std::uint64_t epoch) noexcept;
// prekey_seal_key: the key of the prekey blobs a recipient publishes.
[[nodiscard]] Secret<32> prekey_seal_key(const Secret<32>& root, const Bytes32& recipient_id) noexcept;
// envelope_key: the envelope key of the direction sender -> peer.
[[nodiscard]] Secret<32> envelope_key(const Secret<32>& root, const Bytes32& sender_id) noexcept;
// env_nonce: the nonce of the envelope with sequence number seq.
[[nodiscard]] crypto::Nonce env_nonce(const Secret<32>& env_key, std::uint64_t seq) noexcept;
// media_chunk_token: HMAC(media_id, "quenlix/v1/media-chunk" || index(4)),
// the relay token of one encrypted media chunk.
[[nodiscard]] Bytes32 media_chunk_token(const Bytes16& media_id, std::uint32_t index) noexcept;

// --- sending ---------------------------------------------------------------------------

// SenderOffline composes the envelopes of one direction.
class SenderOffline {
 public:
  // Builds the sender of a new conversation ("new"): the chain from root and
  // my_id, and the envelope key of the same two.
  SenderOffline(const Secret<32>& root, const Bytes32& my_id) noexcept;
  [[nodiscard]] static SenderOffline from_state(const Secret<32>& root, const Bytes32& my_id,
                                                sendchain::ChainKey ck, std::uint64_t index) noexcept;

  [[nodiscard]] sendchain::ChainState state() const noexcept { return chain_.state(); }
  [[nodiscard]] std::uint64_t next_seq() const noexcept { return chain_.next_index(); }

  // compose returns seq(8) || seal(env_key, env_nonce(seq), seq, pad(inner)).
  // With a bundle it runs sender_mix and re-seeds the chain right before
  // sealing the frame that carries the header. Absent, with the chain
  // unchanged, when the mix-in fails or the chain is exhausted. Without a
  // bundle it is deterministic, so a stored envelope can be re-sent byte for
  // byte. It checks neither the bundle's signature nor its expiry (verify the
  // bundle first) and does not bound the envelope's size.
  [[nodiscard]] std::optional<Bytes> compose(ByteView plaintext, const prekey::PrekeyBundle* mix = nullptr);

 private:
  SenderOffline(Secret<32> env_key, sendchain::SendChain chain) noexcept
      : env_key_(std::move(env_key)), chain_(std::move(chain)) {}
  Secret<32> env_key_;
  sendchain::SendChain chain_;
};

// --- receiving -------------------------------------------------------------------------

// RecipientOffline ingests the envelopes of one direction and holds the
// one-time prekeys this side issued.
class RecipientOffline {
 public:
  // Builds the recipient of a new conversation ("new"), without prekeys.
  RecipientOffline(const Secret<32>& root, const Bytes32& their_id) noexcept;
  // from_state rebuilds the chain; prekeys come back through import_prekeys.
  [[nodiscard]] static RecipientOffline from_state(const Secret<32>& root, const Bytes32& their_id,
                                                   sendchain::ChainKey ck, std::uint64_t next_index) noexcept;

  [[nodiscard]] sendchain::ChainState state() const noexcept { return chain_.state(); }
  [[nodiscard]] const sendchain::RecvChain& chain() const noexcept { return chain_; }

  // issue_prekeys generates `count` prekeys, keeps their private halves and
  // returns the signed bundles. No cap here: the outbox decides how many.
  [[nodiscard]] std::vector<prekey::PrekeyBundle> issue_prekeys(const identity::Identity& identity,
                                                                std::size_t count, std::uint64_t expiry);
  [[nodiscard]] std::size_t prekeys_outstanding() const noexcept { return prekeys_.size(); }
  [[nodiscard]] bool holds_prekey(const prekey::BundleId& id) const noexcept { return prekeys_.contains(id); }
  // prekeys: the held prekeys by bundle id, in ascending bytewise order.
  [[nodiscard]] const std::map<prekey::BundleId, prekey::OneTimePrekey>& prekeys() const noexcept {
    return prekeys_;
  }
  // export_prekeys: the 2456-byte form of every held prekey, in ascending
  // bytewise order of bundle id.
  [[nodiscard]] std::vector<SecretBytes> export_prekeys() const;
  // import_prekeys adds every item that parses, skips the others silently and
  // lets an item replace a held prekey with the same id.
  void import_prekeys(std::span<const ByteView> items);
  void import_prekeys(std::span<const SecretBytes> items);
  // prune_prekeys removes every prekey whose expiry <= now.
  void prune_prekeys(std::uint64_t now);

  // ingest returns the message of an envelope, or why it was refused. Every
  // refusal leaves the recipient exactly as it was (chain key, position,
  // skipped keys, prekeys): a replayed, forged, truncated or oversized blob is
  // harmless and later genuine envelopes still ingest. A prekey is consumed
  // only when the re-seeded chain has really opened the frame.
  [[nodiscard]] Result<Bytes, OfflineError> ingest(ByteView blob);

 private:
  RecipientOffline(Secret<32> env_key, sendchain::RecvChain chain) noexcept
      : env_key_(std::move(env_key)), chain_(std::move(chain)) {}
  Secret<32> env_key_;
  sendchain::RecvChain chain_;
  std::map<prekey::BundleId, prekey::OneTimePrekey> prekeys_;
};

// --- prekey blobs ----------------------------------------------------------------------

// prekey_blob is nonce12(seal_key, "quenlix/v1/prekey-nonce", id) || seal of
// the bundle's 1304 bytes with empty AAD: 1332 bytes. The bundle id never
// travels in clear. Stops the process on a bundle to_bytes refuses.
[[nodiscard]] Bytes prekey_blob(const Secret<32>& seal_key, const prekey::PrekeyBundle& bundle);

// open_bundle opens a prekey blob; absent when it does not open, does not
// parse, or its nonce is not the one its bundle id gives. Signature and expiry
// are the sender's to check with verify.
[[nodiscard]] std::optional<prekey::PrekeyBundle> open_bundle(const Secret<32>& seal_key, ByteView blob);

}  // namespace quenlix::offline
