// outbox.cpp: the offline channel, its outbox and its snapshot.
#include "quenlix/outbox.hpp"

#include <algorithm>

namespace quenlix::outbox {

OfflineChannel::OfflineChannel(const Secret<32>& root, const identity::PublicKey& my_id,
                               const identity::PublicKey& their_id) noexcept
    : tx_(root, my_id), rx_(root, their_id) {}

std::optional<std::uint64_t> OfflineChannel::queue(ByteView plaintext, const prekey::PrekeyBundle* mix) {
  // Fails closed at the cap: nothing is composed and the chain does not move.
  if (pending_count() >= MAX_ITEMS) return std::nullopt;
  // An envelope longer than MAX_BLOB could never be deposited or ingested,
  // and restore refuses a snapshot that holds one, which would lose the whole
  // channel's keys. Its length follows from the plaintext length alone, so it
  // is refused here, before composing moves the chain. (The first test keeps
  // envelope_len's arithmetic far from overflow.)
  if (plaintext.size() > MAX_BLOB || offline::envelope_len(plaintext.size(), mix != nullptr) > MAX_BLOB) {
    return std::nullopt;
  }
  const std::uint64_t seq = tx_.next_seq();
  auto blob = tx_.compose(plaintext, mix);
  if (!blob) return std::nullopt;
  outbox_.push_back({seq, std::move(*blob), false});
  return seq;
}

std::vector<Pending> OfflineChannel::pending() const {
  std::vector<Pending> out;
  out.reserve(outbox_.size());
  for (const OutboxItem& item : outbox_) {
    if (!item.delivered) out.push_back({item.seq, item.blob});
  }
  return out;
}

std::size_t OfflineChannel::pending_count() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(outbox_.begin(), outbox_.end(), [](const OutboxItem& i) { return !i.delivered; }));
}

void OfflineChannel::mark_delivered(std::uint64_t seq) {
  const auto it = std::find_if(outbox_.begin(), outbox_.end(), [seq](const OutboxItem& i) { return i.seq == seq; });
  if (it == outbox_.end()) return;
  it->delivered = true;
  std::erase_if(outbox_, [](const OutboxItem& i) { return i.delivered; });
}

std::vector<Bytes> OfflineChannel::deliver(std::span<const Bytes> pulled) {
  std::vector<Bytes> out;
  for (const Bytes& blob : pulled) {
    if (auto pt = rx_.ingest(blob)) out.push_back(std::move(*pt));
  }
  return out;
}

SecretBytes OfflineChannel::snapshot() const {
  // The prekeys are written straight into the one wiped buffer (the order of
  // export_prekeys), leaving no other copy of them behind.
  const auto& prekeys = rx_.prekeys();
  std::size_t len = SNAPSHOT_FIXED_LEN + prekeys.size() * prekey::PREKEY_LEN;
  for (const OutboxItem& item : outbox_) len += ITEM_HEADER_LEN + item.blob.size();

  SecretBytes out(len);
  std::uint8_t* p = out.data();
  auto put = [&p](ByteView v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  auto put_u32 = [&p](std::size_t v) {
    store_u32_be(p, static_cast<std::uint32_t>(v));
    p += 4;
  };
  auto put_u64 = [&p](std::uint64_t v) {
    store_u64_be(p, v);
    p += 8;
  };

  *p++ = SNAPSHOT_VERSION;
  const sendchain::ChainState tx = tx_.state();
  put(tx.ck.view());
  put_u64(tx.index);
  const sendchain::ChainState rx = rx_.state();
  put(rx.ck.view());
  put_u64(rx.index);
  put_u32(prekeys.size());
  for (const auto& [id, pk] : prekeys) {
    pk.write_to(MutableByteView(p, prekey::PREKEY_LEN));
    p += prekey::PREKEY_LEN;
  }
  put_u32(outbox_.size());
  for (const OutboxItem& item : outbox_) {
    put_u64(item.seq);
    *p++ = item.delivered ? 1 : 0;
    put_u32(item.blob.size());
    put(item.blob);
  }
  return out;
}

std::optional<OfflineChannel> OfflineChannel::restore(const Secret<32>& root, const identity::PublicKey& my_id,
                                                      const identity::PublicKey& their_id, std::uint64_t now,
                                                      ByteView bytes) {
  Reader r(bytes);
  const auto version = r.read_u8();
  if (!version || *version != SNAPSHOT_VERSION) return std::nullopt;
  auto tx_ck = r.read_bytes(32);
  const auto tx_index = r.read_u64();
  auto rx_ck = r.read_bytes(32);
  const auto rx_index = r.read_u64();
  if (!tx_ck || !tx_index || !rx_ck || !rx_index) return std::nullopt;

  offline::RecipientOffline rx =
      offline::RecipientOffline::from_state(root, their_id, *sendchain::ChainKey::from(*rx_ck), *rx_index);

  // Each count is checked against its cap before anything is reserved for
  // it, and every slice is read before it is used: a hostile count can force
  // neither a large allocation nor a read past the end.
  const auto p = r.read_u32();
  if (!p || *p > MAX_PREKEYS) return std::nullopt;
  std::vector<ByteView> slices;
  slices.reserve(*p);
  for (std::uint32_t i = 0; i < *p; ++i) {
    const auto slice = r.read_bytes(prekey::PREKEY_LEN);
    if (!slice) return std::nullopt;
    slices.push_back(*slice);
  }

  const auto n = r.read_u32();
  if (!n || *n > MAX_ITEMS) return std::nullopt;
  std::vector<OutboxItem> items;
  items.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    const auto seq = r.read_u64();
    const auto delivered = r.read_u8();
    const auto len = r.read_u32();
    if (!seq || !delivered || !len || *len > MAX_BLOB) return std::nullopt;
    const auto blob = r.read_bytes(*len);
    if (!blob) return std::nullopt;
    items.push_back({*seq, to_bytes(*blob), *delivered != 0});
  }
  if (!r.at_end()) return std::nullopt;

  // The prekeys are parsed only once the whole snapshot is known to be sound.
  rx.import_prekeys(slices);
  rx.prune_prekeys(now);
  offline::SenderOffline tx =
      offline::SenderOffline::from_state(root, my_id, *sendchain::ChainKey::from(*tx_ck), *tx_index);
  return OfflineChannel(std::move(tx), std::move(rx), std::move(items));
}

}  // namespace quenlix::outbox
