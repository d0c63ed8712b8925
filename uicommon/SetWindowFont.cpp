/*
 * Changes a copy of the window's font and sets it back, so relative sizes add up: two calls with 3
 * turn 10 into 16.
 */
#include "uicommon/SetWindowFont.h"

#include <wx/window.h>

void SetWindowFont(wxWindow* window, int size, bool absolute, wxFontWeight weight,
                   bool underlined, const wxString& faceName) {
  wxFont font = window->GetFont();
  if (absolute) {
    font.SetPointSize(size);
  } else if (size != 0) {
    font.SetPointSize(font.GetPointSize() + size);
  }
  font.SetWeight(weight);
  font.SetUnderlined(underlined);
  if (!faceName.empty()) font.SetFaceName(faceName);
  window->SetFont(font);
}
