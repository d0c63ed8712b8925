/*
 * Gives the running program's file name without its directory, for paths of any length.
 */
#include "common/foundation/ProgramFileName.h"

#include "platform/resources.h"

#include <vector>

wxString GetProgramFileName() {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length;
  // A result equal to the buffer size means the path was cut, so the buffer doubles; a failure
  // gives 0 and thus an empty name.
  while ((length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == buffer.size())
    buffer.resize(buffer.size() * 2);
  const wxString path(buffer.data(), length);
  return path.AfterLast('\\');
}
