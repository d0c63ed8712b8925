// The database files of the data and configuration directories, which the
// service shares with the programs of its group: readable and writable by
// their owner, readable (state.dat and conf.dat: also writable) by their
// group (the directory's group where the directory hands its group on),
// and of no use to anybody else. What is kept in them names every file
// the machine backs up, with its content's hashes; what is queued in
// state.dat makes the service read and write files.
#pragma once

#include <wx/string.h>

// Makes the file, empty, when it is missing, before the engine opens it:
// mode 0660 whatever the umask (the engine gives its journal and WAL files
// the mode of the database file), for a file the programs of the group
// write too (state.dat, conf.dat). The file never exists without these
// permissions, also when its maker dies half-way. A file that exists keeps
// what it has; one that another program makes meanwhile is used. Throws a
// wxSQLite3Exception (SQLITE_CANTOPEN) when the file can't be made.
void CreateMissingSharedDatabaseFile(const wxString& path);

// The same for a database that only the service writes and the programs of
// the group read (the manifest, the change journal, the scan cache, the
// backup-time hashes): mode 0640.
void CreateMissingServiceDatabaseFile(const wxString& path);

// Takes every permission of other users away from the database file and
// its companions (journal, WAL and its index), each when the calling
// user owns it: a file an older version made open to all loses it when the
// service opens it again. The group's permissions stay; links and other
// users' files are left alone. Failures are swallowed: the file opens as
// it is.
void CloseDatabaseFileToOthers(const wxString& path);
