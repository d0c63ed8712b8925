#include "common/settings/ConfigDatabase.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;
using testing_support::FilesIn;
using testing_support::MakeDatabase;
using testing_support::Rows;
using testing_support::RunDatabaseChildOnLockedFile;
using TestFile = testing_support::ConfFile;

// A file with the whole schema, then the statements.
void MakeConfiguration(const TestFile& file, const char* sql = "") {
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, file.windowsPath);
  ConfigurationStore::CreateSchema(&db, false);
  ASSERT_TRUE(ConfigurationStore::CheckTables(db));
  db.ExecuteUpdate(sql);
}

std::vector<std::string> Texts(const wxArrayString& list) {
  std::vector<std::string> texts;
  for (const wxString& text : list) texts.push_back(std::string(text.utf8_str()));
  return texts;
}

const char* const kKeySourceDefaultsQuery =
    "SELECT name, value, forced FROM params WHERE name LIKE 'userinfo.%' AND name != 'userinfo.encryption_key_url' "
    "ORDER BY name";

// ---------------------------------------------------------------------------
// Opening

TEST(ConfigDatabaseTest, EveryOpenWritesTheMissingKeySourceDefaults) {
  struct Case {
    const char* name;
    const char* params;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no url",
       "",
       {"userinfo.allowed_encryption_key_sources|DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX|0",
        "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0",
        "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0"}},
      {"empty url",
       "INSERT INTO params VALUES ('userinfo.encryption_key_url', '', 1)",
       {"userinfo.allowed_encryption_key_sources|DEFAULT|0",
        "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0",
        "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0"}},
      {"custom",
       "INSERT INTO params VALUES ('userinfo.encryption_key_url', 'FORCECUSTOM', 1)",
       {"userinfo.allowed_encryption_key_sources|CUSTOMFROMFILE,CUSTOMFROMTEXTBOX|0",
        "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0",
        "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0"}},
      {"url",
       "INSERT INTO params VALUES ('userinfo.encryption_key_url', 'https://keys.example/k', 1)",
       {"userinfo.allowed_encryption_key_sources|URL|0",
        "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0",
        "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0"}},
      {"integer sources",
       "INSERT INTO params VALUES ('userinfo.allowed_encryption_key_sources', 9, 1)",
       {"userinfo.allowed_encryption_key_sources|DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX|0",
        "userinfo.forbid_key_sources_if_others_present|ESCROWSELF,ESCROWOTHERS;RANDOM|0",
        "userinfo.prompt_save_encryption_key_sources|CUSTOMFROMTEXTBOX|0"}},
      {"all present",
       "INSERT INTO params VALUES ('userinfo.allowed_encryption_key_sources', 'RANDOM', 1);"
       "INSERT INTO params VALUES ('userinfo.forbid_key_sources_if_others_present', '', 1);",
       {"userinfo.allowed_encryption_key_sources|RANDOM|1", "userinfo.forbid_key_sources_if_others_present||1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    MakeConfiguration(file, c.params);
    {
      ConfigDatabase config(file.windowsPath, false);
      ASSERT_TRUE(config.IsOk());
      EXPECT_EQ(config.GetPath(), file.windowsPath);
    }
    EXPECT_EQ(Rows(file, kKeySourceDefaultsQuery), c.expected);
  }
}

TEST(ConfigDatabaseTest, TheEmptyPathOpensTheConfigurationDatabase) {
  const testing_support::ScopedBranding branding;
  const TestFile file;
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(file.directoryPath)));
  MakeConfiguration(file, "INSERT INTO params VALUES ('options.forcefs', 1, 1)");

  ConfigDatabase config(wxEmptyString, false);
  ASSERT_TRUE(config.IsOk());
  EXPECT_EQ(config.GetPath(), file.windowsPath);
  bool value = false;
  bool forced = false;
  EXPECT_TRUE(config.GetBoolParam("options.forcefs", value, forced));
  EXPECT_TRUE(value && forced);
}

TEST(ConfigDatabaseTest, FilesThatDoNotFitAreRecreatedOnlyWhenTablesAreMissing) {
  const std::string notADatabase(8192, 'x');
  struct Case {
    const char* name;
    const char* sql;  // null: the file holds notADatabase; "": no file
    bool recreate;
    bool ok;
    bool copyKept;       // a copy of the old file beside it
    const char* logged;  // null: nothing at error level expected
  };
  const Case cases[] = {
      {"nodb", nullptr, false, false, false, "Unable to open config store "},
      {"nodb-recreate", nullptr, true, false, false, "Unable to open config store "},
      {"nofs", "CREATE TABLE sets(a); INSERT INTO sets VALUES (1)", false, false, false, "no such table: filesystem"},
      {"nofs-recreate", "CREATE TABLE sets(a); INSERT INTO sets VALUES (1)", true, true, true, nullptr},
      {"nofile-recreate", "", true, true, false, nullptr},
      {"nofile", "", false, false, false, "Unable to open config store "},
      // Every core table is there, but one no longer fits: that is not
      // reason enough to throw the sets away.
      {"oldfs-recreate",
       "CREATE TABLE sets(a); CREATE TABLE fsitems(a); CREATE TABLE rules(a); CREATE TABLE exclusions(a);"
       "CREATE TABLE filesystem(state); CREATE TABLE params(name, value, forced); INSERT INTO sets VALUES (1)",
       true, false, false, "no such column: folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    if (c.sql == nullptr) {
      platform::testing::WriteFileBytes(file.linuxPath, notADatabase);
    } else if (*c.sql) {
      MakeDatabase(file, c.sql);
    }
    CapturingLog log;
    {
      ConfigDatabase config(file.windowsPath, c.recreate);
      EXPECT_EQ(config.IsOk(), c.ok);
      if (!c.ok) {
        EXPECT_TRUE(config.GetPath().empty());
      }
    }
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << (log.Messages().empty() ? wxString() : log.Messages()[0]);
    }
    if (c.sql == nullptr) {
      EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), notADatabase);
    }
    if (c.ok && c.recreate) {
      EXPECT_EQ(
          Rows(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
          (std::vector<std::string>{"exclusions", "filesystem", "fsitems", "params", "rules", "set_names", "sets"}));
      EXPECT_EQ(Rows(file, "SELECT count(*) FROM sets"), (std::vector<std::string>{"0"}));
      EXPECT_EQ(Rows(file, "SELECT count(*) FROM params"), (std::vector<std::string>{"3"}));
    }
    const std::vector<std::string> files = FilesIn(file.directoryPath);
    ASSERT_EQ(files.size(), c.copyKept ? 2u : 1u);
    if (c.copyKept) {
      EXPECT_TRUE(log.Contains(wxString::FromUTF8(files[1].c_str())));
      SqliteDatabase old;
      old.Open(platform::testing::WindowsPathOf(file.directoryPath + "/" + files[1]));
      wxSQLite3ResultSet row = old.ExecuteQuery("SELECT a FROM sets");
      ASSERT_TRUE(row.NextRow());
      EXPECT_EQ(row.GetInt(0), 1);
    }
  }
}

TEST(ConfigDatabaseTest, AParamsTableIsMadeSureOf) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"none", "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL)"},
      // From before the forced column: its rows go.
      {"old",
       "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
       "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL);"
       "INSERT INTO params VALUES ('options.forcefs', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    MakeDatabase(file, c.sql);
    {
      ConfigDatabase config(file.windowsPath, false);
      ASSERT_TRUE(config.IsOk());
    }
    EXPECT_EQ(Rows(file, "SELECT sql FROM sqlite_master WHERE name='params'"),
              (std::vector<std::string>{"CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n"
                                        "  value          NOT NULL,\n  forced INTEGER NOT NULL\n)"}));
    EXPECT_EQ(Rows(file, "SELECT name FROM params ORDER BY name"),
              (std::vector<std::string>{"userinfo.allowed_encryption_key_sources",
                                        "userinfo.forbid_key_sources_if_others_present",
                                        "userinfo.prompt_save_encryption_key_sources"}));
    EXPECT_EQ(Rows(file, "SELECT count(*) FROM sqlite_master WHERE name='set_names'"), (std::vector<std::string>{"1"}));
  }
}

// ---------------------------------------------------------------------------
// Parameters

TEST(ConfigDatabaseTest, ParamsAreReadByTheirStorageType) {
  const TestFile file;
  MakeConfiguration(file,
                    "INSERT INTO params VALUES ('int', 42, 1);"
                    "INSERT INTO params VALUES ('zero', 0, 0);"
                    "INSERT INTO params VALUES ('negative', -5, 0);"
                    "INSERT INTO params VALUES ('max32', 4294967295, 0);"
                    "INSERT INTO params VALUES ('above32', 4294967296, 0);"
                    "INSERT INTO params VALUES ('text', 'abc', 1);"
                    "INSERT INTO params VALUES ('empty', '', 0);"
                    "INSERT INTO params VALUES ('blob', X'0102', 0);"
                    "INSERT INTO params VALUES ('real', 2.5, 0);");
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());

  struct Case {
    const char* name;
    bool isString;
    const char* asText;  // null: GetParamAsText fails
    bool isInt;
    int32_t intValue;
    bool isBool;
    bool forced;
  };
  const Case cases[] = {
      {"int", false, "42", true, 42, true, true},
      {"zero", false, "0", true, 0, true, false},
      {"negative", false, "-5", true, -5, true, false},
      {"max32", false, "4294967295", true, -1, true, false},
      {"above32", false, "4294967296", false, 0, true, false},
      {"text", true, "abc", false, 0, false, true},
      {"empty", true, "", false, 0, false, false},
      {"blob", false, "\x01\x02", false, 0, false, false},
      {"real", false, "2.5", false, 0, false, false},
      {"missing", false, nullptr, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wxString text = "stale";
    bool forced = true;
    EXPECT_EQ(config.GetStringParam(c.name, text, forced), c.isString);
    EXPECT_EQ(forced, c.asText != nullptr && c.forced);
    if (c.isString) {
      EXPECT_EQ(text, c.asText);
    } else {
      EXPECT_TRUE(text.empty());
    }

    text = "stale";
    EXPECT_EQ(config.GetParamAsText(c.name, text, forced), c.asText != nullptr);
    EXPECT_EQ(text, c.asText ? wxString::FromUTF8(c.asText) : wxString());

    int32_t number = 7;
    EXPECT_EQ(config.GetIntParam(c.name, number, forced), c.isInt);
    if (c.isInt) {
      EXPECT_EQ(number, c.intValue);
    }

    bool flag = false;
    EXPECT_EQ(config.GetBoolParam(c.name, flag, forced), c.isBool);
    if (c.isBool) {
      EXPECT_EQ(flag, std::string(c.name) != "zero");
    }
  }

  // The whole reader: the type is reported, the blob delivered.
  int64_t integer = 1;
  wxMemoryBuffer bytes;
  wxString text;
  bool forced = false;
  int type = 0;
  EXPECT_TRUE(config.GetParam("blob", &integer, &bytes, &text, forced, type));
  EXPECT_EQ(type, ConfigDatabase::kStorageBlob);
  EXPECT_EQ(integer, 0);
  ASSERT_EQ(bytes.GetDataLen(), 2u);
  EXPECT_EQ(static_cast<const char*>(bytes.GetData())[1], 2);
  EXPECT_FALSE(config.GetParam("real", &integer, &bytes, &text, forced, type));
  EXPECT_EQ(type, ConfigDatabase::kStorageFloat);
  EXPECT_EQ(bytes.GetDataLen(), 0u);
}

TEST(ConfigDatabaseTest, ParamsAreListedAndSet) {
  const TestFile file;
  MakeConfiguration(file,
                    "INSERT INTO params VALUES ('options.b', 1, 1); INSERT INTO params VALUES ('options.a', 1, 0)");
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());

  EXPECT_TRUE(config.SetParam("scheduling.z", "5", true));
  EXPECT_TRUE(config.SetParam("options.a", "now text", true));
  wxArrayString names;
  names.push_back("stale");
  EXPECT_TRUE(config.ListParams(names, true));
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"options.a", "options.b", "scheduling.z"}));
  EXPECT_TRUE(config.ListParams(names, false));
  EXPECT_EQ(Texts(names),
            (std::vector<std::string>{
                "options.a", "options.b", "scheduling.z", "userinfo.allowed_encryption_key_sources",
                "userinfo.forbid_key_sources_if_others_present", "userinfo.prompt_save_encryption_key_sources"}));

  // Set values are text, also when they look like numbers.
  EXPECT_EQ(
      Rows(file, "SELECT value, typeof(value), forced FROM params WHERE name NOT LIKE 'userinfo.%' ORDER BY name"),
      (std::vector<std::string>{"now text|text|1", "1|integer|1", "5|text|1"}));
}

TEST(ConfigDatabaseTest, FolderRowsAreDeletedAllOrNone) {
  const TestFile file;
  MakeConfiguration(file,
                    "INSERT INTO filesystem VALUES (288, 'C:\\a');"
                    "INSERT INTO filesystem VALUES (288, 'C:\\b');"
                    "INSERT INTO filesystem VALUES (0, 'C:\\c');");
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());

  wxArrayString folders;
  folders.push_back("C:\\a");
  folders.push_back("C:\\missing");
  EXPECT_TRUE(config.DeleteFilesystemFolders(folders));
  EXPECT_EQ(Rows(file, "SELECT folder FROM filesystem ORDER BY folder"), (std::vector<std::string>{"C:\\b", "C:\\c"}));

  // A delete that fails half-way leaves every row.
  MakeDatabase(file,
               "CREATE TRIGGER keep_c BEFORE DELETE ON filesystem WHEN old.folder = 'C:\\c' "
               "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  folders.clear();
  folders.push_back("C:\\b");
  folders.push_back("C:\\c");
  CapturingLog log;
  EXPECT_FALSE(config.DeleteFilesystemFolders(folders));
  EXPECT_TRUE(log.Contains("Error update config db: ")) << (log.Messages().empty() ? wxString() : log.Messages()[0]);
  EXPECT_EQ(Rows(file, "SELECT folder FROM filesystem ORDER BY folder"), (std::vector<std::string>{"C:\\b", "C:\\c"}));
}

TEST(ConfigDatabaseTest, ClearEmptiesTheCoreTables) {
  const TestFile file;
  MakeConfiguration(file,
                    "INSERT INTO sets (guid, name) VALUES ('g', 'n');"
                    "INSERT INTO filesystem VALUES (288, 'C:\\a');"
                    "INSERT INTO set_names VALUES (1, 'de', 'n');");
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());
  EXPECT_TRUE(config.Clear());
  for (const char* table : {"sets", "filesystem", "params"}) {
    EXPECT_EQ(Rows(file, wxString("SELECT count(*) FROM ") + table), (std::vector<std::string>{"0"})) << table;
  }
  // The localized names went with their sets.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM set_names"), (std::vector<std::string>{"0"}));
  // The statements still work on the new tables.
  EXPECT_TRUE(config.SetParam("options.a", "1", false));
  wxArrayString folders;
  folders.push_back("C:\\a");
  EXPECT_TRUE(config.DeleteFilesystemFolders(folders));
}

// ---------------------------------------------------------------------------
// Locks

TEST(ConfigDatabaseTest, ReadsLeaveNoLockBehind) {
  const TestFile file;
  MakeConfiguration(file,
                    "INSERT INTO params VALUES ('options.a', 1, 0); INSERT INTO params VALUES ('options.b', 2, 0)");
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());
  wxString text;
  bool forced = false;
  ASSERT_TRUE(config.GetParamAsText("options.a", text, forced));
  wxArrayString names;
  ASSERT_TRUE(config.ListParams(names, false));

  sqlite_database_testing::SetBusyTimeout(0);
  SqliteDatabase writer;
  writer.Open(file.windowsPath);
  EXPECT_NO_THROW(writer.ExecuteUpdate("BEGIN EXCLUSIVE"));
  writer.SafeRollback();
}

TEST(ConfigDatabaseTest, AFailedSetLeavesTheValue) {
  const TestFile file;
  MakeConfiguration(file, "INSERT INTO params VALUES ('options.a', 'old', 0)");
  sqlite_database_testing::SetBusyTimeout(0);
  ConfigDatabase config(file.windowsPath, false);
  ASSERT_TRUE(config.IsOk());

  SqliteDatabase reader;
  reader.Open(file.windowsPath);
  reader.ExecuteUpdate("BEGIN; SELECT count(*) FROM params;");
  CapturingLog log;
  EXPECT_FALSE(config.SetParam("options.a", "new", true));
  EXPECT_TRUE(log.Contains("Unable to set param options.a: "))
      << (log.Messages().empty() ? wxString() : log.Messages()[0]);
  reader.SafeRollback();
  EXPECT_EQ(Rows(file, "SELECT value, forced FROM params WHERE name='options.a'"), (std::vector<std::string>{"old|0"}));
  EXPECT_TRUE(config.SetParam("options.a", "new", true));
}

TEST(ConfigDatabaseTest, AFileLockedByAnotherProgramIsLeftAlone) {
  struct Case {
    const char* name;
    const char* sql;  // null: the whole schema with one parameter
  };
  // A whole file, and one without its filesystem table that an open asking
  // for recreation would rebuild if it could read it.
  const Case cases[] = {
      {"whole", nullptr},
      {"nofs",
       "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER NOT NULL);"
       "INSERT INTO params VALUES ('options.a', 1, 1);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    if (c.sql) {
      MakeDatabase(file, c.sql);
    } else {
      MakeConfiguration(file, "INSERT INTO params VALUES ('options.a', 1, 1)");
    }
    const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);
    EXPECT_TRUE(RunDatabaseChildOnLockedFile("ConfigDatabaseChild.DISABLED_Role", "open-recreating", file));
    EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
    EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));
    EXPECT_EQ(Rows(file, "SELECT name, value, forced FROM params"), (std::vector<std::string>{"options.a|1|1"}));
  }
}

// The body of every child process; never runs on its own.
TEST(ConfigDatabaseChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a configuration database test";
  sqlite_database_testing::SetBusyTimeout(100);
  ASSERT_STREQ(child.Role(), "open-recreating");
  CapturingLog log;
  ConfigDatabase config(child.Path(), true);
  EXPECT_FALSE(config.IsOk());
  EXPECT_TRUE(log.Contains("Unable to open config store "))
      << (log.Messages().empty() ? wxString() : log.Messages()[0]);
  EXPECT_TRUE(log.Contains("database is locked"));
}

}  // namespace
