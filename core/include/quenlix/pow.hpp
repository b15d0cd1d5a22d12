// pow.hpp: the proof of work that a relay asks of every request.
//
// A client searches for a 64-bit nonce whose stamp, SHA-256 over
// "quenlix/v1/pow" || challenge || nonce (8 bytes big-endian), begins with at
// least `difficulty` zero bits. Checking costs one hash; finding costs about
// 2^difficulty. The functions are pure: no state, no clock, no randomness.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quenlix/common.hpp"

namespace quenlix::pow {

inline constexpr std::string_view LABEL = "quenlix/v1/pow";
static_assert(LABEL.size() == 14);

// stamp_hash is SHA-256 over LABEL || challenge || nonce as 8 bytes big-endian.
[[nodiscard]] Bytes32 stamp_hash(ByteView challenge, std::uint64_t nonce) noexcept;

// leading_zero_bits reads the digest as one 256-bit big-endian number and
// counts its leading zero bits (256 for the all-zero digest).
[[nodiscard]] std::uint32_t leading_zero_bits(const Bytes32& hash) noexcept;

// verify is true exactly when the stamp of (challenge, nonce) has at least
// `difficulty` leading zero bits; every nonce verifies at difficulty 0. It
// costs one SHA-256, so a relay refuses a bad stamp cheaply.
[[nodiscard]] bool verify(ByteView challenge, std::uint8_t difficulty, std::uint64_t nonce) noexcept;

// solve returns the smallest nonce, searching 0, 1, ... 2^64 - 1, that verifies:
// the same (challenge, difficulty) always gives the same nonce. Absent only if
// the whole 64-bit range fails. It runs about 2^difficulty trials on the
// caller's thread, one SHA-256 compression each, and allocates nothing.
[[nodiscard]] std::optional<std::uint64_t> solve(ByteView challenge, std::uint8_t difficulty) noexcept;

}  // namespace quenlix::pow
