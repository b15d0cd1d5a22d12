// wire.cpp: frame headers, the descriptor and iostream adapters, and the
// handshake message codecs.
#include "quenlix/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>
#include <system_error>

namespace quenlix::wire {

std::string_view to_string(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, IoErrorKind kind) { return os << to_string(kind); }

// The errno is shown only when it is nonzero, which is the case only for errors made by os_error.
std::ostream& operator<<(std::ostream& os, const IoError& e) {
  os << e.kind << ": " << e.message;
  if (e.os_error != 0) os << " (errno " << e.os_error << ")";
  return os;
}

namespace {

IoError os_error(std::string_view what, int err) {
  return IoError{IoErrorKind::Other, std::string(what) + ": " + std::system_category().message(err), err};
}

}  // namespace

namespace detail {

IoError frame_too_large() { return {IoErrorKind::InvalidInput, "frame too large"}; }
IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "unexpected end of stream"}; }

// Byte 0 holds the version, byte 1 the message type and bytes 2 to 5 the big-endian body length;
// check_header reads the same offsets but does not check the type.
ByteArray<FRAME_HEADER_LEN> frame_header(std::uint8_t msg_type, std::uint32_t length) noexcept {
  ByteArray<FRAME_HEADER_LEN> h{WIRE_VERSION, msg_type};
  store_u32_be(h.data() + 2, length);
  return h;
}

// The version and the size cap are both checked before any body bytes are read, so a huge declared
// length is refused without reserving memory for it.
Result<std::uint32_t, IoError> check_header(const ByteArray<FRAME_HEADER_LEN>& header) {
  if (header[0] != WIRE_VERSION) return unexpected(IoError{IoErrorKind::InvalidData, "unsupported wire version"});
  const std::uint32_t length = load_u32_be(header.data() + 2);
  if (length > MAX_FRAME) return unexpected(IoError{IoErrorKind::InvalidData, "frame exceeds size cap"});
  return length;
}

}  // namespace detail

// --- adapters ------------------------------------------------------------------

Result<void, IoError> FdSink::write_all(ByteView bytes) {
  // The loop repeats until every byte is written, because send and write may accept only part of
  // the buffer.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint8_t* p = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    ssize_t n;
    if (is_socket_) {
      // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE. If
      // the descriptor is not a socket, ENOTSOCK switches this sink to write for this and all
      // later calls, and the same bytes are retried.
      n = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        is_socket_ = false;
        continue;
      }
    } else {
      n = ::write(fd_, p, left);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error("write", errno));
    }
    // A write that takes no bytes is reported as an error, because retrying it could loop forever.
    if (n == 0) return unexpected(IoError{IoErrorKind::Other, "write: descriptor accepted no bytes"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t, IoError> FdSource::read_some(MutableByteView buf) {
  for (;;) {
    // A count of 0 means end of stream; only EINTR is retried, and every other failure is returned
    // with its errno.
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(os_error("read", errno));
  }
}

Result<void, IoError> StreamSink::write_all(ByteView bytes) {
  // The stream's state is checked after the whole write instead of counting bytes, because
  // ostream::write does not report partial writes.
  os_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!*os_) return unexpected(IoError{IoErrorKind::Other, "output stream failed"});
  return {};
}

Result<void, IoError> StreamSink::flush() {
  os_->flush();
  if (!*os_) return unexpected(IoError{IoErrorKind::Other, "output stream failed"});
  return {};
}

Result<std::size_t, IoError> StreamSource::read_some(MutableByteView buf) {
  if (is_->bad()) return unexpected(IoError{IoErrorKind::Other, "input stream failed"});
  // An exhausted stream gives 0, the same end-of-stream signal that FdSource::read_some gives.
  if (is_->eof()) return std::size_t{0};
  is_->read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  // got can be shorter than buf at end of stream, and that still counts as success.
  const auto got = static_cast<std::size_t>(is_->gcount());
  // A short read at end of stream sets failbit with eofbit; only badbit, or
  // failbit without eofbit, is an error of the stream itself.
  if (is_->bad() || (is_->fail() && !is_->eof())) {
    return unexpected(IoError{IoErrorKind::Other, "input stream failed"});
  }
  return got;
}

// --- handshake codecs ------------------------------------------------------------

Bytes encode_hello(const handshake::ResponderHello& h) {
  // The 32-byte x_pub comes first, then the key bytes, and decode_hello splits the input at the
  // same point.
  Bytes out = concat({h.x_pub, h.ek.bytes});
  return out;
}

// The exact length is checked first; the bytes after x_pub are checked by the encapsulation-key
// parser, and a rejection there makes the whole hello invalid.
std::optional<handshake::ResponderHello> decode_hello(ByteView b) {
  if (b.size() != HELLO_LEN) return std::nullopt;
  auto ek = pqkem::encapsulation_key_from_bytes(b.subspan(32));
  if (!ek) return std::nullopt;
  handshake::ResponderHello h{{}, std::move(*ek)};
  std::memcpy(h.x_pub.data(), b.data(), 32);
  return h;
}

Bytes encode_reply(const handshake::InitiatorReply& r) { return concat({r.x_pub, r.ct.bytes}); }

std::optional<handshake::InitiatorReply> decode_reply(ByteView b) {
  if (b.size() != REPLY_LEN) return std::nullopt;
  auto ct = pqkem::ciphertext_from_bytes(b.subspan(32));
  if (!ct) return std::nullopt;
  handshake::InitiatorReply r{{}, std::move(*ct)};
  std::memcpy(r.x_pub.data(), b.data(), 32);
  return r;
}

// The layout is the reply's own encoding, then the 32-byte id_pub, then the 64-byte sig.
Bytes encode_auth_reply(const handshake::AuthReply& a) {
  return concat({a.reply.x_pub, a.reply.ct.bytes, a.id_pub, a.sig});
}

std::optional<handshake::AuthReply> decode_auth_reply(ByteView b) {
  if (b.size() != AUTH_REPLY_LEN) return std::nullopt;
  // The first REPLY_LEN bytes go through decode_reply, so the ciphertext there gets the same
  // checks as a plain reply.
  auto reply = decode_reply(b.first(REPLY_LEN));
  if (!reply) return std::nullopt;
  handshake::AuthReply a{std::move(*reply), {}, {}};
  std::memcpy(a.id_pub.data(), b.data() + REPLY_LEN, 32);
  std::memcpy(a.sig.data(), b.data() + REPLY_LEN + 32, 64);
  return a;
}

Bytes encode_auth_confirm(const handshake::AuthConfirm& c) { return concat({c.id_pub, c.sig}); }

// Only the total length is checked; id_pub sits at bytes 0 to 31 and sig at bytes 32 to 95, and
// neither is validated here.
std::optional<handshake::AuthConfirm> decode_auth_confirm(ByteView b) {
  if (b.size() != AUTH_CONFIRM_LEN) return std::nullopt;
  handshake::AuthConfirm c{};
  std::memcpy(c.id_pub.data(), b.data(), 32);
  std::memcpy(c.sig.data(), b.data() + 32, 64);
  return c;
}

}  // namespace quenlix::wire
