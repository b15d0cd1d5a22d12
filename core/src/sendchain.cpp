// sendchain.cpp: send and receive hash chains.
#include "quenlix/sendchain.hpp"

#include <vector>

namespace quenlix::sendchain {

namespace {

constexpr std::string_view CHAIN_INIT_LABEL = "quenlix/v1/async/chain-init";
constexpr std::string_view MSG_LABEL = "quenlix/v1/async/msg";
constexpr std::string_view CHAIN_LABEL = "quenlix/v1/async/chain";
constexpr std::string_view ENC_LABEL = "quenlix/v1/async/enc";
constexpr std::string_view NONCE_LABEL = "quenlix/v1/async/nonce";
constexpr std::string_view PCS_LABEL = "quenlix/v1/async/pcs-mixin";

// open_with decrypts a frame's ciphertext under the message key of `index`.
std::optional<Bytes> open_with(const MessageKey& mk, std::uint64_t index, ByteView ciphertext) {
  const MessageAead k = msg_aead(mk);
  const auto header = aad(index);
  return crypto::open(k.key, k.nonce, header, ciphertext);
}

}  // namespace

std::string_view to_string(AsyncError e) noexcept {
  switch (e) {
    case AsyncError::Malformed: return "Malformed";
    case AsyncError::Replay: return "Replay";
    case AsyncError::TooManySkipped: return "TooManySkipped";
    case AsyncError::Decrypt: return "Decrypt";
  }
  return "AsyncError(?)";
}

std::ostream& operator<<(std::ostream& os, AsyncError e) { return os << to_string(e); }

// --- derivations -------------------------------------------------------------------

Secret<32> hmac32(ByteView key, std::initializer_list<ByteView> parts) noexcept {
  return crypto::hmac_sha256(key, parts);
}

ChainKey initial_chain_key(const Secret<32>& root, const Bytes32& sender_id) noexcept {
  return hmac32(root.view(), {as_bytes(CHAIN_INIT_LABEL), sender_id});
}

StepKeys step(const ChainKey& ck) noexcept {
  return {hmac32(ck.view(), {as_bytes(MSG_LABEL)}), hmac32(ck.view(), {as_bytes(CHAIN_LABEL)})};
}

MessageAead msg_aead(const MessageKey& mk) noexcept {
  MessageAead out{hmac32(mk.view(), {as_bytes(ENC_LABEL)}), {}};
  const Secret<32> n = hmac32(mk.view(), {as_bytes(NONCE_LABEL)});
  std::memcpy(out.nonce.data(), n.data(), out.nonce.size());
  return out;
}

ChainKey pcs_reseed_key(const ChainKey& ck, const HybridSecret& ss, const BundleId& bundle_id) noexcept {
  return hmac32(ck.view(), {as_bytes(PCS_LABEL), bundle_id, ss.view()});
}

ByteArray<FRAME_HEADER_LEN> aad(std::uint64_t index) noexcept {
  ByteArray<FRAME_HEADER_LEN> out;
  out[0] = FRAME_VERSION;
  store_u64_be(out.data() + 1, index);
  return out;
}

// --- SendChain -------------------------------------------------------------------------

SendChain SendChain::from_root(const Secret<32>& root, const Bytes32& my_id) noexcept {
  return SendChain(initial_chain_key(root, my_id), 0);
}

SendChain SendChain::from_state(ChainKey ck, std::uint64_t index) noexcept {
  return SendChain(std::move(ck), index);
}

void SendChain::pcs_mix_in(const HybridSecret& ss, const BundleId& bundle_id) noexcept {
  ck_ = pcs_reseed_key(ck_, ss, bundle_id);
}

bool SendChain::seal_next_into(ByteView plaintext, MutableByteView out) noexcept {
  if (out.size() != frame_len(plaintext.size())) fatal("quenlix: seal_next_into output has the wrong length");
  if (exhausted()) return false;
  StepKeys s = step(ck_);
  const MessageAead k = msg_aead(s.message_key);
  const auto header = aad(index_);
  std::memcpy(out.data(), header.data(), header.size());
  crypto::seal_into(k.key, k.nonce, header, plaintext, out.subspan(FRAME_HEADER_LEN));
  ck_ = std::move(s.chain_key);
  ++index_;
  return true;
}

std::optional<Bytes> SendChain::seal_next(ByteView plaintext) {
  if (exhausted()) return std::nullopt;
  Bytes frame(frame_len(plaintext.size()));
  if (!seal_next_into(plaintext, frame)) return std::nullopt;
  return frame;
}

// --- RecvChain -------------------------------------------------------------------------

RecvChain RecvChain::from_root(const Secret<32>& root, const Bytes32& their_id) noexcept {
  return RecvChain(initial_chain_key(root, their_id), 0);
}

RecvChain RecvChain::from_state(ChainKey ck, std::uint64_t next_index) noexcept {
  return RecvChain(std::move(ck), next_index);
}

RecvChain RecvChain::clone() const {
  RecvChain out(ck_.clone(), next_index_);
  for (const auto& [i, mk] : skipped_) out.skipped_.emplace_hint(out.skipped_.end(), i, mk.clone());
  return out;
}

void RecvChain::pcs_mix_in(const HybridSecret& ss, const BundleId& bundle_id) noexcept {
  ck_ = pcs_reseed_key(ck_, ss, bundle_id);
}

Result<ParsedFrame, AsyncError> RecvChain::parse(ByteView frame) noexcept {
  if (frame.size() < FRAME_HEADER_LEN || frame[0] != FRAME_VERSION) return unexpected(AsyncError::Malformed);
  return ParsedFrame{load_u64_be(frame.data() + 1), frame.subspan(FRAME_HEADER_LEN)};
}

Result<Bytes, AsyncError> RecvChain::open(ByteView frame) { return open_from(frame, ck_, false); }

Result<Bytes, AsyncError> RecvChain::open_mixed(ByteView frame, const HybridSecret& ss,
                                                const BundleId& bundle_id) {
  const ChainKey mixed = pcs_reseed_key(ck_, ss, bundle_id);
  return open_from(frame, mixed, true);
}

Result<Bytes, AsyncError> RecvChain::open_from(ByteView frame, const ChainKey& base, bool replace_base) {
  const auto parsed = parse(frame);
  if (!parsed) return unexpected(parsed.error());
  const std::uint64_t i = parsed->index;

  if (i < next_index_) {
    // A late or repeated frame: only a key kept from an earlier walk opens it,
    // and the key is spent only when the frame really opens.
    const auto it = skipped_.find(i);
    if (it == skipped_.end()) return unexpected(AsyncError::Replay);
    auto pt = open_with(it->second, i, parsed->ciphertext);
    if (!pt) return unexpected(AsyncError::Decrypt);
    skipped_.erase(it);
    if (replace_base) ck_ = base.clone();
    return std::move(*pt);
  }

  // Both bounds are decided on the public index alone, before any key is
  // derived: a frame claiming a far index costs nothing. next_index_ can only
  // reach LAST_INDEX through a forged saved state; a frame at LAST_INDEX is
  // refused because the chain could not move past it.
  const std::uint64_t gap = i - next_index_;
  if (gap > MAX_SKIP || i == LAST_INDEX) return unexpected(AsyncError::TooManySkipped);

  // Walk a staged copy of the chain; the pending keys of the gap are kept
  // aside until the frame has opened.
  std::vector<std::pair<std::uint64_t, MessageKey>> pending;
  pending.reserve(static_cast<std::size_t>(gap));
  ChainKey walk = base.clone();
  MessageKey mk;
  for (std::uint64_t j = next_index_;; ++j) {
    StepKeys s = step(walk);
    walk = std::move(s.chain_key);
    if (j == i) {
      mk = std::move(s.message_key);
      break;
    }
    pending.emplace_back(j, std::move(s.message_key));
  }

  auto pt = open_with(mk, i, parsed->ciphertext);
  if (!pt) return unexpected(AsyncError::Decrypt);

  // Commit in order: the gap's keys, the chain key, the position.
  for (auto& [j, key] : pending) skipped_.insert_or_assign(j, std::move(key));
  while (skipped_.size() > MAX_SKIPPED_KEYS) skipped_.erase(skipped_.begin());
  ck_ = std::move(walk);
  next_index_ = i + 1;
  return std::move(*pt);
}

}  // namespace quenlix::sendchain
