// Fuzz target of the configuration merge: the input is the configuration
// database the servers sent (conf.dat's format), merged into a local
// conf.dat with a set, a forced parameter and a network rule of its own;
// an input of odd length is merged in full (sign-in), else only what is
// forced. Whatever the bytes, the merge ends with one of its results, a
// download refused as a whole leaves the local file's rows as they were,
// and the local file stays a configuration database.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "common/database/SqliteDatabase.h"
#include "common/settings/ConfigDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/ServerConfiguration.h"
#include "common/testing/SettingsSections.h"
#include "platform/testing/FuzzSupport.h"

#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "configuration merge fuzz check failed: %s\n", what);
  std::abort();
}

std::string ReadScratch(const std::string& name) {
  std::ifstream in(platform::testing::FuzzScratchFolder() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every row of the local configuration's tables, as text.
std::string Content(const wxString& path) {
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, path);
  std::string content;
  for (const char* table : {"sets", "fsitems", "rules", "exclusions", "filesystem", "params", "set_names",
                            "network_rules", "network_rule_names"}) {
    wxSQLite3ResultSet rows = db.ExecuteQuery(wxString("SELECT * FROM ") + table + " ORDER BY rowid");
    content += std::string(table) + ":";
    while (rows.NextRow()) {
      for (int i = 0; i < rows.GetColumnCount(); ++i) content += rows.GetAsString(i).utf8_string() + "|";
      content += "\n";
    }
  }
  return content;
}

// The local conf.dat every input is merged into: its bytes and rows.
std::string g_local;
std::string g_localContent;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  // The merge writes parameters through the settings sections.
  testing_support::InitServiceSettings();
  {
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, platform::testing::FuzzScratchWindowsPath("local.dat"));
    ConfigurationStore::CreateSchema(&db, false);
    Check(ConfigurationStore::CheckTables(db), "the local configuration has its tables");
    db.ExecuteUpdate(
        "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection, local_policy) "
        "VALUES (1, '11111111-2222-3333-4444-555555555555', 'Local', 1, 1, 0, 1, 0, 0);"
        "INSERT INTO fsitems VALUES (1, 1, 'C:\\local');"
        "INSERT INTO params VALUES ('options.graylist', 'x', 1);"
        "INSERT INTO network_rules VALUES (1, 'aaaaaaaa-0000-0000-0000-000000000001', 0, 1, 1, 'c', '', 1, 1, NULL, 0, "
        "1, NULL, 0);");
  }
  {
    // Opened once as the merge opens it, which adds what an opener adds.
    ConfigDatabase opened(platform::testing::FuzzScratchWindowsPath("local.dat"), true);
    Check(opened.IsOk(), "the local configuration opens");
  }
  g_local = ReadScratch("local.dat");
  Check(!g_local.empty(), "the local configuration is written");
  g_localContent = Content(platform::testing::FuzzScratchWindowsPath("local.dat"));
  return 0;
}

// A database's file with no journal of an earlier input beside it.
void WriteDatabase(const std::string& name, const void* data, size_t size) {
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    std::remove((platform::testing::FuzzScratchFolder() + "/" + name + suffix).c_str());
  platform::testing::WriteFuzzScratchFile(name, data, size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteDatabase("download.dat", data, size);
  WriteDatabase("conf.dat", g_local.data(), g_local.size());
  const wxString download = platform::testing::FuzzScratchWindowsPath("download.dat");
  const wxString local = platform::testing::FuzzScratchWindowsPath("conf.dat");
  const int32_t result = ApplyServerConfiguration(download, local, size % 2 == 1);
  Check(result == settings_result::kResultSuccess || result == settings_result::kResultServerConfigurationInvalid ||
            result == settings_result::kResultLocalConfigurationCorrupt ||
            result == settings_result::kResultServerConfigurationMergeFailed ||
            result == settings_result::kResultServerConfigurationNeedsUpgrade,
        "the merge ends with one of its results");
  if (result == settings_result::kResultServerConfigurationInvalid ||
      result == settings_result::kResultServerConfigurationNeedsUpgrade) {
    Check(Content(local) == g_localContent, "a refused download leaves the local configuration as it was");
  }
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, local);
  Check(ConfigurationStore::CheckTables(db), "the local configuration keeps its tables");
  return 0;
}
