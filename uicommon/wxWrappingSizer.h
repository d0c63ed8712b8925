// A sizer around one label window that wraps the label anew to every width
// the layout gives it, and may cut it after a number of lines. Windows set
// the label through the sizer (SetLabel), which keeps the unwrapped text.
#pragma once

#include <wx/event.h>
#include <wx/sizer.h>

class wxWrappingSizer : public wxSizer {
 public:
  wxWrappingSizer() = default;  // for dynamic creation
  // Takes the window's current label as the unwrapped text. maxLines 0
  // keeps every line.
  wxWrappingSizer(wxWindow* label, int flags, unsigned maxLines = 0);

  void SetLabel(const wxString& text);
  // Cuts text at its maxLines-th newline (the newline goes too); no
  // ellipsis is added.
  void TruncateLines(wxString& text) const;

  wxSize CalcMin() override;
  void RecalcSizes() override;

 private:
  wxWindow* LabelWindow() const;
  // The unwrapped text wrapped to the sizer's width and cut.
  wxString Wrapped();

  wxString unwrapped_;
  unsigned maxLines_ = 0;
  // False until the first wrap: till then the sizer asks for almost no
  // width, so that the parent may offer any.
  bool wrapped_ = false;

  wxDECLARE_DYNAMIC_CLASS(wxWrappingSizer);
};
