// The width of the frame a window's border style draws around its contents,
// on each side, as the painted labels count it when they size themselves.
#pragma once

#include <wx/event.h>
#include <wx/window.h>

inline int BorderThickness(wxBorder border) {
  switch (border) {
    case wxBORDER_STATIC:
    case wxBORDER_SIMPLE:
      return 1;
    case wxBORDER_SUNKEN:
      return 2;
    case wxBORDER_RAISED:
    case wxBORDER_DOUBLE:
      return 3;
    default:
      return 0;
  }
}
