// keyed_hash.cpp: the random key of a map's hasher.
#include "quenlix/keyed_hash.hpp"

namespace quenlix::detail {

KeyedHasher::KeyedHasher() noexcept {
  ByteArray<KEY_LEN> key;
  random_bytes(key);
  *this = KeyedHasher(key);
  secure_wipe(key.data(), key.size());
}

}  // namespace quenlix::detail
