#include "common/foundation/PathSet.h"

namespace {

wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Whether the first `length` characters of both texts are equal, ASCII
// letters folded.
bool SamePrefix(const wxString& a, const wxString& b, size_t length) {
  if (a.length() < length || b.length() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool PathLess::operator()(const wxString& a, const wxString& b) const {
  const size_t length = std::min(a.length(), b.length());
  for (size_t i = 0; i < length; ++i) {
    const wchar_t x = Fold(a[i]);
    const wchar_t y = Fold(b[i]);
    if (x != y) return x < y;
  }
  return a.length() < b.length();
}

bool IsUnderAnyPath(const wxString& path, const PathSet& set) {
  // Every member that covers the path is one of its prefixes, and each
  // prefix sorts before the path itself: walk the members up to it. Members
  // are short lists (filters, admitted shares), so the walk stays cheap.
  for (const wxString& member : set) {
    if (PathLess()(path, member)) break;
    if (member.length() > path.length() || !SamePrefix(member, path, member.length())) continue;
    if (member.length() == path.length() || path[member.length()] == L'\\') return true;
  }
  return false;
}

bool IsAboveAnyPath(const wxString& path, const PathSet& set) {
  size_t length = path.length();
  if (length > 0 && path[length - 1] == L'\\') --length;
  // Members below the path begin with its first `length` characters, so they
  // sort from that prefix on.
  const wxString prefix = path.Left(length);
  for (auto it = set.lower_bound(prefix); it != set.end(); ++it) {
    const wxString& member = *it;
    if (!SamePrefix(member, prefix, length)) break;
    if (member.length() > length && member[length] == L'\\') return true;
  }
  return false;
}
