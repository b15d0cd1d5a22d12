// sha256_internal.hpp: the library's one SHA-256 engine (FIPS 180-4).
//
// Proof of work, the relay, media and HMAC/HKDF hash heavily, so the engine
// uses the x86 SHA extensions when the processor has them (detected once at
// run time) and a portable path otherwise. The state after whole blocks can be
// copied and resumed: a proof-of-work search keeps the state after the
// challenge's first block and spends one compression per trial.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenlix/common.hpp"

namespace quenlix::detail {

class Sha256 {
 public:
  static constexpr std::size_t BLOCK_LEN = 64;
  static constexpr std::size_t DIGEST_LEN = 32;

  Sha256() noexcept { reset(); }
  void reset() noexcept;
  void update(ByteView data) noexcept;
  // finish writes the digest; the object must be reset before reuse.
  void finish(std::uint8_t out[DIGEST_LEN]) noexcept;
  [[nodiscard]] Bytes32 finish() noexcept {
    Bytes32 out;
    finish(out.data());
    return out;
  }
  // wipe clears the state, for hashes of secrets (HMAC keys).
  void wipe() noexcept;

  [[nodiscard]] std::uint64_t length() const noexcept { return total_; }

 private:
  std::uint32_t h_[8];
  std::uint8_t buf_[BLOCK_LEN];
  std::size_t buf_len_;
  std::uint64_t total_;
};

// sha256_compress runs the compression function over whole blocks, on the
// fastest path this processor has.
void sha256_compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept;

// The two paths, exposed so that tests can check them against each other.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t nblocks) noexcept;
// sha256_compress_shani is null when the processor lacks the extensions.
using Sha256CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;
[[nodiscard]] Sha256CompressFn sha256_compress_shani_if_available() noexcept;
// sha256_force_portable makes every later hash take the portable path (tests).
void sha256_force_portable(bool on) noexcept;

[[nodiscard]] Bytes32 sha256(ByteView data) noexcept;

}  // namespace quenlix::detail
