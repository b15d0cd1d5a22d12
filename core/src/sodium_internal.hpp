// sodium_internal.hpp: the one place that initialises libsodium.
#pragma once

namespace quenlix::detail {

// ensure_sodium runs sodium_init once (thread-safe); every module that calls
// libsodium directly calls this first. A failure stops the process.
void ensure_sodium() noexcept;

}  // namespace quenlix::detail
