/*
 * Computes a common minimum size for children stacked on one spot, then gives each its own
 * rectangle there. Lengths are handled as along and across the orientation, so one set of formulas
 * serves both directions. CalcMin leaves the largest proportion behind, and RecalcSizes divides by
 * it, so a change of children or proportions needs CalcMin again before the layout is right.
 */
#include "uicommon/wxOverlappingSizer.h"

#include <algorithm>

namespace {

constexpr int kNoChildrenSize = 10;

// The size along and across an orientation.
int Along(const wxSize& size, int orientation) {
  return orientation == wxVERTICAL ? size.GetHeight() : size.GetWidth();
}
int Across(const wxSize& size, int orientation) {
  return orientation == wxVERTICAL ? size.GetWidth() : size.GetHeight();
}
wxSize FromAlongAcross(int along, int across, int orientation) {
  return orientation == wxVERTICAL ? wxSize(across, along) : wxSize(along, across);
}

}  // namespace

wxIMPLEMENT_CLASS(wxOverlappingSizer, wxSizer);

wxSize wxOverlappingSizer::CalcMin() {
  // Applies only with no children at all; if children exist but are all hidden, the result is 0 by
  // 0.
  if (GetChildren().empty()) return wxSize(kNoChildrenSize, kNoChildrenSize);

  largestProportion_ = 0;
  for (wxSizerItem* item : GetChildren()) {
    if (!item->IsShown()) continue;
    item->CalcMin();  // refreshes the item's minimum from its window or sizer
    largestProportion_ = std::max(largestProportion_, item->GetProportion());
  }
  // The smallest length along the orientation at which every child with a
  // proportion, given its share of it, still gets its minimum.
  int shared = 0;
  for (wxSizerItem* item : GetChildren()) {
    const int p = item->GetProportion();
    if (!item->IsShown() || p <= 0) continue;
    const int length = Along(item->GetMinSizeWithBorder(), orientation_);
    // Rounds up so that the share, rounded down later, still covers the minimum. With length 5,
    // proportion 2 and largest 3 this gives (15 + 1) / 2 = 8, and 8 * 2 / 3 is 5 again; 7 would
    // give only 4.
    shared = std::max(shared, (length * largestProportion_ + p - 1) / p);
  }

  minWidth_ = 0;
  minHeight_ = 0;
  for (wxSizerItem* item : GetChildren()) {
    if (!item->IsShown()) continue;
    wxSize size = item->GetMinSizeWithBorder();
    const int p = item->GetProportion();
    if (p > 0) {
      // The division is valid because a shown child with a positive proportion makes the largest
      // at least as big.
      size = FromAlongAcross(shared * p / largestProportion_, Across(size, orientation_),
                             orientation_);
    }
    minWidth_ = std::max(minWidth_, size.GetWidth());
    minHeight_ = std::max(minHeight_, size.GetHeight());
  }
  return wxSize(minWidth_, minHeight_);
}

void wxOverlappingSizer::RecalcSizes() {
  const wxPoint origin = GetPosition();
  const wxSize area = GetSize();
  const int areaAlong = Along(area, orientation_);
  const int areaAcross = Across(area, orientation_);
  const int alignEnd = orientation_ == wxVERTICAL ? wxALIGN_RIGHT : wxALIGN_BOTTOM;
  const int alignCentre =
      (orientation_ == wxVERTICAL ? wxALIGN_CENTRE_HORIZONTAL : wxALIGN_CENTRE_VERTICAL) | wxCENTRE;

  for (wxSizerItem* item : GetChildren()) {
    if (!item->IsShown()) continue;
    const wxSize minimum = item->GetMinSizeWithBorder();
    const int p = item->GetProportion();
    // With 100 along and a largest proportion of 2, a child of proportion 1 gets 50. Children
    // without a proportion keep their minimum, as do all while the largest is still 0.
    const int along = (p > 0 && largestProportion_ > 0) ? p * areaAlong / largestProportion_
                                                         : Along(minimum, orientation_);
    int across = Across(minimum, orientation_);
    int offset = 0;
    const int flags = item->GetFlag();
    // The order ranks the flags: filling the width or height beats end alignment, which beats
    // centring. With none of them the child stays at the origin's side.
    if (flags & (wxEXPAND | wxSHAPED)) {
      across = areaAcross;
    } else if (flags & alignEnd) {
      offset = areaAcross - across;
    } else if (flags & alignCentre) {
      offset = (areaAcross - across) / 2;
    }
    const wxPoint pos = orientation_ == wxVERTICAL ? wxPoint(origin.x + offset, origin.y)
                                                   : wxPoint(origin.x, origin.y + offset);
    item->SetDimension(pos, FromAlongAcross(along, across, orientation_));
  }
}
