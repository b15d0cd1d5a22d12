// tour_storage.cpp: what stays on the device, and how a media file travels.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quenlix/lib.hpp"
#include "tour.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quenlix;

// Reads the whole file through stream iterators; a file that fails to open yields an empty buffer,
// which the callers below then fail to decrypt.
quenlix::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return quenlix::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs four checks in order, each built on the device key from step 1, and returns true only when
// every check in the final expression held; setup failures return false early.
bool storage_tour(const fs::path& dir) {
  // 1. The device key: created on first use, the same on every later run.
  const fs::path key_path = dir / "device.key";
  const keystore::DevFileKeyStore keys(key_path);
  auto first = keys.try_storage_key();
  if (!first) {
    tour::say("the device key could not be set up: %s", keystore::to_string(first.error()).c_str());
    return false;
  }
  // Every later seal and open in this function uses this key, which is why a key-store failure
  // above ends the tour at once.
  const Secret<32> storage_key = std::move(first).value();
  struct stat st {};
  ::stat(key_path.c_str(), &st);
  // st_mode & 0777 keeps only the permission bits, printed in octal; a mode of 0100600 prints as
  // 600.
  tour::say("first run: created %s (%lld bytes, permissions %03o)", key_path.filename().c_str(),
            static_cast<long long>(st.st_size), static_cast<unsigned>(st.st_mode & 0777));
  // A second store on the same path acts as a later run and must give an equal key; `same` is part
  // of the final result.
  const bool same = keystore::DevFileKeyStore(key_path).storage_key() == storage_key;
  tour::say("next run: the same file gives the same key: %s", same ? "yes" : "NO");

  // 2. The identity, sealed under the device key and loaded again.
  const identity::Identity me = identity::Identity::generate();
  const Bytes sealed_identity = me.to_encrypted(storage_key);
  const auto loaded = identity::Identity::from_encrypted(storage_key, sealed_identity);
  tour::say("identity %s... sealed at rest in %zu bytes; reloaded: %s", to_hex(ByteView(me.public_key()).first(8)).c_str(),
            sealed_identity.size(), loaded && loaded->public_key() == me.public_key() ? "same key" : "FAILED");

  // 3. A conversation's history, saved as one sealed file.
  store::MessageLog log;
  // Timestamps are milliseconds: the reply comes 1'765'000'042'000 - 1'765'000'000'000 = 42000 ms,
  // or 42 s, after the question.
  bool appended = log.append(store::Direction::Sent, 1'765'000'000'000, "Are we still on for Saturday?");
  appended &= log.append(store::Direction::Received, 1'765'000'042'000, "Yes! 🌲 Meet at the trailhead.");
  // &= keeps any earlier failure while still trying every append, and this third message has an
  // empty text.
  appended &= log.append(store::Direction::Sent, 1'765'000'050'000, "");
  const fs::path log_path = dir / "history.log";
  const auto saved = keystore::write_private(log_path, log.to_encrypted(storage_key));
  if (!appended || !saved) return false;
  const auto history = store::MessageLog::from_encrypted(storage_key, read_file(log_path));
  if (!history) return false;
  tour::say("history saved (%zu bytes on disk) and loaded back, %zu messages:", static_cast<std::size_t>(fs::file_size(log_path)),
            history->len());
  for (const auto& m : history->messages()) {
    tour::say("  [%s at %llu ms] \"%s\"", std::string(store::to_string(m.direction)).c_str(),
              static_cast<unsigned long long>(m.timestamp_ms), m.text.c_str());
  }
  // A random key acts as another device; the open must fail, so the negation is true.
  const bool wrong_key_refused = !store::MessageLog::from_encrypted(Secret<32>::random(), read_file(log_path));
  tour::say("under another device's key the history does not open: %s", wrong_key_refused ? "refused" : "OPENED");

  // 4. A photo, encrypted into equal-sized chunks for the relay.
  Bytes photo(150'000);
  // i ^ (i >> 8) gives a varied byte pattern, e.g. i = 300: 300 ^ 1 = 301, stored as its low byte
  // 45.
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto enc = media::encrypt_media(photo, "image/jpeg", 1'765'086'400);
  if (!enc) return false;
  const auto manifest_bytes = enc->manifest.to_bytes();
  if (!manifest_bytes) return false;
  tour::say("a %zu-byte photo became %zu chunks of %zu bytes each; its manifest is %zu bytes", photo.size(),
            enc->chunks.size(), enc->chunks[0].size(), manifest_bytes->size());
  tour::say("(the manifest holds the file key: it travels end-to-end encrypted, never to the relay)");

  // The recipient parses the manifest, checks every chunk against its hash
  // and only then decrypts.
  const auto received = media::Manifest::from_bytes(manifest_bytes->view());
  if (!received) return false;
  const auto opened = media::decrypt_media(*received, enc->chunks);
  tour::say("recipient: integrity check passed, %s", opened && *opened == photo ? "photo decrypted intact" : "FAILED");

  // Copies the chunks so enc->chunks stays genuine, then flips the lowest bit of byte 100 of chunk
  // 2.
  std::vector<Bytes> tampered = enc->chunks;
  tampered[2][100] ^= 1;
  const auto refused = media::decrypt_media(*received, tampered);
  tour::say("one flipped bit in chunk 2: %s", refused ? "ACCEPTED" : std::string(media::to_string(refused.error())).c_str());

  // The photo must decrypt intact and the tampered copy must be refused, hence !refused.
  return same && loaded && wrong_key_refused && opened && *opened == photo && !refused;
}

QUENLIX_TOUR_STEP(90, "Local storage and media", [] {
  // mkdtemp rewrites the XXXXXX in place, so the template must sit in a writable buffer such as a
  // non-const string's data().
  std::string tmpl = (fs::temp_directory_path() / "quenlix-tour-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  tour::say("working in a fresh temporary folder");
  const bool ok = storage_tour(dir);
  // The error_code overload keeps cleanup from throwing, and the step's result depends only on ok,
  // not on the removal.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok;
});

}  // namespace
