// Fuzz target: read_frame over arbitrary bytes. Every accepted frame must
// re-encode to exactly the bytes it was read from; a refusal must never leave
// a short payload behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quenlix/wire.hpp"

namespace {

struct SpanSource {
  quenlix::ByteView data;
  std::size_t pos = 0;
  // Hands out at most 7 bytes per call so that reads are assembled from
  // pieces, as on a socket.
  quenlix::Result<std::size_t, quenlix::wire::IoError> read_some(quenlix::MutableByteView buf) {
    const std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t{7}});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  }
};

struct VectorSink {
  quenlix::Bytes out;
  quenlix::Result<void, quenlix::wire::IoError> write_all(quenlix::ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  quenlix::Result<void, quenlix::wire::IoError> flush() { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlix;
  SpanSource src{ByteView(data, size)};
  for (;;) {
    const std::size_t start = src.pos;
    auto frame = wire::read_frame(src);
    if (!frame) {
      const auto kind = frame.error().kind;
      // A refused header consumes exactly its 6 bytes.
      if (kind == wire::IoErrorKind::InvalidData && src.pos != start + wire::FRAME_HEADER_LEN) __builtin_trap();
      if (kind == wire::IoErrorKind::UnexpectedEof && src.pos != size) __builtin_trap();
      if (kind == wire::IoErrorKind::InvalidInput || kind == wire::IoErrorKind::Other) __builtin_trap();
      break;
    }
    if (frame->payload.size() > wire::MAX_FRAME) __builtin_trap();
    VectorSink sink;
    if (!wire::write_frame(sink, frame->msg_type, frame->payload)) __builtin_trap();
    if (sink.out.size() != src.pos - start || !std::equal(sink.out.begin(), sink.out.end(), data + start)) {
      __builtin_trap();
    }
  }
  return 0;
}
