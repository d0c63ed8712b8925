// A hash set of texts with exact, case-sensitive matching. Its iteration
// order carries no meaning.
#pragma once

#include <wx/string.h>

#include <functional>
#include <string>
#include <unordered_set>

struct StringHash {
  size_t operator()(const wxString& text) const { return std::hash<std::wstring>()(text.ToStdWstring()); }
};

typedef std::unordered_set<wxString, StringHash> StringHashSet;
