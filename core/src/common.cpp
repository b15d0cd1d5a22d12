// common.cpp: the shared building blocks (wiping, random source, fatal stop,
// constant-time compares, SecretBytes storage).
#include "quenlix/common.hpp"

#include <sodium.h>

#include "sodium_internal.hpp"
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace quenlix {

namespace detail {

// libsodium must be initialised once before its CPU-specific code paths are
// chosen; a failure here leaves no safe way on.
void ensure_sodium() noexcept {
  // The function-local static runs sodium_init only on the first call, and C++ makes that one-time
  // initialisation thread-safe; later calls reuse the stored result, so a failed start stays fatal
  // on every call.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("quenlix: libsodium could not be initialised");
}

}  // namespace detail

// The sizes are summed first so the output is allocated once; parts are copied in list order, and
// an empty list gives empty Bytes.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (ByteView p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reserving the exact total first means no append has to regrow the buffer part way through.
SecretBytes concat_secret(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (ByteView p : parts) n += p.size();
  SecretBytes out;
  out.reserve(n);
  for (ByteView p : parts) out.append(p);
  return out;
}

std::string to_hex(ByteView v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 2);
  for (std::uint8_t b : v) {
    // High nibble first, lowercase: the byte 0x3A becomes "3a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
  // An odd length cannot form whole bytes; this check and the one on each digit return nullopt
  // rather than a partial result. "3A" and "3a" both decode to {0x3A}, and "" decodes to empty
  // Bytes.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

void fatal(std::string_view message) noexcept {
  // The precision argument bounds the print by the view's size, so the text need not end in a NUL;
  // flushing before abort keeps the message from being lost.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

bool try_random_bytes(MutableByteView out) noexcept {
  // getrandom directly, not libsodium's randombytes_buf: libsodium aborts on
  // its own when the source fails, and the relay request builder must be
  // able to see that failure and report it.
  std::size_t done = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues from `done`; an error other
  // than EINTR returns false with `out` only partly filled.
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void random_bytes(MutableByteView out) noexcept {
  if (!try_random_bytes(out)) fatal("quenlix: the operating system's random source failed");
}

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

namespace ct {

bool equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  // Every byte pair is XORed into acc, so the loop runs the full length whether the first
  // difference is at byte 0 or the last; only unequal lengths return early.
  for (std::size_t i = 0; i < a.size(); ++i) acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
  return value_barrier(acc) == 0;
}

bool is_zero(ByteView a) noexcept {
  std::uint8_t acc = 0;
  // An empty view leaves acc at 0 and counts as zero.
  for (std::uint8_t b : a) acc = static_cast<std::uint8_t>(acc | b);
  return value_barrier(acc) == 0;
}

}  // namespace ct

// --- SecretBytes ---------------------------------------------------------------

SecretBytes::SecretBytes(std::size_t n) { resize(n); }

SecretBytes::SecretBytes(ByteView v) { append(v); }

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
  // The source is left empty so its destructor has nothing to wipe or free.
  o.data_ = nullptr;
  o.size_ = 0;
  o.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Our own buffer is wiped and freed before the source's is taken over; a self-move changes
    // nothing.
    clear();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.capacity_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) {
    // The whole capacity is wiped, not only size_, so no byte of the allocation survives the free.
    secure_wipe(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::grow_to(std::size_t cap) {
  auto* fresh = static_cast<std::uint8_t*>(::operator new(cap));
  std::memset(fresh, 0, cap);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  const std::size_t keep = size_;
  // clear wipes the old buffer only after its contents are in `fresh`, and resets size_, hence
  // `keep`.
  clear();
  data_ = fresh;
  size_ = keep;
  capacity_ = cap;
}

void SecretBytes::reserve(std::size_t n) {
  if (n > capacity_) grow_to(n);
}

void SecretBytes::resize(std::size_t n) {
  // Growth at least doubles: capacity 10 resized to 12 becomes 20, so repeated small growth stays
  // cheap.
  if (n > capacity_) grow_to(std::max(n, capacity_ * 2));
  if (n > size_) {
    std::memset(data_ + size_, 0, n - size_);
  } else if (n < size_) {
    // Shrinking wipes the dropped tail at once rather than leaving it until the buffer is freed.
    secure_wipe(data_ + n, size_ - n);
  }
  size_ = n;
}

void SecretBytes::append(ByteView v) {
  if (v.empty()) return;
  const std::size_t old = size_;
  // size_ never exceeds capacity_, so this subtraction cannot wrap.
  if (v.size() > capacity_ - old) {
    // `v` may view this buffer itself (s.append(s)): copy it into the new
    // storage before the old one is wiped and freed.
    const std::size_t cap = std::max(old + v.size(), capacity_ * 2);
    auto* fresh = static_cast<std::uint8_t*>(::operator new(cap));
    std::memset(fresh, 0, cap);
    if (old != 0) std::memcpy(fresh, data_, old);
    std::memcpy(fresh + old, v.data(), v.size());
    clear();
    data_ = fresh;
    size_ = old + v.size();
    capacity_ = cap;
    return;
  }
  std::memcpy(data_ + old, v.data(), v.size());
  size_ = old + v.size();
}

}  // namespace quenlix
