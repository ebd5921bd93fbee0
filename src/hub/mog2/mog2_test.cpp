/*
 * Tests the MOG2 bridge at both levels: the handle functions' codes for null arguments and bad
 * sizes, then the wrapper's size checks, results and closed state. Flat frames make the expected
 * masks and backgrounds known exactly, without a reference model.
 */
#include "hub/mog2/mog2.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamblo::mog2 {
namespace {

constexpr int kW = 32;
constexpr int kH = 24;

std::vector<uint8_t> Flat(uint8_t value, size_t n = kW * kH) {
  return std::vector<uint8_t>(n, value);
}

TEST(Mog2HandleTest, NullArgumentsAndBadSizes) {
  Mog2Handle h = Mog2_Create(100, 16, 0);
  ASSERT_NE(h, nullptr);
  auto frame = Flat(10);
  auto mask = Flat(7);
  EXPECT_EQ(Mog2_Apply(nullptr, frame.data(), kW, kH, -1, mask.data()), kMog2NullArgument);
  EXPECT_EQ(Mog2_Apply(h, nullptr, kW, kH, -1, mask.data()), kMog2NullArgument);
  EXPECT_EQ(Mog2_Apply(h, frame.data(), kW, kH, -1, nullptr), kMog2NullArgument);
  // The mask still holds its fill value, so the refused calls wrote nothing.
  EXPECT_EQ(mask, Flat(7));
  // OpenCV refuses a negative size: the exception becomes -3.
  EXPECT_EQ(Mog2_Apply(h, frame.data(), -1, kH, -1, mask.data()), kMog2Exception);
  EXPECT_EQ(Mog2_Background(nullptr, mask.data(), kW, kH), 0);
  EXPECT_EQ(Mog2_Background(h, nullptr, kW, kH), 0);
  // The same handle works after the exception above, so a failed call does not spoil the model.
  EXPECT_EQ(Mog2_Apply(h, frame.data(), kW, kH, -1, mask.data()), kMog2Ok);
  EXPECT_EQ(Mog2_Background(h, mask.data(), kW, kH), 1);
  // Another size than the model's background.
  EXPECT_EQ(Mog2_Background(h, mask.data(), kW / 2, kH), 0);
  Mog2_Close(h);
  Mog2_Close(nullptr);
}

TEST(Mog2Test, SizeChecksComeBeforeTheModel) {
  auto model = MOG2::New(100, false, 16);
  ASSERT_TRUE(model.has_value());
  struct Case {
    const char* name;
    int64_t width, height;
    size_t frame_len, mask_len;
  };
  // With width 0 the empty buffers do match the area, so only the rule that sizes are positive
  // refuses it. The width of 2^32 would also match empty buffers if it were cut to 32 bits before
  // the check.
  const Case cases[] = {
      {"width 0", 0, kH, 0, 0},
      {"negative height", kW, -kH, kW * kH, kW * kH},
      {"frame one short", kW, kH, kW * kH - 1, kW * kH},
      {"frame one long", kW, kH, kW * kH + 1, kW * kH},
      {"mask one short", kW, kH, kW * kH, kW * kH - 1},
      {"width beyond 32 bits", int64_t{1} << 32, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto frame = Flat(200, c.frame_len);
    auto mask = Flat(0, c.mask_len);
    auto st = model->Apply(frame, c.width, c.height, -1, mask);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), "mog2: buffer size mismatch") << c.name;
    auto bg = model->Background(frame, c.width, c.height);
    // Background gets the frame buffer, so the case with the short mask has valid sizes here and
    // is left out.
    if (c.frame_len != kW * kH || c.width != kW || c.height != kH) {
      ASSERT_FALSE(bg.has_value()) << c.name;
      EXPECT_EQ(bg.error().message(), "mog2: buffer size mismatch") << c.name;
    }
  }
  // None of the refused calls reached the model: it has no background yet.
  auto dst = Flat(0);
  auto bg = model->Background(dst, kW, kH);
  ASSERT_TRUE(bg.has_value());
  EXPECT_FALSE(*bg);
}

TEST(Mog2Test, ApplyBackgroundAndClose) {
  auto model = MOG2::New(100, false, 16);
  ASSERT_TRUE(model.has_value());
  auto frame = Flat(90);
  auto mask = Flat(1);
  // The mask is overwritten on each pass; the check below sees the one from the fifth equal frame.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(model->Apply(frame, kW, kH, -1, mask).has_value());
  for (uint8_t m : mask) EXPECT_EQ(m, 0);
  auto bg = Flat(0);
  auto got = model->Background(bg, kW, kH);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(bg, frame);

  // A bright half: foreground, and every mask byte is 0 or 255 (no shadow value).
  for (size_t i = 0; i < frame.size() / 2; ++i) frame[i] = 250;
  ASSERT_TRUE(model->Apply(frame, kW, kH, -1, mask).has_value());
  // The first 384 of the 768 bytes, the top twelve rows, jumped from 90 to 250 and must be
  // foreground, while the rest still fits the learned background.
  for (size_t i = 0; i < mask.size(); ++i) {
    EXPECT_EQ(mask[i], i < mask.size() / 2 ? 255 : 0) << i;
  }

  // Moving takes the handle and leaves null behind, so the source acts as closed and only moved
  // frees the model. The second Close below must do nothing.
  MOG2 moved = std::move(*model);
  EXPECT_FALSE(model->IsOpen());
  EXPECT_EQ(model->Apply(frame, kW, kH, -1, mask).error().message(), "mog2: closed");
  moved.Close();
  moved.Close();
  EXPECT_EQ(moved.Apply(frame, kW, kH, -1, mask).error().message(), "mog2: closed");
  EXPECT_EQ(moved.Background(bg, kW, kH).error().message(), "mog2: closed");
}

}  // namespace
}  // namespace tamblo::mog2
