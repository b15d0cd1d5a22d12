// common_test.cpp: the shared building blocks: wiped secrets, Result, Reader,
// Writer, constant-time helpers and hex.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "quenlix/common.hpp"

namespace quenlix {
namespace {

// --- release watch -------------------------------------------------------------
// SecretBytes hands its storage back with ::operator delete. Replacing the
// global allocator in this binary lets a test look at the bytes of one watched
// buffer at the moment it is released: the only way to see that a secret was
// wiped before its memory went back to the heap.
struct ReleaseWatch {
  const void* ptr = nullptr;
  std::size_t len = 0;
  bool released = false;
  bool was_zero = false;
};
ReleaseWatch g_watch;

void inspect_release(void* p) noexcept {
  if (p == nullptr || p != g_watch.ptr) return;
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < g_watch.len; ++i) acc = static_cast<std::uint8_t>(acc | b[i]);
  g_watch.released = true;
  g_watch.was_zero = acc == 0;
  g_watch.ptr = nullptr;
}

void watch(const SecretBytes& s) { g_watch = {s.data(), s.size(), false, false}; }

}  // namespace
}  // namespace quenlix

// noinline: the release hooks must see every pointer as opaque, never as one
// they can trace back to an allocation inside an inlined caller.
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  quenlix::inspect_release(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  quenlix::inspect_release(p);
  std::free(p);
}

namespace quenlix {
namespace {

Bytes seq(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// --- Secret<N> ------------------------------------------------------------------

TEST(Secret, MoveLeavesTheSourceZeroAndCarriesTheValue) {
  auto a = *Secret<32>::from(seq(32));
  Secret<32> b = std::move(a);
  EXPECT_TRUE(ct::is_zero(a.view()));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(to_bytes(b.view()), seq(32));

  Secret<32> c = *Secret<32>::from(seq(32, 100));
  c = std::move(b);  // replacing: c's old value is gone, b is wiped
  EXPECT_TRUE(ct::is_zero(b.view()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_bytes(c.view()), seq(32));
}

TEST(Secret, DestructionWipesTheStorage) {
  alignas(Secret<32>) std::uint8_t storage[sizeof(Secret<32>)];
  auto* s = new (storage) Secret<32>(*Secret<32>::from(seq(32)));
  ASSERT_EQ(s->data(), storage);  // the bytes live inline
  s->~Secret();
  EXPECT_TRUE(ct::is_zero(ByteView(storage, 32)));
}

TEST(Secret, CloneIsAnIndependentEqualCopy) {
  const auto a = *Secret<16>::from(seq(16));
  Secret<16> b = a.clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());
  b.data()[15] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(to_bytes(a.view()), seq(16));
}

TEST(Secret, FromRefusesTheWrongLength) {
  EXPECT_FALSE(Secret<32>::from(seq(31)));
  EXPECT_FALSE(Secret<32>::from(seq(33)));
  EXPECT_TRUE(Secret<32>::from(seq(32)));
}

// --- SecretBytes ------------------------------------------------------------------

TEST(SecretBytes, MovedFromIsEmpty) {
  SecretBytes a(seq(40));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(to_bytes(b.view()), seq(40));

  SecretBytes c(seq(8));
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_bytes(c.view()), seq(40));
}

// Every way a SecretBytes gives its storage back must wipe it first: the
// destructor, clear, being replaced by a move, and growth that moves the bytes
// to a larger buffer.
TEST(SecretBytes, StorageIsZeroWhenReleased) {
  struct Case {
    const char* name;
    void (*release)(SecretBytes&);
  };
  const Case cases[] = {
      {"clear", [](SecretBytes& s) { s.clear(); }},
      {"replaced by move", [](SecretBytes& s) { s = SecretBytes(seq(3)); }},
      {"growth by append", [](SecretBytes& s) { s.append(seq(1000)); }},
      {"growth by resize", [](SecretBytes& s) { s.resize(1000); }},
      {"growth by reserve", [](SecretBytes& s) { s.reserve(1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBytes s(seq(48));
    watch(s);
    c.release(s);
    EXPECT_TRUE(g_watch.released);
    EXPECT_TRUE(g_watch.was_zero);
  }
  {
    SCOPED_TRACE("destructor");
    auto* s = new SecretBytes(seq(48));
    watch(*s);
    delete s;
    EXPECT_TRUE(g_watch.released);
    EXPECT_TRUE(g_watch.was_zero);
  }
}

TEST(SecretBytes, GrowthKeepsTheBytesAndShrinkingWipesTheTail) {
  SecretBytes s(seq(10));
  s.append(seq(100, 11));
  EXPECT_EQ(to_bytes(s.view()), seq(110));
  s.resize(120);
  EXPECT_TRUE(ct::is_zero(s.view().subspan(110)));

  const std::uint8_t* p = s.data();
  s.resize(4);
  EXPECT_EQ(s.data(), p);  // shrinking keeps the buffer, so the tail must be wiped in place
  EXPECT_TRUE(ct::is_zero(ByteView(p + 4, 116)));
  EXPECT_EQ(to_bytes(s.view()), seq(4));
}

TEST(SecretBytes, AppendingItsOwnBytesAcrossAGrowth) {
  // The view points into the buffer that growth replaces: the bytes must be
  // copied before the old buffer is wiped and freed.
  SecretBytes s(seq(20));
  s.append(s.view());
  Bytes want = seq(20);
  want.insert(want.end(), want.begin(), want.end());
  EXPECT_EQ(to_bytes(s.view()), want);
}

TEST(SecretBytes, CloneAndEquality) {
  const SecretBytes a(seq(33));
  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.data(), b.data());
  b[32] ^= 0x80;
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == SecretBytes(seq(32)));
  EXPECT_TRUE(SecretBytes() == SecretBytes(Bytes{}));
}

// --- constant-time helpers -------------------------------------------------------------

TEST(ConstantTime, EqualAndIsZero) {
  const Bytes a = seq(64);
  for (std::size_t i = 0; i < a.size(); ++i) {
    Bytes b = a;
    b[i] ^= 1;
    EXPECT_FALSE(ct::equal(a, b)) << "difference at byte " << i;
  }
  EXPECT_TRUE(ct::equal(a, seq(64)));
  EXPECT_FALSE(ct::equal(a, seq(63)));
  EXPECT_TRUE(ct::equal({}, {}));

  Bytes z(64, 0);
  EXPECT_TRUE(ct::is_zero(z));
  for (std::size_t i = 0; i < z.size(); ++i) {
    z[i] = 0x80;
    EXPECT_FALSE(ct::is_zero(z)) << "set byte " << i;
    z[i] = 0;
  }
  EXPECT_TRUE(ct::is_zero({}));
}

TEST(ConstantTime, MaskAndSelect) {
  EXPECT_EQ(ct::mask_from_bit(1), 0xff);
  EXPECT_EQ(ct::mask_from_bit(0), 0x00);
  Bytes out = seq(8);
  ct::select(out, Bytes(8, 0xaa), 0x00);
  EXPECT_EQ(out, seq(8));
  ct::select(out, Bytes(8, 0xaa), 0xff);
  EXPECT_EQ(out, Bytes(8, 0xaa));
}

// --- Result ----------------------------------------------------------------------------------

enum class TestError { Short, Bad };

Result<Secret<32>, TestError> parse_key(ByteView v) {
  if (v.size() < 32) return unexpected(TestError::Short);
  return *Secret<32>::from(v.first(32));
}

TEST(Result, ValueOrErrorWithAMoveOnlyValue) {
  auto ok = parse_key(seq(32));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(to_bytes(ok->view()), seq(32));
  Secret<32> taken = std::move(ok).value();
  EXPECT_EQ(to_bytes(taken.view()), seq(32));

  const auto bad = parse_key(seq(5));
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), TestError::Short);

  Result<void, TestError> done;
  EXPECT_TRUE(done);
  Result<void, TestError> failed = unexpected(TestError::Bad);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TestError::Bad);
}

TEST(ResultDeathTest, ValueOfAnErrorStopsTheProcess) {
  const auto bad = parse_key(seq(5));
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) called on an error");
}

// --- Reader and Writer -----------------------------------------------------------------------

TEST(Reader, BigEndianReadsInOrder) {
  const Bytes data = seq(16);  // 01 02 ... 10
  Reader r(data);
  EXPECT_EQ(r.read_u8(), 0x01);
  EXPECT_EQ(r.read_u16(), 0x0203);
  EXPECT_EQ(r.read_u32(), 0x04050607u);
  EXPECT_EQ(r.read_u64(), 0x08090a0b0c0d0e0full);
  EXPECT_EQ(r.read_array<1>(), (ByteArray<1>{0x10}));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read_rest().size(), 0u);
}

// A read past the end, including one whose length would overflow the offset,
// is absent and consumes nothing, so a parser can try an alternative.
TEST(Reader, RefusesPastTheEndWithoutConsuming) {
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  const Bytes data = seq(7);
  Reader r(data);
  ASSERT_TRUE(r.skip(3));
  ASSERT_EQ(r.remaining(), 4u);

  EXPECT_FALSE(r.read_u64());
  EXPECT_FALSE(r.read_bytes(5));
  EXPECT_FALSE(r.read_bytes(huge));
  EXPECT_FALSE(r.read_bytes(huge - 2));  // 3 + (huge - 2) wraps to 0
  EXPECT_FALSE((r.read_array<5>()));
  EXPECT_FALSE(r.skip(5));
  EXPECT_FALSE(r.skip(huge));
  EXPECT_EQ(r.position(), 3u);

  EXPECT_EQ(r.read_u32(), 0x04050607u);  // exactly what is left still reads
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.read_u8());
  EXPECT_EQ(r.read_bytes(0)->size(), 0u);

  Reader empty(ByteView{});
  EXPECT_FALSE(empty.read_u8());
  EXPECT_TRUE(empty.at_end());
}

TEST(Writer, BigEndianAndReadBack) {
  Writer w;
  w.u8(0xab).u16(0x0102).u32(0x03040506).u64(0x0708090a0b0c0d0eull).bytes(seq(2, 0xf0));
  const Bytes want = {0xab, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                      0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xf0, 0xf1};
  EXPECT_EQ(w.buffer(), want);
  EXPECT_EQ(w.size(), want.size());

  std::uint8_t fixed[12];
  store_u32_be(fixed, 0xdeadbeef);
  store_u64_be(fixed + 4, 0x0102030405060708ull);
  EXPECT_EQ(load_u32_be(fixed), 0xdeadbeefu);
  EXPECT_EQ(load_u64_be(fixed + 4), 0x0102030405060708ull);
  EXPECT_EQ(fixed[0], 0xde);
  EXPECT_EQ(fixed[4], 0x01);
}

// --- hex ----------------------------------------------------------------------------------------

TEST(Hex, ParsesBothCasesAndRefusesMalformedText) {
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff10", Bytes{0x00, 0xff, 0x10}},
      {"ABcdEf", Bytes{0xab, 0xcd, 0xef}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_hex(c.text), c.want);
  }
  const Bytes all = [] {
    Bytes b(256);
    for (std::size_t i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  EXPECT_EQ(from_hex(to_hex(all)), all);
  EXPECT_EQ(to_hex(Bytes{0x0a, 0xf0}), "0af0");
}

TEST(Helpers, ConcatAndLabels) {
  EXPECT_EQ(concat({seq(2), {}, seq(1, 9)}), (Bytes{1, 2, 9}));
  EXPECT_EQ(as_bytes("ab").size(), 2u);  // no terminator
}

}  // namespace
}  // namespace quenlix
