// pad_test.cpp: bucket padding of envelope plaintexts.
#include <gtest/gtest.h>

#include "quenlix/pad.hpp"

namespace quenlix::pad {
namespace {

Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(Pad, RoundTripsAndRoundsUpToWholeBuckets) {
  struct Case {
    std::size_t len;
    std::size_t padded;
  };
  // 252 is the last length that fits one bucket; 253 spills into a second.
  const Case cases[] = {{0, 256},   {1, 256},   {5, 256},    {100, 256},  {251, 256},
                        {252, 256}, {253, 512}, {256, 512},  {1000, 1024}, {4096, 4352}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes content = filled(c.len);
    const Bytes padded = pad(content);
    EXPECT_EQ(padded.size(), c.padded);
    EXPECT_EQ(padded.size(), padded_len(c.len));
    EXPECT_EQ(load_u32_be(padded.data()), c.len);
    EXPECT_TRUE(std::all_of(padded.begin() + 4 + c.len, padded.end(), [](auto b) { return b == 0; }));
    const auto back = unpad(padded);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), content.begin(), content.end()));
    EXPECT_EQ(back->data(), padded.data() + 4) << "unpad must return a view, not a copy";

    // Building the frame inside a caller's buffer gives the same bytes.
    Bytes in_place(padded_len(c.len), 0xEE);
    std::copy(content.begin(), content.end(), in_place.begin() + 4);
    frame_in_place(in_place, c.len);
    EXPECT_EQ(in_place, padded);
  }
  EXPECT_EQ(pad({}), Bytes(256, 0));
  // Short messages cannot be told apart by size.
  EXPECT_EQ(pad(as_bytes("ok")).size(), pad(filled(46)).size());
}

TEST(Pad, UnpadRefusesOnlyFramesThatDeclareMoreThanTheyHold) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::size_t> content_len;
  };
  Bytes declares_9999(256, 0);
  store_u32_be(declares_9999.data(), 9999);
  Bytes exact_fit = {0, 0, 0, 3, 'a', 'b', 'c'};  // no fill, not a bucket multiple
  Bytes one_short = {0, 0, 0, 4, 'a', 'b', 'c'};
  Bytes dirty_fill = {0, 0, 0, 1, 'a', 0xff, 0xff};  // the fill is not inspected
  Bytes max_len = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};  // 4 + L must not wrap
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"three bytes", {0, 0, 0}, std::nullopt},
      {"declares 9999 in 256", declares_9999, std::nullopt},
      {"declares 2^32-1", max_len, std::nullopt},
      {"one byte short", one_short, std::nullopt},
      {"four zero bytes", {0, 0, 0, 0}, 0},
      {"exact fit", exact_fit, 3},
      {"dirty fill", dirty_fill, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = unpad(c.frame);
    ASSERT_EQ(out.has_value(), c.content_len.has_value());
    if (out) {
      EXPECT_EQ(out->size(), *c.content_len);
    }
  }
}

}  // namespace
}  // namespace quenlix::pad
