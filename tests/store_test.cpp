// store_test.cpp: the message log and its sealed form.
#include "quenlix/store.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "quenlix/crypto.hpp"
#include "store_internal.hpp"
#include "utf8_internal.hpp"

namespace quenlix::store {
namespace {

// Every byte of the key equals b, so key_of(3) and key_of(4) give two distinct keys for the
// wrong-key checks.
Secret<32> key_of(std::uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return Secret<32>(a);
}

// The four records cover both directions, timestamps 0 and UINT64_MAX, an empty text, multi-byte
// UTF-8 and a 300-byte text. EXPECT_TRUE reports a refused append without stopping the caller.
MessageLog sample_log() {
  MessageLog log;
  EXPECT_TRUE(log.append(Direction::Sent, 1'700'000'000'000, "hello"));
  EXPECT_TRUE(log.append(Direction::Received, 1'700'000'000'500, "grüße, 你好 🦊"));
  EXPECT_TRUE(log.append(Direction::Received, 0, ""));
  EXPECT_TRUE(log.append(Direction::Sent, UINT64_MAX, std::string(300, 'x')));
  return log;
}

TEST(MessageLog, RoundTripsInOrderWithEveryField) {
  const Secret<32> key = key_of(1);
  MessageLog empty;
  EXPECT_TRUE(empty.is_empty());

  MessageLog one;
  ASSERT_TRUE(one.append(Direction::Received, 1234, ""));

  struct Case {
    const char* name;
    MessageLog log;
  };
  // Each case holds its own copy of a log, so the loop reads fixed values while empty and one are
  // still used after it.
  const Case cases[] = {{"empty", empty}, {"one empty Received at 1234", one}, {"mixed", sample_log()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = c.log.to_encrypted(key);
    std::size_t plain = 0;
    // The plaintext size is a header per record plus its text bytes, and sealing adds a fixed
    // overhead. For the single empty record that is one header and no text.
    for (const auto& m : c.log.messages()) plain += RECORD_HEADER_LEN + m.text.size();
    EXPECT_EQ(blob.size(), plain + crypto::AT_REST_OVERHEAD);
    const auto back = MessageLog::from_encrypted(key, blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.log);
    EXPECT_EQ(back->len(), c.log.len());
  }
  // With no records the plaintext is empty, so this check and the size check above together hold
  // only if the at-rest overhead is 32 bytes.
  EXPECT_EQ(empty.to_encrypted(key).size(), 32u);
  const auto restored = MessageLog::from_encrypted(key, one.to_encrypted(key));
  ASSERT_TRUE(restored && restored->len() == 1);
  EXPECT_EQ(restored->messages()[0], (Message{Direction::Received, 1234, ""}));
}

TEST(MessageLog, PlaintextIsTheDocumentedRecords) {
  MessageLog log;
  // The timestamp is chosen so its eight bytes are distinct, which shows they are written
  // big-endian. "h\xC3\xA9" is 3 bytes, so its length field is 00 00 00 03.
  ASSERT_TRUE(log.append(Direction::Received, 0x0102030405060708, "h\xC3\xA9"));
  ASSERT_TRUE(log.append(Direction::Sent, 9, ""));
  const SecretBytes plain = LogCodec::encode(log);
  // Received encodes as 1 and Sent as 0. Each record is 1 direction byte, 8 timestamp bytes, a
  // 4-byte big-endian length and the text: 16 bytes, then 13 bytes, 29 in all.
  const Bytes expected = {1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 3, 'h', 0xC3, 0xA9,  //
                          0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  EXPECT_EQ(to_bytes(plain.view()), expected);

  // The blob is that plaintext sealed at rest under the log's label.
  const Secret<32> key = key_of(2);
  // Opening with MESSAGE_LOG_AAD succeeds, so the label is the associated data bound into the
  // seal.
  const auto opened = crypto::open_at_rest(key, as_bytes(MESSAGE_LOG_AAD), log.to_encrypted(key));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_bytes(opened->view()), expected);
}

TEST(MessageLog, WrongKeyAnyFlippedBitAndAnyTruncationAreAbsent) {
  MessageLog log;
  ASSERT_TRUE(log.append(Direction::Sent, 42, "short"));
  const Secret<32> key = key_of(3);
  const Bytes blob = log.to_encrypted(key);
  EXPECT_FALSE(MessageLog::from_encrypted(key_of(4), blob).has_value());
  // A genuine seal of the same records under the contacts label must still fail, so the label
  // keeps a contacts blob from loading as a log.
  EXPECT_FALSE(MessageLog::from_encrypted(
                   key, crypto::seal_at_rest(key, as_bytes("quenlix/contacts-at-rest/v1"), LogCodec::encode(log).view()))
                   .has_value());
  // Every bit of the blob, overhead bytes included, is flipped once, and each flip must fail.
  // ASSERT stops at the first bit that opens.
  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes b = blob;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(MessageLog::from_encrypted(key, b).has_value()) << "bit " << bit;
  }
  // Every proper prefix, the empty one included, must be refused.
  for (std::size_t len = 0; len < blob.size(); ++len) {
    ASSERT_FALSE(MessageLog::from_encrypted(key, ByteView(blob).first(len)).has_value()) << "length " << len;
  }
}

TEST(MessageLog, MalformedPlaintextsAreRefusedEvenWhenSealedGenuinely) {
  // Builds one record with timestamp 7 and the length field set to n. n may disagree with the text
  // actually appended, which is how the truncation cases are made.
  auto record = [](std::uint8_t dir, std::uint32_t n, Bytes text) {
    Bytes r = {dir, 0, 0, 0, 0, 0, 0, 0, 7,
               static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    r.insert(r.end(), text.begin(), text.end());
    return r;
  };
  // good is a 15-byte record: a 13-byte header plus "ok".
  const Bytes good = record(0, 2, {'o', 'k'});
  struct Case {
    const char* name;
    Bytes plaintext;
  };
  const Case cases[] = {
      {"12 zero bytes: shorter than a record header", Bytes(12, 0)},
      {"text length 100 with 5 bytes present", record(0, 100, {'a', 'b', 'c', 'd', 'e'})},
      {"length 0xFFFFFFFF past the end", record(1, 0xFFFF'FFFF, {'a'})},
      {"direction byte 2", record(2, 0, {})},
      {"direction byte 0xFF", record(0xFF, 0, {})},
      {"valid record then a partial header", concat({good, Bytes{1, 0, 0}})},
      {"valid record then one byte too few of text", concat({good, record(1, 3, {'a', 'b'})})},
      {"overlong encoding of '/'", record(0, 2, {0xC0, 0xAF})},
      {"UTF-16 surrogate", record(0, 3, {0xED, 0xA0, 0x80})},
      {"above U+10FFFF", record(0, 4, {0xF4, 0x90, 0x80, 0x80})},
      {"lone continuation byte", record(0, 1, {0x80})},
      {"sequence cut by the length", record(0, 2, {0xE2, 0x82})},
  };
  const Secret<32> key = key_of(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is refused both by the bare parser and after a genuine seal under the right key
    // and label. Authentication alone therefore does not let a bad plaintext through.
    EXPECT_FALSE(LogCodec::parse(c.plaintext).has_value());
    EXPECT_FALSE(
        MessageLog::from_encrypted(key, crypto::seal_at_rest(key, as_bytes(MESSAGE_LOG_AAD), c.plaintext)).has_value());
  }
  // Two well-formed records back to back, the second with empty text, parse to a log of two. The
  // refusals above therefore come from their defects, not from concatenation.
  const auto two = LogCodec::parse(concat({good, record(1, 0, {})}));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->len(), 2u);
}

TEST(MessageLog, AppendRefusesWhatCouldNotBeSavedAndLoadedBack) {
  MessageLog log;
  ASSERT_TRUE(log.append(Direction::Sent, 1, "kept"));
  // Not UTF-8: a saved log holding it would never load again.
  EXPECT_FALSE(log.append(Direction::Sent, 2, "\xFF"));
  // A valid prefix does not save the text: one surrogate anywhere refuses the whole append.
  EXPECT_FALSE(log.append(Direction::Sent, 2, "ok then \xED\xA0\x80"));

  // Longer than the 32-bit length field. The text is a reserved, never touched
  // mapping, so the test costs no memory; append must refuse it on its length.
  constexpr std::size_t over = std::size_t{MAX_TEXT_LEN} + 1;
  // A read-only anonymous mapping with MAP_NORESERVE takes address space but no memory. Its pages
  // would read as zeros, which are well-formed UTF-8, so only the length limit can refuse this
  // text.
  void* big = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (big == MAP_FAILED) {
    // The case is reported but the test goes on, so the log-state checks below still run.
    std::printf("  [ skipped case ] no address space for a 4 GiB mapping\n");
  } else {
    EXPECT_FALSE(log.append(Direction::Received, 3, std::string_view(static_cast<const char*>(big), over)));
    ::munmap(big, over);
  }
  // Three refused appends left no trace: the log still holds just the first message.
  ASSERT_EQ(log.len(), 1u);
  EXPECT_EQ(log.messages()[0].text, "kept");
}

TEST(Utf8, AcceptsExactlyWellFormedUtf8) {
  struct Case {
    Bytes s;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {{'a', 0x7F}, true},
      {{0xC2, 0x80}, true},                // U+0080, smallest two-byte
      {{0xDF, 0xBF}, true},                // U+07FF
      {{0xE0, 0xA0, 0x80}, true},          // U+0800, smallest three-byte
      {{0xED, 0x9F, 0xBF}, true},          // U+D7FF, just below the surrogates
      {{0xEE, 0x80, 0x80}, true},          // U+E000, just above them
      {{0xEF, 0xBF, 0xBF}, true},          // U+FFFF
      {{0xF0, 0x90, 0x80, 0x80}, true},    // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF, the last code point
      {{0xC1, 0xBF}, false},               // overlong two-byte
      {{0xE0, 0x9F, 0xBF}, false},         // overlong three-byte
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},   // overlong four-byte
      {{0xED, 0xBF, 0xBF}, false},         // surrogate U+DFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},   // U+110000
      {{0xF5, 0x80, 0x80, 0x80}, false},   // lead byte past F4
      {{0xE2, 0x28, 0xA1}, false},         // bad second continuation position
      {{0xE2, 0x82, 0x28}, false},         // bad third byte
      {{0xF0, 0x9F, 0xA6}, false},         // cut four-byte sequence
  };
  for (const auto& c : cases) {
    // The hex of the input names the failing case.
    EXPECT_EQ(detail::is_utf8(ByteView(c.s)), c.ok) << to_hex(c.s);
  }
}

}  // namespace
}  // namespace quenlix::store
