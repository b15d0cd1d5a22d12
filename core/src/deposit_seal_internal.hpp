// deposit_seal_internal.hpp: sealing of small messages deposited at a relay
// under a key both ends derive (invite deposits, migration records).
#pragma once

#include <optional>

#include "quenlix/common.hpp"

namespace quenlix::detail {

// DEPOSIT_SEAL_OVERHEAD: nonce(12) in front, tag(16) behind.
inline constexpr std::size_t DEPOSIT_SEAL_OVERHEAD = 12 + 16;

// seal_deposit returns nonce || ChaCha20-Poly1305(key, nonce, aad, plaintext)
// with a synthetic nonce: the first 12 bytes of HMAC(key,
// "quenlix/v1/deposit-nonce" || len(aad) as 8 bytes || aad || plaintext).
//
// The keys these deposits use are shared by everyone who holds the same
// invite or root, and more than one party may seal under one key, so no
// counter can be kept. A nonce bound to the whole message never repeats for
// two different messages under one key (short of an HMAC collision in 96
// bits), needs no random source and makes a retried deposit byte-identical.
// Sealing the same message twice gives the same bytes, which reveals only that
// it is the same message.
[[nodiscard]] Bytes seal_deposit(const Secret<32>& key, ByteView aad, ByteView plaintext);

// open_deposit reverses seal_deposit; absent for anything shorter than the
// overhead or a tag that does not verify.
[[nodiscard]] std::optional<Bytes> open_deposit(const Secret<32>& key, ByteView aad, ByteView blob);

}  // namespace quenlix::detail
