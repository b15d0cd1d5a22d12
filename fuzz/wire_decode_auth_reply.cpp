// Fuzz target: decode_auth_reply over arbitrary bytes. An accepted input must
// re-encode to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quenlix/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  auto decoded = wire::decode_auth_reply(in);
  if (!decoded) return 0;
  const Bytes again = wire::encode_auth_reply(*decoded);
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  return 0;
}
