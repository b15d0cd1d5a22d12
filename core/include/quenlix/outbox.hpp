// outbox.hpp: the per-contact offline channel with its bounded, persistent
// outbox.
//
// An OfflineChannel is everything one side keeps for the offline
// conversation with one contact: its sender, its recipient with the prekeys it
// issued, and the composed envelopes the relay has not acknowledged yet. A
// snapshot written after queueing and restored after a crash holds the same
// envelopes byte for byte, so a retry deposits exactly the same bytes and the
// recipient drops the duplicates. The snapshot holds chain keys and private
// prekeys in clear: the application seals it at rest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/identity.hpp"
#include "quenlix/offline.hpp"
#include "quenlix/prekey.hpp"

namespace quenlix::outbox {

// MAX_ITEMS: most undelivered items the outbox holds and most items a
// snapshot may carry.
inline constexpr std::size_t MAX_ITEMS = 256;
// MAX_PREKEYS: most prekeys a snapshot may carry.
inline constexpr std::size_t MAX_PREKEYS = 512;
// MAX_BLOB: longest item a snapshot may carry, the same bound ingest applies.
inline constexpr std::size_t MAX_BLOB = offline::MAX_BLOB;

inline constexpr std::uint8_t SNAPSHOT_VERSION = 0x01;
// Snapshot: version(1) || tx ck(32) || tx index(8) || rx ck(32) ||
// rx next index(8) || P(4) || P prekeys of 2456 bytes || N(4) || N items of
// seq(8) || delivered(1) || L(4) || blob(L).
inline constexpr std::size_t SNAPSHOT_FIXED_LEN = 1 + 32 + 8 + 32 + 8 + 4 + 4;
inline constexpr std::size_t ITEM_HEADER_LEN = 8 + 1 + 4;
static_assert(SNAPSHOT_FIXED_LEN == 89);

// OutboxItem is one composed envelope, exactly as deposited.
struct OutboxItem {
  std::uint64_t seq = 0;  // the sender chain index it was sealed at
  Bytes blob;
  bool delivered = false;
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

// Pending is one undelivered envelope: its seq and a view of its bytes, valid
// until the channel next changes.
struct Pending {
  std::uint64_t seq;
  ByteView blob;
};

class OfflineChannel {
 public:
  // Builds the channel of a new conversation ("new"): tx from root and my_id,
  // rx from root and their_id, empty outbox.
  OfflineChannel(const Secret<32>& root, const identity::PublicKey& my_id,
                 const identity::PublicKey& their_id) noexcept;

  // queue composes an envelope (with a verified bundle for a mix-in, or none)
  // and appends it; returns its seq. Absent, with the channel unchanged, when
  // the outbox already holds MAX_ITEMS undelivered items, when the envelope
  // would be longer than MAX_BLOB (it could be neither deposited, ingested nor
  // restored from a snapshot), or when the mix-in fails or the sending chain
  // is exhausted.
  [[nodiscard]] std::optional<std::uint64_t> queue(ByteView plaintext, const prekey::PrekeyBundle* mix = nullptr);

  // pending lists the undelivered items in queue order.
  [[nodiscard]] std::vector<Pending> pending() const;
  [[nodiscard]] std::size_t pending_count() const noexcept;

  // mark_delivered records the relay's acknowledgement of the item with this
  // seq and removes every acknowledged item. A seq that matches no item
  // changes nothing.
  void mark_delivered(std::uint64_t seq);

  // deliver ingests pulled blobs in order and returns the plaintexts of those
  // that open. Duplicates, replays, forgeries and blobs of other channels are
  // dropped without a trace and change nothing.
  [[nodiscard]] std::vector<Bytes> deliver(std::span<const Bytes> pulled);

  // needs_prekeys: at most `low` prekeys are held.
  [[nodiscard]] bool needs_prekeys(std::size_t low) const noexcept { return rx_.prekeys_outstanding() <= low; }
  // issue_prekeys issues up to `count` prekeys on the receiving side and
  // returns the bundles to publish. It never lets the channel hold more than
  // MAX_PREKEYS: past that, snapshot would write bytes that restore refuses,
  // and the chain keys and prekeys in them would be lost at the next restart.
  // So it issues min(count, MAX_PREKEYS - held) and the caller sees how many
  // in the result's size (none when the channel is full).
  [[nodiscard]] std::vector<prekey::PrekeyBundle> issue_prekeys(const identity::Identity& identity,
                                                                std::size_t count, std::uint64_t expiry) {
    const std::size_t held = rx_.prekeys_outstanding();
    const std::size_t room = held >= MAX_PREKEYS ? 0 : MAX_PREKEYS - held;
    return rx_.issue_prekeys(identity, std::min(count, room), expiry);
  }

  // snapshot writes the channel in the layout above, in a wiped buffer.
  [[nodiscard]] SecretBytes snapshot() const;

  // restore rebuilds a channel from a snapshot and prunes the prekeys expired
  // at `now`. Absent for a wrong version, truncation, a count above its cap,
  // an item longer than MAX_BLOB or trailing bytes; every count is compared
  // with its cap before anything is reserved for it. A prekey slice that does
  // not parse is skipped; any non-zero delivered byte reads as delivered.
  [[nodiscard]] static std::optional<OfflineChannel> restore(const Secret<32>& root,
                                                             const identity::PublicKey& my_id,
                                                             const identity::PublicKey& their_id,
                                                             std::uint64_t now, ByteView bytes);

  [[nodiscard]] const std::vector<OutboxItem>& items() const noexcept { return outbox_; }
  [[nodiscard]] const offline::SenderOffline& tx() const noexcept { return tx_; }
  [[nodiscard]] const offline::RecipientOffline& rx() const noexcept { return rx_; }

 private:
  OfflineChannel(offline::SenderOffline tx, offline::RecipientOffline rx, std::vector<OutboxItem> outbox) noexcept
      : outbox_(std::move(outbox)), tx_(std::move(tx)), rx_(std::move(rx)) {}

  std::vector<OutboxItem> outbox_;
  offline::SenderOffline tx_;
  offline::RecipientOffline rx_;
};

}  // namespace quenlix::outbox
