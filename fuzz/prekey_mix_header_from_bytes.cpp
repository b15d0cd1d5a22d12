// Fuzz target: MixHeader::from_bytes accepts only its exact length and
// re-encodes what it accepted byte for byte.
#include <cstddef>
#include <cstdint>

#include "fuzz_edits.hpp"
#include "quenlix/prekey.hpp"

namespace {

const quenlix::prekey::OneTimePrekey::Generated& genuine() {
  static const auto g = quenlix::prekey::OneTimePrekey::generate(quenlix::identity::Identity::generate(), 1);
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t raw_size) {
  using namespace quenlix;
  // Odd first byte: edit a genuine encoding; otherwise parse the bytes as they are.
  static const Bytes base = prekey::sender_mix(genuine().bundle)->header.to_bytes();
  const Bytes edited = raw_size > 0 && (raw[0] & 1) ? fuzzing::apply_edits(base, ByteView(raw + 1, raw_size - 1)) : Bytes(raw, raw + raw_size);
  const std::uint8_t* data = edited.data();
  const std::size_t size = edited.size();
  const auto h = prekey::MixHeader::from_bytes(ByteView(data, size));
  if (!h) return 0;
  const Bytes again = h->to_bytes();
  if (size != prekey::MIX_HEADER_LEN || !std::equal(again.begin(), again.end(), data, data + size)) __builtin_trap();
  return 0;
}
