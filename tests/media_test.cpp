// media_test.cpp: chunked media encryption, its manifest and its checks.
#include "quenlix/media.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "sha256_internal.hpp"

namespace quenlix::media {
namespace {

// Chunk i of the plaintext is filled with the byte i + 1, so a chunk read
// from the wrong offset or put in the wrong place shows.
Bytes patterned(std::size_t n) {
  Bytes b(n);
  // Each byte holds its chunk index plus one: byte k = CHUNK_SIZE lands in chunk 1 and so holds 2.
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(k / CHUNK_SIZE + 1);
  return b;
}

// SHA-256 over the sealed chunks fed in order, which is what the manifest's content_hash is
// expected to equal.
Bytes32 hash_of(const std::vector<Bytes>& chunks) {
  detail::Sha256 h;
  for (const Bytes& c : chunks) h.update(c);
  return h.finish();
}

TEST(Media, RoundTripsAtChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::uint32_t chunks;
  };
  // The sizes straddle a chunk size of 49,152 bytes: an empty file still gets one chunk, 49,153
  // needs a second, and 147,463 = 3 × 49,152 + 7 needs four.
  const Case cases[] = {{0, 1}, {10, 1}, {49'151, 1}, {49'152, 1}, {49'153, 2}, {147'463, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes pt = patterned(c.size);
    auto enc = encrypt_media(pt, "image/png", 777);
    ASSERT_TRUE(enc.has_value());
    const Manifest& m = enc->manifest;
    EXPECT_EQ(m.chunk_count, c.chunks);
    EXPECT_EQ(m.real_size, c.size);
    EXPECT_EQ(m.mime, "image/png");
    EXPECT_EQ(m.expiry, 777u);
    EXPECT_EQ(m.content_hash, hash_of(enc->chunks));
    ASSERT_EQ(enc->chunks.size(), c.chunks);
    // Every sealed chunk, the last one included, has the same length, so a chunk's length says
    // nothing about where the file ends.
    for (const Bytes& chunk : enc->chunks) EXPECT_EQ(chunk.size(), SEALED_CHUNK_SIZE);

    const auto out = decrypt_media(m, enc->chunks);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, pt);
  }
}

TEST(Media, LastChunkIsZeroPaddedUnderItsIndexAndCount) {
  const Bytes pt = patterned(CHUNK_SIZE + 10);
  auto enc = encrypt_media(pt, "", 0);
  ASSERT_TRUE(enc.has_value());
  const Manifest& m = enc->manifest;
  // Opens chunk 1 by hand with the nonce for index 1 and the AAD for index 1 of 2, showing that
  // the last chunk is sealed under its own index and the total count.
  const auto last = crypto::open(m.file_key, chunk_nonce(m.file_key, m.media_id, 1), chunk_aad(m.media_id, 1, 2),
                                 enc->chunks[1]);
  ASSERT_TRUE(last.has_value());
  Bytes expected(CHUNK_SIZE, 0);
  // The second chunk's 10 real bytes carry the pattern value 2; the rest of the chunk is zero
  // padding.
  std::fill_n(expected.begin(), 10, 2);
  EXPECT_EQ(*last, expected);
}

TEST(Media, LargestFileRoundTripsAndOneByteMoreIsTooLarge) {
  Bytes pt = patterned(MAX_MEDIA + 1);
  // One byte past MAX_MEDIA is refused with TooLarge before any chunk is sealed.
  EXPECT_EQ(encrypt_media(pt, "video/mp4", 0).error(), MediaError::TooLarge);

  auto enc = encrypt_media(ByteView(pt).first(MAX_MEDIA), "video/mp4", 0);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->manifest.chunk_count, MAX_CHUNKS);
  EXPECT_EQ(enc->chunks.size(), MAX_CHUNKS);
  const auto out = decrypt_media(enc->manifest, enc->chunks);
  ASSERT_TRUE(out.has_value());
  // Only the first MAX_MEDIA bytes of the oversized buffer were encrypted, so only those are
  // compared.
  EXPECT_TRUE(std::equal(out->begin(), out->end(), pt.begin(), pt.begin() + MAX_MEDIA) && out->size() == MAX_MEDIA);
}

TEST(Media, MimeCapsAndEncoding) {
  const std::string mime64(64, 'm');
  auto enc = encrypt_media(Bytes{1, 2, 3}, mime64, 0);
  ASSERT_TRUE(enc.has_value());
  const auto bytes = enc->manifest.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // A 64-byte mime is the longest accepted and gives the largest possible manifest.
  EXPECT_EQ(bytes->size(), MANIFEST_MAX_LEN);
  const auto parsed = Manifest::from_bytes(bytes->view());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mime, mime64);

  EXPECT_EQ(encrypt_media(Bytes{1}, std::string(65, 'm'), 0).error(), MediaError::TooLarge);
  // Encrypting under a mime no manifest parser accepts would report success
  // for a file its recipient can never open.
  EXPECT_EQ(encrypt_media(Bytes{1}, "image/\xFF", 0).error(), MediaError::InvalidMime);
  // Multi-byte UTF-8 counts in bytes: 16 four-byte emoji are exactly 64.
  std::string emoji;
  // Each emoji is four bytes, so 16 of them make 64 bytes and the added "a" makes 65.
  for (int i = 0; i < 16; ++i) emoji += "\xF0\x9F\xA6\x8A";
  EXPECT_TRUE(encrypt_media(Bytes{1}, emoji, 0).has_value());
  EXPECT_EQ(encrypt_media(Bytes{1}, emoji + "a", 0).error(), MediaError::TooLarge);
}

TEST(Media, EveryEncryptionDrawsAFreshKeyAndId) {
  const Bytes pt = patterned(100);
  auto a = encrypt_media(pt, "", 0);
  auto b = encrypt_media(pt, "", 0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->manifest.file_key == b->manifest.file_key);
  EXPECT_NE(a->manifest.media_id, b->manifest.media_id);
  // The same plaintext sealed twice gives different keys, ids and ciphertext.
  EXPECT_NE(a->chunks[0], b->chunks[0]);
}

// Each case edits a genuine three-chunk file. With `rehash` the manifest's
// hash is recomputed over the edited chunks, so the refusal must come from a
// later check (the caps, or the AEAD binding every chunk to its index, count,
// media id and key) rather than from the hash.
TEST(Media, AnyChangeToChunksOrManifestIsCorrupt) {
  // Makes three chunks, the last holding 100 real bytes.
  const Bytes pt = patterned(2 * CHUNK_SIZE + 100);
  auto enc = encrypt_media(pt, "application/pdf", 9);
  ASSERT_TRUE(enc.has_value());
  using Edit = std::function<void(Manifest&, std::vector<Bytes>&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool rehash;
  };
  const Case cases[] = {
      {"two chunks swapped", [](Manifest&, std::vector<Bytes>& c) { std::swap(c[0], c[1]); }, false},
      {"one chunk left out", [](Manifest&, std::vector<Bytes>& c) { c.pop_back(); }, false},
      {"one byte flipped", [](Manifest&, std::vector<Bytes>& c) { c[1][500] ^= 1; }, false},
      {"one byte flipped in a tag", [](Manifest&, std::vector<Bytes>& c) { c[2].back() ^= 0x80; }, false},
      {"another file key", [](Manifest& m, std::vector<Bytes>&) { m.file_key = Secret<32>::random(); }, false},
      {"real_size one past the chunks",
       [](Manifest& m, std::vector<Bytes>&) { m.real_size = std::uint64_t{m.chunk_count} * CHUNK_SIZE + 1; }, false},
      {"chunk with an extra byte", [](Manifest&, std::vector<Bytes>& c) { c[2].push_back(0); }, true},
      {"chunk one byte short", [](Manifest&, std::vector<Bytes>& c) { c[2].pop_back(); }, true},
      {"swapped, hash recomputed", [](Manifest&, std::vector<Bytes>& c) { std::swap(c[0], c[1]); }, true},
      {"last chunk dropped, count and hash adjusted",
       [](Manifest& m, std::vector<Bytes>& c) {
         c.pop_back();
         m.chunk_count = 2;
         m.real_size = 2 * CHUNK_SIZE;
       },
       true},
      {"another media id, hash recomputed", [](Manifest& m, std::vector<Bytes>&) { m.media_id[0] ^= 1; }, true},
      {"flipped byte, hash recomputed", [](Manifest&, std::vector<Bytes>& c) { c[0][7] ^= 1; }, true},
      {"no chunks", [](Manifest&, std::vector<Bytes>& c) { c.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the manifest and chunks, so the edits never pile up across
    // cases.
    Manifest m = enc->manifest.clone();
    std::vector<Bytes> chunks = enc->chunks;
    c.edit(m, chunks);
    // Recomputing the hash lets the edited chunks pass the hash check, so the later checks must
    // catch the edit.
    if (c.rehash) m.content_hash = hash_of(chunks);
    const auto out = decrypt_media(m, chunks);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), MediaError::Corrupt);
  }
  // The untouched file still decrypts: the cases above did not share state.
  EXPECT_EQ(*decrypt_media(enc->manifest, enc->chunks), pt);
}

TEST(Media, ChunkCountAboveTheCapIsCorruptEvenWhenEverythingElseAgrees) {
  auto enc = encrypt_media(Bytes{1}, "", 0);
  ASSERT_TRUE(enc.has_value());
  Manifest m = enc->manifest.clone();
  m.chunk_count = MAX_CHUNKS + 1;
  m.real_size = 1;
  // MAX_CHUNKS + 1 copies of a valid chunk, with a matching count and hash, are still refused, so
  // the count cap is checked on its own.
  const std::vector<Bytes> chunks(MAX_CHUNKS + 1, enc->chunks[0]);
  m.content_hash = hash_of(chunks);
  EXPECT_EQ(decrypt_media(m, chunks).error(), MediaError::Corrupt);
}

TEST(Media, RealSizeBelowTheChunksCutsTheOutput) {
  const Bytes pt = patterned(CHUNK_SIZE + 5);
  auto enc = encrypt_media(pt, "", 0);
  ASSERT_TRUE(enc.has_value());
  Manifest m = enc->manifest.clone();
  m.real_size = 3;  // chunk 1 is still opened and checked, but not returned
  const auto out = decrypt_media(m, enc->chunks);
  ASSERT_TRUE(out.has_value());
  // Only the first 3 bytes of chunk 0 are returned.
  EXPECT_EQ(*out, Bytes(pt.begin(), pt.begin() + 3));
}

Manifest sample_manifest(std::string mime) {
  Manifest m;
  // Every field gets a distinct byte pattern, so a field written at the wrong offset shows up in
  // the hex; the file key is random.
  for (std::size_t i = 0; i < m.media_id.size(); ++i) m.media_id[i] = static_cast<std::uint8_t>(i);
  m.file_key = Secret<32>::random();
  m.mime = std::move(mime);
  m.real_size = 0x0102030405060708;
  m.chunk_count = 0xA0B0C0D0;
  m.content_hash.fill(0xEE);
  m.expiry = 0xF0E0D0C0B0A09080;
  return m;
}

TEST(Manifest, BytesRoundTripWithTheDocumentedLayout) {
  const Manifest m = sample_manifest("audio/ogg");
  const auto b = m.to_bytes();
  ASSERT_TRUE(b.has_value());
  // The fixed part plus the nine bytes of "audio/ogg".
  ASSERT_EQ(b->size(), MANIFEST_FIXED_LEN + 9);
  const ByteView v = b->view();
  // Offset 48 holds real_size as eight big-endian bytes, followed by chunk_count as four; offset
  // 92 holds expiry, and offset 100 holds the mime length byte (9 here).
  EXPECT_EQ(to_hex(v.subspan(48, 12)), "0102030405060708a0b0c0d0");
  EXPECT_EQ(to_hex(v.subspan(92, 9)), "f0e0d0c0b0a0908009");
  // The file key sits at offset 16, right after the 16-byte media id.
  EXPECT_TRUE(std::equal(m.file_key.view().begin(), m.file_key.view().end(), v.begin() + 16));
  const auto back = Manifest::from_bytes(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == m);

  const auto empty_mime = Manifest::from_bytes(sample_manifest("").to_bytes()->view());
  ASSERT_TRUE(empty_mime.has_value());
  EXPECT_EQ(empty_mime->mime, "");
}

TEST(Manifest, RefusesEveryMalformedForm) {
  const SecretBytes good = *sample_manifest("text/plain").to_bytes();
  const Bytes g = to_bytes(good.view());
  // Copies the fixed part of a good manifest, overwrites the length byte at offset 100 with m and
  // pads to total with 'a', so the declared and the actual mime lengths can disagree.
  auto with_len = [&](std::uint8_t m, std::size_t total) {
    Bytes b(total, 'a');
    std::copy_n(g.begin(), MANIFEST_FIXED_LEN, b.begin());
    b[100] = m;
    return b;
  };
  struct Case {
    const char* name;
    Bytes b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"100 bytes", Bytes(g.begin(), g.begin() + 100)},
      {"last byte missing", Bytes(g.begin(), g.end() - 1)},
      {"one extra byte", concat({g, Bytes{0}})},
      {"M = 65 with 65 bytes of mime", with_len(65, MANIFEST_FIXED_LEN + 65)},
      {"M = 255", with_len(255, MANIFEST_FIXED_LEN + 255)},
      {"M = 0 with one trailing byte", with_len(0, MANIFEST_FIXED_LEN + 1)},
      {"mime not UTF-8", concat({with_len(2, MANIFEST_FIXED_LEN), Bytes{0xC3, 0x28}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Manifest::from_bytes(c.b).has_value());
  }
  // The bounds 0 and 64 are accepted when the tail length matches the length byte.
  EXPECT_TRUE(Manifest::from_bytes(with_len(0, MANIFEST_FIXED_LEN)).has_value());
  EXPECT_TRUE(Manifest::from_bytes(with_len(64, MANIFEST_FIXED_LEN + 64)).has_value());
}

TEST(Manifest, ToBytesRefusesAManifestItCannotWriteFaithfully) {
  // A mime of 65 bytes would need a length byte of 65, which the reader
  // refuses; 256 would wrap to 0 and silently drop the mime.
  EXPECT_TRUE(sample_manifest(std::string(64, 'x')).to_bytes().has_value());
  EXPECT_FALSE(sample_manifest(std::string(65, 'x')).to_bytes().has_value());
  EXPECT_FALSE(sample_manifest(std::string(256, 'x')).to_bytes().has_value());
  // A lone 0x80 is a continuation byte with no lead byte, so the mime is not UTF-8.
  EXPECT_FALSE(sample_manifest("bad\x80").to_bytes().has_value());
}

TEST(Media, ChunkNonceAndAadMatchTheirDefinitions) {
  // libsodium must be initialised before its HMAC is used as the oracle.
  ASSERT_GE(sodium_init(), 0);
  const Secret<32> key = Secret<32>::random();
  MediaId id;
  id.fill(0x11);

  // Against libsodium's HMAC-SHA-256 as an independent oracle.
  const Bytes msg = concat({as_bytes("quenlix/v1/media/chunk-nonce"), id, Bytes{0, 0, 1, 2}});
  std::uint8_t mac[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), 32);
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  crypto_auth_hmacsha256_final(&st, mac);
  // The message is the label, then the id, then the index 0x0102 as four big-endian bytes (00 00
  // 01 02); std::equal compares only as many bytes as the nonce holds, that is, the leading bytes
  // of the MAC.
  const crypto::Nonce n = chunk_nonce(key, id, 0x0102);
  EXPECT_TRUE(std::equal(n.begin(), n.end(), mac));

  // The AAD is the id followed by the index and the count, each as four big-endian bytes.
  EXPECT_EQ(to_hex(chunk_aad(id, 0x01020304, 0x0A0B0C0D)), to_hex(id) + "010203040a0b0c0d");

  MediaId other = id;
  other[15] ^= 1;
  // Changing any single input (key, id, index or count) must change the nonce or the AAD.
  EXPECT_NE(chunk_nonce(key, id, 0), chunk_nonce(Secret<32>::random(), id, 0));
  EXPECT_NE(chunk_nonce(key, id, 0), chunk_nonce(key, other, 0));
  EXPECT_NE(chunk_nonce(key, id, 0), chunk_nonce(key, id, 1));
  EXPECT_NE(chunk_aad(id, 0, 2), chunk_aad(other, 0, 2));
  EXPECT_NE(chunk_aad(id, 0, 2), chunk_aad(id, 1, 2));
  EXPECT_NE(chunk_aad(id, 0, 2), chunk_aad(id, 0, 3));
}

}  // namespace
}  // namespace quenlix::media
