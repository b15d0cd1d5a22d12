// pqkem_decapsulate: arbitrary bytes as a ciphertext against a fixed key.
// Parsing must accept exactly the 1088-byte inputs and re-encode them
// unchanged; decapsulation must never crash and must be deterministic.
#include <cstddef>
#include <cstdint>

#include "quenlix/pqkem.hpp"

using namespace quenlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pqkem::KeyPair kp = [] {
    Bytes32 d{}, z{};
    d.fill(0x42);
    z.fill(0x24);
    return pqkem::generate_derand(d, z);
  }();

  const ByteView in(data, size);
  auto ct = pqkem::ciphertext_from_bytes(in);
  if (ct.has_value() != (size == pqkem::CIPHERTEXT_LEN)) __builtin_trap();
  if (!ct) return 0;
  if (pqkem::ciphertext_to_bytes(*ct) != to_bytes(in)) __builtin_trap();

  auto k1 = pqkem::decapsulate(kp.dk, *ct);
  auto k2 = pqkem::decapsulate(kp.dk, *ct);
  if (!(k1 == k2)) __builtin_trap();
  return 0;
}
