// pow.cpp: stamps, their check and the nonce search.
#include "quenlix/pow.hpp"

#include <bit>

#include "sha256_internal.hpp"

namespace quenlix::pow {

namespace {

constexpr std::size_t BLOCK = detail::Sha256::BLOCK_LEN;
constexpr std::size_t NONCE_LEN = 8;

// FIPS 180-4 section 5.3.3: the initial hash value, the state from which the
// search's kept midstate is computed.
constexpr std::uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Leading zero bits of a digest still held as its eight big-endian words.
std::uint32_t leading_zero_bits_words(const std::uint32_t h[8]) noexcept {
  std::uint32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (h[i] != 0) return n + static_cast<std::uint32_t>(std::countl_zero(h[i]));
    n += 32;
  }
  return n;
}

}  // namespace

Bytes32 stamp_hash(ByteView challenge, std::uint64_t nonce) noexcept {
  std::uint8_t n[NONCE_LEN];
  store_u64_be(n, nonce);
  detail::Sha256 h;
  h.update(as_bytes(LABEL));
  h.update(challenge);
  h.update(n);
  return h.finish();
}

std::uint32_t leading_zero_bits(const Bytes32& hash) noexcept {
  std::uint32_t n = 0;
  for (std::uint8_t b : hash) {
    if (b != 0) return n + static_cast<std::uint32_t>(std::countl_zero(b));
    n += 8;
  }
  return n;
}

bool verify(ByteView challenge, std::uint8_t difficulty, std::uint64_t nonce) noexcept {
  return leading_zero_bits(stamp_hash(challenge, nonce)) >= difficulty;
}

std::optional<std::uint64_t> solve(ByteView challenge, std::uint8_t difficulty) noexcept {
  // The stamp input is LABEL || challenge || nonce. Every whole block before
  // the nonce's block is the same for all trials, so it is compressed once
  // here; each trial then rewrites the nonce in a preformatted tail (rest of
  // the prefix, nonce, padding, length) and compresses only that: one block
  // for the relay's 81-byte challenge, at most two for any challenge.
  const std::uint64_t prefix_len = LABEL.size() + challenge.size();
  const std::uint64_t whole = prefix_len / BLOCK;  // blocks before the nonce's block
  const std::size_t rest = static_cast<std::size_t>(prefix_len % BLOCK);

  std::uint32_t mid[8];
  std::memcpy(mid, IV, sizeof mid);
  std::uint8_t first[BLOCK];
  {
    // Stream LABEL || challenge through the whole blocks without copying the
    // challenge, except for the one block that straddles the label.
    std::size_t pos = 0;  // position in the challenge
    if (whole > 0) {
      std::memcpy(first, LABEL.data(), LABEL.size());
      std::memcpy(first + LABEL.size(), challenge.data(), BLOCK - LABEL.size());
      detail::sha256_compress(mid, first, 1);
      pos = BLOCK - LABEL.size();
      const std::size_t more = static_cast<std::size_t>(whole - 1);
      if (more > 0) detail::sha256_compress(mid, challenge.data() + pos, more);
      pos += more * BLOCK;
    }
    // The tail starts with what is left of the prefix.
    std::uint8_t* tail = first;
    if (whole == 0) {
      std::memcpy(tail, LABEL.data(), LABEL.size());
      if (!challenge.empty()) std::memcpy(tail + LABEL.size(), challenge.data(), challenge.size());
    } else if (rest > 0) {
      std::memcpy(tail, challenge.data() + pos, rest);
    }
  }

  std::uint8_t tail[2 * BLOCK] = {};
  std::memcpy(tail, first, rest);
  const std::size_t padded = rest + NONCE_LEN + 1 + 8;
  const std::size_t tail_blocks = padded <= BLOCK ? 1 : 2;
  tail[rest + NONCE_LEN] = 0x80;
  store_u64_be(tail + tail_blocks * BLOCK - 8, (prefix_len + NONCE_LEN) * 8);

  std::uint8_t* const nonce_at = tail + rest;
  std::uint64_t nonce = 0;
  for (;;) {
    // One 8-byte store, not eight byte stores: the compression reads the
    // block right after, and a wide load over many narrow stores stalls.
    const std::uint64_t be = std::endian::native == std::endian::little ? __builtin_bswap64(nonce) : nonce;
    std::memcpy(nonce_at, &be, sizeof be);
    std::uint32_t h[8];
    std::memcpy(h, mid, sizeof h);
    detail::sha256_compress(h, tail, tail_blocks);
    if (leading_zero_bits_words(h) >= difficulty) return nonce;
    if (nonce == UINT64_MAX) return std::nullopt;
    ++nonce;
  }
}

}  // namespace quenlix::pow
