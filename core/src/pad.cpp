// pad.cpp: length padding to 256-byte buckets.
#include "quenlix/pad.hpp"

namespace quenlix::pad {

// Output is a 4-byte big-endian length, the content, then zeros up to padded_len; oversize content
// is fatal, not an error.
Bytes pad(ByteView content) {
  if (content.size() > MAX_CONTENT) fatal("quenlix: pad content longer than 2^32 - 1 bytes");
  Bytes out;
  out.reserve(content.size() + LENGTH_LEN + BUCKET);
  out.resize(LENGTH_LEN);
  store_u32_be(out.data(), static_cast<std::uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(padded_len(content.size()), 0);
  return out;
}

// For content already placed after the length field: writes the length and zeroes the tail; the
// buffer must be exactly padded_len.
void frame_in_place(MutableByteView frame, std::size_t content_len) noexcept {
  if (content_len > MAX_CONTENT || frame.size() != padded_len(content_len)) {
    fatal("quenlix: frame_in_place called with a buffer that does not fit the content");
  }
  store_u32_be(frame.data(), static_cast<std::uint32_t>(content_len));
  std::fill(frame.begin() + static_cast<std::ptrdiff_t>(LENGTH_LEN + content_len), frame.end(),
            std::uint8_t{0});
}

// Returns a view into padded, not a copy; bytes after the stated length are ignored.
std::optional<ByteView> unpad(ByteView padded) noexcept {
  if (padded.size() < LENGTH_LEN) return std::nullopt;
  // Widened to 64 bits: 4 + L cannot overflow for any 32-bit L.
  const std::uint64_t len = load_u32_be(padded.data());
  // A stated length running past the buffer is rejected.
  if (LENGTH_LEN + len > padded.size()) return std::nullopt;
  return padded.subspan(LENGTH_LEN, static_cast<std::size_t>(len));
}

}  // namespace quenlix::pad
