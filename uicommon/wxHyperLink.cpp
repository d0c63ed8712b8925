/*
 * Draws a text label as an underlined link and turns mouse events into colour changes and clicks.
 * The current look is held in the window's foreground colour: the handlers set it through
 * ShowInColour, and the repaint this asks for reads it back in OnPaint. The visited flag decides
 * which colour returns when the mouse leaves. Create has to run first, as it sets the colours, the
 * cursor and the underlined font.
 */
#include "uicommon/wxHyperLink.h"

#include "uicommon/BorderThickness.h"
#include "uicommon/OpenUrl.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/stattext.h>

namespace {

const char kHoverColour[] = "RED";
const char kNormalColour[] = "BLUE";
const char kVisitedColour[] = "PURPLE";

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxHyperLink, wxControl);

// The second press of a quick pair arrives as a double click instead of a button down, so both
// events lead to OnClick and each press counts.
wxBEGIN_EVENT_TABLE(wxHyperLink, wxControl)
  EVT_LEFT_DCLICK(wxHyperLink::OnClick)
  EVT_LEFT_DOWN(wxHyperLink::OnClick)
  EVT_PAINT(wxHyperLink::OnPaint)
  EVT_ENTER_WINDOW(wxHyperLink::OnMouseEnter)
  EVT_LEAVE_WINDOW(wxHyperLink::OnMouseLeave)
wxEND_EVENT_TABLE()

wxHyperLink::wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name) {
  Create(parent, id, label, pos, size, style, name);
}

bool wxHyperLink::Create(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name) {
  if (!wxControl::Create(parent, id, pos, size, style | wxBORDER_NONE, wxDefaultValidator, name))
    return false;
  // Must follow wxControl::Create, because SetLabel reads the style flags. Without
  // wxST_NO_AUTORESIZE it replaces the size passed in with the label's best size.
  SetLabel(label);
  url_.clear();
  visited_ = false;
  hoverCursor_ = wxCursor(wxCURSOR_HAND);
  hoverColour_ = wxColour(kHoverColour);
  normalColour_ = wxColour(kNormalColour);
  visitedColour_ = wxColour(kVisitedColour);
  SetForegroundColour(normalColour_);
  wxFont font = GetFont();
  font.SetUnderlined(true);
  SetFont(font);
  backgroundColour_ = GetBackgroundColour();
  return true;
}

void wxHyperLink::SetNormalColour(const wxColour& colour) {
  normalColour_ = colour;
  if (!visited_) ShowInColour(normalColour_);
}

void wxHyperLink::SetVisitedColour(const wxColour& colour) {
  visitedColour_ = colour;
  if (visited_) ShowInColour(visitedColour_);
}

void wxHyperLink::SetLabel(const wxString& label) {
  wxControl::SetLabel(label);
  if (HasFlag(wxST_NO_AUTORESIZE)) return;
  // Drops the size DoGetBestSize cached for the old label; otherwise GetBestSize would return it
  // again.
  InvalidateBestSize();
  SetSize(GetBestSize());
}

wxSize wxHyperLink::DoGetBestSize() const {
  wxClientDC dc(const_cast<wxHyperLink*>(this));
  const wxFont font = GetFont();
  dc.SetFont(font.IsOk() ? font : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  wxCoord width = 0;
  wxCoord height = 0;
  dc.GetMultiLineTextExtent(GetLabel(), &width, &height);
  // The border takes room on both sides: a thickness of 1 adds 2 to the width and 2 to the height.
  const int frame = 2 * BorderThickness(GetBorder());
  wxSize best(width + frame, height + frame);
  CacheBestSize(best);
  return best;
}

void wxHyperLink::ShowInColour(const wxColour& colour) {
  SetForegroundColour(colour);
  Refresh();
}

void wxHyperLink::OnClick(wxMouseEvent&) {
  // Set before the event goes out, so a handler already sees the link as visited, and it stays so
  // even if nothing is opened.
  visited_ = true;
  ShowInColour(visitedColour_);
  // The window tree has the first say: a dialog that handles its link's
  // click itself keeps the link from opening anything.
  wxCommandEvent click(wxEVT_COMMAND_BUTTON_CLICKED, GetId());
  click.SetEventObject(this);
  // A handler that calls Skip leaves the event unprocessed, and the target is still opened.
  if (GetEventHandler()->ProcessEvent(click)) return;
  OpenUrl(url_.empty() ? GetLabel() : url_);
}

void wxHyperLink::OnPaint(wxPaintEvent&) {
  // A paint handler has to create its wxPaintDC even when it then draws nothing.
  wxPaintDC dc(this);
  if (!IsShown()) return;
  dc.SetFont(GetFont());
  dc.SetTextForeground(GetForegroundColour());
  // DrawLabel, not DrawText: a label may hold several lines.
  dc.DrawLabel(GetLabel(), wxRect(GetClientSize()), wxALIGN_LEFT | wxALIGN_TOP);
}

void wxHyperLink::OnMouseEnter(wxMouseEvent&) {
  SetCursor(hoverCursor_);
  ShowInColour(hoverColour_);
}

void wxHyperLink::OnMouseLeave(wxMouseEvent&) {
  SetCursor(wxNullCursor);
  ShowInColour(visited_ ? visitedColour_ : normalColour_);
}
