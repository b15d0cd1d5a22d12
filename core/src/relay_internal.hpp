// relay_internal.hpp: the request builder with its random source passed in,
// so that tests can show a failing source is reported rather than fatal.
#pragma once

#include "quenlix/relay.hpp"

namespace quenlix::relay::detail {

// RandomSource fills its argument and returns false when the source failed.
using RandomSource = bool (*)(MutableByteView) noexcept;

[[nodiscard]] std::optional<Request> build_with(RandomSource random, std::uint8_t op,
                                                const AccessKey* access_key, const Token& token,
                                                std::uint64_t timestamp, ByteView blob,
                                                std::uint8_t difficulty) noexcept;

}  // namespace quenlix::relay::detail
