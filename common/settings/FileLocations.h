// Where the programs keep their files, and the service's temporary
// directories.
//
// The data directory (state database, manifest, change journal, scan cache,
// program log, change-monitor log, backup-set map) and the configuration
// directory (configuration database and key files) come from the string
// values DataPath and ConfigPath of the machine product key, which the
// installer writes. Without the key, or when the value is missing or empty,
// a directory Data (Config) below the working directory stands in: a path
// is never put at the root of a drive for want of a directory. Each
// directory is computed on first use and kept for the process; while it
// does not exist it reads as empty and is looked for again at the next
// call, and every file path in it is empty too.
//
// Temporary files are made in a private directory of this program and user
// below each temporary directory: "<prefix>-<program>-<SID>", mode 0700 and
// owned by the user. A directory of that name that is someone else's, open
// to others or no plain directory makes that temporary directory unusable:
// it is refused, never taken over. Names are "<directory><prefix>_<n>" from
// a process-wide counter, and each is made when it is handed out, so no two
// callers, and no other user, can get the same file.
#pragma once

#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/ProgramFileName.h"
#include "platform/security.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

// Kinds of GetDataFilePath.
enum DataFileKind {
  kDataStateDatabase = 0,  // state.dat
  kDataProgramLog = 1,     // <prefix>.log
  kDataChangeJournal = 2,  // changes.dat
  kDataFilterLog = 3,      // filter_raw.log
  kDataScanCache = 4,      // cache.dat
  kDataSetMap = 5,         // simple.map
  kDataDirectory = 6,      // the directory itself
  kDataManifest = 7,       // manifest.dat
  kDataNetwork = 8,        // network.dat
};

// Kinds of GetConfigFilePath.
enum ConfigFileKind {
  kConfigDatabase = 0,     // conf.dat
  kConfigKeyFile = 1,      // <prefix>key.dat
  kConfigKeyEnc = 2,       // <prefix>key.enc
  kConfigDirectory = 3,    // the directory itself
};

// Kinds of GetFilterRulesFilePath.
enum FilterRulesKind {
  kFilterRulesFile = 0,       // <Windows directory>\<prefix>.flt
  kFilterBlacklistFile = 1,   // <Windows directory>\<prefix>.blk
  kFilterWindowsDirectory = 2,
};

// "DataPath" and "ConfigPath".
wxString GetDataPathValueName();
wxString GetConfigPathValueName();

// A path in the data directory, the configuration directory, or beside the
// change-monitor driver; the empty text for a kind outside the tables and
// while the directory is not known.
wxString GetDataFilePath(int kind);
wxString GetConfigFilePath(int kind);
// The Windows directory as GetWindowsDirectoryW gives it (one trailing
// backslash dropped; empty when the call fails).
wxString GetFilterRulesFilePath(int kind);

// The value ConfigApplication of the machine product key; empty when the
// key or the value is missing.
wxString GetConfigApplication();

// One temporary directory.
struct TempDirEntry {
  wxString directory;     // after InitTempDirs: the private directory, long form, with a trailing backslash
  wxString device;        // NT device of its volume; empty when unknown or not looked up
  wxString seedDeviceId;  // the seed device it lies on; empty for ordinary temporary directories
};

typedef std::vector<TempDirEntry> TempDirList;

// The temporary directories as configured: the option tempdir (a list; at
// most one directory per volume of known device, the first one met), else
// tempdir as one text, else TEMP, else the Windows directory's Temp, else
// the working directory, else ".\". Registry failures log nothing.
TempDirList CollectTempDirs();

// Fills the process-wide list from CollectTempDirs: each directory's
// private directory, made (or checked) as described above. A temporary
// directory that no longer exists, or whose private directory is refused,
// is left out with an error line.
void InitTempDirs();

// A copy of the process-wide list, and its first directory (empty when the
// list is empty).
TempDirList GetTempDirs();
wxString GetFirstTempDir();

// The existing directories of the map (directory to seed device id), at
// most one per volume of known device, in the map's order. The directories
// keep their text as given.
TempDirList MakeTempDirList(const std::map<wxString, wxString>& directories);

// Removes the files SQLite keeps beside a database ("-journal", "-wal",
// "-shm"); true when none is left (a missing one is no failure).
[[nodiscard]] bool RemoveDatabaseCompanions(const wxString& path);
// Deletes a database file and its companions; missing ones are no failure.
void DeleteDatabaseFile(const wxString& path);

// Makes a new, empty temporary file and returns its name: the file exists
// and is the caller's (no other caller gets that name; it is made with
// exclusive creation, so no link put there beforehand is followed, and
// no SQLite companion files of that name lie beside it), and
// the caller opens it, fills it and deletes it. Directories are chosen by
// device: with an exclusion device and sameDevice, only directories on that
// device, without sameDevice only directories on other devices; when none
// qualifies, any directory. With minimumFree other than -1, a directory
// whose free space minus the option tempextra is below it is passed over
// (one whose free space can't be read is not). `list` null means the
// process-wide list; a directory that has gone is dropped from it with an
// error line. `seedDeviceId` receives the chosen directory's seed device
// id. Empty text when no directory can take the file.
wxString MakeTempFileName(const wxString& exclusionDevice, bool sameDevice, int64_t minimumFree,
                          TempDirList* list = nullptr, wxString* seedDeviceId = nullptr);

// Deletes this program's leftover temporary files (the names MakeTempFileName
// gives, of any number) from the private directories of the process-wide
// list.
void CleanTempDirs();

// Sets the temporary-name counter, so that a test can stand at its wrap.
void SetTempNameCounterForTesting(int32_t value);

// Forgets the data and configuration directories kept for the process, so
// that a test which names new ones in the registry is not given an earlier
// test's.
void ForgetDirectoriesForTesting();
