#include "uicommon/TrackingToolTip.h"

#include "uicommon/WidgetTestWindow.h"
#include "uicommon/testing/UiWait.h"

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <memory>

namespace {

using testing_support::PumpUntil;

bool ShownAt(const TrackingToolTip& tip, const wxPoint& point) {
  return tip.GetWindow()->IsShownOnScreen() && tip.GetWindow()->GetScreenPosition() == point;
}

// How far a pixel may be from the text's colour and still count as drawn in
// it: the glyphs' edges are blended into the background, their cores are not.
constexpr int kTextColourTolerance = 64;
// Fewer pixels than this in the text's colour is no text at all.
constexpr int kFewestTextPixels = 20;

bool NearColour(const unsigned char* rgb, const wxColour& colour) {
  return std::abs(rgb[0] - colour.Red()) <= kTextColourTolerance &&
         std::abs(rgb[1] - colour.Green()) <= kTextColourTolerance &&
         std::abs(rgb[2] - colour.Blue()) <= kTextColourTolerance;
}

// What the screen shows in the rectangle, read back from the X server.
wxImage ScreenArea(const wxRect& area) {
  wxBitmap picture(area.width, area.height);
  {
    wxMemoryDC memory(picture);
    wxScreenDC screen;
    memory.Blit(0, 0, area.width, area.height, &screen, area.x, area.y);
  }
  return picture.ConvertToImage();
}

// The tip appears only when shown, at the point given, with a copy of the
// text; a second Show changes text and place and keeps it shown; Hide hides
// it once.
TEST(TrackingToolTip, ShowsWhereAndWhatItsOwnerSays) {
  WidgetTestWindow window;
  TrackingToolTip tip(window.Panel());
  ASSERT_NE(tip.GetWindow(), nullptr);
  EXPECT_FALSE(tip.IsActive());
  EXPECT_FALSE(tip.GetWindow()->IsShown());
  EXPECT_FALSE(tip.Hide()) << "hiding a tip that is not shown does nothing";

  {
    wxString text = "Backup failed & stopped";
    tip.Show(100, 120, text);
    text = "changed afterwards";
  }
  EXPECT_TRUE(tip.IsActive());
  EXPECT_TRUE(PumpUntil([&] { return ShownAt(tip, wxPoint(100, 120)); }));
  EXPECT_EQ(tip.GetLabel()->GetLabelText(), "Backup failed & stopped");
  const int shortWidth = tip.GetWindow()->GetSize().x;

  tip.Show(300, 50, "A longer message that needs a wider tip");
  EXPECT_TRUE(tip.IsActive());
  EXPECT_TRUE(PumpUntil([&] { return ShownAt(tip, wxPoint(300, 50)); }));
  EXPECT_EQ(tip.GetLabel()->GetLabelText(), "A longer message that needs a wider tip");
  EXPECT_GT(tip.GetWindow()->GetSize().x, shortWidth);

  EXPECT_TRUE(tip.Hide());
  EXPECT_FALSE(tip.IsActive());
  EXPECT_TRUE(PumpUntil([&] { return !tip.GetWindow()->IsShownOnScreen(); }));
  EXPECT_FALSE(tip.Hide());

  tip.Show(10, 20, "again");
  EXPECT_TRUE(PumpUntil([&] { return ShownAt(tip, wxPoint(10, 20)); }));
  tip.Destroy();
}

// Once the tip has painted, the screen shows its text on its background: a
// share of its pixels, but well under half, in the text's colour. An empty
// box (all background, or all black while not yet drawn) has none or all.
TEST(TrackingToolTip, TheScreenShowsTheTextOnTheTipsBackground) {
  WidgetTestWindow window;
  TrackingToolTip tip(window.Panel());
  bool painted = false;
  tip.GetWindow()->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
    painted = true;
    event.Skip();
  });
  tip.Show(60, 80, "Backup failed & stopped: the request could not be completed");
  ASSERT_TRUE(PumpUntil([&] { return painted && ShownAt(tip, wxPoint(60, 80)); }));

  const wxRect area = tip.GetWindow()->GetScreenRect();
  ASSERT_FALSE(area.IsEmpty()) << "a tip without a size";
  const wxImage image = ScreenArea(area);
  ASSERT_TRUE(image.IsOk());
  const wxColour text = tip.GetLabel()->GetForegroundColour();
  const unsigned char* rgb = image.GetData();
  const int pixels = image.GetWidth() * image.GetHeight();
  int textPixels = 0;
  for (int i = 0; i < pixels; ++i, rgb += 3) {
    if (NearColour(rgb, text)) ++textPixels;
  }
  EXPECT_GE(textPixels, kFewestTextPixels) << "no text in " << area.width << "x" << area.height;
  EXPECT_LT(textPixels, pixels / 2) << "no background: " << textPixels << " of " << pixels;
  tip.Destroy();
}

TEST(TrackingToolTip, DelayTimesFillOnlyTheOutParametersGiven) {
  constexpr uint32_t kUntouched = 0xDEADBEEF;
  const struct {
    bool initial, autoPop, reshow;
  } cases[] = {
      {true, true, true}, {true, true, false}, {false, false, true}, {false, true, false}, {false, false, false},
  };
  for (const auto& c : cases) {
    uint32_t initial = kUntouched, autoPop = kUntouched, reshow = kUntouched;
    TrackingToolTip::GetDelayTimes(c.initial ? &initial : nullptr, c.autoPop ? &autoPop : nullptr,
                                   c.reshow ? &reshow : nullptr);
    EXPECT_EQ(initial, c.initial ? TrackingToolTip::kInitialDelay : kUntouched);
    EXPECT_EQ(autoPop, c.autoPop ? TrackingToolTip::kAutoPopDelay : kUntouched);
    EXPECT_EQ(reshow, c.reshow ? TrackingToolTip::kReshowDelay : kUntouched);
  }
}

// The owner's order (Destroy, then delete) and the destructor alone both
// end the popup; an owner destroyed first takes the popup along, and the
// tip then neither shows nor destroys anything.
TEST(TrackingToolTip, ThePopupEndsOnceWhicheverWayTheTipEnds) {
  WidgetTestWindow window;
  {
    auto tip = std::make_unique<TrackingToolTip>(window.Panel());
    tip->Show(5, 5, "shown");
    tip->Destroy();
    EXPECT_EQ(tip->GetWindow(), nullptr);
    EXPECT_FALSE(tip->IsActive());
    tip->Show(5, 5, "after Destroy");
    EXPECT_FALSE(tip->IsActive());
  }
  { TrackingToolTip tip(window.Panel()); }
  wxTheApp->ProcessIdle();
  EXPECT_TRUE(window.Panel()->GetChildren().empty());

  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "owner");
  owner->Show();
  TrackingToolTip tip(owner);
  tip.Show(40, 40, "with its owner");
  delete owner;
  EXPECT_EQ(tip.GetWindow(), nullptr);
  tip.Show(40, 40, "owner gone");
  tip.Destroy();
}

}  // namespace
