#include "uicommon/wxStaticGradient.h"

#include <wx/dcclient.h>
#include <wx/pen.h>
#include <wx/region.h>

namespace {

constexpr int kFirstStop = 0;
constexpr int kLastStop = 100;

// start + d * (end - start) / span, truncating toward zero, low 8 bits.
unsigned char Blend(unsigned char start, unsigned char end, int d, int span) {
  const int value = start + d * (end - start) / span;
  return static_cast<unsigned char>(value & 0xFF);
}

}  // namespace

wxBEGIN_EVENT_TABLE(wxStaticGradient, wxControl)
  EVT_PAINT(wxStaticGradient::OnPaint)
wxEND_EVENT_TABLE()

wxStaticGradient::wxStaticGradient(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                   const wxSize& size, long style, const wxString& name) {
  Create(parent, id, pos, size, style, name);
}

bool wxStaticGradient::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                              const wxSize& size, long style, const wxString& name) {
  return wxControl::Create(parent, id, pos, size,
                           style | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE, wxDefaultValidator,
                           name);
}

void wxStaticGradient::SetGradient(const std::vector<int>& stops,
                                   const std::vector<wxColour>& colours) {
  if (stops.size() < 2 || stops.front() != kFirstStop || stops.back() != kLastStop ||
      colours.size() != 2 * (stops.size() - 1))
    return;
  stops_ = stops;
  colours_ = colours;
}

void wxStaticGradient::UseDefaultGradient() {
  // Stored for good: later colour changes of the control leave it alone.
  stops_ = {kFirstStop, kLastStop};
  colours_ = {GetBackgroundColour(), GetForegroundColour()};
}

std::vector<wxColour> wxStaticGradient::PaintedRows(int top, int rows, int height) {
  if (stops_.empty()) UseDefaultGradient();
  std::vector<wxColour> painted;
  if (height <= 0 || rows <= 0) return painted;
  painted.reserve(rows);
  const size_t segments = stops_.size() - 1;
  // The rectangle's first row starts in the segment its percentage has
  // reached, so a rectangle beginning on a stop begins with the next
  // segment's start colour.
  size_t s = 0;
  while (s + 1 < segments && top * 100 / height >= stops_[s + 1]) ++s;
  for (int r = top; r < top + rows; ++r) {
    const int p = r * 100 / height;
    // One segment at a time: a row on a stop keeps the end colour of the
    // segment that ends there.
    if (p > stops_[s + 1] && s + 1 < segments) ++s;
    const int d = p - stops_[s];
    const int span = stops_[s + 1] - stops_[s];
    const wxColour& from = colours_[2 * s];
    const wxColour& to = colours_[2 * s + 1];
    if (span == 0) {
      painted.push_back(to);
      continue;
    }
    painted.emplace_back(Blend(from.Red(), to.Red(), d, span), Blend(from.Green(), to.Green(), d, span),
                         Blend(from.Blue(), to.Blue(), d, span));
  }
  return painted;
}

void wxStaticGradient::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  const int height = GetClientSize().GetHeight();
  for (wxRegionIterator rect(GetUpdateRegion()); rect; ++rect) {
    const std::vector<wxColour> rows = PaintedRows(rect.GetY(), rect.GetHeight(), height);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int y = rect.GetY() + static_cast<int>(i);
      dc.SetPen(wxPen(rows[i], 1, wxPENSTYLE_SOLID));
      dc.DrawLine(rect.GetX(), y, rect.GetX() + rect.GetWidth(), y);
    }
  }
}
