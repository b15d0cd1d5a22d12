// keystore.cpp: the device key file.
//
// POSIX file calls only, each checked. The read side opens with O_NOFOLLOW and
// insists on a regular file; the write side never writes into an existing
// file: it fills a private temporary file and renames (or links) it into place.
#include "quenlix/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <variant>

namespace quenlix::keystore {

namespace {

namespace fs = std::filesystem;

KeyStoreError unreadable(int os_error) noexcept { return {KeyFileFailure::Unreadable, os_error}; }
KeyStoreError not_persisted(int os_error) noexcept { return {KeyFileFailure::NotPersisted, os_error}; }

// Fd closes on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  // close reports the result, since a failed close can mean lost writes.
  [[nodiscard]] int close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// --- reading -------------------------------------------------------------------

struct Missing {};
struct WrongLength {};
using ReadOutcome = std::variant<Secret<KEY_LEN>, Missing, WrongLength, KeyStoreError>;

ReadOutcome read_key_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hang the caller; it is refused
  // below as not a regular file.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) {
    // ENOTDIR: a component of the folder is not a folder, so no file can be
    // there; creating one fails in turn and is reported as NotPersisted.
    if (errno == ENOENT || errno == ENOTDIR) return Missing{};
    return unreadable(errno);  // ELOOP for a symbolic link, EACCES, EIO, ...
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return unreadable(S_ISDIR(st.st_mode) ? EISDIR : 0);

  // One byte more than a key tells a long file from a key without reading
  // all of it.
  Secret<KEY_LEN + 1> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != KEY_LEN) return WrongLength{};
  Secret<KEY_LEN> key;
  std::memcpy(key.data(), buf.data(), KEY_LEN);
  return key;
}

// --- writing -------------------------------------------------------------------

enum class Placement { Replace, CreateOnly };

// Longest part of the key file's name copied into a temporary file's name.
constexpr std::size_t TMP_NAME_PREFIX_MAX = 64;

int write_all(int fd, ByteView data) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// sync_folder makes a rename in `dir` durable. Filesystems that cannot flush a
// folder say so with EINVAL (or ENOTSUP); there is nothing more to do there.
int sync_folder(const fs::path& dir) noexcept {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
}

// place_file publishes the finished temporary file under `path`. CreateOnly
// never replaces an existing entry (EEXIST tells the caller someone else got
// there first); it links rather than renames for that reason, and falls back
// to a checked rename on filesystems without hard links.
int place_file(const fs::path& tmp, const fs::path& path, Placement how) noexcept {
  if (how == Placement::Replace) return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());  // a leftover would be a second 0600 name for the key
    return 0;
  }
  const int err = errno;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return EEXIST;
  return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// store_file writes `data` to a new 0600 file beside `path` and moves it into
// place; returns 0 or the error number of the first call that failed. The
// temporary file never outlives a failure.
int store_file(const fs::path& path, ByteView data, Placement how) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return EISDIR;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // A random name, so that a stale file or someone else's link at a guessable
  // name cannot be used; O_EXCL|O_NOFOLLOW refuse anything already there.
  Bytes16 tag;
  random_bytes(tag);
  // Only a prefix of the key file's name goes into it: the whole name plus
  // the 38 added bytes could pass the filesystem's 255-byte name limit.
  const std::string base = name.string();
  std::string tmp_name(1, '.');
  tmp_name.append(base, 0, std::min<std::size_t>(base.size(), TMP_NAME_PREFIX_MAX))
      .append(1, '.')
      .append(to_hex(tag))
      .append(".tmp");
  const fs::path tmp = dir / tmp_name;

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, KEY_FILE_MODE));
  if (!fd.ok()) return errno;
  int err = 0;
  // The umask can only remove bits from 0600; fchmod puts back the owner's
  // own bits it may have removed, and never grants anyone else anything.
  if (::fchmod(fd.get(), KEY_FILE_MODE) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), data);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0) err = place_file(tmp, path, how);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  return sync_folder(dir);
}

}  // namespace

std::string_view to_string(KeyFileFailure f) noexcept {
  switch (f) {
    case KeyFileFailure::Unreadable:
      return "Unreadable";
    case KeyFileFailure::NotPersisted:
      return "NotPersisted";
  }
  return "KeyFileFailure(?)";
}

namespace {
std::string reason(const KeyStoreError& e) {
  return e.os_error == 0 ? "not a regular file" : std::strerror(e.os_error);
}
}  // namespace

std::string to_string(const KeyStoreError& e) {
  return std::string(to_string(e.kind)) + " (" + reason(e) + ")";
}

std::ostream& operator<<(std::ostream& os, KeyFileFailure f) { return os << to_string(f); }
std::ostream& operator<<(std::ostream& os, const KeyStoreError& e) { return os << to_string(e); }

Result<Secret<KEY_LEN>, KeyStoreError> DevFileKeyStore::try_storage_key() const {
  // A second round is needed only when another process created the file
  // between our read and our link; a third covers a file that appeared and was
  // replaced again meanwhile. Past that, something is fighting over the path.
  for (int round = 0; round < 3; ++round) {
    ReadOutcome read = read_key_file(path_);
    if (auto* key = std::get_if<Secret<KEY_LEN>>(&read)) return std::move(*key);
    if (auto* err = std::get_if<KeyStoreError>(&read)) return unexpected(*err);

    Secret<KEY_LEN> key = Secret<KEY_LEN>::random();
    // A missing file is created only if it is still missing, so that two
    // processes starting together agree on one key; a file of the wrong length
    // holds no key and is replaced.
    const Placement how = std::holds_alternative<Missing>(read) ? Placement::CreateOnly : Placement::Replace;
    const int err = store_file(path_, key.view(), how);
    if (err == 0) return key;
    if (err == EEXIST && how == Placement::CreateOnly) continue;
    return unexpected(not_persisted(err));
  }
  return unexpected(not_persisted(EEXIST));
}

Secret<KEY_LEN> DevFileKeyStore::storage_key() const {
  auto key = try_storage_key();
  if (key) return std::move(key).value();
  const KeyStoreError& e = key.error();
  std::string msg = "quenlix: device key file " + path_.string() + ": ";
  if (e.kind == KeyFileFailure::Unreadable) {
    msg += "exists but cannot be read (" + reason(e) +
           "); it was left untouched, since it may hold the only key to everything stored";
  } else {
    msg += "a new key could not be stored (" + reason(e) +
           "); a key that is not on disk would lose everything sealed under it";
  }
  fatal(msg);
}

Result<void, KeyStoreError> write_private(const std::filesystem::path& path, ByteView data) {
  const int err = store_file(path, data, Placement::Replace);
  if (err != 0) return unexpected(not_persisted(err));
  return {};
}

}  // namespace quenlix::keystore
