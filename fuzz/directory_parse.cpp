// Fuzzes directory::parse: whatever it accepts must serialize back to exactly
// the input bytes.
#include <cstddef>
#include <cstdint>

#include "quenlix/directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  const auto record = directory::parse(in);
  if (!record) return 0;
  if (record->addresses.size() > directory::MAX_ADDRS) __builtin_trap();
  const auto again = directory::serialize(*record);
  if (!again || *again != Bytes(in.begin(), in.end())) __builtin_trap();
  return 0;
}
