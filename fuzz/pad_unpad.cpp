// Fuzz target: unpad never reads outside its input, and what it accepts pads
// back to the same content (and to the same bytes for a canonical frame).
#include <cstddef>
#include <cstdint>

#include "quenlix/pad.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  const auto content = pad::unpad(in);
  if (!content) return 0;
  if (content->data() != data + pad::LENGTH_LEN || content->size() + pad::LENGTH_LEN > size) __builtin_trap();
  const Bytes again = pad::pad(*content);
  const auto back = pad::unpad(again);
  if (!back || !std::equal(back->begin(), back->end(), content->begin(), content->end())) __builtin_trap();
  const bool canonical = size == pad::padded_len(content->size()) &&
                         std::all_of(in.begin() + static_cast<std::ptrdiff_t>(pad::LENGTH_LEN + content->size()),
                                     in.end(), [](std::uint8_t b) { return b == 0; });
  if (canonical && !std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  return 0;
}
