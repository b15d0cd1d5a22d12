// Fuzz target: parse_request over arbitrary bytes. Whatever it accepts must
// re-encode to exactly the input; shorter than a header must be refused.
#include <cstddef>
#include <cstdint>

#include "quenlix/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  const ByteView in(data, size);
  const auto parsed = relay::parse_request(in);
  if (parsed.has_value() != (size >= relay::HEADER_LEN)) __builtin_trap();
  if (!parsed) return 0;
  const Bytes again = relay::encode_request(parsed->request, parsed->blob);
  if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) __builtin_trap();
  return 0;
}
