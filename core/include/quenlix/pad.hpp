// pad.hpp: length padding of offline envelope plaintexts.
//
// A relay sees only ciphertext sizes. Framing the content with its exact
// length and filling it up to whole 256-byte buckets makes every short
// message look alike from the outside; the recipient strips the frame after
// the envelope has been opened.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlix/common.hpp"

namespace quenlix::pad {

// BUCKET: every padded frame is a whole, non-zero multiple of this.
inline constexpr std::size_t BUCKET = 256;
// LENGTH_LEN: the 4-byte big-endian content length in front of the content.
inline constexpr std::size_t LENGTH_LEN = 4;
// MAX_CONTENT: the length field is 32 bits wide and nothing wider.
inline constexpr std::uint64_t MAX_CONTENT = 0xffffffffULL;

// padded_len is the length of the frame for `content_len` bytes of content:
// ceil((content_len + 4) / 256) * 256. The caller keeps content_len within
// MAX_CONTENT, so the sum cannot overflow.
[[nodiscard]] constexpr std::size_t padded_len(std::size_t content_len) noexcept {
  return (content_len + LENGTH_LEN + BUCKET - 1) / BUCKET * BUCKET;
}

static_assert(padded_len(0) == 256 && padded_len(252) == 256 && padded_len(253) == 512);

// pad returns length(4) || content || zero fill, one allocation. Content longer
// than MAX_CONTENT is a caller's error and stops the process: the length field
// could not carry it.
[[nodiscard]] Bytes pad(ByteView content);

// frame_in_place turns a buffer of padded_len(content_len) bytes whose content
// already sits at offset 4 into a padded frame: it writes the length field
// and zeroes the fill. Lets a caller build the frame inside a larger buffer
// (the envelope) without a second copy. A buffer of the wrong length or
// content over MAX_CONTENT is a caller's error and stops the process.
void frame_in_place(MutableByteView frame, std::size_t content_len) noexcept;

// unpad returns a view of the content inside `padded` (no copy), or absent when
// the frame is shorter than 4 bytes or declares more content than it holds.
// The fill is not inspected and the length need not be a bucket multiple.
[[nodiscard]] std::optional<ByteView> unpad(ByteView padded) noexcept;

}  // namespace quenlix::pad
