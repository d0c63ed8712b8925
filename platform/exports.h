// The system modules of the layer ("kernel32.dll", "advapi32.dll" ...): which
// of them exist, and the entry points each one exports, for LoadLibraryW and
// GetProcAddress. An entry point the layer doesn't provide is absent, just
// as a newer function is absent on an older Windows, so callers take their
// fallbacks.
#pragma once

#include "platform/types.h"

namespace platform {

// True when the name (any case, with or without ".dll") is a system module
// of the layer.
bool IsSystemModule(const wchar_t* moduleName);

// The address of an entry point of a system module, or null.
FARPROC FindSystemExport(const wchar_t* moduleName, const char* procName);

}  // namespace platform
