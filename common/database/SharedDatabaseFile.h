// The shared SQLite files of the service and the programs of its group
// (state.dat and conf.dat): what is queued or kept in them makes the service
// read or write files, so each is readable and writable by its owner and
// its group (the directory's group where the directory hands its group on)
// and by nobody else.
#pragma once

#include <wx/string.h>

// Makes the file, empty, when it is missing, before the engine opens it
// (mode 0660 whatever the umask; the engine gives its journal and WAL files
// the mode of the database file). The file never exists without these
// permissions, also when its maker dies half-way. A file that exists keeps
// what it has; one that another program makes meanwhile is used. Throws a
// wxSQLite3Exception (SQLITE_CANTOPEN) when the file can't be made.
void CreateMissingSharedDatabaseFile(const wxString& path);
