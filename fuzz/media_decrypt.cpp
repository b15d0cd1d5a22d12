// Fuzz decrypt_media with hostile manifests and chunks.
//
// A fixed genuine three-chunk file is made once. Each input builds a manifest
// (the genuine one, or one parsed from the input) with fuzzed real_size and
// chunk_count, and a list of chunks (genuine ones, possibly edited, or bytes
// from the input, any length). The hash can be recomputed over the chunks so
// that the checks after it are reached too.
//
// Invariants: nothing crashes; a success returns exactly real_size bytes
// within the caps; a success under the genuine key and id can only come from
// the genuine chunks, so it returns a prefix of the genuine padded plaintext;
// the untouched genuine file always decrypts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quenlix/media.hpp"
#include "sha256_internal.hpp"

namespace {

using namespace quenlix;
using namespace quenlix::media;

struct Genuine {
  Bytes padded;  // the plaintext with its last chunk's zero padding
  std::size_t real_size;
  EncryptedMedia enc;
};

const Genuine& genuine() {
  static const Genuine g = [] {
    const std::size_t n = 2 * CHUNK_SIZE + 1000;
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto enc = encrypt_media(pt, "image/jpeg", 1);
    if (!enc) __builtin_trap();
    Bytes padded = pt;
    padded.resize(3 * CHUNK_SIZE, 0);
    return Genuine{std::move(padded), n, std::move(*enc)};
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Genuine& g = genuine();
  Reader in(ByteView(data, size));
  const auto flags = in.read_u8();
  if (!flags) return 0;

  Manifest m;
  if (*flags & 1) {
    m = g.enc.manifest.clone();
  } else {
    const auto mime_len = in.read_u8();
    const auto raw = in.read_bytes(MANIFEST_FIXED_LEN + (mime_len ? *mime_len % (MAX_MIME + 2) : 0));
    if (!raw) return 0;
    auto parsed = Manifest::from_bytes(*raw);
    if (!parsed) return 0;
    m = std::move(*parsed);
  }
  if (*flags & 2) m.real_size = in.read_u64().value_or(0);
  const std::size_t n = in.read_u8().value_or(0) % 6;
  if (*flags & 4) m.chunk_count = in.read_u32().value_or(0);
  else if (*flags & 16) m.chunk_count = static_cast<std::uint32_t>(n);

  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t sel = in.read_u8().value_or(0);
    if (sel < 3 * 2) {
      Bytes c = g.enc.chunks[sel % 3];
      if (sel >= 3) {  // an edited genuine chunk
        const std::uint16_t pos = in.read_u16().value_or(0);
        c[pos % c.size()] ^= in.read_u8().value_or(1) | 1;
      }
      chunks.push_back(std::move(c));
    } else {  // bytes of the input, cycled to a fuzzed length
      const std::size_t len = in.read_u16().value_or(0) % (SEALED_CHUNK_SIZE + 2);
      const ByteView src = in.read_bytes(std::min<std::size_t>(in.remaining(), 64)).value_or(ByteView{});
      Bytes c(len);
      for (std::size_t k = 0; k < len && !src.empty(); ++k) c[k] = src[k % src.size()];
      chunks.push_back(std::move(c));
    }
  }
  if (*flags & 8) {
    detail::Sha256 h;
    for (const Bytes& c : chunks) h.update(c);
    m.content_hash = h.finish();
  }

  const auto out = decrypt_media(m, chunks);
  if (out) {
    if (m.chunk_count > MAX_CHUNKS || chunks.size() != m.chunk_count) __builtin_trap();
    if (out->size() != m.real_size || m.real_size > std::uint64_t{m.chunk_count} * CHUNK_SIZE) __builtin_trap();
    for (const Bytes& c : chunks) {
      if (c.size() != SEALED_CHUNK_SIZE) __builtin_trap();
    }
    const bool genuine_key = m.file_key == g.enc.manifest.file_key && m.media_id == g.enc.manifest.media_id;
    if (genuine_key && m.chunk_count != 0) {
      if (!std::equal(out->begin(), out->end(), g.padded.begin())) __builtin_trap();
    }
  } else if (out.error() != MediaError::Corrupt) {
    __builtin_trap();
  }

  if (*flags == 0xFF) {  // now and then, the untouched file must still open
    const auto ok = decrypt_media(g.enc.manifest, g.enc.chunks);
    if (!ok || ok->size() != g.real_size || !std::equal(ok->begin(), ok->end(), g.padded.begin())) __builtin_trap();
  }
  return 0;
}
