// mailbox.hpp: token mailboxes, the simplest meeting place for two parties.
//
// Two parties who share a 32-byte queue secret meet at a token that changes
// every epoch, so that a relay cannot link one epoch's traffic to the next; the
// box key for the contents comes from the same secret. ObliviousRelay is an
// in-memory map from token to blobs with burn-on-read pulls and no admission
// checks at all; the relay with freshness, proof of work and quotas is
// relay::Relay.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/keyed_hash.hpp"

namespace quenlix::mailbox {

using Token = Bytes32;
using QueueSecret = Secret<32>;

inline constexpr std::string_view TOKEN_LABEL = "quenlix/v1/loc";
inline constexpr std::string_view BOX_KEY_LABEL = "quenlix/v1/boxkey";
inline constexpr std::string_view QUEUE_SECRET_LABEL = "quenlix/v1/queue-secret";
static_assert(TOKEN_LABEL.size() == 14 && BOX_KEY_LABEL.size() == 17 && QUEUE_SECRET_LABEL.size() == 23);

// token is HMAC(queue_secret, "quenlix/v1/loc" || epoch as 8 bytes): the
// mailbox location for one epoch, unrelated across epochs without the secret.
[[nodiscard]] Token token(const QueueSecret& queue_secret, std::uint64_t epoch) noexcept;

// box_key is HMAC(queue_secret, "quenlix/v1/boxkey"); it does not rotate.
[[nodiscard]] Secret<32> box_key(const QueueSecret& queue_secret) noexcept;

// queue_secret_from_passphrase is one HMAC keyed with "quenlix/v1/queue-secret"
// over the passphrase's UTF-8 bytes: deterministic, unsalted and unstretched,
// so it is only as strong as the passphrase.
[[nodiscard]] QueueSecret queue_secret_from_passphrase(std::string_view passphrase) noexcept;

// ObliviousRelay maps tokens to the blobs deposited under them, in deposit
// order. It has no limits, no expiry and no notion of time; a token is present
// only while it holds a blob. One owner: deposit and pull need exclusive access.
class ObliviousRelay {
 public:
  ObliviousRelay() = default;

  // deposit appends the blob (taken over) to the token's list.
  void deposit(const Token& token, Bytes blob);
  // pull removes and returns the token's whole list; empty if it holds nothing.
  [[nodiscard]] std::vector<Bytes> pull(const Token& token);
  [[nodiscard]] std::size_t occupied_tokens() const noexcept { return store_.size(); }

 private:
  std::unordered_map<Token, std::vector<Bytes>, detail::KeyedHasher> store_;
};

}  // namespace quenlix::mailbox
