// sendchain.hpp: the symmetric hash chains that carry each direction of an
// offline conversation.
//
// The sender holds a SendChain, the recipient the matching RecvChain, both
// seeded from the pairwise root and the sender's identity key. Every frame
// gets a fresh message key and the chain key is replaced (and the old one
// wiped) after each step, so a later compromise of the chain state does not
// expose earlier frames. A one-time prekey exchange can re-seed both ends
// (pcs_mix_in), after which a stolen chain state is useless again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"

namespace quenlix::sendchain {

// AsyncError is why RecvChain::open refused a frame.
enum class AsyncError : std::uint8_t {
  Malformed,       // shorter than the 9-byte header or not version 0x01
  Replay,          // below the chain position and no key held for it
  TooManySkipped,  // further ahead than MAX_SKIP, or past the last index
  Decrypt,         // the tag did not verify
};
[[nodiscard]] std::string_view to_string(AsyncError e) noexcept;
std::ostream& operator<<(std::ostream& os, AsyncError e);

// MAX_SKIP: the most frame indices a single open may pass over. Distinct from
// the ratchet's constant of the same name.
inline constexpr std::uint64_t MAX_SKIP = 2000;

// MAX_SKIPPED_KEYS caps the skipped-key store as a whole. Frames from the
// genuine sender are the only thing that adds keys (a forged frame never
// commits), but a sender that keeps skipping ahead, or a long run of lost
// envelopes, would otherwise grow it without end. When a commit takes the
// store over the cap, the keys of the lowest indices go first: they belong to
// the oldest missing frames, the least likely ever to arrive, and a frame
// whose key was dropped reads as Replay. The cap is twice MAX_SKIP, so a
// single gap of exactly MAX_SKIP always fits whole.
inline constexpr std::size_t MAX_SKIPPED_KEYS = 2 * MAX_SKIP;

// LAST_INDEX: indices never wrap. A send chain standing at this index seals
// nothing more, and no frame carrying it is ever opened, so the largest index
// a frame can carry is LAST_INDEX - 1.
inline constexpr std::uint64_t LAST_INDEX = UINT64_MAX;

inline constexpr std::uint8_t FRAME_VERSION = 0x01;
inline constexpr std::size_t FRAME_HEADER_LEN = 9;  // version(1) || index(8), the AAD
inline constexpr std::size_t FRAME_OVERHEAD = FRAME_HEADER_LEN + crypto::TAG_LEN;
static_assert(FRAME_OVERHEAD == 25);

// frame_len is the length of the frame that seals `plaintext_len` bytes.
[[nodiscard]] constexpr std::size_t frame_len(std::size_t plaintext_len) noexcept {
  return FRAME_OVERHEAD + plaintext_len;
}

using ChainKey = Secret<32>;
using MessageKey = Secret<32>;
// HybridSecret is the 64-byte X25519 || ML-KEM secret of a prekey mix-in.
using HybridSecret = Secret<64>;
using BundleId = Bytes16;

// ChainState is what a chain exports for persistence: the chain key and the
// index the next frame will carry (next_index for a receive chain).
struct ChainState {
  ChainKey ck;
  std::uint64_t index;
};

// StepKeys is the result of one chain step.
struct StepKeys {
  MessageKey message_key;
  ChainKey chain_key;  // the next chain key
};

// MessageAead is the AEAD key and nonce a message key derives.
struct MessageAead {
  crypto::AeadKey key;
  crypto::Nonce nonce;
};

// hmac32 is HMAC-SHA-256 of the concatenated parts under `key`, in a wiped
// buffer.
[[nodiscard]] Secret<32> hmac32(ByteView key, std::initializer_list<ByteView> parts) noexcept;

// initial_chain_key: HMAC(root, "quenlix/v1/async/chain-init" || sender_id),
// where sender_id is the identity key of the side that sends on this chain.
[[nodiscard]] ChainKey initial_chain_key(const Secret<32>& root, const Bytes32& sender_id) noexcept;

// step: message key HMAC(ck, "quenlix/v1/async/msg"), next chain key
// HMAC(ck, "quenlix/v1/async/chain").
[[nodiscard]] StepKeys step(const ChainKey& ck) noexcept;

// msg_aead: key HMAC(mk, "quenlix/v1/async/enc"), nonce the first 12 bytes of
// HMAC(mk, "quenlix/v1/async/nonce").
[[nodiscard]] MessageAead msg_aead(const MessageKey& mk) noexcept;

// pcs_reseed_key: HMAC(ck, "quenlix/v1/async/pcs-mixin" || bundle_id || ss);
// the bundle id comes before the 64-byte hybrid secret.
[[nodiscard]] ChainKey pcs_reseed_key(const ChainKey& ck, const HybridSecret& ss,
                                      const BundleId& bundle_id) noexcept;

// aad is 0x01 || index (8 bytes, big-endian): a frame's header, authenticated.
[[nodiscard]] ByteArray<FRAME_HEADER_LEN> aad(std::uint64_t index) noexcept;

// SendChain seals frames: version(1) || index(8) || ChaCha20-Poly1305 of the
// plaintext under the index's message key, with the first 9 bytes as AAD.
// Sealing is deterministic, so the same state and plaintext give the same
// frame, and each message key serves exactly one frame.
class SendChain {
 public:
  [[nodiscard]] static SendChain from_root(const Secret<32>& root, const Bytes32& my_id) noexcept;
  [[nodiscard]] static SendChain from_state(ChainKey ck, std::uint64_t index) noexcept;

  // state copies out the chain key and the index of the next frame.
  [[nodiscard]] ChainState state() const noexcept { return {ck_.clone(), index_}; }
  [[nodiscard]] std::uint64_t next_index() const noexcept { return index_; }
  // exhausted: the chain stands at LAST_INDEX and can seal no further frame.
  [[nodiscard]] bool exhausted() const noexcept { return index_ == LAST_INDEX; }

  // pcs_mix_in replaces the chain key by pcs_reseed_key(ck, ss, bundle_id);
  // the index is unchanged.
  void pcs_mix_in(const HybridSecret& ss, const BundleId& bundle_id) noexcept;

  // seal_next returns the next frame and advances the chain; absent (chain
  // unchanged) only when the chain is exhausted.
  [[nodiscard]] std::optional<Bytes> seal_next(ByteView plaintext);

  // seal_next_into writes the next frame into `out`, which must be exactly
  // frame_len(plaintext.size()) bytes and must not overlap the plaintext.
  // False, with nothing written and the chain unchanged, when exhausted.
  [[nodiscard]] bool seal_next_into(ByteView plaintext, MutableByteView out) noexcept;

 private:
  SendChain(ChainKey ck, std::uint64_t index) noexcept : ck_(std::move(ck)), index_(index) {}
  ChainKey ck_;
  std::uint64_t index_;
};

// ParsedFrame is a frame's index and a view of its ciphertext (tag included).
struct ParsedFrame {
  std::uint64_t index;
  ByteView ciphertext;
};

// RecvChain opens frames in any order within MAX_SKIP of its position,
// detects replays, and never lets a refused frame change it.
class RecvChain {
 public:
  [[nodiscard]] static RecvChain from_root(const Secret<32>& root, const Bytes32& their_id) noexcept;
  // from_state rebuilds a chain with an empty skipped store: frames below
  // next_index can no longer be opened and read as Replay.
  [[nodiscard]] static RecvChain from_state(ChainKey ck, std::uint64_t next_index) noexcept;

  RecvChain(RecvChain&&) noexcept = default;
  RecvChain& operator=(RecvChain&&) noexcept = default;
  // clone is a deep copy, skipped keys included.
  [[nodiscard]] RecvChain clone() const;

  // state copies out the chain key and next index; skipped keys are not part
  // of it.
  [[nodiscard]] ChainState state() const noexcept { return {ck_.clone(), next_index_}; }
  [[nodiscard]] std::uint64_t next_index() const noexcept { return next_index_; }
  [[nodiscard]] std::size_t skipped_count() const noexcept { return skipped_.size(); }

  // pcs_mix_in replaces the chain key by pcs_reseed_key(ck, ss, bundle_id);
  // next_index and the skipped keys are unchanged.
  void pcs_mix_in(const HybridSecret& ss, const BundleId& bundle_id) noexcept;

  // parse splits a frame into index and ciphertext; Malformed when shorter
  // than 9 bytes or not version 0x01.
  [[nodiscard]] static Result<ParsedFrame, AsyncError> parse(ByteView frame) noexcept;

  // open returns the plaintext of a frame, or why it was refused. It decrypts
  // with staged keys and commits only when the tag verifies: every refusal
  // leaves chain key, next_index and skipped keys exactly as they were, so a
  // forged frame can never make a genuine one unreadable.
  [[nodiscard]] Result<Bytes, AsyncError> open(ByteView frame);

  // open_mixed opens a frame as a copy of this chain re-seeded with
  // pcs_mix_in(ss, bundle_id) would, and on success becomes that copy; on
  // failure the chain is untouched. Equivalent to clone + pcs_mix_in + open +
  // replace, without copying the skipped store.
  [[nodiscard]] Result<Bytes, AsyncError> open_mixed(ByteView frame, const HybridSecret& ss,
                                                     const BundleId& bundle_id);

 private:
  RecvChain(ChainKey ck, std::uint64_t next_index) noexcept : ck_(std::move(ck)), next_index_(next_index) {}
  // open_from walks from `base` (the chain key standing at next_index) and on
  // success makes the walked key, or `base` itself for a frame from the
  // skipped store, the chain key when `replace_base` is set.
  Result<Bytes, AsyncError> open_from(ByteView frame, const ChainKey& base, bool replace_base);

  ChainKey ck_;
  std::uint64_t next_index_;
  std::map<std::uint64_t, MessageKey> skipped_;
};

}  // namespace quenlix::sendchain
