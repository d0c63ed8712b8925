// A label that draws its text itself on a transparent background, so that
// it can stand on a painted surface such as wxStaticGradient. Without an
// alignment or ellipsis style it wraps at word boundaries within its size.
#pragma once

#include <wx/event.h>
#include <wx/control.h>

class wxTransparentStaticText : public wxControl {
 public:
  // The label's own style bits (besides wxALIGN_RIGHT, which draws one
  // line, vertically centred, and wxALIGN_CENTRE_HORIZONTAL or
  // wxALIGN_CENTRE_VERTICAL, which centre the lines; wxST_NO_AUTORESIZE
  // keeps the size on a label change).
  static constexpr long kNoPrefix = 0x0080;      // '&' is shown, not a mnemonic
  static constexpr long kEndEllipsis = 0x4000;   // lines too long end in "..."
  static constexpr long kPathEllipsis = 0x8000;  // lines too long lose their middle

  // What OnPaint draws: the text after wrapping or ellipsizing, its
  // alignment for wxDC::DrawLabel and the mnemonic to underline (-1: none).
  struct Layout {
    wxString text;
    int alignment = 0;
    int accelIndex = -1;
  };

  wxTransparentStaticText() = default;
  wxTransparentStaticText(wxWindow* parent, wxWindowID id, const wxString& label,
                          const wxPoint& pos = wxDefaultPosition,
                          const wxSize& size = wxDefaultSize, long style = 0,
                          const wxString& name = "wxTransparentStaticText");

  bool Create(wxWindow* parent, wxWindowID id, const wxString& label,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = 0, const wxString& name = "wxTransparentStaticText");

  void SetLabel(const wxString& label) override;
  bool SetFont(const wxFont& font) override;
  bool AcceptsFocus() const override { return false; }
  bool HasTransparentBackground() override { return true; }

  // The drawing of the label at the control's current size, in dc's font.
  Layout LayoutLabel(const wxDC& dc) const;

 protected:
  wxBorder GetDefaultBorder() const override { return wxBORDER_NONE; }
  wxSize DoGetBestSize() const override;

 private:
  void OnPaint(wxPaintEvent& event);
  // Nothing is erased: whatever the parent painted shows through.
  void OnEraseBackground(wxEraseEvent&) {}
  void FitToLabel();

  wxDECLARE_EVENT_TABLE();
};
