// utf8_internal.hpp: strict UTF-8 validation for the texts the library stores
// or carries (message log texts, media MIME types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quenlix/common.hpp"

namespace quenlix::detail {

// is_utf8 accepts exactly the well-formed UTF-8 of RFC 3629 section 4:
// shortest form only, no UTF-16 surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Every text a parser accepts must be one its writer could have
// produced, so the checks here are the ones a reader on the other side makes.
[[nodiscard]] inline bool is_utf8(ByteView s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII, the common case for names and addresses, eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range carries the shortest-form, surrogate and
    // U+10FFFF rules (RFC 3629 section 4, the UTF8-2/3/4 productions).
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      return false;  // 0x80..0xC1 (continuation or overlong lead), 0xF5..0xFF
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

[[nodiscard]] inline bool is_utf8(std::string_view s) noexcept { return is_utf8(as_bytes(s)); }

}  // namespace quenlix::detail
