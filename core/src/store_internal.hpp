// store_internal.hpp: the message log's plaintext codec, outside the at-rest
// seal, for the tests and the fuzz target.
#pragma once

#include <optional>

#include "quenlix/store.hpp"

namespace quenlix::store {

struct LogCodec {
  // encode writes the records back to back into a wiped buffer.
  [[nodiscard]] static SecretBytes encode(const MessageLog& log);
  // parse reads records to the very end; absent on a record cut short, a
  // direction byte other than 0 or 1, a length past the end or non-UTF-8 text.
  [[nodiscard]] static std::optional<MessageLog> parse(ByteView plaintext);
};

}  // namespace quenlix::store
