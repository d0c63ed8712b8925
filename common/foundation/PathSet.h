// Sets of paths and the tests of a path against them.
#pragma once

#include <wx/string.h>

#include <set>

// Orders paths by their whole texts with ASCII letters folded to lower case.
struct PathLess {
  bool operator()(const wxString& a, const wxString& b) const;
};

// An ordered set of paths compared without regard to case.
typedef std::set<wxString, PathLess> PathSet;

// True when a member equals the path (ignoring case) or is a prefix of it
// (ignoring case) followed in the path by '\'.
bool IsUnderAnyPath(const wxString& path, const PathSet& set);
// True when some member lies strictly below the path.
bool IsAboveAnyPath(const wxString& path, const PathSet& set);
