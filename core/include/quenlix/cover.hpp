// cover.hpp: the pieces of a cover-traffic policy.
//
// A client that polls on a fixed clock and deposits only when it has something
// to say shows its activity to anyone watching the relay. These functions give
// jittered delays for polls and deposits, the rule that an empty deposit slot
// carries a cover blob, cover blobs of a real envelope's size that look random,
// and the per-epoch token a client deposits its cover under. They are pure: the
// caller passes its random numbers and seeds in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quenlix/common.hpp"

namespace quenlix::cover {

inline constexpr std::string_view COVER_DEPOSIT_LABEL = "quenlix/v1/cover-deposit";
inline constexpr std::string_view SELF_TOKEN_LABEL = "quenlix/v1/cover-self-token";
static_assert(COVER_DEPOSIT_LABEL.size() == 24 && SELF_TOKEN_LABEL.size() == 27);

// jittered_delay_ms is floor(base/2) + (rand mod (base + 1)), and 0 for base 0:
// uniform over [base/2, base/2 + base] for a uniform rand, with mean base for
// an even base. base_ms is meant to stay at or below 2^63; above that the
// result saturates at 2^64 - 1 instead of wrapping.
[[nodiscard]] std::uint64_t jittered_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept;

// next_poll_delay_ms and next_cover_deposit_delay_ms share the jitter rule; the
// application gives cover deposits the longer base.
[[nodiscard]] std::uint64_t next_poll_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept;
[[nodiscard]] std::uint64_t next_cover_deposit_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept;

// should_send_cover: a deposit slot carries the real blob when one is pending,
// a cover blob otherwise.
[[nodiscard]] constexpr bool should_send_cover(bool has_pending_real) noexcept { return !has_pending_real; }

// cover_blob is the first `len` bytes of the stream HMAC(seed,
// "quenlix/v1/cover-deposit" || i as 4 bytes), i = 0, 1, ... The caller draws
// a fresh seed per blob, so that cover blobs cannot be linked, and asks for a
// real envelope's length, so that they cannot be told apart by size. len must
// not exceed 32 * (2^32 - 1).
[[nodiscard]] Bytes cover_blob(const Secret<32>& seed, std::size_t len);

// self_deposit_token is HMAC(device_secret, "quenlix/v1/cover-self-token" ||
// epoch as 8 bytes): where a client deposits cover addressed to itself.
[[nodiscard]] Bytes32 self_deposit_token(const Secret<32>& device_secret, std::uint64_t epoch) noexcept;

}  // namespace quenlix::cover
