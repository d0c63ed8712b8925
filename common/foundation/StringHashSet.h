// A hash set of texts with exact, case-sensitive matching. Its iteration
// order carries no meaning.
#pragma once

#include <wx/string.h>

#include <functional>
#include <string_view>
#include <unordered_set>

// The hash reads the text's characters where they are: a wxString of this
// build keeps them as wchar_t, so wc_str() hands out its own buffer and no
// copy is made. A build that keeps UTF-8 would convert on every hash.
static_assert(wxUSE_UNICODE_WCHAR, "StringHash expects wxString to hold wchar_t");

struct StringHash {
  size_t operator()(const wxString& text) const {
    return std::hash<std::wstring_view>()(std::wstring_view(text.wc_str(), text.length()));
  }
};

typedef std::unordered_set<wxString, StringHash> StringHashSet;
