// Derives a window's font from its current one: the pages make captions
// bigger or bold without naming a font of their own.
#pragma once

#include <wx/font.h>
#include <wx/string.h>

class wxWindow;

// With `absolute` the point size becomes `size`; otherwise a non-zero
// `size` is added to it. The face changes only when `faceName` is not
// empty.
void SetWindowFont(wxWindow* window, int size, bool absolute, wxFontWeight weight,
                   bool underlined, const wxString& faceName = wxEmptyString);
