// media.hpp: chunked media encryption with a manifest.
//
// A media file (any byte string up to 64 MiB) is sealed under a fresh random
// file key in chunks of one fixed size, the last one padded with zeros, so
// that every sealed chunk is 49,168 bytes and a relay learns only how many
// there are. The manifest names the file (random id), carries the file key,
// the MIME type, the real size, the chunk count, a SHA-256 over all sealed
// chunks and an expiry. The manifest holds the key: its bytes are as secret as
// the file.
//
// Manifest bytes (101 + M, integers big-endian):
//   media_id (16) || file_key (32) || real_size (8) || chunk_count (4) ||
//   content_hash (32) || expiry (8) || M (1, 0..64) || mime (M, UTF-8)
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlix/common.hpp"
#include "quenlix/crypto.hpp"

namespace quenlix::media {

inline constexpr std::size_t CHUNK_SIZE = 49'152;  // 48 KiB of plaintext per chunk
inline constexpr std::size_t SEALED_CHUNK_SIZE = CHUNK_SIZE + crypto::TAG_LEN;
inline constexpr std::size_t MAX_MEDIA = 67'108'864;  // 64 MiB, accepted exactly
inline constexpr std::size_t MAX_MIME = 64;           // bytes, accepted exactly
inline constexpr std::uint32_t MAX_CHUNKS = 1366;     // ceil(MAX_MEDIA / CHUNK_SIZE)
inline constexpr std::size_t MANIFEST_FIXED_LEN = 101;
inline constexpr std::size_t MANIFEST_MAX_LEN = MANIFEST_FIXED_LEN + MAX_MIME;
inline constexpr std::size_t CHUNK_AAD_LEN = 24;

static_assert(SEALED_CHUNK_SIZE == 49'168);
static_assert(SEALED_CHUNK_SIZE < 65'536, "a sealed chunk must fit one transport frame");
static_assert(MAX_CHUNKS == (MAX_MEDIA + CHUNK_SIZE - 1) / CHUNK_SIZE);
static_assert(MANIFEST_FIXED_LEN == 16 + 32 + 8 + 4 + 32 + 8 + 1);
static_assert(MANIFEST_MAX_LEN == 165);

using MediaId = Bytes16;
using ChunkAad = ByteArray<CHUNK_AAD_LEN>;

// MediaError says why encrypt_media or decrypt_media gave no result.
enum class MediaError : std::uint8_t {
  TooLarge,     // the plaintext exceeds MAX_MEDIA or the mime exceeds MAX_MIME
  Corrupt,      // decryption failed; which check failed is not said
  InvalidMime,  // the mime is not UTF-8: its manifest could never be parsed
};

[[nodiscard]] std::string_view to_string(MediaError e) noexcept;
std::ostream& operator<<(std::ostream& os, MediaError e);

struct Manifest {
  MediaId media_id{};
  Secret<32> file_key;  // the ChaCha20-Poly1305 key of every chunk
  std::string mime;     // the caller's MIME type, carried unchanged
  std::uint64_t real_size = 0;
  std::uint32_t chunk_count = 0;
  Bytes32 content_hash{};  // SHA-256 of all sealed chunks in index order
  std::uint64_t expiry = 0;  // the caller's value; nothing here reads it

  // to_bytes returns the 101 + M byte form in a wiped buffer (it holds the
  // file key). Absent when the manifest cannot be written faithfully: a mime
  // longer than MAX_MIME bytes does not fit its one-byte length, and a mime
  // that is not UTF-8 would be refused by from_bytes. encrypt_media and
  // from_bytes never make such a manifest; only a hand-edited one can be.
  [[nodiscard]] std::optional<SecretBytes> to_bytes() const;

  // from_bytes parses exactly 101 + M bytes with M <= 64 and a UTF-8 mime;
  // absent otherwise. It does not check real_size, chunk_count or expiry.
  [[nodiscard]] static std::optional<Manifest> from_bytes(ByteView b);

  [[nodiscard]] Manifest clone() const {
    return Manifest{media_id, file_key.clone(), mime, real_size, chunk_count, content_hash, expiry};
  }

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// EncryptedMedia is what encrypt_media produces: the manifest and the sealed
// chunks in index order, each SEALED_CHUNK_SIZE bytes.
struct EncryptedMedia {
  Manifest manifest;
  std::vector<Bytes> chunks;
};

// chunk_nonce is the first 12 bytes of HMAC-SHA-256 keyed with the file key
// over "quenlix/v1/media/chunk-nonce" || media_id || index (4, BE).
[[nodiscard]] crypto::Nonce chunk_nonce(const Secret<32>& file_key, const MediaId& media_id,
                                        std::uint32_t index) noexcept;

// chunk_aad is media_id || index (4, BE) || count (4, BE).
[[nodiscard]] ChunkAad chunk_aad(const MediaId& media_id, std::uint32_t index, std::uint32_t count) noexcept;

// encrypt_media seals `plaintext` under a fresh file key and media id. The
// caps (and the mime's UTF-8) are checked before anything is drawn from the
// random source: TooLarge above MAX_MEDIA bytes of plaintext or MAX_MIME bytes
// of mime, InvalidMime for a mime that is not UTF-8. An empty plaintext gives
// one chunk.
[[nodiscard]] Result<EncryptedMedia, MediaError> encrypt_media(ByteView plaintext, std::string_view mime,
                                                               std::uint64_t expiry);

// decrypt_media returns the real_size bytes of plaintext, or Corrupt. Before
// any memory is reserved or any chunk opened it checks the chunk count
// (equal to chunk_count, at most MAX_CHUNKS), that every chunk is
// SEALED_CHUNK_SIZE bytes, that real_size fits the chunks, and the SHA-256 of
// all chunks in the order given; then it opens each chunk under its index. No
// partial plaintext is ever returned.
[[nodiscard]] Result<Bytes, MediaError> decrypt_media(const Manifest& manifest, std::span<const Bytes> chunks);

}  // namespace quenlix::media
