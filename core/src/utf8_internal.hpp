// utf8_internal.hpp: strict UTF-8 validation for the texts our formats carry
// (contact names, address texts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenlix/common.hpp"

namespace quenlix::detail {

// is_valid_utf8 accepts exactly well-formed UTF-8 (RFC 3629): no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated
// sequence at the end. The input is public text; the checks branch freely.
[[nodiscard]] inline bool is_valid_utf8(ByteView s) noexcept {
  const std::uint8_t* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs dominate names and host names: skip eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;  // bounds of the second byte, per RFC 3629 section 4
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;        // overlong
      if (c == 0xED) hi = 0x9F;        // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;        // overlong
      if (c == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
      return false;  // continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept { return is_valid_utf8(as_bytes(s)); }

}  // namespace quenlix::detail
