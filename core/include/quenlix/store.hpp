// store.hpp: the local message log, saved as one at-rest blob.
//
// A MessageLog is the history of one conversation: messages in the order they
// were appended, each with its direction, the caller's millisecond timestamp
// and its text. It is saved whole under the device storage key and loaded
// whole; splitting, rotating and pruning histories is the application's job.
//
// Saved plaintext (inside the at-rest blob, AAD "quenlix/message-log-at-rest/v1"):
// the records back to back, no header, no count; each record is
//   direction (1: 0 = Sent, 1 = Received) || timestamp_ms (8, BE) ||
//   text length N (4, BE) || N bytes of UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quenlix/common.hpp"

namespace quenlix::store {

inline constexpr std::string_view MESSAGE_LOG_AAD = "quenlix/message-log-at-rest/v1";
inline constexpr std::size_t RECORD_HEADER_LEN = 13;
// The record's length field is 32 bits wide: no text can be longer than this.
inline constexpr std::uint64_t MAX_TEXT_LEN = 0xFFFF'FFFF;

static_assert(MESSAGE_LOG_AAD.size() == 30);
static_assert(RECORD_HEADER_LEN == 1 + 8 + 4);

enum class Direction : std::uint8_t { Sent = 0, Received = 1 };

[[nodiscard]] std::string_view to_string(Direction d) noexcept;
std::ostream& operator<<(std::ostream& os, Direction d);

struct Message {
  Direction direction;
  std::uint64_t timestamp_ms;  // the caller's value, carried unchanged
  std::string text;            // UTF-8, may be empty

  friend bool operator==(const Message&, const Message&) = default;
};

// MessageLog holds only messages it can save and load back: every text is
// valid UTF-8 and fits the record's 32-bit length field. That invariant is
// what lets to_encrypted have no failure and keeps every saved length equal
// to the length of its text.
class MessageLog {
 public:
  MessageLog() = default;

  // append adds a copy of `text` at the end and returns true. It returns false
  // and leaves the log unchanged when `text` is longer than MAX_TEXT_LEN bytes
  // or is not valid UTF-8: such a message could not be saved faithfully, and
  // one unloadable record would make the whole saved history unloadable.
  [[nodiscard]] bool append(Direction direction, std::uint64_t timestamp_ms, std::string_view text);

  [[nodiscard]] const std::vector<Message>& messages() const noexcept { return messages_; }
  [[nodiscard]] std::size_t len() const noexcept { return messages_.size(); }
  [[nodiscard]] bool is_empty() const noexcept { return messages_.empty(); }

  // to_encrypted seals the whole log under the 32-byte storage key; the blob
  // is 32 bytes longer than the plaintext and different on every call.
  [[nodiscard]] Bytes to_encrypted(const Secret<32>& key) const;

  // from_encrypted restores a log; absent for a wrong key, a changed or
  // truncated blob, a record cut short, a direction other than 0 or 1, a text
  // length past the end or a text that is not UTF-8.
  [[nodiscard]] static std::optional<MessageLog> from_encrypted(const Secret<32>& key, ByteView blob);

  friend bool operator==(const MessageLog&, const MessageLog&) = default;

 private:
  friend struct LogCodec;
  std::vector<Message> messages_;
};

}  // namespace quenlix::store
