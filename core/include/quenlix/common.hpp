// common.hpp: the building blocks every module of quenlix_core shares.
//
// Byte types, wiped secret buffers, the expected-like Result, the bounds-checked
// Reader and the big-endian Writer, constant-time helpers, the random source and
// the one fatal stop. Every module uses these and none defines its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenlix {

// ---------------------------------------------------------------------------
// Byte types

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

using Bytes12 = ByteArray<12>;
using Bytes16 = ByteArray<16>;
using Bytes32 = ByteArray<32>;
using Bytes64 = ByteArray<64>;

// as_bytes views the ASCII bytes of a label without a terminator: labels are
// hashed exactly as written.
[[nodiscard]] inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// to_bytes copies any byte range into an owned vector.
[[nodiscard]] inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// concat joins byte ranges with no length prefixes.
[[nodiscard]] Bytes concat(std::initializer_list<ByteView> parts);

// to_hex renders public bytes as lower-case hex (examples, tests). Never call
// it on a secret.
[[nodiscard]] std::string to_hex(ByteView v);

// from_hex parses hex (either case); absent on odd length or a non-hex digit.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view hex);

// ---------------------------------------------------------------------------
// Fatal stop and random source

// fatal writes the message to stderr and aborts. It is reserved for a failed
// random source and for caller errors the system defines as fatal; hostile
// input never reaches it.
[[noreturn]] void fatal(std::string_view message) noexcept;

// random_bytes fills `out` from the operating system's secure random source and
// stops the process if the source fails.
void random_bytes(MutableByteView out) noexcept;

// try_random_bytes fills `out` and returns false, leaving `out` unspecified,
// when the source fails: for the one caller that reports the failure instead
// of stopping.
[[nodiscard]] bool try_random_bytes(MutableByteView out) noexcept;

// ---------------------------------------------------------------------------
// Wiping and constant time

// secure_wipe overwrites memory with zeros in a way the compiler may not elide.
void secure_wipe(void* p, std::size_t n) noexcept;

namespace ct {

// equal compares two ranges in time that depends only on their lengths; ranges
// of different lengths are unequal (lengths are public).
[[nodiscard]] bool equal(ByteView a, ByteView b) noexcept;

// is_zero ORs every byte into one accumulator and tests it once at the end.
[[nodiscard]] bool is_zero(ByteView a) noexcept;

// value_barrier hides a value from the optimiser so that masks built from it
// stay branch-free.
template <typename T>
[[nodiscard]] inline T value_barrier(T v) noexcept {
  static_assert(std::is_integral_v<T>);
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// mask_from_bit is all ones when bit == 1 and zero when bit == 0.
[[nodiscard]] inline std::uint8_t mask_from_bit(std::uint8_t bit) noexcept {
  return static_cast<std::uint8_t>(-static_cast<std::int8_t>(value_barrier(bit) & 1));
}

// select copies `a` into `out` where mask is 0xff and keeps `out` where it is 0.
inline void select(MutableByteView out, ByteView a, std::uint8_t mask) noexcept {
  const std::size_t n = std::min(out.size(), a.size());
  for (std::size_t i = 0; i < n; ++i) out[i] ^= static_cast<std::uint8_t>(mask & (out[i] ^ a[i]));
}

}  // namespace ct

// ---------------------------------------------------------------------------
// Secret buffers

// Secret is a fixed-size secret: wiped on destruction and when replaced, a move
// wipes the source, copying is explicit (clone), equality is constant-time and
// nothing prints it.
template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t size_bytes = N;

  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(const ByteArray<N>& a) noexcept : bytes_(a) {}
  // from copies exactly N bytes; absent if the length differs.
  [[nodiscard]] static std::optional<Secret> from(ByteView v) noexcept {
    if (v.size() != N) return std::nullopt;
    Secret s;
    std::memcpy(s.bytes_.data(), v.data(), N);
    return s;
  }
  // random draws N bytes from the secure random source (fatal if it fails).
  [[nodiscard]] static Secret random() noexcept {
    Secret s;
    random_bytes(s.bytes_);
    return s;
  }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  [[nodiscard]] Secret clone() const noexcept { return Secret(bytes_); }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] ByteView view() const noexcept { return bytes_; }
  [[nodiscard]] MutableByteView mutable_view() noexcept { return bytes_; }
  // array exposes the bytes for APIs that take a fixed-size array.
  [[nodiscard]] const ByteArray<N>& array() const noexcept { return bytes_; }
  [[nodiscard]] ByteArray<N>& array() noexcept { return bytes_; }
  operator ByteView() const noexcept { return bytes_; }

  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return ct::equal(a.bytes_, b.bytes_);
  }

 private:
  ByteArray<N> bytes_;
};

// SecretBytes is a variable-length secret with the same guarantees as Secret.
// Growth never leaves an unwiped copy behind: it reallocates by hand.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t n);
  explicit SecretBytes(ByteView v);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] ByteView view() const noexcept { return {data_, size_}; }
  [[nodiscard]] MutableByteView mutable_view() noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return view(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  void append(ByteView v);
  void resize(std::size_t n);  // new bytes are zero
  void reserve(std::size_t n);
  void clear() noexcept;  // wipes and releases

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return ct::equal(a.view(), b.view());
  }

 private:
  void grow_to(std::size_t cap);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// concat_secret is concat into a wiped buffer, for encodings that carry a
// secret.
[[nodiscard]] SecretBytes concat_secret(std::initializer_list<ByteView> parts);

// ---------------------------------------------------------------------------
// Result: value or error, with the member names of std::expected so that a
// later switch is one alias.

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
[[nodiscard]] Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Unexpected<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  [[nodiscard]] bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // value and operator* on an error are caller errors and stop the process.
  [[nodiscard]] T& value() & {
    if (!has_value()) fatal("Result::value() called on an error");
    return std::get<0>(v_);
  }
  [[nodiscard]] const T& value() const& {
    if (!has_value()) fatal("Result::value() called on an error");
    return std::get<0>(v_);
  }
  [[nodiscard]] T&& value() && {
    if (!has_value()) fatal("Result::value() called on an error");
    return std::move(std::get<0>(v_));
  }
  [[nodiscard]] T& operator*() & { return value(); }
  [[nodiscard]] const T& operator*() const& { return value(); }
  [[nodiscard]] T&& operator*() && { return std::move(*this).value(); }
  [[nodiscard]] T* operator->() { return &value(); }
  [[nodiscard]] const T* operator->() const { return &value(); }

  [[nodiscard]] const E& error() const& {
    if (has_value()) fatal("Result::error() called on a value");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() noexcept = default;
  Result(Unexpected<E> e) : e_(std::move(e.error)) {}  // NOLINT
  [[nodiscard]] bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  [[nodiscard]] const E& error() const& {
    if (has_value()) fatal("Result::error() called on a value");
    return *e_;
  }

 private:
  std::optional<E> e_;
};

// ---------------------------------------------------------------------------
// Reader: a bounds-checked cursor over public bytes. A read that would pass the
// end (including an offset that would overflow) returns absent and consumes
// nothing. Integers are big-endian.

class Reader {
 public:
  explicit Reader(ByteView data) noexcept : data_(data) {}

  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }
  [[nodiscard]] bool at_end() const noexcept { return pos_ == data_.size(); }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  [[nodiscard]] std::optional<std::uint8_t> read_u8() noexcept { return read_be<std::uint8_t>(); }
  [[nodiscard]] std::optional<std::uint16_t> read_u16() noexcept { return read_be<std::uint16_t>(); }
  [[nodiscard]] std::optional<std::uint32_t> read_u32() noexcept { return read_be<std::uint32_t>(); }
  [[nodiscard]] std::optional<std::uint64_t> read_u64() noexcept { return read_be<std::uint64_t>(); }

  // read_bytes returns a view of the next n bytes, valid as long as the input.
  [[nodiscard]] std::optional<ByteView> read_bytes(std::size_t n) noexcept {
    if (n > remaining()) return std::nullopt;
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <std::size_t N>
  [[nodiscard]] std::optional<ByteArray<N>> read_array() noexcept {
    if (N > remaining()) return std::nullopt;
    ByteArray<N> out;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return out;
  }

  // read_rest returns everything that is left.
  [[nodiscard]] ByteView read_rest() noexcept {
    ByteView out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }

  // skip advances by n bytes; false (nothing consumed) past the end.
  [[nodiscard]] bool skip(std::size_t n) noexcept {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  template <typename T>
  std::optional<T> read_be() noexcept {
    if (sizeof(T) > remaining()) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v = static_cast<T>((static_cast<std::uint64_t>(v) << 8) | data_[pos_ + i]);
    }
    pos_ += sizeof(T);
    return v;
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

// Writer appends big-endian integers and bytes to an owned buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  Writer& u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) { return be(v); }
  Writer& u32(std::uint32_t v) { return be(v); }
  Writer& u64(std::uint64_t v) { return be(v); }
  Writer& bytes(ByteView v) {
    buf_.insert(buf_.end(), v.begin(), v.end());
    return *this;
  }

  [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
  [[nodiscard]] const Bytes& buffer() const noexcept { return buf_; }
  [[nodiscard]] Bytes take() && { return std::move(buf_); }

 private:
  template <typename T>
  Writer& be(T v) {
    for (std::size_t i = sizeof(T); i-- > 0;) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes buf_;
};

// Big-endian helpers for fixed positions.
inline void store_u32_be(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void store_u64_be(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
[[nodiscard]] inline std::uint32_t load_u32_be(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
[[nodiscard]] inline std::uint64_t load_u64_be(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace quenlix
