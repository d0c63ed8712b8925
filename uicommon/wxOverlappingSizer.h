// A sizer that puts all its shown children at the same place, one over the
// other: the wizard header lays a transparent label over a gradient with
// it, and panels let controls share one spot. Along its orientation a child
// with a proportion gets that share of the sizer (proportion / largest
// proportion); across it, its minimum size, or all of it with wxEXPAND.
#pragma once

#include <wx/event.h>
#include <wx/sizer.h>

class wxOverlappingSizer : public wxSizer {
 public:
  explicit wxOverlappingSizer(int orientation = wxVERTICAL) : orientation_(orientation) {}

  wxSize CalcMin() override;
  void RecalcSizes() override;

  int GetOrientation() const { return orientation_; }

 private:
  int orientation_;
  // From the last CalcMin.
  int largestProportion_ = 0;
  int minWidth_ = 0;
  int minHeight_ = 0;

  wxDECLARE_CLASS(wxOverlappingSizer);
};
