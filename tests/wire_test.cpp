// wire_test.cpp: frames over sinks and sources, their refusals, and the
// handshake message codecs.
#include "quenlix/wire.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace quenlix::wire {
namespace {

// Fills n bytes with (i*7 + 1) truncated to 8 bits, so position 0 holds 1, position 1 holds 8, and
// position 37 holds 260 mod 256 = 4. Neighbouring bytes differ, so a shifted or reordered payload
// fails comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

std::string as_string(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Bytes as_bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Wraps the given bytes in an input string stream and reads exactly one frame through
// StreamSource, so a test can decode raw wire bytes.
Result<Frame, IoError> read_from(ByteView stream_bytes) {
  std::istringstream in(as_string(stream_bytes));
  StreamSource src(in);
  return read_frame(src);
}

// --- frames --------------------------------------------------------------------

TEST(Frame, RoundTripsAtTheSizeBounds) {
  // Checks the empty payload, a one-byte payload and the largest allowed payload. Each wire frame
  // is a version byte, a type byte, a big-endian 32-bit length, then the payload.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, MAX_FRAME}) {
    SCOPED_TRACE(n);
    std::ostringstream out;
    StreamSink sink(out);
    const Bytes payload = pattern(n);
    ASSERT_TRUE(write_frame(sink, TYPE_MSG, payload));
    const Bytes wire = as_bytes_of(out.str());
    ASSERT_EQ(wire.size(), FRAME_HEADER_LEN + n);
    EXPECT_EQ(wire[0], WIRE_VERSION);
    EXPECT_EQ(wire[1], TYPE_MSG);
    EXPECT_EQ(load_u32_be(wire.data() + 2), n);
    auto frame = read_from(wire);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->msg_type, TYPE_MSG);
    EXPECT_EQ(frame->payload, payload);
  }
}

// One byte over MAX_FRAME must fail with InvalidInput. The empty output shows the size check runs
// before the header is written.
TEST(Frame, OversizePayloadIsRefusedBeforeAnythingIsWritten) {
  std::ostringstream out;
  StreamSink sink(out);
  auto r = write_frame(sink, TYPE_MSG, pattern(MAX_FRAME + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "frame too large");
  EXPECT_TRUE(out.str().empty());
}

// One stringstream serves both the sink and the source, so frames are read back in the order they
// were written. Every type value, including 0 and 0xff, comes back unchanged.
TEST(Frame, TypeByteIsReturnedUnchecked) {
  std::stringstream io;
  StreamSink sink(io);
  for (std::uint8_t t : {0, 1, 0x7f, 0xff}) ASSERT_TRUE(write_frame(sink, t, pattern(3)));
  StreamSource src(io);
  for (std::uint8_t t : {0, 1, 0x7f, 0xff}) {
    auto f = read_frame(src);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_type, t);
  }
}

// A refused header consumes exactly its 6 bytes and reads no payload.
TEST(Frame, BadHeadersAreRefusedAfterSixBytes) {
  struct Case {
    std::string_view name;
    Bytes header;
    std::string_view message;
  };
  // The length bytes are big-endian, so 00 01 00 01 gives 65537. Both version cases use a small
  // length of 4, so only the version byte can cause the refusal.
  const Case cases[] = {
      {"version 0", {0, TYPE_MSG, 0, 0, 0, 4}, "unsupported wire version"},
      {"version 2", {2, TYPE_MSG, 0, 0, 0, 4}, "unsupported wire version"},
      {"length 65537", {1, TYPE_MSG, 0, 1, 0, 1}, "frame exceeds size cap"},
      {"length 2^32-1", {1, TYPE_MSG, 0xff, 0xff, 0xff, 0xff}, "frame exceeds size cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(as_string(concat({c.header, as_bytes("rest")})));
    StreamSource src(in);
    auto f = read_frame(src);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(f.error().message, c.message);
    // "rest" still sits in the stream after the failure. That shows read_frame took only the six
    // header bytes and did not start on the payload.
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");
  }
}

TEST(Frame, StreamEndingInsideHeaderOrPayloadIsUnexpectedEof) {
  std::ostringstream out;
  StreamSink sink(out);
  ASSERT_TRUE(write_frame(sink, TYPE_MSG, pattern(20)));
  const Bytes wire = as_bytes_of(out.str());
  // The frame is 6 + 20 = 26 bytes long, so cut runs from 0 to 25. Cut 0 is an empty stream, cuts
  // 1 to 5 end inside the header, and 6 to 25 end inside the payload. All of them must report
  // UnexpectedEof.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto f = read_from(ByteView(wire).first(cut));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoErrorKind::UnexpectedEof);
  }
}

// A source that hands out one byte at a time still yields whole frames.
struct TrickleSource {
  ByteView data;
  std::size_t pos = 0;
  // Returns 0 at the end of the data, which read_frame treats as end of stream. Otherwise it
  // copies one byte into buf[0], so it relies on the caller never passing an empty buffer.
  Result<std::size_t, IoError> read_some(MutableByteView buf) {
    if (pos == data.size()) return std::size_t{0};
    buf[0] = data[pos++];
    return std::size_t{1};
  }
};

TEST(Frame, ShortReadsAreAssembled) {
  // The header declares a length of 5 and exactly 5 payload bytes follow, so the reader must loop
  // 11 times to assemble the frame.
  const Bytes wire = concat({ByteArray<6>{1, TYPE_MSG, 0, 0, 0, 5}, pattern(5)});
  TrickleSource src{wire};
  auto f = read_frame(src);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, pattern(5));
}

// Errors of the sink or source come back as they were reported.
struct BrokenSink {
  int writes = 0;
  // Succeeds on the first call and fails on the second. The test's "disk on fire" result therefore
  // shows that write_frame calls write_all at least twice.
  Result<void, IoError> write_all(ByteView) {
    if (++writes == 2) return unexpected(IoError{IoErrorKind::Other, "disk on fire", 28});
    return {};
  }
  // Fails every call, so a frame whose writes all succeed still reports this error. That shows
  // write_frame finishes with a flush.
  Result<void, IoError> flush() { return unexpected(IoError{IoErrorKind::Other, "flush refused"}); }
};
struct BrokenSource {
  Result<std::size_t, IoError> read_some(MutableByteView) {
    return unexpected(IoError{IoErrorKind::Other, "cable cut", 104});
  }
};

TEST(Frame, SinkAndSourceErrorsPassThrough) {
  BrokenSink sink;
  auto w = write_frame(sink, TYPE_MSG, pattern(4));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), (IoError{IoErrorKind::Other, "disk on fire", 28}));

  // Starting the counter at -10 keeps the few writes of one frame from reaching 2, so only the
  // flush failure can surface.
  BrokenSink flush_only{.writes = -10};
  auto fl = write_frame(flush_only, TYPE_MSG, pattern(4));
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().message, "flush refused");

  BrokenSource src;
  auto r = read_frame(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoErrorKind::Other, "cable cut", 104}));
}

// Over a socket pair: frames cross, and writing to a peer that hung up is an
// EPIPE error, not a signal that kills the process.
TEST(FdAdapters, FramesCrossASocketPairAndAHangUpIsAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdSink a(fds[0]);
  FdSource b(fds[1]);
  // A 1000-byte frame followed by an empty frame with type 0x42 checks that frame boundaries
  // survive a stream socket. An empty payload still produces a readable frame.
  ASSERT_TRUE(write_frame(a, TYPE_MSG, pattern(1000)));
  ASSERT_TRUE(write_frame(a, 0x42, {}));
  auto f1 = read_frame(b);
  auto f2 = read_frame(b);
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->payload, pattern(1000));
  EXPECT_EQ(f2->msg_type, 0x42);
  EXPECT_TRUE(f2->payload.empty());

  ::close(fds[1]);
  auto w = write_frame(a, TYPE_MSG, pattern(10));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::Other);
  EXPECT_EQ(w.error().os_error, EPIPE);
  ::close(fds[0]);
}

// The header promises 9 bytes but only 4 arrive before the write end closes. The reader sees end
// of file partway through the payload.
TEST(FdAdapters, PipeEndingMidFrameIsUnexpectedEof) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSink w(fds[1]);
  ASSERT_TRUE(w.write_all(ByteArray<6>{1, TYPE_MSG, 0, 0, 0, 9}));
  ASSERT_TRUE(w.write_all(pattern(4)));
  ::close(fds[1]);
  FdSource r(fds[0]);
  auto f = read_frame(r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoErrorKind::UnexpectedEof);
  ::close(fds[0]);

  // fds[0] has already been closed, so the read fails at the system call and the errno value EBADF
  // is kept in os_error.
  FdSource closed(fds[0]);
  auto e = read_frame(closed);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().os_error, EBADF);
}

// --- handshake codecs ------------------------------------------------------------

template <std::size_t N>
ByteArray<N> filled(std::uint8_t seed) {
  ByteArray<N> a;
  // Byte i is seed + i*13 truncated to 8 bits. Different seeds give each field its own contents,
  // so two swapped fields would not compare equal.
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + i * 13);
  return a;
}

handshake::ResponderHello sample_hello() { return {filled<32>(1), {filled<pqkem::ENCAPSULATION_KEY_LEN>(2)}}; }
handshake::InitiatorReply sample_reply() { return {filled<32>(3), {filled<pqkem::CIPHERTEXT_LEN>(4)}}; }
handshake::AuthReply sample_auth_reply() { return {sample_reply(), filled<32>(5), filled<64>(6)}; }
handshake::AuthConfirm sample_confirm() { return {filled<32>(7), filled<64>(8)}; }

TEST(Codecs, RoundTripWithFieldsAtTheirOffsets) {
  const auto h = sample_hello();
  const Bytes hb = encode_hello(h);
  // 1216 bytes = 32 for x_pub + the encapsulation key, which starts at offset 32.
  ASSERT_EQ(hb.size(), 1216u);
  EXPECT_TRUE(std::equal(h.x_pub.begin(), h.x_pub.end(), hb.begin()));
  EXPECT_TRUE(std::equal(h.ek.bytes.begin(), h.ek.bytes.end(), hb.begin() + 32));
  EXPECT_EQ(decode_hello(hb), h);

  const auto r = sample_reply();
  const Bytes rb = encode_reply(r);
  // 1120 bytes = 32-byte public value + ciphertext at offset 32.
  ASSERT_EQ(rb.size(), 1120u);
  EXPECT_TRUE(std::equal(r.ct.bytes.begin(), r.ct.bytes.end(), rb.begin() + 32));
  EXPECT_EQ(decode_reply(rb), r);

  const auto a = sample_auth_reply();
  const Bytes ab = encode_auth_reply(a);
  ASSERT_EQ(ab.size(), 1216u);
  // The auth reply starts with the exact bytes of the plain reply (0 to 1119). id_pub follows at
  // 1120 and the 64-byte signature at 1152, so 1120 + 32 + 64 = 1216.
  EXPECT_EQ(Bytes(ab.begin(), ab.begin() + 1120), rb);
  EXPECT_TRUE(std::equal(a.id_pub.begin(), a.id_pub.end(), ab.begin() + 1120));
  EXPECT_TRUE(std::equal(a.sig.begin(), a.sig.end(), ab.begin() + 1152));
  EXPECT_EQ(decode_auth_reply(ab), a);

  const auto c = sample_confirm();
  const Bytes cb = encode_auth_confirm(c);
  // 96 bytes = a 32-byte field + a 64-byte signature at offset 32.
  ASSERT_EQ(cb.size(), 96u);
  EXPECT_TRUE(std::equal(c.sig.begin(), c.sig.end(), cb.begin() + 32));
  EXPECT_EQ(decode_auth_confirm(cb), c);
}

// Each decoder accepts only its exact length. One byte short, one byte long, empty, nine bytes, or
// another message's encoding all produce an empty result. An encoded plain reply (1120 bytes) is
// also rejected by the auth reply decoder, which expects 1216.
TEST(Codecs, WrongLengthsAreAbsent) {
  const Bytes hello = encode_hello(sample_hello());
  const Bytes reply = encode_reply(sample_reply());
  const Bytes auth = encode_auth_reply(sample_auth_reply());
  const Bytes confirm = encode_auth_confirm(sample_confirm());
  const Bytes nine(9, 0);
  auto longer = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  EXPECT_FALSE(decode_hello(nine));
  EXPECT_FALSE(decode_hello({}));
  EXPECT_FALSE(decode_hello(ByteView(hello).first(hello.size() - 1)));
  EXPECT_FALSE(decode_hello(longer(hello)));
  EXPECT_FALSE(decode_reply(nine));
  EXPECT_FALSE(decode_reply(ByteView(reply).subspan(1)));
  EXPECT_FALSE(decode_reply(longer(reply)));
  EXPECT_FALSE(decode_auth_reply(ByteView(auth).first(auth.size() - 1)));
  EXPECT_FALSE(decode_auth_reply(longer(auth)));
  EXPECT_FALSE(decode_auth_reply(reply));
  EXPECT_FALSE(decode_auth_confirm(ByteView(confirm).subspan(1)));
  EXPECT_FALSE(decode_auth_confirm(longer(confirm)));
}

}  // namespace
}  // namespace quenlix::wire
