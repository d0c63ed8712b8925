/*
 * Draws a text label itself, laid out afresh at each paint for the current client size. Setting
 * the label or font goes through FitToLabel, which resizes the control to its text, unless
 * wxST_NO_AUTORESIZE is set, and asks for a repaint. OnPaint then takes the text, alignment and
 * mnemonic from LayoutLabel and draws them. No layout is stored between paints, so a change of
 * size needs only a repaint.
 */
#include "uicommon/wxTransparentStaticText.h"

#include "uicommon/BorderThickness.h"
#include "uicommon/WrapTextToWidth.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/menuitem.h>
#include <wx/utils.h>

namespace {

// Any of these keeps the label from wrapping: alignment to the right (one
// line), the label's own ellipses and the framework's start and middle
// ellipsis styles.
constexpr long kNoWrapStyles = wxALIGN_RIGHT | wxTransparentStaticText::kEndEllipsis |
                               wxTransparentStaticText::kPathEllipsis | wxST_ELLIPSIZE_START |
                               wxST_ELLIPSIZE_MIDDLE;
// 0x0200 for right alignment, 0x4000 and 0x8000 for the label's own ellipses and 0x0004 and 0x0008
// for the framework's make 0xC20C; a change to one of them stops the build.
static_assert(kNoWrapStyles == 0xC20C, "the styles that keep a label on its lines");

}  // namespace

wxBEGIN_EVENT_TABLE(wxTransparentStaticText, wxControl)
  EVT_PAINT(wxTransparentStaticText::OnPaint)
  EVT_ERASE_BACKGROUND(wxTransparentStaticText::OnEraseBackground)
wxEND_EVENT_TABLE()

wxTransparentStaticText::wxTransparentStaticText(wxWindow* parent, wxWindowID id,
                                                 const wxString& label, const wxPoint& pos,
                                                 const wxSize& size, long style,
                                                 const wxString& name) {
  Create(parent, id, label, pos, size, style, name);
}

bool wxTransparentStaticText::Create(wxWindow* parent, wxWindowID id, const wxString& label,
                                     const wxPoint& pos, const wxSize& size, long style,
                                     const wxString& name) {
  // Line breaks and alignment depend on the whole client area: repainting only the newly exposed
  // strip after a resize would leave pieces of the old layout.
  if (!wxControl::Create(parent, id, pos, size, style | wxFULL_REPAINT_ON_RESIZE,
                         wxDefaultValidator, name))
    return false;
  SetLabel(label);
  InvalidateBestSize();
  SetSize(GetBestSize());
  return true;
}

void wxTransparentStaticText::FitToLabel() {
  if (!HasFlag(wxST_NO_AUTORESIZE)) {
    // GetBestSize answers from the cache that DoGetBestSize fills, so without this it could return
    // the size for the previous label or font.
    InvalidateBestSize();
    SetSize(GetBestSize());
  }
  Refresh();
}

void wxTransparentStaticText::SetLabel(const wxString& label) {
  wxControl::SetLabel(label);
  FitToLabel();
}

bool wxTransparentStaticText::SetFont(const wxFont& font) {
  const bool changed = wxControl::SetFont(font);
  FitToLabel();
  return changed;
}

wxSize wxTransparentStaticText::DoGetBestSize() const {
  wxClientDC dc(const_cast<wxTransparentStaticText*>(this));
  const wxFont font = GetFont();
  dc.SetFont(font.IsOk() ? font : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  wxCoord width = 0;
  wxCoord height = 0;
  dc.GetMultiLineTextExtent(wxStripMenuCodes(GetLabel(), wxStrip_All), &width, &height);
  // The extent is that of the unwrapped lines, the widest giving the width. A border thickness of
  // 2 adds 4 to both width and height.
  const int frame = 2 * BorderThickness(GetBorder());
  wxSize best(width + frame, height + frame);
  CacheBestSize(best);
  return best;
}

wxTransparentStaticText::Layout wxTransparentStaticText::LayoutLabel(const wxDC& dc) const {
  const long style = GetWindowStyleFlag();
  const wxSize size = GetClientSize();
  Layout layout;
  wxString text = GetLabel();
  if (!(style & kNoPrefix)) {
    wxString plain;
    layout.accelIndex = wxControl::FindAccelIndex(text, &plain);
    text = plain;
  }

  layout.alignment = wxALIGN_TOP | wxALIGN_LEFT;
  if (style & wxALIGN_RIGHT) {
    // One line, right-aligned and vertically centred: the newlines do not
    // break it.
    text.Replace("\n", " ");
    layout.alignment = wxALIGN_RIGHT | wxALIGN_CENTRE_VERTICAL;
  }
  // Either centring style centres horizontally. Together with wxALIGN_RIGHT it replaces the right
  // alignment, but the text stays on one line and vertically centred.
  if (style & (wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL)) {
    layout.alignment = (layout.alignment & ~wxALIGN_RIGHT) | wxALIGN_CENTRE_HORIZONTAL;
  }

  if (style & (kEndEllipsis | kPathEllipsis)) {
    // With both ellipsis styles set, the end ellipsis wins.
    const wxEllipsizeMode mode = (style & kEndEllipsis) ? wxELLIPSIZE_END : wxELLIPSIZE_MIDDLE;
    text = wxControl::Ellipsize(text, dc, mode, size.GetWidth(), wxELLIPSIZE_FLAGS_EXPAND_TABS);
    layout.accelIndex = -1;  // the ellipsis moved the characters
  } else if (!(style & kNoWrapStyles)) {
    const wxString wrapped = WrapTextToWidth(const_cast<wxTransparentStaticText*>(this), text,
                                             size.GetWidth());
    // Breaks replace spaces and add newlines: the underlined character keeps
    // its place only when the text kept its length up to it.
    if (layout.accelIndex >= 0 && wrapped.length() != text.length()) layout.accelIndex = -1;
    text = wrapped;
  }
  layout.text = text;
  return layout;
}

void wxTransparentStaticText::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetFont(GetFont());
  dc.SetTextForeground(GetForegroundColour());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  // Must follow SetFont: ellipsizing measures with this dc, and another font would cut the text at
  // the wrong place.
  const Layout layout = LayoutLabel(dc);
  dc.DrawLabel(layout.text, wxRect(GetClientSize()), layout.alignment, layout.accelIndex);
}
