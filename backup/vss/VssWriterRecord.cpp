#include "backup/vss/VssWriterRecord.h"

bool VssComponentList::IsAncestorOf(size_t a, size_t b) const {
  if (a >= size() || b >= size()) return false;
  const wxString& above = (*this)[a].logicalPath;
  const wxString& below = (*this)[b].logicalPath;
  // An equal path is a sibling of the same name, not a parent.
  if (above.length() >= below.length()) return false;
  wxString prefix = above;
  if (!prefix.empty() && !prefix.EndsWith(L"\\")) prefix += L"\\";
  return below.Left(prefix.length()).CmpNoCase(prefix) == 0;
}
