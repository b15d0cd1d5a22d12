// Fuzz target: decode_blobs over arbitrary bytes. It must return normally; the
// blobs it keeps must be exactly the leading blobs of the input, and
// re-encoding them must reproduce those input bytes, with the count rewritten.
#include <cstddef>
#include <cstdint>

#include "quenlix/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  const std::vector<Bytes> blobs = relay::decode_blobs(in);
  if (size < 4) {
    if (!blobs.empty()) __builtin_trap();
    return 0;
  }
  const std::uint32_t declared = load_u32_be(data);
  if (blobs.size() > declared) __builtin_trap();
  const Bytes again = relay::encode_blobs(blobs);
  if (again.size() > size) __builtin_trap();
  if (!std::equal(again.begin() + 4, again.end(), in.begin() + 4)) __builtin_trap();
  // Stopping early is allowed only where the next blob is not fully present.
  if (blobs.size() < declared) {
    const std::size_t at = again.size();
    if (at + 4 <= size && at + 4 + load_u32_be(data + at) <= size) __builtin_trap();
  }
  if (relay::decode_blobs(again) != blobs) __builtin_trap();
  return 0;
}
