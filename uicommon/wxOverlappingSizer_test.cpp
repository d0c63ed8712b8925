/*
 * Lays out small panels with known minimum sizes and compares the minimum and the resulting
 * rectangles with hand-worked numbers. CalcMin is called before SetDimension, so the proportions
 * are known when the children are placed.
 */
#include "uicommon/wxOverlappingSizer.h"

#include "uicommon/WidgetTestWindow.h"

#include <gtest/gtest.h>

namespace {

wxWindow* Child(wxWindow* parent, const wxSize& minimum) {
  auto* child = new wxPanel(parent, wxID_ANY);
  child->SetMinSize(minimum);
  return child;
}

TEST(wxOverlappingSizer, ProportionsShareOneSpotAlongTheOrientation) {
  WidgetTestWindow window;
  auto* sizer = new wxOverlappingSizer(wxVERTICAL);
  wxWindow* first = Child(window.Panel(), wxSize(30, 20));
  wxWindow* second = Child(window.Panel(), wxSize(50, 40));
  wxWindow* fixed = Child(window.Panel(), wxSize(20, 15));
  sizer->Add(first, 2);
  sizer->Add(second, 1, wxEXPAND);
  sizer->Add(fixed, 0, wxALIGN_RIGHT);
  window.Panel()->SetSizer(sizer);
  // The second child needs 40 at a half share: 80 in all.
  EXPECT_EQ(sizer->CalcMin(), wxSize(50, 80));
  sizer->SetDimension(wxPoint(5, 7), wxSize(200, 100));
  // Proportion 2 is the largest and gets the full 100; the second child gets 1 * 100 / 2 = 50, and
  // the fixed one keeps its 15.
  EXPECT_EQ(first->GetRect(), wxRect(5, 7, 30, 100));
  EXPECT_EQ(second->GetRect(), wxRect(5, 7, 200, 50));
  EXPECT_EQ(fixed->GetRect(), wxRect(5 + 200 - 20, 7, 20, 15));
}

TEST(wxOverlappingSizer, HorizontalCentresAcross) {
  WidgetTestWindow window;
  auto* sizer = new wxOverlappingSizer(wxHORIZONTAL);
  wxWindow* child = Child(window.Panel(), wxSize(30, 20));
  sizer->Add(child, 1, wxALIGN_CENTRE_VERTICAL);
  window.Panel()->SetSizer(sizer);
  sizer->CalcMin();
  sizer->SetDimension(wxPoint(0, 0), wxSize(100, 60));
  // Centred across: (60 - 20) / 2 = 20 from the top.
  EXPECT_EQ(child->GetRect(), wxRect(0, 20, 100, 20));
}

TEST(wxOverlappingSizer, EmptyAndHiddenSizes) {
  WidgetTestWindow window;
  // This sizer can live on the stack because no window owns it; the one given to SetSizer is
  // deleted by its panel.
  wxOverlappingSizer empty(wxVERTICAL);
  EXPECT_EQ(empty.CalcMin(), wxSize(10, 10));
  auto* hidden = new wxOverlappingSizer(wxVERTICAL);
  wxWindow* child = Child(window.Panel(), wxSize(30, 20));
  hidden->Add(child, 1);
  hidden->Show(child, false);
  window.Panel()->SetSizer(hidden);
  EXPECT_EQ(hidden->CalcMin(), wxSize(0, 0));
}

}  // namespace
