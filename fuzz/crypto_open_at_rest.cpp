// Fuzz target for crypto::open_at_rest.
//
// The first input byte picks a mode. Mode 0 opens the rest as a blob under a
// fixed key: anything is allowed except a crash, an out-of-bounds read or a
// plaintext whose length does not match the blob. Otherwise the rest is a
// plaintext: sealed at rest it must open to the same bytes, and the blob with
// one bit flipped (position chosen by the input), cut short or opened under
// another AAD must be absent.
#include <cstddef>
#include <cstdint>

#include "quenlix/crypto.hpp"

namespace {

using namespace quenlix;

const Secret<32>& master_key() {
  static const Secret<32> key = [] {
    Secret<32> k;
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return k;
  }();
  return key;
}

constexpr std::string_view AAD = "quenlix/fuzz-at-rest/v1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);

  if (data[0] == 0) {
    const auto opened = crypto::open_at_rest(master_key(), as_bytes(AAD), rest);
    if (opened && opened->size() + crypto::AT_REST_OVERHEAD != rest.size()) __builtin_trap();
    return 0;
  }

  const Bytes blob = crypto::seal_at_rest(master_key(), as_bytes(AAD), rest);
  if (blob.size() != rest.size() + crypto::AT_REST_OVERHEAD) __builtin_trap();
  const auto opened = crypto::open_at_rest(master_key(), as_bytes(AAD), blob);
  if (!opened || !ct::equal(opened->view(), rest)) __builtin_trap();

  Bytes tampered = blob;
  const std::size_t bit = (std::size_t{data[0]} * 131 + rest.size()) % (blob.size() * 8);
  tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  if (crypto::open_at_rest(master_key(), as_bytes(AAD), tampered)) __builtin_trap();
  if (crypto::open_at_rest(master_key(), as_bytes(AAD), ByteView(blob).first(blob.size() - 1))) __builtin_trap();
  if (crypto::open_at_rest(master_key(), as_bytes("quenlix/other/v1"), blob)) __builtin_trap();
  return 0;
}
