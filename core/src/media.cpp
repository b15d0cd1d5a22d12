// media.cpp: chunked media encryption.
//
// Memory: encryption holds the caller's plaintext, the sealed chunks it
// returns and at most one padded chunk; decryption holds the chunks, the
// plaintext it returns and one opened chunk. Full chunks are sealed straight
// from the caller's plaintext, and each sealed chunk is hashed right after it
// is made, while it is still in cache.
#include "quenlix/media.hpp"

#include <algorithm>
#include <cstring>

#include "sha256_internal.hpp"
#include "utf8_internal.hpp"

namespace quenlix::media {

namespace {

constexpr std::string_view CHUNK_NONCE_LABEL = "quenlix/v1/media/chunk-nonce";
static_assert(CHUNK_NONCE_LABEL.size() == 28);

// Offsets of the manifest's fixed fields.
constexpr std::size_t OFF_MEDIA_ID = 0;
constexpr std::size_t OFF_FILE_KEY = 16;
constexpr std::size_t OFF_REAL_SIZE = 48;
constexpr std::size_t OFF_CHUNK_COUNT = 56;
constexpr std::size_t OFF_CONTENT_HASH = 60;
constexpr std::size_t OFF_EXPIRY = 92;
constexpr std::size_t OFF_MIME_LEN = 100;
static_assert(OFF_MIME_LEN + 1 == MANIFEST_FIXED_LEN);

}  // namespace

std::string_view to_string(MediaError e) noexcept {
  switch (e) {
    case MediaError::TooLarge:
      return "TooLarge";
    case MediaError::Corrupt:
      return "Corrupt";
    case MediaError::InvalidMime:
      return "InvalidMime";
  }
  return "MediaError(?)";
}

std::ostream& operator<<(std::ostream& os, MediaError e) { return os << to_string(e); }

crypto::Nonce chunk_nonce(const Secret<32>& file_key, const MediaId& media_id, std::uint32_t index) noexcept {
  ByteArray<4> idx;
  store_u32_be(idx.data(), index);
  const Secret<32> mac = crypto::hmac_sha256(file_key.view(), {as_bytes(CHUNK_NONCE_LABEL), media_id, idx});
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), mac.data(), nonce.size());
  return nonce;
}

ChunkAad chunk_aad(const MediaId& media_id, std::uint32_t index, std::uint32_t count) noexcept {
  ChunkAad aad;
  std::memcpy(aad.data(), media_id.data(), media_id.size());
  store_u32_be(aad.data() + 16, index);
  store_u32_be(aad.data() + 20, count);
  return aad;
}

// --- manifest -----------------------------------------------------------------------

std::optional<SecretBytes> Manifest::to_bytes() const {
  // Refused rather than written with a length byte that disagrees with the
  // mime, or with a mime the reader refuses: either would lose the file.
  if (mime.size() > MAX_MIME || !detail::is_utf8(mime)) return std::nullopt;
  SecretBytes out(MANIFEST_FIXED_LEN + mime.size());
  std::uint8_t* p = out.data();
  std::memcpy(p + OFF_MEDIA_ID, media_id.data(), media_id.size());
  std::memcpy(p + OFF_FILE_KEY, file_key.data(), file_key.size());
  store_u64_be(p + OFF_REAL_SIZE, real_size);
  store_u32_be(p + OFF_CHUNK_COUNT, chunk_count);
  std::memcpy(p + OFF_CONTENT_HASH, content_hash.data(), content_hash.size());
  store_u64_be(p + OFF_EXPIRY, expiry);
  p[OFF_MIME_LEN] = static_cast<std::uint8_t>(mime.size());
  if (!mime.empty()) std::memcpy(p + MANIFEST_FIXED_LEN, mime.data(), mime.size());
  return out;
}

std::optional<Manifest> Manifest::from_bytes(ByteView b) {
  if (b.size() < MANIFEST_FIXED_LEN) return std::nullopt;
  const std::size_t m = b[OFF_MIME_LEN];
  if (m > MAX_MIME || b.size() != MANIFEST_FIXED_LEN + m) return std::nullopt;
  const ByteView mime = b.subspan(MANIFEST_FIXED_LEN);
  if (!detail::is_utf8(mime)) return std::nullopt;

  Manifest out;
  std::memcpy(out.media_id.data(), b.data() + OFF_MEDIA_ID, out.media_id.size());
  std::memcpy(out.file_key.data(), b.data() + OFF_FILE_KEY, out.file_key.size());
  out.real_size = load_u64_be(b.data() + OFF_REAL_SIZE);
  out.chunk_count = load_u32_be(b.data() + OFF_CHUNK_COUNT);
  std::memcpy(out.content_hash.data(), b.data() + OFF_CONTENT_HASH, out.content_hash.size());
  out.expiry = load_u64_be(b.data() + OFF_EXPIRY);
  out.mime.assign(reinterpret_cast<const char*>(mime.data()), mime.size());
  return out;
}

// --- encryption ---------------------------------------------------------------------

Result<EncryptedMedia, MediaError> encrypt_media(ByteView plaintext, std::string_view mime, std::uint64_t expiry) {
  // Every refusal comes before the random source is touched.
  if (plaintext.size() > MAX_MEDIA || mime.size() > MAX_MIME) return unexpected(MediaError::TooLarge);
  if (!detail::is_utf8(mime)) return unexpected(MediaError::InvalidMime);

  Manifest m;
  m.file_key = Secret<32>::random();
  random_bytes(m.media_id);
  m.mime.assign(mime);
  m.real_size = plaintext.size();
  m.chunk_count = static_cast<std::uint32_t>(std::max<std::size_t>(1, (plaintext.size() + CHUNK_SIZE - 1) / CHUNK_SIZE));
  m.expiry = expiry;

  std::vector<Bytes> chunks;
  chunks.reserve(m.chunk_count);
  detail::Sha256 hash;
  SecretBytes padded;  // only the last, short chunk needs a padded copy
  for (std::uint32_t i = 0; i < m.chunk_count; ++i) {
    const std::size_t off = std::size_t{i} * CHUNK_SIZE;
    const std::size_t n = std::min(CHUNK_SIZE, plaintext.size() - off);
    ByteView input = plaintext.subspan(off, n);
    if (n < CHUNK_SIZE) {
      padded = SecretBytes(CHUNK_SIZE);
      if (n != 0) std::memcpy(padded.data(), input.data(), n);
      input = padded.view();
    }
    Bytes& sealed = chunks.emplace_back(SEALED_CHUNK_SIZE);
    crypto::seal_into(m.file_key, chunk_nonce(m.file_key, m.media_id, i), chunk_aad(m.media_id, i, m.chunk_count),
                      input, sealed);
    hash.update(sealed);
  }
  hash.finish(m.content_hash.data());
  return EncryptedMedia{std::move(m), std::move(chunks)};
}

// --- decryption ---------------------------------------------------------------------

Result<Bytes, MediaError> decrypt_media(const Manifest& manifest, std::span<const Bytes> chunks) {
  const std::uint32_t count = manifest.chunk_count;
  const auto corrupt = unexpected(MediaError::Corrupt);
  if (count > MAX_CHUNKS || chunks.size() != count) return corrupt;
  // Every sealed chunk has one length; a chunk of any other length cannot be
  // genuine and must not be hashed or let the output outgrow its bound.
  for (const Bytes& c : chunks) {
    if (c.size() != SEALED_CHUNK_SIZE) return corrupt;
  }
  if (manifest.real_size > std::uint64_t{count} * CHUNK_SIZE) return corrupt;

  // The whole file is checked before any chunk is opened: a changed, swapped,
  // missing or foreign chunk fails here.
  detail::Sha256 hash;
  for (const Bytes& c : chunks) hash.update(c);
  if (!ct::equal(hash.finish(), manifest.content_hash)) return corrupt;

  // Each chunk is opened into one small buffer that stays in cache and then
  // copied out: the output is written once, and nothing past real_size is
  // ever placed in it.
  const std::size_t real_size = static_cast<std::size_t>(manifest.real_size);
  Bytes out;
  out.reserve(real_size);
  SecretBytes opened(CHUNK_SIZE);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!crypto::open_into(manifest.file_key, chunk_nonce(manifest.file_key, manifest.media_id, i),
                           chunk_aad(manifest.media_id, i, count), chunks[i], opened.mutable_view())) {
      secure_wipe(out.data(), out.size());
      return corrupt;
    }
    const std::size_t take = std::min(CHUNK_SIZE, real_size - out.size());
    out.insert(out.end(), opened.data(), opened.data() + take);
  }
  return out;
}

}  // namespace quenlix::media
