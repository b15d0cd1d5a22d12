// keystore.hpp: where the 32-byte device storage key comes from.
//
// Everything the library keeps at rest (the sealed identity, the contact pins,
// the message log) is sealed under one device storage key. KeyStore is the
// interface an application asks for that key; DevFileKeyStore keeps it as a
// plain 32-byte file owned by the user. This is the only module that touches
// the file system, and it does so with POSIX calls.
//
// Losing the key file loses everything sealed under it, so the file is
// handled with more care than "write it and chmod it":
//   * a new key file is created with permission 0600 from its first byte
//     (exclusive creation of a temporary file in the same folder), flushed to
//     disk and then renamed into place, and the folder is flushed: a crash
//     leaves either no key file or a complete one, never a torn one;
//   * a symbolic link at the key path is never followed, neither to read a key
//     (someone else's file would become our key) nor to write one (the new
//     key would land wherever the link points);
//   * a key file that exists but cannot be read (permissions, I/O error, not a
//     regular file) is never overwritten: it may be the only copy of the key
//     to everything sealed so far;
//   * a key that could not be stored is never handed out, because data sealed
//     under it would be lost when the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "quenlix/common.hpp"

namespace quenlix::keystore {

inline constexpr std::size_t KEY_LEN = 32;
// Permission bits of the key file: owner read and write, nothing else.
inline constexpr unsigned KEY_FILE_MODE = 0600;

// KeyStore is the source of the device storage key. storage_key has no failure
// result: an implementation that cannot produce a key it can produce again on
// the next run stops the process instead of returning one.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // storage_key returns the device's 32-byte storage key, the same on every
  // call for one device.
  [[nodiscard]] virtual Secret<KEY_LEN> storage_key() const = 0;

 protected:
  KeyStore() = default;
  KeyStore(const KeyStore&) = default;
  KeyStore& operator=(const KeyStore&) = default;
};

// KeyFileFailure says why a key file operation did not complete.
enum class KeyFileFailure : std::uint8_t {
  // Something exists at the key path but cannot be read as a regular file:
  // permission denied, an I/O error, a symbolic link, a directory, a device.
  // It was left exactly as it was.
  Unreadable,
  // The bytes could not be stored durably: the folder is missing, read-only
  // or full, or a write, flush or rename failed. Nothing was returned.
  NotPersisted,
};

// KeyStoreError is a failure with the operating system's error number of the
// call that failed (0 when no call failed, e.g. the path names a directory).
struct KeyStoreError {
  KeyFileFailure kind;
  int os_error;

  friend bool operator==(const KeyStoreError&, const KeyStoreError&) = default;
};

[[nodiscard]] std::string_view to_string(KeyFileFailure f) noexcept;
// to_string of an error names the kind and the system's description, e.g.
// "Unreadable (Permission denied)".
[[nodiscard]] std::string to_string(const KeyStoreError& e);
std::ostream& operator<<(std::ostream& os, KeyFileFailure f);
std::ostream& operator<<(std::ostream& os, const KeyStoreError& e);

// DevFileKeyStore keeps the key as a file of exactly 32 raw bytes at `path`.
// It holds no key and no cache: every call reads the file.
class DevFileKeyStore final : public KeyStore {
 public:
  // Keeps the path; touches nothing on disk.
  explicit DevFileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // try_storage_key returns the key in the file when it holds exactly 32
  // bytes. When no file exists, or the file holds any other number of bytes,
  // it draws a fresh key, stores it (atomically, 0600) and returns it only
  // once it is on disk. Errors:
  //   Unreadable   - something is at the path but cannot be read; untouched.
  //   NotPersisted - a fresh key could not be stored; no key is returned.
  // When two processes create the missing file at once, both end up with the
  // key of whichever stored it first.
  [[nodiscard]] Result<Secret<KEY_LEN>, KeyStoreError> try_storage_key() const;

  // storage_key is try_storage_key for callers that cannot go on without the
  // key: on an error it stops the process with a message naming the path and
  // the reason, rather than return a key that would be lost.
  [[nodiscard]] Secret<KEY_LEN> storage_key() const override;

 private:
  std::filesystem::path path_;
};

// write_private replaces the file at `path` with `data`, permission bits 0600
// from the first byte: the data goes to a fresh temporary file in the same
// folder that is flushed and then renamed over `path` (a symbolic link at
// `path` is replaced, never followed), and the folder is flushed. On an error
// (kind NotPersisted) the previous file, if any, is unchanged, except when
// only that last folder flush failed: the new file is then in place but its
// name may not survive a crash.
[[nodiscard]] Result<void, KeyStoreError> write_private(const std::filesystem::path& path, ByteView data);

}  // namespace quenlix::keystore
