// Line breaking of a label to a pixel width in a window's font. Where a
// line may end comes from ICU's line-break rules (so that texts of scripts
// without spaces between words break where their script allows); the
// widths come from the window's device context.
#pragma once

#include <wx/string.h>

class wxWindow;

// T with "\n" inserted so that each line fits `width` pixels where it can:
// - every newline of T stays and starts a line with the full width;
// - a word wider than the line stands alone on its line, unbroken;
// - the white space at a break is dropped, so no line starts or ends with
//   the space that separated it from its neighbour;
// - a line exactly as wide as the width counts as fitting.
// The window must exist natively: its font is measured in its device
// context. When the breaks cannot be found, T comes back unchanged.
wxString WrapTextToWidth(wxWindow* window, const wxString& text, int width);

// Sets the window's label to its own label wrapped to `width`.
void WrapWindowLabel(wxWindow* window, int width);
