// keystore_test.cpp: the device key file.
//
// The tests run as root in CI, and root ignores permission bits. Unreadable
// files and unwritable folders are therefore made from things permission bits
// do not decide (a directory or a FIFO at the key path, a folder path through
// a regular file, a missing folder); the cases that only permission bits can
// make are skipped, with a message, when running as root.
#include "quenlix/keystore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace quenlix::keystore {
namespace {

namespace fs = std::filesystem;

bool running_as_root() { return ::geteuid() == 0; }

// make_read_only makes a folder nobody can add entries to: permission bits
// for an ordinary user; for root, which ignores them, the immutable attribute
// (needs CAP_LINUX_IMMUTABLE and a filesystem that has it). False when
// neither is possible here.
bool make_read_only(const fs::path& dir) {
  if (!running_as_root()) {
    fs::permissions(dir, fs::perms(0500));
    return true;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  return ok;
}

void clear_immutable(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quenlix-keystore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Undo any chmod a case made, so that the folder can be removed.
    std::error_code ec;
    clear_immutable(dir_ / "read-only");
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  static Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_file(const fs::path& p, ByteView data, fs::perms perms = fs::perms(0644)) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    fs::permissions(p, perms);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Only the key file itself may be left in the folder: a leftover temporary
  // file would be a second copy of the key, or litter from a failed write.
  std::size_t entries_in(const fs::path& d) const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(KeyStoreTest, SameKeyForOnePathAcrossCallsAndStores) {
  const fs::path path = dir_ / "device.key";
  const DevFileKeyStore a(path);
  EXPECT_FALSE(fs::exists(path)) << "constructing a store must not touch the disk";

  const Secret<32> k1 = a.storage_key();
  const Secret<32> k2 = a.storage_key();
  const Secret<32> k3 = DevFileKeyStore(path).storage_key();
  EXPECT_TRUE(k1 == k2);
  EXPECT_TRUE(k1 == k3);
  EXPECT_FALSE(ct::is_zero(k1.view()));
  EXPECT_EQ(read_file(path), to_bytes(k1.view()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries_in(dir_), 1u);

  // Usable through the interface, as the application holds it.
  const KeyStore& iface = a;
  EXPECT_TRUE(iface.storage_key() == k1);
}

TEST_F(KeyStoreTest, DifferentPathsGetDifferentKeys) {
  const Secret<32> a = DevFileKeyStore(dir_ / "a.key").storage_key();
  const Secret<32> b = DevFileKeyStore(dir_ / "b.key").storage_key();
  EXPECT_FALSE(a == b);
}

TEST_F(KeyStoreTest, ModeIs0600WhateverTheUmask) {
  // 0 would leave a file created 0666 readable by all; 0277 would strip the
  // owner's own write bit from an 0600 creation.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const fs::path path = dir_ / ("umask-" + std::to_string(mask) + ".key");
    const auto key = DevFileKeyStore(path).try_storage_key();
    ::umask(old);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_file(path), to_bytes(key->view()));
  }
}

// A key file may have any name the filesystem takes, up to its 255-byte
// limit; the temporary name used while writing it must fit that limit too.
TEST_F(KeyStoreTest, LongestFileNamesWork) {
  for (const std::size_t len : {std::size_t{218}, std::size_t{255}}) {
    SCOPED_TRACE(len);
    const fs::path path = dir_ / std::string(len, 'k');
    const auto key = DevFileKeyStore(path).try_storage_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(read_file(path), to_bytes(key->view()));
    ASSERT_TRUE(write_private(path, Bytes(33, 0x5a)).has_value());
    const auto fresh = DevFileKeyStore(path).try_storage_key();
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(read_file(path), to_bytes(fresh->view()));
  }
  EXPECT_EQ(entries_in(dir_), 2u);
}

TEST_F(KeyStoreTest, FileOfWrongLengthIsReplacedByAFreshKey) {
  for (const std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{4096}}) {
    SCOPED_TRACE(len);
    const fs::path path = dir_ / ("len-" + std::to_string(len) + ".key");
    const Bytes old(len, 0xAB);
    write_file(path, old, fs::perms(0644));

    const DevFileKeyStore store(path);
    const Secret<32> key = store.storage_key();
    const Bytes now = read_file(path);
    EXPECT_EQ(now, to_bytes(key.view()));
    EXPECT_NE(now, Bytes(32, 0xAB));
    EXPECT_EQ(mode_of(path), 0600u) << "the replacement must not inherit the old file's 0644";
    EXPECT_TRUE(store.storage_key() == key);
  }
  EXPECT_EQ(entries_in(dir_), 4u);
}

TEST_F(KeyStoreTest, SymbolicLinkAtThePathIsNeverFollowed) {
  // Following the link to read would make someone else's file our key;
  // following it to write would put the key wherever the link points.
  const fs::path target = dir_ / "elsewhere.key";
  const Bytes planted(32, 0x5A);
  write_file(target, planted);
  const fs::path to_file = dir_ / "linked.key";
  fs::create_symlink(target, to_file);

  const fs::path dangling_target = dir_ / "not-yet-there";
  const fs::path dangling = dir_ / "dangling.key";
  fs::create_symlink(dangling_target, dangling);

  for (const fs::path& path : {to_file, dangling}) {
    SCOPED_TRACE(path.string());
    const auto key = DevFileKeyStore(path).try_storage_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, KeyFileFailure::Unreadable);
    EXPECT_TRUE(fs::is_symlink(path));
  }
  EXPECT_EQ(read_file(target), planted);
  EXPECT_FALSE(fs::exists(dangling_target));
}

struct UnreadableCase {
  const char* name;
  std::function<void(const fs::path&)> make;  // puts something unreadable at the path
  bool needs_non_root;
};

TEST_F(KeyStoreTest, ExistingUnreadableFileIsLeftUntouched) {
  const std::vector<UnreadableCase> cases = {
      {"directory", [](const fs::path& p) {
         fs::create_directory(p);
         write_file(p / "inside", Bytes(3, 1));
       }, false},
      // A FIFO must be refused, not waited on.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"no read permission", [](const fs::path& p) { write_file(p, Bytes(32, 7), fs::perms::none); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && running_as_root()) {
      std::printf("  [ skipped case ] %s: root reads files whatever their permission bits\n", c.name);
      continue;
    }
    const fs::path path = dir_ / (std::string(c.name) + ".key");
    c.make(path);
    const auto before = fs::status(path).type();
    const std::size_t entries = entries_in(dir_);

    const auto key = DevFileKeyStore(path).try_storage_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, KeyFileFailure::Unreadable) << key.error();
    EXPECT_EQ(fs::status(path).type(), before);
    EXPECT_EQ(entries_in(dir_), entries);
  }
  EXPECT_EQ(read_file(dir_ / "directory.key" / "inside"), Bytes(3, 1));
}

TEST_F(KeyStoreTest, KeyThatCannotBeStoredIsNeverReturned) {
  const fs::path regular = dir_ / "regular-file";
  write_file(regular, Bytes(1, 0));
  const fs::path readonly = dir_ / "read-only";
  fs::create_directory(readonly);
  const bool have_readonly = make_read_only(readonly);

  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"folder path runs through a regular file", regular / "device.key"},
      {"folder does not exist", dir_ / "missing" / "device.key"},
      {"read-only folder", readonly / "device.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.parent_path() == readonly && !have_readonly) {
      std::printf("  [ skipped case ] %s: running as root without a way to make a folder immutable\n", c.name);
      continue;
    }
    const auto key = DevFileKeyStore(c.path).try_storage_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, KeyFileFailure::NotPersisted) << key.error();
    EXPECT_NE(key.error().os_error, 0);
  }
  EXPECT_EQ(entries_in(readonly), 0u) << "no temporary file may be left behind";
  clear_immutable(readonly);
}

TEST_F(KeyStoreTest, StorageKeyStopsTheProcessRatherThanReturnALostKey) {
  fs::create_directory(dir_ / "dir.key");
  EXPECT_DEATH((void)DevFileKeyStore(dir_ / "dir.key").storage_key(), "dir.key: exists but cannot be read");
  EXPECT_DEATH((void)DevFileKeyStore(dir_ / "missing" / "k").storage_key(), "a new key could not be stored");
}

TEST_F(KeyStoreTest, ProcessesCreatingTheKeyTogetherAgreeOnIt) {
  // Two copies of an application starting at once must not each seal data
  // under a key the other then overwrites.
  const fs::path path = dir_ / "shared.key";
  constexpr int N = 8;
  int fds[N][2];
  pid_t pids[N];
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(::pipe(fds[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      const auto key = DevFileKeyStore(path).try_storage_key();
      const bool ok = key.has_value() && ::write(fds[i][1], key->data(), 32) == 32;
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[i][1]);
  }
  for (int i = 0; i < N; ++i) {
    Bytes got(32);
    EXPECT_EQ(::read(fds[i][0], got.data(), 32), 32);
    ::close(fds[i][0]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, read_file(path)) << "process " << i << " was given a key that is not on disk";
  }
  EXPECT_EQ(entries_in(dir_), 1u);
}

TEST_F(KeyStoreTest, WritePrivateReplacesContentAndLinksWithAPrivateFile) {
  const fs::path path = dir_ / "blob";
  write_file(path, Bytes(100, 1), fs::perms(0644));
  ASSERT_TRUE(write_private(path, Bytes{9, 8, 7}).has_value());
  EXPECT_EQ(read_file(path), (Bytes{9, 8, 7}));
  EXPECT_EQ(mode_of(path), 0600u);

  // A link at the path is replaced by the file; its target is not written.
  const fs::path target = dir_ / "target";
  write_file(target, Bytes(5, 5));
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_private(link, Bytes{1}).has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), Bytes{1});
  EXPECT_EQ(read_file(target), Bytes(5, 5));
  EXPECT_EQ(entries_in(dir_), 3u);

  const auto err = write_private(dir_ / "missing" / "blob", Bytes{1});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, KeyFileFailure::NotPersisted);
}

}  // namespace
}  // namespace quenlix::keystore
