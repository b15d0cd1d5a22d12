// Fuzz target: OneTimePrekey::from_bytes accepts only its exact length and
// re-encodes what it accepted byte for byte (the X25519 secret unclamped).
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
  static const Bytes base = to_bytes(genuine().prekey.to_bytes().view());
  const Bytes edited = raw_size > 0 && (raw[0] & 1) ? fuzzing::apply_edits(base, ByteView(raw + 1, raw_size - 1)) : Bytes(raw, raw + raw_size);
  const std::uint8_t* data = edited.data();
  const std::size_t size = edited.size();
  const auto p = prekey::OneTimePrekey::from_bytes(ByteView(data, size));
  if (!p) return 0;
  const SecretBytes again = p->to_bytes();
  if (size != prekey::PREKEY_LEN || !std::equal(again.data(), again.data() + again.size(), data, data + size)) {
    __builtin_trap();
  }
  return 0;
}
