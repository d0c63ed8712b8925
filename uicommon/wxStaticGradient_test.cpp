#include "uicommon/wxStaticGradient.h"

#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kLight(237, 237, 238);
const wxColour kMiddle(230, 231, 232);
const wxColour kDark(209, 211, 212);

// Near: within one step of the segment's fade.
void ExpectNear(const wxColour& actual, const wxColour& expected) {
  EXPECT_NEAR(actual.Red(), expected.Red(), 1);
  EXPECT_NEAR(actual.Green(), expected.Green(), 1);
  EXPECT_NEAR(actual.Blue(), expected.Blue(), 1);
}

TEST(wxStaticGradient, RowsOfThreeStops) {
  WidgetTestWindow window;
  auto* gradient = new wxStaticGradient(window.Panel(), wxID_ANY);
  gradient->SetGradient({0, 50, 100}, {kWhite, kLight, kMiddle, kDark});
  const std::vector<wxColour> rows = gradient->PaintedRows(0, 100, 100);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0], kWhite);
  ExpectNear(rows[49], kLight);
  EXPECT_EQ(rows[50], kLight);  // a row on a stop ends the segment before it
  ExpectNear(rows[51], kMiddle);
  ExpectNear(rows[99], kDark);
  // An update rectangle that begins on the stop begins with the next
  // segment's start colour.
  EXPECT_EQ(gradient->PaintedRows(50, 1, 100).at(0), kMiddle);
}

TEST(wxStaticGradient, MalformedGradientsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<int> stops;
    std::vector<wxColour> colours;
  } cases[] = {
      {"three colours for one segment", {0, 100}, {kWhite, kLight, kDark}},
      {"first stop not 0", {10, 100}, {kWhite, kDark}},
      {"last stop not 100", {0, 90}, {kWhite, kDark}},
      {"one stop", {0}, {}},
  };
  WidgetTestWindow window;
  auto* gradient = new wxStaticGradient(window.Panel(), wxID_ANY);
  gradient->SetGradient({0, 100}, {kLight, kMiddle});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gradient->SetGradient(c.stops, c.colours);
    EXPECT_EQ(gradient->GetStops(), (std::vector<int>{0, 100}));
    EXPECT_EQ(gradient->GetColours(), (std::vector<wxColour>{kLight, kMiddle}));
  }
}

// Without a gradient of its own the control fades from its background to
// its foreground colour as they were at the first paint, and keeps them.
TEST(wxStaticGradient, DefaultGradientIsKept) {
  WidgetTestWindow window;
  auto* gradient = new wxStaticGradient(window.Panel(), wxID_ANY);
  gradient->SetBackgroundColour(kWhite);
  gradient->SetForegroundColour(kDark);
  const std::vector<wxColour> first = gradient->PaintedRows(0, 10, 10);
  EXPECT_EQ(first.front(), kWhite);
  ExpectNear(first.back(), wxColour(214, 215, 216));
  gradient->SetBackgroundColour(kMiddle);
  EXPECT_EQ(gradient->PaintedRows(0, 1, 10).front(), kWhite);
  EXPECT_EQ(gradient->GetColours(), (std::vector<wxColour>{kWhite, kDark}));
}

}  // namespace
