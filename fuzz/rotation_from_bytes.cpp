// Fuzzes MigrationRecord::from_bytes (exactly 192 bytes, re-encodes to the
// input) and verify_migration on whatever it accepts: a record the fuzzer made
// up must never verify.
#include <cstddef>
#include <cstdint>

#include "quenlix/rotation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  using namespace quenlix::rotation;
  const ByteView in(data, size);
  const auto record = MigrationRecord::from_bytes(in);
  if (!record) {
    if (size == MIGRATION_RECORD_LEN) __builtin_trap();
    return 0;
  }
  if (size != MIGRATION_RECORD_LEN || record->to_bytes() != Bytes(in.begin(), in.end())) __builtin_trap();
  // Without the private keys the fuzzer cannot produce valid signatures; a
  // record that verifies would mean the checks were skipped.
  if (verify_migration(*record, record->old_pub)) __builtin_trap();
  return 0;
}
