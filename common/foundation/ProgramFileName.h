// The running program's own file name.
#pragma once

#include <wx/string.h>

// The file name of the running program (its main module's, without the
// directory), which names its private temporary directory and signs its
// log lines.
wxString GetProgramFileName();
