#include "uicommon/ProgressSpinner.h"

#include "uicommon/WidgetTestWindow.h"
#include "uicommon/testing/TestBranding.h"
#include "uicommon/testing/UiWait.h"

#include <gtest/gtest.h>
#include <wx/sizer.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using platform::testing::ResourceItem;
using testing_support::Append;
using testing_support::PixelAt;
using testing_support::PumpUntil;
using testing_support::ScopedTestBranding;
using testing_support::SolidIcon;

constexpr uint32_t kIdleColour = 0x808080;
constexpr uint32_t kDoneColour = 0x00C000;
// Fast enough for the tests, slow enough that every tick is seen.
constexpr uint32_t kTestInterval = 40;

uint32_t FrameColour(int frame) { return 0x100000u * static_cast<uint32_t>(frame + 1) + 0x20; }

// A module with the idle and done icons, the frames of `frameNumbers`
// (frame i in FrameColour(i)) and, unless 0, the interval value.
std::vector<ResourceItem> SpinnerModule(const std::vector<int>& frameNumbers, uint32_t interval, bool withIdle = true) {
  std::vector<ResourceItem> items;
  int nextIcon = 1;
  if (withIdle) Append(items, SolidIcon(2300, {16, 32}, kIdleColour, nextIcon));
  nextIcon += 2;
  Append(items, SolidIcon(2301, {16, 32}, kDoneColour, nextIcon));
  nextIcon += 2;
  for (size_t i = 0; i < frameNumbers.size(); ++i) {
    Append(items, SolidIcon(frameNumbers[i], {16}, FrameColour(static_cast<int>(i)), nextIcon++));
  }
  if (interval != 0) items.push_back(testing_support::Int32Value(6001, interval));
  return items;
}

std::vector<int> Numbers(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// What the control shows: the colour of its middle, 0 for nothing.
uint32_t Shown(const ProgressSpinner* spinner) {
  const wxBitmap bitmap = spinner->GetBitmap();
  if (!bitmap.IsOk()) return 0;
  return PixelAt(bitmap.ConvertToImage(), 8, 8);
}

// The frame index shown, -1 for anything else.
int ShownFrame(const ProgressSpinner* spinner, int frames) {
  const uint32_t colour = Shown(spinner);
  for (int i = 0; i < frames; ++i) {
    if (colour == FrameColour(i)) return i;
  }
  return -1;
}

// Waits for the next change of the image and returns the frame it shows.
int NextFrame(const ProgressSpinner* spinner, int frames) {
  const uint32_t before = Shown(spinner);
  if (!PumpUntil([&] { return Shown(spinner) != before; }, std::chrono::seconds(5))) return -2;
  return ShownFrame(spinner, frames);
}

TEST(ProgressSpinner, FramesUpToTheFirstMissingNumber) {
  std::vector<int> gap = Numbers(2200, 2203);
  for (const int n : {2205, 2206, 2207}) gap.push_back(n);
  const struct {
    const char* name;
    std::vector<int> numbers;
    size_t frames;
  } cases[] = {
      {"eight", Numbers(2200, 2207), 8},
      {"a gap at 2204", gap, 4},
      {"none", {}, 0},
      {"none from 2200", Numbers(2201, 2203), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTestBranding branding(SpinnerModule(c.numbers, kTestInterval));
    WidgetTestWindow window;
    auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
    EXPECT_EQ(spinner->GetFrameCount(), c.frames);
  }
}

TEST(ProgressSpinner, IntervalFromTheBranding) {
  const struct {
    const char* name;
    uint32_t value;
    int interval;
  } cases[] = {
      {"missing: 250 ms", 0, 250},
      {"100 ms", 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTestBranding branding(SpinnerModule(Numbers(2200, 2201), c.value));
    WidgetTestWindow window;
    auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
    EXPECT_EQ(spinner->GetFrameInterval(), c.interval);
    spinner->Start();
    EXPECT_EQ(NextFrame(spinner, 2), 1);
  }
}

TEST(ProgressSpinner, AnimationCyclesThroughTheFrames) {
  const ScopedTestBranding branding(SpinnerModule(Numbers(2200, 2203), kTestInterval));
  WidgetTestWindow window;
  auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
  EXPECT_EQ(Shown(spinner), kIdleColour);
  spinner->Start();
  EXPECT_TRUE(spinner->IsAnimating());
  // Nothing changes before the first tick, which shows the second frame;
  // the first follows the last.
  EXPECT_EQ(Shown(spinner), kIdleColour);
  std::vector<int> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(NextFrame(spinner, 4));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0, 1, 2}));

  // Start while animating keeps the counter: a restart would show frame 1.
  spinner->Start();
  EXPECT_EQ(NextFrame(spinner, 4), 3);

  spinner->Complete();
  EXPECT_FALSE(spinner->IsAnimating());
  EXPECT_EQ(Shown(spinner), kDoneColour);
  // Stopped for good: no tick changes it within several intervals.
  EXPECT_FALSE(PumpUntil([&] { return Shown(spinner) != kDoneColour; }, std::chrono::milliseconds(5 * kTestInterval)));

  // A new start counts from the beginning again.
  spinner->Start();
  EXPECT_EQ(NextFrame(spinner, 4), 1);
  spinner->Stop();
  EXPECT_FALSE(spinner->IsAnimating());
  EXPECT_EQ(Shown(spinner), kIdleColour);
}

TEST(ProgressSpinner, OneFrameShowsItselfAtEveryTick) {
  const ScopedTestBranding branding(SpinnerModule({2200}, kTestInterval));
  WidgetTestWindow window;
  auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
  spinner->Start();
  EXPECT_EQ(NextFrame(spinner, 1), 0);
}

TEST(ProgressSpinner, CompleteAndStopWhileIdleSetTheirIcons) {
  const ScopedTestBranding branding(SpinnerModule(Numbers(2200, 2203), kTestInterval));
  WidgetTestWindow window;
  auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
  spinner->Complete();
  EXPECT_EQ(Shown(spinner), kDoneColour);
  spinner->Stop();
  EXPECT_EQ(Shown(spinner), kIdleColour);
  spinner->Complete();
  EXPECT_EQ(Shown(spinner), kDoneColour);
  EXPECT_FALSE(spinner->IsAnimating());
}

TEST(ProgressSpinner, WithoutFramesTheImageStays) {
  const ScopedTestBranding branding(SpinnerModule({}, kTestInterval));
  WidgetTestWindow window;
  auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
  spinner->Start();
  EXPECT_TRUE(spinner->IsAnimating());
  EXPECT_FALSE(PumpUntil([&] { return Shown(spinner) != kIdleColour; }, std::chrono::milliseconds(5 * kTestInterval)));
  EXPECT_TRUE(spinner->IsAnimating());
}

// Its size is the idle icon's, both ways, so layouts never stretch it; a
// missing idle icon shows nothing and takes no room.
TEST(ProgressSpinner, SizeOfTheIdleIcon) {
  const struct {
    const char* name;
    bool withIdle;
    wxSize size;
  } cases[] = {
      {"idle icon", true, wxSize(16, 16)},
      {"no idle icon", false, wxSize(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedTestBranding branding(SpinnerModule(Numbers(2200, 2201), kTestInterval, c.withIdle));
    WidgetTestWindow window;
    auto* spinner = new ProgressSpinner(window.Panel(), wxID_ANY);
    EXPECT_EQ(spinner->GetMinSize(), c.size);
    EXPECT_EQ(spinner->GetMaxSize(), c.size);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(spinner, 1, wxEXPAND);
    window.Panel()->SetSizer(sizer);
    window.Panel()->Layout();
    if (c.withIdle) {
      EXPECT_EQ(spinner->GetSize(), c.size);
      EXPECT_EQ(Shown(spinner), kIdleColour);
    } else {
      EXPECT_EQ(Shown(spinner), 0u);
    }
  }
}

}  // namespace
