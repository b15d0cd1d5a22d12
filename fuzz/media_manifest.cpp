// Fuzz Manifest::from_bytes: whatever it accepts must write back to the very
// same bytes, and nothing may crash it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quenlix/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quenlix::media::Manifest;
  const auto m = Manifest::from_bytes(quenlix::ByteView(data, size));
  if (!m) return 0;
  const auto again = m->to_bytes();
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) __builtin_trap();
  return 0;
}
