// The change monitor daemon beside a service run by a test program: its
// service key as an installation leaves it, and whether it has logged a
// change of a file yet.
#pragma once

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

// The monitor daemon's service key as an installation leaves it: its log
// in the data directory, empty rule files until the service hands it its
// own. The key is named as the daemon names itself (its program's name).
inline bool WriteMonitorServiceKey(const std::string& daemon, const std::string& data) {
  std::ofstream(data + "/start.flt", std::ios::binary | std::ios::trunc);
  std::ofstream(data + "/start.blk", std::ios::binary | std::ios::trunc);
  const std::wstring name = std::filesystem::path(daemon).filename().wstring();
  const std::wstring keyPath = L"System\\CurrentControlSet\\Services\\" + name;
  const std::wstring dataWindows = platform::testing::WindowsPathOf(data);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = true;
  const DWORD start = 3;
  ok = ok && RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start) ==
                 ERROR_SUCCESS;
  const auto setString = [&](const wchar_t* value, const std::wstring& text) {
    return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  ok = ok && setString(L"OEM", GetOemString(kOemProductPrefix));
  ok = ok && setString(L"LogFile", L"\\??\\" + dataWindows + L"\\filter_raw.log");
  ok = ok && setString(L"FilterFile", L"\\??\\" + dataWindows + L"\\start.flt");
  ok = ok && setString(L"BlacklistFile", L"\\??\\" + dataWindows + L"\\start.blk");
  RegCloseKey(key);
  return ok;
}

}  // namespace testing_support
