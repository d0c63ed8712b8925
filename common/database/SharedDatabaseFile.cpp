#include "common/database/SharedDatabaseFile.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_shared.h"

// The wrapper's header goes first: it defines names that the engine's
// header makes macros of.
#include <wx/wxsqlite3.h>
#include <sqlite3.h>

namespace {

// The files the engine keeps beside a database, which hold its pages too.
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

void CreateMissing(const wxString& path, platform::GroupAccess group) {
  // A file that is there is used as it is, also by a program that may not
  // make files in its directory.
  if (GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES) return;
  const DWORD error = platform::CreateSharedFile(path.wc_str(), group);
  // Another program made the file first: that one is used.
  if (error == ERROR_SUCCESS || error == ERROR_FILE_EXISTS) return;
  throw wxSQLite3Exception(SQLITE_CANTOPEN,
                           wxString::Format("unable to create %s (%u)", path, static_cast<unsigned>(error)));
}

}  // namespace

void CreateMissingSharedDatabaseFile(const wxString& path) { CreateMissing(path, platform::GroupAccess::kReadWrite); }

void CreateMissingServiceDatabaseFile(const wxString& path) { CreateMissing(path, platform::GroupAccess::kRead); }

void CloseDatabaseFileToOthers(const wxString& path) {
  platform::CloseToOtherUsers(path.wc_str());
  for (const char* suffix : kCompanions) platform::CloseToOtherUsers((path + suffix).wc_str());
}
