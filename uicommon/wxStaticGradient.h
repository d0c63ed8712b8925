// A control that fills itself with a vertical colour gradient of several
// segments (the setup wizard's header band). Segment k runs from stop k to
// stop k + 1 (percent of the control's height) and fades from colour 2k to
// colour 2k + 1.
#pragma once

#include <wx/event.h>
#include <wx/colour.h>
#include <wx/control.h>

#include <vector>

class wxStaticGradient : public wxControl {
 public:
  wxStaticGradient() = default;
  wxStaticGradient(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = 0,
                   const wxString& name = "wxStaticGradient");

  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0,
              const wxString& name = "wxStaticGradient");

  // Accepted only with at least two stops, the first 0, the last 100, and
  // two colours per segment; anything else leaves the gradient as it was.
  // Does not repaint.
  void SetGradient(const std::vector<int>& stops, const std::vector<wxColour>& colours);
  const std::vector<int>& GetStops() const { return stops_; }
  const std::vector<wxColour>& GetColours() const { return colours_; }

  bool AcceptsFocus() const override { return false; }

  // The colours of rows [top, top + rows) of a control `height` pixels
  // high, as one rectangle of an update region starting at `top` paints
  // them. Sets the default gradient first when none was set.
  std::vector<wxColour> PaintedRows(int top, int rows, int height);

 protected:
  // The layout alone decides the size.
  wxSize DoGetBestSize() const override { return wxDefaultSize; }

 private:
  void OnPaint(wxPaintEvent& event);
  void UseDefaultGradient();

  std::vector<int> stops_;
  std::vector<wxColour> colours_;

  wxDECLARE_EVENT_TABLE();
};
