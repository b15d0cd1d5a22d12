// fuzz_edits.hpp: lets a fuzz target start from a genuine encoding. Fixed-length
// formats (1304, 1136, 2456 bytes, snapshots) are hard to reach from random
// bytes; editing a valid encoding reaches their inner checks at once.
#pragma once

#include <cstdint>

#include "quenlix/common.hpp"

namespace quenlix::fuzzing {

// apply_edits reads (u16 at, u8 value) triples from `edits`: at < 0x8000 XORs
// value into byte at % size; otherwise the buffer is resized to at & 0x7fff
// (new bytes are value).
inline Bytes apply_edits(Bytes base, ByteView edits) {
  Reader r(edits);
  while (r.remaining() >= 3) {
    const std::uint16_t at = *r.read_u16();
    const std::uint8_t value = *r.read_u8();
    if (at & 0x8000) {
      base.resize(at & 0x7fff, value);
    } else if (!base.empty()) {
      base[at % base.size()] ^= value;
    }
  }
  return base;
}

}  // namespace quenlix::fuzzing
