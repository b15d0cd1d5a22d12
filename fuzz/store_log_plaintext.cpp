// Fuzz the message log's plaintext parser (the bytes inside the at-rest
// blob): whatever it accepts must encode back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quenlix::store::LogCodec;
  const auto log = LogCodec::parse(quenlix::ByteView(data, size));
  if (!log) return 0;
  const quenlix::SecretBytes again = LogCodec::encode(*log);
  if (again.size() != size || (size != 0 && std::memcmp(again.data(), data, size) != 0)) __builtin_trap();
  return 0;
}
