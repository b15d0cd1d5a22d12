// keyed_hash.hpp: the hasher for in-memory maps whose keys clients choose.
//
// A relay's tokens and request identifiers are picked by whoever sends the
// request. With a fixed hash function a client could pick keys that all land in
// one bucket and turn every lookup into a linear scan. KeyedHasher is SipHash
// under a key drawn fresh for each map owner, so collisions cannot be planned.
#pragma once

#include <cstddef>

#include "quenlix/common.hpp"

namespace quenlix::detail {

class KeyedHasher {
 public:
  static constexpr std::size_t KEY_LEN = 16;

  // A default hasher draws its own random key (fatal if the source fails).
  KeyedHasher() noexcept;
  explicit KeyedHasher(const ByteArray<KEY_LEN>& key) noexcept : key_(key) {}

  // Deliberately not noexcept: libstdc++ then stores each node's hash beside
  // it, so growing a map re-links nodes instead of recomputing SipHash for
  // every key (measured: a third of a small deposit's admission overhead),
  // and lookups compare hashes before keys. It never throws.
  [[nodiscard]] std::size_t operator()(const Bytes32& v) const;

 private:
  ByteArray<KEY_LEN> key_;
};

}  // namespace quenlix::detail
