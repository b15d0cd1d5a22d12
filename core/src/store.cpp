// store.cpp: the message log and its sealed form.
#include "quenlix/store.hpp"

#include "quenlix/crypto.hpp"
#include "store_internal.hpp"
#include "utf8_internal.hpp"

namespace quenlix::store {

// The final return covers a value that matches no enumerator.
std::string_view to_string(Direction d) noexcept {
  switch (d) {
    case Direction::Sent:
      return "Sent";
    case Direction::Received:
      return "Received";
  }
  return "Direction(?)";
}

std::ostream& operator<<(std::ostream& os, Direction d) { return os << to_string(d); }

// A refused text leaves the log unchanged, and the caller only sees false.
bool MessageLog::append(Direction direction, std::uint64_t timestamp_ms, std::string_view text) {
  // The length test comes first: it also spares scanning an over-long text.
  if (text.size() > MAX_TEXT_LEN || !detail::is_utf8(text)) return false;
  messages_.push_back(Message{direction, timestamp_ms, std::string(text)});
  return true;
}

// The first pass sizes the buffer so it is allocated once. The second pass writes the direction at
// offset 0, the timestamp at 1 and the length at 9, with the text following at RECORD_HEADER_LEN.
SecretBytes LogCodec::encode(const MessageLog& log) {
  std::size_t total = 0;
  for (const Message& m : log.messages_) total += RECORD_HEADER_LEN + m.text.size();
  SecretBytes out(total);
  std::uint8_t* p = out.data();
  for (const Message& m : log.messages_) {
    // append keeps every text within MAX_TEXT_LEN, so the cast is exact.
    p[0] = m.direction == Direction::Received ? 1 : 0;
    store_u64_be(p + 1, m.timestamp_ms);
    store_u32_be(p + 9, static_cast<std::uint32_t>(m.text.size()));
    // The copy is skipped for an empty text, so memcpy never gets a possibly null pointer.
    if (!m.text.empty()) std::memcpy(p + RECORD_HEADER_LEN, m.text.data(), m.text.size());
    p += RECORD_HEADER_LEN + m.text.size();
  }
  return out;
}

std::optional<MessageLog> LogCodec::parse(ByteView plaintext) {
  MessageLog log;
  Reader r(plaintext);
  while (!r.at_end()) {
    // The full header length is checked here, so the three reads that follow are taken as present.
    if (r.remaining() < RECORD_HEADER_LEN) return std::nullopt;
    const std::uint8_t dir = *r.read_u8();
    const std::uint64_t timestamp_ms = *r.read_u64();
    const std::uint32_t len = *r.read_u32();
    // The direction byte is checked only after the whole header has been read.
    if (dir > 1) return std::nullopt;
    const auto text = r.read_bytes(len);
    // read_bytes fails when len runs past the end, which catches a record that claims more text
    // than remains.
    if (!text || !detail::is_utf8(*text)) return std::nullopt;
    log.messages_.push_back(Message{dir == 1 ? Direction::Received : Direction::Sent, timestamp_ms,
                                    std::string(reinterpret_cast<const char*>(text->data()), text->size())});
  }
  return log;
}

Bytes MessageLog::to_encrypted(const Secret<32>& key) const {
  const SecretBytes plaintext = LogCodec::encode(*this);
  return crypto::seal_at_rest(key, as_bytes(MESSAGE_LOG_AAD), plaintext.view());
}

// A blob that fails to open and a plaintext that fails to parse both give nullopt, so the caller
// cannot tell the two apart.
std::optional<MessageLog> MessageLog::from_encrypted(const Secret<32>& key, ByteView blob) {
  const auto plaintext = crypto::open_at_rest(key, as_bytes(MESSAGE_LOG_AAD), blob);
  if (!plaintext) return std::nullopt;
  return LogCodec::parse(plaintext->view());
}

}  // namespace quenlix::store
