// The change monitor daemon beside a service run by a test program: its
// service key as an installation leaves it, and whether it has logged a
// change of a file yet.
#pragma once

#include "backup/changes/testing/MonitorDaemon.h"
#include "common/foundation/OemResources.h"
#include "common/database/SqliteDatabase.h"
#include "common/testing/DatabaseFiles.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/testing/Files.h"

#include <wx/string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

// The text as the monitor's log spells it (UTF-16LE).
inline std::string Utf16Bytes(const std::string& utf8) {
  std::string bytes;
  for (wchar_t c : wxString::FromUTF8(utf8.c_str())) {
    bytes.push_back(static_cast<char>(c & 0xff));
    bytes.push_back(static_cast<char>((c >> 8) & 0xff));
  }
  return bytes;
}

// Whether the monitor has logged a change of the file (its name in one of
// its logs in the data directory) or the service has parsed one into the
// change journal already.
inline bool MonitorSawChange(const std::string& dataDirectory, const std::string& relative) {
  namespace fs = std::filesystem;
  const std::string name = fs::u8path(relative).filename().u8string();
  const std::string logged = Utf16Bytes(name);
  for (const auto& entry : fs::directory_iterator(dataDirectory)) {
    if (entry.path().filename().string().rfind("filter_raw.log", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(logged) != std::string::npos) return true;
  }
  // The journal may not have its tables yet, or be busy with a pass.
  try {
    DatabaseFile changes(dataDirectory, "changes.dat");
    SqliteDatabase db;
    db.Open(changes.windowsPath);
    wxSQLite3ResultSet rows = db.ExecuteQuery("SELECT filename FROM files");
    while (rows.NextRow()) {
      if (std::string(rows.GetAsString(0).utf8_str()).find(name) != std::string::npos) return true;
    }
  } catch (const wxSQLite3Exception&) {
  }
  return false;
}

// The daemon's service key as an installation of this product leaves it.
inline bool WriteMonitorServiceKey(const std::string& daemon, const std::string& data) {
  return WriteMonitorServiceKey(daemon, std::wstring(GetOemString(kOemProductPrefix)), data);
}

}  // namespace testing_support
