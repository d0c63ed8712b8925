// A text label that behaves as a link: underlined and blue, red with a hand
// cursor while the mouse is over it, purple once clicked. A click first
// travels up the window tree as a button-click command event with the
// control's identifier; only when no window handles it does the control
// open its target (or its label when the target is empty) with OpenUrl.
#pragma once

#include <wx/event.h>
#include <wx/utils.h>
#include <wx/colour.h>
#include <wx/control.h>
#include <wx/cursor.h>

class wxHyperLink : public wxControl {
 public:
  wxHyperLink() = default;  // uncreated, for dynamic creation
  wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = 0, const wxString& name = "wxHyperLink");

  bool Create(wxWindow* parent, wxWindowID id, const wxString& label,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = 0, const wxString& name = "wxHyperLink");

  // An empty target opens the label text itself.
  void SetURL(const wxString& url) { url_ = url; }
  const wxString& GetURL() const { return url_; }
  bool IsVisited() const { return visited_; }

  const wxColour& GetHoverColour() const { return hoverColour_; }
  void SetHoverColour(const wxColour& colour) { hoverColour_ = colour; }
  const wxColour& GetNormalColour() const { return normalColour_; }
  void SetNormalColour(const wxColour& colour);
  const wxColour& GetVisitedColour() const { return visitedColour_; }
  void SetVisitedColour(const wxColour& colour);
  const wxCursor& GetHoverCursor() const { return hoverCursor_; }
  void SetHoverCursor(const wxCursor& cursor) { hoverCursor_ = cursor; }

  void SetLabel(const wxString& label) override;

 protected:
  wxSize DoGetBestSize() const override;

 private:
  void OnClick(wxMouseEvent& event);
  void OnPaint(wxPaintEvent& event);
  void OnMouseEnter(wxMouseEvent& event);
  void OnMouseLeave(wxMouseEvent& event);
  void ShowInColour(const wxColour& colour);

  wxString url_;
  bool visited_ = false;
  wxCursor hoverCursor_;
  wxColour hoverColour_;
  wxColour normalColour_;
  wxColour visitedColour_;
  // The background as creation left it: kept for windows that ask, the
  // drawing leaves the background to the framework.
  wxColour backgroundColour_;

  wxDECLARE_DYNAMIC_CLASS(wxHyperLink);
  wxDECLARE_EVENT_TABLE();
};
