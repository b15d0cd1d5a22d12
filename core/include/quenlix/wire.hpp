// wire.hpp: frames for a live session over a byte stream, and the fixed-layout
// encodings of the four handshake messages.
//
// A frame is version(1) || type(1) || length(4, big-endian) || payload. The
// library defines only TYPE_MSG; other type codes are the application's, and
// read_frame returns whatever type byte it finds.
//
// The byte stream is the application's. A byte sink or byte source is any
// type that models the ByteSink or ByteSource concept below; adapters for a
// POSIX file descriptor (a socket, a pipe) and for iostreams are provided.
#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "quenlix/common.hpp"
#include "quenlix/handshake.hpp"

namespace quenlix::wire {

inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::uint8_t TYPE_MSG = 3;
// MAX_FRAME is the largest payload; the 6 header bytes are not counted.
inline constexpr std::size_t MAX_FRAME = 65536;
inline constexpr std::size_t FRAME_HEADER_LEN = 6;

inline constexpr std::size_t HELLO_LEN = 32 + pqkem::ENCAPSULATION_KEY_LEN;
inline constexpr std::size_t REPLY_LEN = 32 + pqkem::CIPHERTEXT_LEN;
inline constexpr std::size_t AUTH_REPLY_LEN = REPLY_LEN + 32 + 64;
inline constexpr std::size_t AUTH_CONFIRM_LEN = 32 + 64;
static_assert(HELLO_LEN == 1216 && REPLY_LEN == 1120 && AUTH_REPLY_LEN == 1216 && AUTH_CONFIRM_LEN == 96);

// ---------------------------------------------------------------------------
// I/O errors

// IoErrorKind: Other is an error the sink or source reported itself.
enum class IoErrorKind { InvalidInput, InvalidData, UnexpectedEof, Other };

[[nodiscard]] std::string_view to_string(IoErrorKind kind) noexcept;
std::ostream& operator<<(std::ostream& os, IoErrorKind kind);

// IoError carries a kind and a message text; os_error is the errno value when
// a file-descriptor adapter failed, otherwise 0.
struct IoError {
  IoErrorKind kind;
  std::string message;
  int os_error = 0;
  friend bool operator==(const IoError&, const IoError&) = default;
};

std::ostream& operator<<(std::ostream& os, const IoError& e);

// ---------------------------------------------------------------------------
// Byte sinks and sources

// ByteSink: write_all writes every byte or fails (a partial write may have
// reached the stream before the failure); flush pushes buffered bytes out.
template <typename S>
concept ByteSink = requires(S& sink, ByteView bytes) {
  { sink.write_all(bytes) } -> std::same_as<Result<void, IoError>>;
  { sink.flush() } -> std::same_as<Result<void, IoError>>;
};

// ByteSource: read_some is called with a non-empty buffer and stores between 1
// and buf.size() bytes, returning how many; 0 means the stream has ended.
template <typename S>
concept ByteSource = requires(S& source, MutableByteView buf) {
  { source.read_some(buf) } -> std::same_as<Result<std::size_t, IoError>>;
};

// FdSink writes to a file descriptor it does not own. On a socket it sends
// with MSG_NOSIGNAL, so a peer that hung up is an EPIPE error rather than a
// signal; on a pipe the application decides what SIGPIPE does. Interrupted
// and partial writes are retried.
class FdSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] Result<void, IoError> write_all(ByteView bytes);
  // flush succeeds at once: a descriptor has no user-space buffer.
  [[nodiscard]] Result<void, IoError> flush() { return {}; }

 private:
  int fd_;
  bool is_socket_ = true;  // cleared after the first ENOTSOCK
};

// FdSource reads from a file descriptor it does not own; interrupted reads are
// retried.
class FdSource {
 public:
  explicit FdSource(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] Result<std::size_t, IoError> read_some(MutableByteView buf);

 private:
  int fd_;
};

// StreamSink writes to an std::ostream it does not own.
class StreamSink {
 public:
  explicit StreamSink(std::ostream& os) noexcept : os_(&os) {}
  [[nodiscard]] Result<void, IoError> write_all(ByteView bytes);
  [[nodiscard]] Result<void, IoError> flush();

 private:
  std::ostream* os_;
};

// StreamSource reads from an std::istream it does not own.
class StreamSource {
 public:
  explicit StreamSource(std::istream& is) noexcept : is_(&is) {}
  [[nodiscard]] Result<std::size_t, IoError> read_some(MutableByteView buf);

 private:
  std::istream* is_;
};

static_assert(ByteSink<FdSink> && ByteSink<StreamSink>);
static_assert(ByteSource<FdSource> && ByteSource<StreamSource>);

// ---------------------------------------------------------------------------
// Frames

// Frame is what read_frame returns: the type byte, unchecked, and the payload.
struct Frame {
  std::uint8_t msg_type;
  Bytes payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

namespace detail {

[[nodiscard]] IoError frame_too_large();
[[nodiscard]] IoError unexpected_eof();
[[nodiscard]] ByteArray<FRAME_HEADER_LEN> frame_header(std::uint8_t msg_type, std::uint32_t length) noexcept;
// check_header returns the announced length once version and cap pass.
[[nodiscard]] Result<std::uint32_t, IoError> check_header(const ByteArray<FRAME_HEADER_LEN>& header);

// read_exact fills buf completely; an early end is UnexpectedEof.
template <ByteSource R>
[[nodiscard]] Result<void, IoError> read_exact(R& r, MutableByteView buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto got = r.read_some(buf.subspan(done));
    if (!got) return unexpected(got.error());
    // A source that claims more than it was given cannot be trusted with the
    // rest of the stream either.
    if (*got > buf.size() - done) return unexpected(IoError{IoErrorKind::Other, "byte source overran its buffer"});
    if (*got == 0) return unexpected(unexpected_eof());
    done += *got;
  }
  return {};
}

}  // namespace detail

// write_frame writes one frame and flushes. A payload above MAX_FRAME is
// refused (InvalidInput, "frame too large") before anything is written. The
// header and the payload are two whole writes; a sink error is returned as it
// came, and the header may already be out.
template <ByteSink W>
[[nodiscard]] Result<void, IoError> write_frame(W& w, std::uint8_t msg_type, ByteView payload) {
  if (payload.size() > MAX_FRAME) return unexpected(detail::frame_too_large());
  const auto header = detail::frame_header(msg_type, static_cast<std::uint32_t>(payload.size()));
  if (auto r = w.write_all(header); !r) return r;
  if (auto r = w.write_all(payload); !r) return r;
  return w.flush();
}

// read_frame reads one frame. A version other than WIRE_VERSION (InvalidData,
// "unsupported wire version") or a length above MAX_FRAME (InvalidData, "frame
// exceeds size cap") is refused after the 6 header bytes and before any
// payload byte is read or any buffer allocated, so a hostile header costs at
// most 64 KiB. A stream that ends inside the header or the payload is
// UnexpectedEof, never a short payload.
template <ByteSource R>
[[nodiscard]] Result<Frame, IoError> read_frame(R& r) {
  ByteArray<FRAME_HEADER_LEN> header;
  if (auto got = detail::read_exact(r, header); !got) return unexpected(got.error());
  auto length = detail::check_header(header);
  if (!length) return unexpected(length.error());
  Frame frame{header[1], Bytes(*length)};
  if (auto got = detail::read_exact(r, frame.payload); !got) return unexpected(got.error());
  return frame;
}

// ---------------------------------------------------------------------------
// Handshake codecs: fixed layouts, no length prefixes, no version byte. A hello
// and an AuthReply are both 1216 bytes: the frame type or the state of the
// exchange says which is expected. Decoders accept only the exact length and
// take keys and signatures as raw bytes (the handshake checks them).

[[nodiscard]] Bytes encode_hello(const handshake::ResponderHello& h);
[[nodiscard]] std::optional<handshake::ResponderHello> decode_hello(ByteView b);
[[nodiscard]] Bytes encode_reply(const handshake::InitiatorReply& r);
[[nodiscard]] std::optional<handshake::InitiatorReply> decode_reply(ByteView b);
[[nodiscard]] Bytes encode_auth_reply(const handshake::AuthReply& a);
[[nodiscard]] std::optional<handshake::AuthReply> decode_auth_reply(ByteView b);
[[nodiscard]] Bytes encode_auth_confirm(const handshake::AuthConfirm& c);
[[nodiscard]] std::optional<handshake::AuthConfirm> decode_auth_confirm(ByteView b);

}  // namespace quenlix::wire
