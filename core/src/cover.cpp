// cover.cpp: jitter, cover blobs and the self-deposit token.
#include "quenlix/cover.hpp"

#include <limits>

#include "quenlix/crypto.hpp"

namespace quenlix::cover {

std::uint64_t jittered_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept {
  // A zero base gives no delay at all, whatever rand is.
  if (base_ms == 0) return 0;
  // base + 1 wraps to 0 only for base 2^64 - 1, where rand mod 2^64 is rand.
  const std::uint64_t span = base_ms + 1;
  // The offset lies in 0..base, so the result lies in base/2..base/2 + base. With base 1000 and
  // rand 2345: span 1001, offset 343, lower 500, delay 843.
  const std::uint64_t offset = span == 0 ? rand : rand % span;
  const std::uint64_t lower = base_ms / 2;
  // Only base 2^64 - 1 can reach here; its sum would wrap, so the delay saturates at the maximum.
  if (offset > std::numeric_limits<std::uint64_t>::max() - lower) return std::numeric_limits<std::uint64_t>::max();
  return lower + offset;
}

std::uint64_t next_poll_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept {
  return jittered_delay_ms(base_ms, rand);
}

std::uint64_t next_cover_deposit_delay_ms(std::uint64_t base_ms, std::uint64_t rand) noexcept {
  return jittered_delay_ms(base_ms, rand);
}

Bytes cover_blob(const Secret<32>& seed, std::size_t len) {
  Bytes out(len);
  std::uint8_t counter[4];
  std::size_t done = 0;
  // Each counter value yields one 32-byte HMAC block, the last cut short: len 70 takes 32, 32 and
  // 6 bytes. len 0 returns empty Bytes, and the same seed and len always give the same bytes.
  for (std::uint32_t i = 0; done < len; ++i) {
    store_u32_be(counter, i);
    const Secret<32> block = crypto::hmac_sha256(seed.view(), {as_bytes(COVER_DEPOSIT_LABEL), ByteView(counter)});
    const std::size_t take = std::min<std::size_t>(32, len - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return out;
}

Bytes32 self_deposit_token(const Secret<32>& device_secret, std::uint64_t epoch) noexcept {
  std::uint8_t e[8];
  // The epoch goes in as 8 big-endian bytes after the label, so one device secret gives one fixed
  // token per epoch.
  store_u64_be(e, epoch);
  return crypto::hmac_sha256(device_secret.view(), {as_bytes(SELF_TOKEN_LABEL), ByteView(e)}).array();
}

}  // namespace quenlix::cover
