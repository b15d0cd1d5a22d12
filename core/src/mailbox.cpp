// mailbox.cpp: mailbox derivations and the oblivious relay.
#include "quenlix/mailbox.hpp"

#include "quenlix/crypto.hpp"

namespace quenlix::mailbox {

Token token(const QueueSecret& queue_secret, std::uint64_t epoch) noexcept {
  std::uint8_t e[8];
  // The epoch is fed to the HMAC as 8 big-endian bytes after the label, so one queue secret yields
  // a different token for each epoch.
  store_u64_be(e, epoch);
  return crypto::hmac_sha256(queue_secret.view(), {as_bytes(TOKEN_LABEL), ByteView(e)}).array();
}

Secret<32> box_key(const QueueSecret& queue_secret) noexcept {
  return crypto::hmac_sha256(queue_secret.view(), as_bytes(BOX_KEY_LABEL));
}

QueueSecret queue_secret_from_passphrase(std::string_view passphrase) noexcept {
  // The fixed label is the HMAC key and the passphrase the message, so the same passphrase always
  // gives the same queue secret.
  return crypto::hmac_sha256(as_bytes(QUEUE_SECRET_LABEL), as_bytes(passphrase));
}

void ObliviousRelay::deposit(const Token& token, Bytes blob) { store_[token].push_back(std::move(blob)); }

std::vector<Bytes> ObliviousRelay::pull(const Token& token) {
  // Extracting the node removes the token's whole queue, so each deposited blob comes back from at
  // most one pull; an unknown token gives an empty vector.
  auto node = store_.extract(token);
  if (node.empty()) return {};
  return std::move(node.mapped());
}

}  // namespace quenlix::mailbox
