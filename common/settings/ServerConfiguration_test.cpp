/*
 * Builds a local conf.dat and a downloaded configuration from SQL text, runs the merge on real
 * files, then checks the result code, the log, the rows of conf.dat and the registry. The fixture
 * points the machine key at a directory of its own, so an empty target path finds the test's
 * conf.dat, and most tests go through MakeLocal, MakeDownload, Apply and Local in that order.
 * State flags for rescans and the registry are shared by the cases of a test, so loops delete the
 * files and clear the flags before each round. The last tests feed crafted schemas and check that
 * neighbouring files and the local sets stay as they were.
 */
#include "common/settings/ServerConfiguration.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::BytesOf;
using testing_support::CapturingLog;
using testing_support::DatabaseFile;
using testing_support::FilesIn;
using testing_support::Rows;
using Strings = std::vector<std::string>;

// The log as the programs have it: what the settings keep quiet is dropped
// by the filter in front of the capture.
class LogCapture {
 public:
  Strings LevelledMessages() { return m_capture.LevelledMessages(); }
  bool Contains(const wxString& text) { return m_capture.Contains(text); }
  // Gives an empty string when nothing was logged, so it can be streamed into a failure message
  // without a check of its own.
  std::string First() {
    const std::vector<wxString> messages = m_capture.Messages();
    return messages.empty() ? std::string() : std::string(messages[0].utf8_str());
  }

 private:
  // Members are constructed in the order they are declared: the capture is in place before the
  // filter goes in front of it, and the filter is gone again before the capture is. Swapping the
  // two would change which of them sees a message first.
  CapturingLog m_capture;
  const wxLogNullThreadLogSink m_filter;
};

// Expected from GetForcedConfigurationHash when no parameter and no set is forced, so that nothing
// goes into the hash.
constexpr const char* kSha1OfNothing = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A file with the whole conf.dat schema in the encoding, then the statements.
void MakeConfiguration(const DatabaseFile& file, const std::string& sql, const char* encoding = "UTF-8") {
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, file.windowsPath);
  db.ExecuteUpdate(wxString("PRAGMA encoding='") + encoding + "'");
  ConfigurationStore::CreateSchema(&db, false);
  // A failed ASSERT returns from this helper only; the calling test carries on with a file that
  // lacks its rows, so look at this failure first when later ones follow it.
  ASSERT_TRUE(ConfigurationStore::CheckTables(db));
  // Decoded as UTF-8 because the tests write accented letters as bytes, such as \xc3\xa9 in a
  // set's name.
  if (!sql.empty()) db.ExecuteUpdate(wxString::FromUTF8(sql.c_str()));
}

// `locked` becomes locked_priority: the partial merge treats 0 as a rule of the user's and both 1
// and -1 as locked. The statement names no columns, so its fourteen values must follow the table's
// column order. The guid and the carrier are pasted in unescaped and must hold no single quote.
std::string NetworkRule(int id, const char* guid, int locked, const char* carrier) {
  return "INSERT INTO network_rules VALUES (" + std::to_string(id) + ", '" + guid + "', 0, " + std::to_string(locked) +
         ", 1, '" + carrier + "', '', 1, 1, NULL, 0, 1, NULL, 0);";
}

// `id` must be the id given to NetworkRule, since the names are joined to their rule by it. One
// rule may have a name in each of several languages.
std::string RuleName(int id, const char* language, const char* name) {
  return "INSERT INTO network_rule_names VALUES (" + std::to_string(id) + ", '" + language + "', '" + name + "');";
}

// A set with one folder, one rule and one localized name, all marked with
// `origin` so the test sees where each row came from.
std::string Set(int id, const std::string& guid, const std::string& name, const char* flags, const char* origin) {
  // Doubles each single quote for the SQL literal. With it's the quote at 2 gets a second one
  // inserted before it, and the search goes on at 4, behind the pair; starting at 3 would find the
  // moved quote again and never end. Only the guid is treated this way, so `name` must hold no
  // quote.
  std::string escaped = guid;
  for (size_t at = escaped.find('\''); at != std::string::npos; at = escaped.find('\'', at + 2)) {
    escaped.insert(at, "'");
  }
  const std::string setId = std::to_string(id);
  // `flags` supplies the six columns from user to local_policy as text, in that order. The id is
  // written as rowid because the folder, rule and name rows refer to it as set_id. Set(2, "rules",
  // "Local rules", ..., "local") gives the folder C:\local\Local rules, the extension *.local and
  // the name "local name", so a set put together from both sides would show up as a mix.
  return "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection, local_policy) "
         "VALUES (" +
         setId + ", '" + escaped + "', '" + name + "', " + flags + ");" +
         "INSERT INTO fsitems (set_id, include, folder) VALUES (" + setId + ", 1, 'C:\\" + origin + "\\" + name +
         "');" + "INSERT INTO rules (set_id, include, type, extensions) VALUES (" + setId + ", 1, 0, '*." + origin +
         "');" + "INSERT INTO set_names VALUES (" + setId + ", 'en', '" + origin + " name');";
}

// The branding module (the product key name comes from it), conf.dat in a
// directory of its own that the machine key names as the configuration
// directory, and the settings groups the service has made before it merges.
class ServerConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    // Apply passes an empty target path by default, and the merge finds conf.dat through this
    // value. Without it the tests would not work on m_conf.
    ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(m_conf.directoryPath)));
    InitSettings();
  }
  void TearDown() override { ReleaseSettings(); }

  static void InitSettings() { testing_support::InitServiceSettings(); }
  static void ReleaseSettings() { testing_support::ReleaseServiceSettings(); }
  // Values written past the sections reach their change watches only a
  // moment later; new objects read them at once.
  static void ReloadSettings() { testing_support::ReloadServiceSettings(); }

  void MakeLocal(const std::string& sql) { MakeConfiguration(m_conf, sql); }
  void MakeDownload(const std::string& sql, const char* encoding = "UTF-8") {
    MakeConfiguration(m_download, sql, encoding);
  }
  // `full` takes over the whole download, as at sign-in; false merges only what is forced or
  // locked, plus the groups that a switch replaces. The result is returned unchecked because
  // several tests expect a failure.
  int32_t Apply(bool full, const wxString& target = wxEmptyString) {
    return ApplyServerConfiguration(m_download.windowsPath, target, full);
  }
  Strings Local(const char* sql) { return Rows(m_conf, sql); }

  // State flags as the service reads them, cleared before a merge.
  static void ClearRescanFlags() {
    SetFsScan(false);
    SetSetScan(false);
    SetVssScan(false);
  }
  static Strings RescanFlags() {
    // The order is fixed as fs_scan, set_scan, vss_scan, and tests compare whole vectors, so an
    // expected list must use the same order.
    Strings flags;
    if (GetFsScan()) flags.push_back("fs_scan");
    if (GetSetScan()) flags.push_back("set_scan");
    if (GetVssScan()) flags.push_back("vss_scan");
    return flags;
  }

  static wxString Section(const wxString& name) { return GetMachineRegistryPath() + "\\" + name; }
  // "(none)", "dword N", "text T", or "binary" with the value's bytes.
  static std::string RegistryValue(const wxString& keyPath, const wxString& name) {
    RegistryKey key(keyPath);
    // The raw read serves to learn the value's type as well as its bytes. A missing key and a
    // missing value both come out as "(none)", and a value that is neither a DWORD nor a string
    // falls through to the "binary" form.
    MemoryBuffer bytes(0);
    DWORD type = REG_NONE;
    if (!key.Exists() || !key.QueryBinaryValue(name, bytes, &type)) return "(none)";
    if (type == REG_DWORD) {
      DWORD value = 0;
      // Its type was read just above: the value is there.
      static_cast<void>(key.QueryDwordValue(name, value));
      return "dword " + std::to_string(value);
    }
    if (type == REG_SZ) {
      wxString text;
      static_cast<void>(key.QueryStringValue(name, text));
      return "text " + std::string(text.utf8_str());
    }
    return "binary " + BytesOf(bytes);
  }
  // The flags lie together under one key, each in a value named after section and parameter, such
  // as "options.forced". "dword 1" means forced, "dword 0" a flag that was cleared, and "(none)"
  // one that was never written; the tests tell the last two apart.
  static std::string ForcedFlag(const wxString& name) { return RegistryValue(GetForcedRegistryPath(), name); }
  // Writes past the settings objects. Call ReloadSettings afterwards when the code under test
  // reads the value through a section, or it may still see the old one.
  static void WriteDword(const wxString& keyPath, const wxString& name, DWORD value) {
    RegistryKey key(keyPath);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetDwordValue(name, value));
  }

  // Declared first, so it is there before the other members and before SetUp asks for the machine
  // registry path, and it is destroyed after them.
  testing_support::ScopedBranding m_branding;
  const testing_support::ConfFile m_conf;
  // A directory apart from conf.dat's lets a test list it and find any working copy that the merge
  // left beside the download.
  const DatabaseFile m_download{platform::testing::MakeTestDirectory("download"), "server.dat"};
};

// ---------------------------------------------------------------------------
// What is refused

TEST_F(ServerConfigurationTest, DownloadsThatAreNoConfigurationAreRefusedAndChangeNothing) {
  // One row in each of two table groups, to show afterwards that neither was emptied or replaced.
  const char* const local = "INSERT INTO sets (guid, name) VALUES ('local', 'Local');"
                            "INSERT INTO filesystem VALUES (1, 'C:\\local');";
  struct Case {
    const char* name;
    const char* content;  // the download's bytes; null: a database with the statements
    const char* sql;
  };
  const Case cases[] = {
      {"not a database", "this is no database, just text that is long enough to be read as a header ....", nullptr},
      {"no filesystem table", nullptr,
       "CREATE TABLE sets (guid TEXT, name TEXT); INSERT INTO params VALUES ('options.forced', 7, 1);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole directory goes, not just conf.dat, so that no journal or other file of the
    // previous case is picked up with the new database.
    std::filesystem::remove_all(m_conf.directoryPath);
    std::filesystem::create_directories(m_conf.directoryPath);
    std::filesystem::remove(m_download.linuxPath);
    MakeLocal(local);
    if (c.content != nullptr) {
      platform::testing::WriteFileBytes(m_download.linuxPath, c.content);
    } else {
      // The params table is made first because the case's own statements insert into it. The
      // finished file has sets and a forced parameter but no filesystem table, so the "(none)"
      // expected for options.forced shows that the tables are checked before a parameter is
      // applied.
      testing_support::MakeDatabase(m_download, "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, "
                                                "forced INTEGER NOT NULL);");
      testing_support::MakeDatabase(m_download, c.sql);
    }
    LogCapture log;
    EXPECT_EQ(Apply(true), settings_result::kResultServerConfigurationInvalid);
    const Strings messages = log.LevelledMessages();
    // Searched for among the messages rather than compared with the whole log, as the reason for
    // the refusal may be logged beside it.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "E: Unable to apply configuration settings - invalid server configuration."),
              messages.end());
    EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"local"});
    EXPECT_EQ(Local("SELECT folder FROM filesystem"), Strings{"C:\\local"});
    EXPECT_EQ(ForcedFlag("options.forced"), "(none)");
  }

  // The valid conf.dat of the last case is still in place. An empty target path stands for that
  // file, so if an empty download path did too, it would be merged into itself and succeed.
  LogCapture log;
  EXPECT_EQ(ApplyServerConfiguration(wxEmptyString, wxEmptyString, true),
            settings_result::kResultServerConfigurationInvalid)
      << "an empty download path must not open conf.dat as the download";
}

TEST_F(ServerConfigurationTest, ANewerConfigurationFormatAsksForAClientUpgrade) {
  struct Case {
    const char* version;  // null: no such parameter
    int32_t result;
  };
  // Version 1 is the highest accepted here, and a download without the parameter is taken as one
  // the client can read. Only 2 is turned away.
  const Case cases[] = {{"2", settings_result::kResultServerConfigurationNeedsUpgrade},
                        {"1", settings_result::kResultSuccess},
                        {nullptr, settings_result::kResultSuccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "absent");
    std::filesystem::remove(m_conf.linuxPath);
    std::filesystem::remove(m_download.linuxPath);
    MakeLocal("INSERT INTO sets (guid, name) VALUES ('local', 'Local');");
    std::string download = "INSERT INTO params VALUES ('options.level', 3, 1);";
    if (c.version) download += std::string("INSERT INTO params VALUES ('state.config_version', ") + c.version + ", 1);";
    MakeDownload(download);

    LogCapture log;
    EXPECT_EQ(Apply(true), c.result);
    const bool merged = c.result == settings_result::kResultSuccess;
    EXPECT_EQ(log.Contains("Downloaded server configuration cannot be applied to this client install; forcing "
                           "client upgrade."),
              !merged);
    // The download has no sets, so a full merge empties the table and the count is 0; a refused
    // one leaves the single local set. The registry check below does the same for parameters:
    // level is written only if the merge went ahead.
    EXPECT_EQ(Local("SELECT count(*) FROM sets")[0], merged ? "0" : "1");
    EXPECT_EQ(RegistryValue(Section("options"), "level"), merged ? "dword 3" : "(none)");
  }
}

TEST_F(ServerConfigurationTest, ALockedLocalConfigurationIsNeitherMergedNorWiped) {
  MakeLocal("INSERT INTO sets (guid, name) VALUES ('local', 'Local');");
  MakeDownload("INSERT INTO sets (guid, name) VALUES ('server', 'Server');");
  const testing_support::NoBusyWait noWait;
  {
    // The open exclusive transaction is the only thing wrong with conf.dat. The merge still
    // answers kResultLocalConfigurationCorrupt, so that result alone does not prove a damaged
    // file, and nothing may be deleted or recreated because of it.
    SqliteDatabase writer;
    writer.Open(m_conf.windowsPath);
    writer.ExecuteUpdate("BEGIN EXCLUSIVE");
    LogCapture log;
    EXPECT_EQ(Apply(true), settings_result::kResultLocalConfigurationCorrupt);
    EXPECT_TRUE(log.Contains("Unable to apply configuration settings - local configuration is corrupt."));
    // Ends the transaction before the rows are read below through another connection, which would
    // otherwise meet the same lock.
    writer.SafeRollback();
  }
  EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"local"});
  EXPECT_EQ(FilesIn(m_conf.directoryPath), Strings{"conf.dat"}) << "nothing recreated, no copy kept aside";
}

TEST_F(ServerConfigurationTest, AMissingLocalConfigurationIsCreatedWithTheWholeSchemaAndReceivesTheDownload) {
  MakeDownload(Set(1, "server", "Server", "0, 1, 0, 0, 0, 0", "server") + NetworkRule(1, "rule", 1, "any") +
               RuleName(1, "en", "Server rule"));
  // No MakeLocal here: the fixture provides the directory and the path only. The check makes sure
  // that the merge itself has to create the file.
  ASSERT_FALSE(std::filesystem::exists(m_conf.linuxPath));
  EXPECT_EQ(Apply(true), settings_result::kResultSuccess);
  EXPECT_EQ(Local("SELECT guid, name FROM sets"), Strings{"server|Server"});
  // The join finds the name only if the rule's id and the name's network_rule_id still match after
  // the copy.
  EXPECT_EQ(Local("SELECT r.guid, n.name FROM network_rules r JOIN network_rule_names n ON n.network_rule_id=r.id"),
            Strings{"rule|Server rule"});
}

// ---------------------------------------------------------------------------
// Text encodings

TEST_F(ServerConfigurationTest, AUtf16DownloadIsMergedThroughAUtf8CopyThatIsDeletedAfterwards) {
  MakeLocal("INSERT INTO sets (guid, name) VALUES ('local', 'Local');");
  MakeDownload(Set(4, "server", "Serv\xc3\xa9r", "0, 1, 0, 0, 0, 0", "server") +
                   "INSERT INTO params VALUES ('options.text', 'caf\xc3\xa9', 1);"
                   "INSERT INTO exclusions VALUES ('C:\\server\\excluded');",
               "UTF-16le");
  ASSERT_EQ(Rows(m_download, "PRAGMA encoding"), Strings{"UTF-16le"});
  // A copy left by an interrupted merge must not get in the way.
  platform::testing::WriteFileBytes(m_download.linuxPath + "_encoding", "stale");

  LogCapture log;
  EXPECT_EQ(Apply(true), settings_result::kResultSuccess);
  EXPECT_EQ(log.LevelledMessages(), Strings{});
  // The set keeps the rowid 4 it had in the download, through both the copy and the merge. Its
  // folder row refers to it by that number, which the join below relies on.
  EXPECT_EQ(Local("SELECT rowid, guid, name FROM sets"), Strings{"4|server|Serv\xc3\xa9r"});
  EXPECT_EQ(Local("SELECT s.guid, f.folder FROM sets s JOIN fsitems f ON f.set_id=s.rowid"),
            Strings{"server|C:\\server\\Serv\xc3\xa9r"});
  EXPECT_EQ(Local("SELECT file FROM exclusions"), Strings{"C:\\server\\excluded"});
  EXPECT_EQ(Local("SELECT value, forced FROM params WHERE name='options.text'"), Strings{"caf\xc3\xa9|1"});
  EXPECT_EQ(RegistryValue(Section("options"), "text"), "text caf\xc3\xa9");
  EXPECT_EQ(Local("PRAGMA encoding"), Strings{"UTF-8"});
  EXPECT_EQ(FilesIn(std::filesystem::path(m_download.linuxPath).parent_path()), Strings{"server.dat"})
      << "the copy is gone; the download itself is the caller's";
}

// ---------------------------------------------------------------------------
// Parameters and the registry

TEST_F(ServerConfigurationTest, ParametersReachTheRegistryWithTheirForcedFlags) {
  const wxString options = Section("options");
  const wxString scheduling = Section("scheduling");
  // What the registry holds before the merge.
  WriteDword(options, "unforced", 5);
  WriteDword(GetForcedRegistryPath(), "options.unforced", 1);
  WriteDword(options, "localforced", 5);
  WriteDword(GetForcedRegistryPath(), "options.localforced", 1);
  // The values above were written straight to the registry; new settings objects make the merge
  // start from them.
  ReloadSettings();

  // The local file still forces localforced while the download carries it with forced 0. That is
  // the one case in which a partial merge applies a parameter the server doesn't force: the value
  // becomes 9 and the flag drops to 0.
  MakeLocal("INSERT INTO params VALUES ('options.localforced', 5, 1);");
  MakeDownload(
      "INSERT INTO params VALUES ('options.forced', 7, 1);"
      "INSERT INTO params VALUES ('options.unforced', 8, 0);"
      "INSERT INTO params VALUES ('options.localforced', 9, 0);"
      "INSERT INTO params VALUES ('options.text', 'plain words', 1);"
      "INSERT INTO params VALUES ('options.bytes', x'00ff10', 1);"
      "INSERT INTO params VALUES ('options.minusone', -1, 1);"
      "INSERT INTO params VALUES ('options.big', 4294967296, 1);"
      "INSERT INTO params VALUES ('options.largest', 4294967295, 1);"
      "INSERT INTO params VALUES ('scheduling.scheduled_day', 3, 1);"
      "INSERT INTO params VALUES ('state.config_version', 1, 1);"
      "INSERT INTO params VALUES ('state.site', 'elsewhere', 1);"
      "INSERT INTO params VALUES ('other.value', 4, 1);"
      "INSERT INTO params VALUES ('nodot', 4, 1);"
      "INSERT INTO params VALUES ('options.real', 1.5, 1);");

  // Any time other than the epoch would do. The download brings a scheduling parameter, and the
  // test ends by expecting the last scheduled backup to be back at time 0.
  SetLastScheduledBackup(wxDateTime(1, wxDateTime::Jan, 2020, 10, 0, 0));
  {
    LogCapture log;
    ASSERT_EQ(Apply(false), settings_result::kResultSuccess);
    // Comparing the whole list also shows that the parameters skipped for other reasons, such as
    // options.real or nodot, are passed over without a message. 4294967296 is one more than a
    // DWORD can hold, while 4294967295 just fits.
    EXPECT_EQ(log.LevelledMessages(),
              Strings{"W: Unable to apply option options.big; it is stored as a 64-bit integer instead of a string."});
  }

  struct Expected {
    wxString key;
    const char* name;
    std::string value;
    const char* forced;  // the forced flag "<section>.<name>"
  };
  // Values are in the form RegistryValue returns. -1 is stored as its low 32 bits and so reads
  // back as 4294967295, the same as options.largest. The bytes entry gives its length, 7
  // characters of "binary " plus 3 bytes, because the first of those bytes is a NUL that would end
  // a plain literal.
  const Expected expected[] = {
      {options, "forced", "dword 7", "dword 1"},
      // Forced nowhere: only the flag is cleared.
      {options, "unforced", "dword 5", "dword 0"},
      // No longer forced by the server: applied once, the flag cleared.
      {options, "localforced", "dword 9", "dword 0"},
      {options, "text", "text plain words", "dword 1"},
      {options, "bytes", std::string("binary \0\xff\x10", 10), "dword 1"},
      {options, "minusone", "dword 4294967295", "dword 1"},
      // Not a 32-bit value: skipped, but the flag is written.
      {options, "big", "(none)", "dword 1"},
      {options, "largest", "dword 4294967295", "dword 1"},
      {scheduling, "scheduled_day", "dword 3", "dword 1"},
      // Never in the registry.
      {Section("state"), "config_version", "(none)", "(none)"},
      {Section("state"), "site", "(none)", "(none)"},
      {Section("other"), "value", "(none)", "(none)"},
      // Neither integer, text nor bytes.
      {options, "real", "(none)", "(none)"},
  };
  for (const Expected& e : expected) {
    // The section is the last part of the key path: a key ending in \options gives "options", and
    // with the name "forced" the flag looked up is "options.forced".
    const wxString section = e.key.AfterLast('\\');
    SCOPED_TRACE(section + "." + e.name);
    EXPECT_EQ(RegistryValue(e.key, e.name), e.value);
    EXPECT_EQ(ForcedFlag(section + "." + e.name), e.forced);
  }
  EXPECT_EQ(ForcedFlag("nodot"), "(none)");
  // The download's parameters are conf.dat's now.
  EXPECT_EQ(Local("SELECT value, forced FROM params WHERE name='options.localforced'"), Strings{"9|0"});
  // Both sides go through the same formatting, so the comparison is one of texts at the precision
  // the settings store.
  EXPECT_EQ(FormatSettingsDate(GetLastScheduledBackup()), FormatSettingsDate(wxDateTime(static_cast<time_t>(0))));
}

TEST_F(ServerConfigurationTest, AFullMergeAppliesEveryParameter) {
  MakeLocal("");
  MakeDownload("INSERT INTO params VALUES ('options.unforced', 8, 0);");
  ASSERT_EQ(Apply(true), settings_result::kResultSuccess);
  // The partial merge leaves an unforced parameter like this one out of the registry; the full
  // merge writes the 8. The flag is 0 in both.
  EXPECT_EQ(RegistryValue(Section("options"), "unforced"), "dword 8");
  EXPECT_EQ(ForcedFlag("options.unforced"), "dword 0");
}

TEST_F(ServerConfigurationTest, AccountTextsAreWrittenEncryptedForTheAccount) {
  MakeLocal("");
  MakeDownload(
      "INSERT INTO params VALUES ('userinfo.proxypass', 's3cret words', 1);"
      "INSERT INTO params VALUES ('userinfo.seedkey', x'0001020304', 1);"
      "INSERT INTO params VALUES ('options.proxyuser', 'visible', 1);");
  ASSERT_EQ(Apply(false), settings_result::kResultSuccess);

  const std::string stored = RegistryValue(Section("userinfo"), "proxypass");
  // rfind with position 0 can match only at the start, so this asks whether the value was stored
  // as binary, the form of an encrypted text. The next check makes sure that the plain words are
  // not among those bytes, and the getter then shows that they can be read back.
  EXPECT_EQ(stored.rfind("binary ", 0), 0u) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(GetProxyPassword(), "s3cret words");
  // The key begins with a NUL, so the expected string needs its length of 5; a value cut at the
  // first NUL would come back empty.
  EXPECT_EQ(BytesOf(GetSeedKey()), std::string("\0\1\2\3\4", 5));
  EXPECT_EQ(ForcedFlag("userinfo.proxypass"), "dword 1");
  // A text of the options section takes the ordinary route and stays readable, so encryption
  // depends on the section and not on the value being text.
  EXPECT_EQ(RegistryValue(Section("options"), "proxyuser"), "text visible");
}

TEST_F(ServerConfigurationTest, TheGrayListAndVssOptionsAskForRescans) {
  struct Case {
    const char* name;
    DWORD graylist;               // the current options.graylist
    DWORD vssSupport;             // the current options.vssbackupsetsupport
    const char* downloadParams;
    Strings flags;
  };
  // The download's showgraylist is compared with the current graylist, two different names. A
  // change in either direction asks for both scans, while for VSS only the step from 0 to 1 does.
  // The last case differs from the current value too, but is not forced, so a partial run doesn't
  // apply it and raises nothing.
  const Case cases[] = {
      {"gray list turned on", 0, 1, "INSERT INTO params VALUES ('options.showgraylist', 1, 1);",
       {"fs_scan", "set_scan"}},
      {"gray list as it was", 1, 1, "INSERT INTO params VALUES ('options.showgraylist', 1, 1);", {}},
      {"gray list turned off", 1, 1, "INSERT INTO params VALUES ('options.showgraylist', 0, 1);",
       {"fs_scan", "set_scan"}},
      {"vss turned on", 0, 0, "INSERT INTO params VALUES ('options.vssbackupsetsupport', 1, 1);", {"vss_scan"}},
      {"vss already on", 0, 1, "INSERT INTO params VALUES ('options.vssbackupsetsupport', 1, 1);", {}},
      {"vss turned off", 0, 1, "INSERT INTO params VALUES ('options.vssbackupsetsupport', 0, 1);", {}},
      {"not applied", 0, 1, "INSERT INTO params VALUES ('options.showgraylist', 1, 0);", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDword(Section("options"), "graylist", c.graylist);
    WriteDword(Section("options"), "vssbackupsetsupport", c.vssSupport);
    // The comparison is with the current settings, so they have to be read anew after each case's
    // direct writes.
    ReloadSettings();
    ClearRescanFlags();
    const DatabaseFile download(platform::testing::MakeTestDirectory(c.name), "server.dat");
    MakeConfiguration(download, c.downloadParams);
    ConfigDatabase source(download.windowsPath, false, ConfigDatabase::kForeignFile);
    ASSERT_TRUE(source.IsOk());
    // Called directly rather than through Apply, because a partial merge of the sets raises
    // set_scan by itself and would hide whether the parameters asked for it.
    ApplyParamsToRegistry(source, nullptr, false, false);
    EXPECT_EQ(RescanFlags(), c.flags);
  }
}

TEST_F(ServerConfigurationTest, ForcedSettingsAreReappliedAndStaleFlagsReset) {
  // One forced and one unforced parameter. Reapplying writes only the forced one, so 11 appears in
  // the registry and 12 does not.
  MakeLocal(
      "INSERT INTO params VALUES ('options.kept', 11, 1);"
      "INSERT INTO params VALUES ('options.free', 12, 0);");
  WriteDword(GetForcedRegistryPath(), "options.stale", 1);
  WriteDword(GetForcedRegistryPath(), "options.cleared", 0);
  WriteDword(GetForcedRegistryPath(), "options.kept", 1);

  ReapplyForcedSettings();
  EXPECT_EQ(RegistryValue(Section("options"), "kept"), "dword 11");
  EXPECT_EQ(RegistryValue(Section("options"), "free"), "(none)");
  EXPECT_EQ(ForcedFlag("options.free"), "(none)");

  // A flag is stale when it is set but conf.dat has no forced parameter of that name. Only
  // options.stale goes from 1 to 0 here; kept has its row, and cleared was 0 already. Stale flags
  // are zeroed, not deleted.
  ResetStaleForcedFlags();
  EXPECT_EQ(ForcedFlag("options.kept"), "dword 1");
  EXPECT_EQ(ForcedFlag("options.stale"), "dword 0");
  EXPECT_EQ(ForcedFlag("options.cleared"), "dword 0");

  // A conf.dat that can't be read forces nothing it could name: no flag is
  // taken for stale then.
  WriteDword(GetForcedRegistryPath(), "options.stale", 1);
  // With the parameters unreadable, the list of forced names would be empty and each flag would
  // look stale. Clearing them would release settings that the server still forces, so even
  // options.stale has to stay at 1 this time.
  platform::testing::WriteFileBytes(m_conf.linuxPath, testing_support::Garbage(8192));
  LogCapture log;
  ResetStaleForcedFlags();
  EXPECT_EQ(ForcedFlag("options.stale"), "dword 1");
  EXPECT_EQ(ForcedFlag("options.kept"), "dword 1");
}

TEST_F(ServerConfigurationTest, TheForcedConfigurationHashCoversForcedParametersAndSets) {
  MakeLocal(
      "INSERT INTO params VALUES ('options.free', 12, 0);"
      "INSERT INTO sets (guid, name, force_rules, force_selection) VALUES ('free', 'Free', 0, 0);");
  EXPECT_EQ(GetForcedConfigurationHash(), kSha1OfNothing);

  // Rows go in out of order (b, a, c and set-2, set-1) to show that the hash doesn't depend on
  // insertion order. The hashed text is options.a with 12, options.b with its word, options.c with
  // the byte x'41' as A, then set-1 with the flags 1 and 0 as "set-110" and set-2 with 0 and 1 as
  // "set-201".
  MakeLocal(
      "INSERT INTO params VALUES ('options.b', 'caf\xc3\xa9', 1);"
      "INSERT INTO params VALUES ('options.a', 12, 1);"
      "INSERT INTO params VALUES ('options.c', x'41', 1);"
      "INSERT INTO sets (guid, name, force_rules, force_selection) VALUES ('set-2', 'Two', 0, 1);"
      "INSERT INTO sets (guid, name, force_rules, force_selection) VALUES ('set-1', 'One', 1, 0);");
  // Names and values in name order, then each forced set's guid and flags.
  EXPECT_EQ(GetForcedConfigurationHash(),
            Sha1HexOfString(wxString::FromUTF8("options.a12options.bcaf\xc3\xa9options.cAset-110set-201")));
}

// The array must be in sorted order, as it is here; the result is the index of the match or -1.
TEST(FindSortedStringTest, FindsExactTextsOnly) {
  wxArrayString sorted;
  for (const char* text : {"options.a", "options.b", "options.c", "scheduling.x"}) sorted.push_back(text);
  // The misses cover another letter case, a bare prefix of existing entries, a text sorting behind
  // the last entry and the empty text. An empty array is tried separately below.
  const struct {
    const char* text;
    int index;
  } cases[] = {{"options.a", 0}, {"options.c", 2}, {"scheduling.x", 3}, {"Options.a", -1}, {"options.", -1},
               {"zzz", -1}, {"", -1}};
  for (const auto& c : cases) EXPECT_EQ(FindSortedString(sorted, c.text), c.index) << c.text;
  EXPECT_EQ(FindSortedString(wxArrayString(), "options.a"), -1);
}

// ---------------------------------------------------------------------------
// Table groups

TEST_F(ServerConfigurationTest, ASwitchOnEitherSideReplacesItsTableGroupWhole) {
  // No set is forced and no network rule is locked on either side. A partial merge would therefore
  // leave these rows alone, and server rows can reach conf.dat only through one of the switches.
  const std::string local = Set(1, "local", "Local", "0, 0, 0, 0, 0, 0", "local") +
                            "INSERT INTO filesystem VALUES (1, 'C:\\local');" + NetworkRule(1, "user-rule", 0, "mine") +
                            "INSERT INTO exclusions VALUES ('C:\\local\\excluded');";
  const std::string download = Set(7, "server", "Server", "0, 0, 0, 0, 0, 0", "server") +
                               "INSERT INTO filesystem VALUES (2, 'C:\\server');" +
                               NetworkRule(3, "server-rule", 0, "theirs") +
                               "INSERT INTO exclusions VALUES ('C:\\server\\excluded');";
  struct Case {
    const char* name;
    const char* localParam;
    const char* downloadParam;
    Strings filesystem;
    Strings sets;
    Strings rules;
  };
  // The sides differ in ids as well as in names, so the expected rows also show that a replaced
  // group keeps the download's ids: 7 for the set, 3 for the rule.
  const Strings localFs{"1|C:\\local"}, serverFs{"2|C:\\server"};
  const Strings localSets{"1|local|C:\\local\\excluded"}, serverSets{"7|server|C:\\server\\excluded"};
  const Strings localRules{"1|user-rule"}, serverRules{"3|server-rule"};
  const Case cases[] = {
      {"nothing forced", "", "", localFs, localSets, localRules},
      {"forcefs in the download", "", "options.forcefs", serverFs, localSets, localRules},
      {"forcefs locally", "options.forcefs", "", serverFs, localSets, localRules},
      {"forcesets in the download", "", "options.forcesets", localFs, serverSets, localRules},
      {"forcesets locally only", "options.forcesets", "", localFs, serverSets, localRules},
      {"network rules locked by the download", "", "options.lockusernetworkrules", localFs, localSets, serverRules},
      {"network rules locked locally", "options.lockusernetworkrules", "", localFs, localSets, serverRules},
  };
  // An empty name yields no statement, so a case can leave out the parameter on one side or on
  // both.
  auto param = [](const char* name, int value) {
    return *name ? std::string("INSERT INTO params VALUES ('") + name + "', " + std::to_string(value) + ", 1);"
                 : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_conf.linuxPath);
    std::filesystem::remove(m_download.linuxPath);
    // The other side says 0 where it says anything.
    MakeLocal(local + param(c.localParam, 1) + param(c.downloadParam, 0));
    MakeDownload(download + param(c.downloadParam, 1) + param(c.localParam, 0));
    ClearRescanFlags();
    ASSERT_EQ(Apply(false), settings_result::kResultSuccess);
    EXPECT_EQ(Local("SELECT state, folder FROM filesystem"), c.filesystem);
    // A join without a condition gives one row only if there is one set and one exclusion. It
    // shows that both change together: a half replaced group would read
    // 7|server|C:\local\excluded.
    EXPECT_EQ(Local("SELECT s.rowid, s.guid, e.file FROM sets s, exclusions e"), c.sets);
    EXPECT_EQ(Local("SELECT id, guid FROM network_rules"), c.rules);
    Strings flags{"set_scan"};  // a partial merge of sets into conf.dat raises it too
    // Put in front to match the order in which RescanFlags lists them.
    if (c.filesystem == serverFs) flags.insert(flags.begin(), "fs_scan");
    EXPECT_EQ(RescanFlags(), flags);
  }
}

TEST_F(ServerConfigurationTest, SetsAreMergedByGuid) {
  // Each guid names the case it stands for. The local ids run from 1 to 7 and the download's from
  // 10 to 16, so sets can be paired by guid only. The guid with a quote in it would break a
  // statement that pasted it in unescaped.
  MakeLocal(Set(1, "neither", "Local neither", "1, 1, 0, 0, 0, 0", "local") +
            Set(2, "rules", "Local rules", "0, 0, 0, 0, 0, 0", "local") +
            Set(3, "selection", "Local selection", "0, 0, 0, 0, 0, 0", "local") +
            Set(4, "gone", "Local gone", "0, 0, 0, 1, 1, 0", "local") +
            Set(5, "policy", "Local policy", "0, 0, 0, 1, 1, 1", "local") +
            Set(6, "it's", "Local quote", "0, 0, 0, 0, 0, 0", "local") +
            Set(7, "unforced", "Local unforced", "0, 0, 0, 1, 0, 0", "local") +
            "INSERT INTO exclusions VALUES ('C:\\local\\excluded');");
  // Where a set is matched, the download's flags differ from the local ones, so each column of the
  // result shows its side. For "rules" the server has user and selected at 1, yet the result keeps
  // the local 0 for both. "unforced-new" is forced by nobody and unknown locally, so it must not
  // be added.
  MakeDownload(Set(10, "neither", "Server neither", "0, 0, 1, 0, 0, 0", "server") +
               Set(11, "rules", "Server rules", "1, 1, 1, 1, 0, 0", "server") +
               Set(12, "selection", "Server selection", "1, 1, 1, 0, 1, 0", "server") +
               Set(13, "missing", "Server missing", "1, 1, 0, 1, 0, 0", "server") +
               Set(14, "it's", "Server quote", "0, 0, 0, 1, 0, 0", "server") +
               Set(15, "unforced", "Server unforced", "0, 0, 0, 0, 0, 0", "server") +
               Set(16, "unforced-new", "Server unforced new", "0, 0, 0, 0, 0, 0", "server") +
               "INSERT INTO exclusions VALUES ('C:\\server\\excluded');");
  ClearRescanFlags();
  wxDateTime before = wxDateTime::Now();
  // If the test began at 10:00:05.400 and the merge ran at 10:00:05.700, the stored 10:00:05 would
  // lie before the start and the range check below would fail.
  before.SetMillisecond(0);  // the stored time has whole seconds
  ASSERT_EQ(Apply(false), settings_result::kResultSuccess);
  const wxDateTime after = wxDateTime::Now();

  EXPECT_EQ(Local("SELECT guid, name, user, selected, excluded, force_rules, force_selection, local_policy FROM sets "
                  "ORDER BY guid"),
            (Strings{
                "gone|Local gone|0|0|0|0|0|0",  // no longer on the server: unforced, kept
                "it's|Server quote|0|0|0|1|0|0",
                "missing|Server missing|1|1|0|1|0|0",  // forced by the server: added
                "neither|Local neither|1|1|0|0|0|0",
                "policy|Local policy|0|0|0|1|1|1",  // local policy keeps its flags
                "rules|Server rules|0|0|1|1|0|0",   // name, excluded and force_rules from the server
                "selection|Local selection|0|1|0|0|1|0",  // selected and force_selection only
                "unforced|Server unforced|0|0|0|0|0|0",  // forced here only: the server's content and flags
            }));
  // Folder, rule and localized name go as one: a set takes them from the server when its rules are
  // forced on either side, and otherwise keeps its own. "selection" thus keeps local content even
  // though its selected flag came from the server.
  const Strings content{
      "gone|C:\\local\\Local gone|*.local|local name",
      "it's|C:\\server\\Server quote|*.server|server name",
      "missing|C:\\server\\Server missing|*.server|server name",
      "neither|C:\\local\\Local neither|*.local|local name",
      "policy|C:\\local\\Local policy|*.local|local name",
      "rules|C:\\server\\Server rules|*.server|server name",
      "selection|C:\\local\\Local selection|*.local|local name",
      "unforced|C:\\server\\Server unforced|*.server|server name",
  };
  // The inner joins drop a set that lost one of its child rows and repeat a set that has a child
  // row twice, so either mistake changes the list.
  EXPECT_EQ(Local("SELECT s.guid, f.folder, r.extensions, n.name FROM sets s JOIN fsitems f ON f.set_id=s.rowid "
                  "JOIN rules r ON r.set_id=s.rowid JOIN set_names n ON n.set_id=s.rowid ORDER BY s.guid"),
            content);
  // Eight sets with one folder each. Folders whose set is gone don't appear in the join above, so
  // they have to be counted separately.
  EXPECT_EQ(Local("SELECT count(*) FROM fsitems"), Strings{"8"}) << "no rows left behind";
  // Exclusions belong to no set and have no forced flag; a partial merge leaves them alone unless
  // forcesets replaces the group.
  EXPECT_EQ(Local("SELECT file FROM exclusions"), Strings{"C:\\local\\excluded"});

  EXPECT_EQ(RescanFlags(), Strings{"set_scan"});
  // Cuts off the five characters of "text " that RegistryValue puts in front. If the value is
  // missing, what remains is no date, and the IsValid check catches it.
  const wxDateTime merged = ParseSettingsDate(RegistryValue(Section("state"), "localconfigmtime").substr(5),
                                              wxDateTime());
  ASSERT_TRUE(merged.IsValid());
  EXPECT_TRUE(merged.IsBetween(before, after)) << merged.FormatISOCombined();
}

TEST_F(ServerConfigurationTest, APartialMergeOfNetworkRulesTouchesOnlyLockedRules) {
  // One local rule for each outcome: a locked one that the server still has, a locked one that it
  // no longer has, and one of the user's own.
  MakeLocal(NetworkRule(1, "unlocked-by-server", 1, "old") + RuleName(1, "en", "old name") +
            NetworkRule(2, "dropped", -1, "dropped") + RuleName(2, "en", "dropped name") +
            NetworkRule(3, "user", 0, "mine") + RuleName(3, "en", "my name"));
  // The first rule is unlocked in the download, yet it replaces the local one because that was
  // locked; it arrives with locked_priority 0 and both its names. "new" is added for being locked,
  // here with -1. "server-user" is locked on neither side and is ignored.
  MakeDownload(NetworkRule(10, "unlocked-by-server", 0, "unlocked") + RuleName(10, "en", "unlocked name") +
               RuleName(10, "de", "entsperrt") + NetworkRule(11, "new", -1, "locked") +
               RuleName(11, "en", "locked name") + NetworkRule(12, "server-user", 0, "ignored") +
               RuleName(12, "en", "ignored name"));
  ASSERT_EQ(Apply(false), settings_result::kResultSuccess);
  // The left join keeps a rule that has lost its names in the result, with empty columns, where an
  // inner join would hide it.
  EXPECT_EQ(Local("SELECT r.guid, r.locked_priority, r.carrier, n.language, n.name FROM network_rules r LEFT JOIN "
                  "network_rule_names n ON n.network_rule_id=r.id ORDER BY r.guid, n.language"),
            (Strings{"new|-1|locked|en|locked name", "unlocked-by-server|0|unlocked|de|entsperrt",
                     "unlocked-by-server|0|unlocked|en|unlocked name", "user|0|mine|en|my name"}));
  // One name for "new", two for "unlocked-by-server" and one for "user". Names left behind by
  // "dropped" or by the replaced rule would raise the count without showing in the join.
  EXPECT_EQ(Local("SELECT count(*) FROM network_rule_names"), Strings{"4"});
}

TEST_F(ServerConfigurationTest, AChangeOfSystemStateFoldersAsksForAVssRescan) {
  struct Case {
    const char* name;
    const char* downloadFolder;
    Strings flags;
  };
  // set_scan comes with the merge of the sets in both cases; only vss_scan depends on the folders.
  const Case cases[] = {
      {"same system state", "VSS\\Registry", {"set_scan"}},
      {"other system state", "VSS\\COM+ Database", {"set_scan", "vss_scan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(m_conf.linuxPath);
    std::filesystem::remove(m_download.linuxPath);
    // C:\VSSlike contains the letters but doesn't begin with VSS\, so it must not count as system
    // state. The download has C:\VSSother in its place, and the first case shows that this
    // difference raises no vss_scan.
    MakeLocal(
        "INSERT INTO sets (rowid, guid, name) VALUES (1, 'system', 'System');"
        "INSERT INTO fsitems VALUES (1, 1, 'VSS\\Registry');"
        "INSERT INTO fsitems VALUES (1, 1, 'C:\\VSSlike');");
    MakeDownload(std::string("INSERT INTO params VALUES ('options.forcesets', 1, 1);"
                             "INSERT INTO sets (rowid, guid, name) VALUES (1, 'system', 'System');"
                             "INSERT INTO fsitems VALUES (1, 1, 'C:\\VSSother');"
                             "INSERT INTO fsitems VALUES (1, 1, '") +
                 c.downloadFolder + "');");
    {
      // Opened in a block of its own so that this connection is closed before the merge starts on
      // the same file.
      ConfigDatabase local(wxEmptyString, false);
      EXPECT_EQ(GetVssSetsChecksum(local), "systemVSS\\Registry");
    }
    ClearRescanFlags();
    ASSERT_EQ(Apply(false), settings_result::kResultSuccess);
    EXPECT_EQ(RescanFlags(), c.flags);
  }
}

// ---------------------------------------------------------------------------
// Failures of one table group

TEST_F(ServerConfigurationTest, AGroupThatFailsIsLeftAsItWasAndTheMergeReportsTheFailure) {
  MakeLocal(NetworkRule(1, "local", 1, "mine") + Set(1, "local", "Local", "0, 0, 0, 0, 0, 0", "local"));
  // Dropping the names table makes the network rule group fail halfway, while the parameters and
  // sets beside it can still be read. lockusernetworkrules is set so that the whole group is
  // replaced and the missing table is really needed.
  MakeDownload("INSERT INTO params VALUES ('options.forcesets', 1, 1);"
               "INSERT INTO params VALUES ('options.lockusernetworkrules', 1, 1);"
               "INSERT INTO sets (guid, name) VALUES ('server', 'Server');"
               "DROP TABLE network_rule_names;");
  LogCapture log;
  EXPECT_EQ(Apply(false), settings_result::kResultServerConfigurationMergeFailed);
  const Strings errors = log.LevelledMessages();
  // Exactly one error: the failed group reports itself once and the groups that succeed add
  // nothing.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("E: Error merging network rules to target database: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("network_rule_names"), std::string::npos) << errors[0];
  // The rules were deleted inside the failed transaction: they are back.
  EXPECT_EQ(Local("SELECT guid, carrier FROM network_rules"), Strings{"local|mine"});
  // The other groups merged.
  EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"server"});
  // The parameters are copied even though the group that this one controls has failed, so the
  // switch is in conf.dat while the local rules are still the old ones.
  EXPECT_EQ(Local("SELECT value FROM params WHERE name='options.lockusernetworkrules'"), Strings{"1"});

  // The databases are usable again after the failure.
  ConfigDatabase source(m_download.windowsPath, false, ConfigDatabase::kForeignFile);
  ConfigDatabase target(wxEmptyString, false);
  // The same failure once more, now on connections that the test keeps open. The calls after it go
  // through the same two objects and would fail if this one left a transaction open or the other
  // database attached.
  EXPECT_FALSE(MergeNetworkRules(source, target, true));
  EXPECT_TRUE(MergeNetworkRules(source, target, false)) << "the server has no locked rules whose names it would read";
  bool value = false;
  bool forced = false;
  EXPECT_TRUE(source.GetBoolParam("options.forcesets", value, forced));
  EXPECT_TRUE(target.GetBoolParam("options.forcesets", value, forced));
  EXPECT_TRUE(CopyParams(source, target));
}

// ---------------------------------------------------------------------------
// Downloads made to harm

// A database beside the downloads that a crafted schema would attach and
// write into, and the file an attach would create.
struct Bystanders {
  // Only the victim is created; `created` stays a mere path, so its existence later is proof of an
  // attach. Closing the database before the bytes are read makes sure that its content has reached
  // the file.
  explicit Bystanders(const std::string& directory)
      : victim(directory + "/victim.db"), created(directory + "/created.db") {
    SqliteDatabase db;
    db.Open(wxString(platform::testing::WindowsPathOf(victim)));
    db.ExecuteUpdate("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    db.Close();
    victimBytes = platform::testing::ReadFileBytes(victim);
  }
  // Compares the bytes, not the rows, so a new table or a changed header is noticed as well.
  void ExpectUntouched() const {
    EXPECT_EQ(platform::testing::ReadFileBytes(victim), victimBytes);
    EXPECT_FALSE(std::filesystem::exists(created));
  }
  // Statements that would write both files.
  std::string Attack() const {
    // Each attach is followed by a CREATE TABLE because SQLite writes a new database file only
    // when something is stored in it; an attach alone could leave no trace. The paths stand in
    // single quotes, so the directory must not contain one.
    return "ATTACH DATABASE '" + victim + "' AS v; CREATE TABLE v.pwned(a); ATTACH DATABASE '" + created +
           "' AS c; CREATE TABLE c.pwned(a);";
  }
  std::string victim;
  std::string created;
  std::string victimBytes;
};

TEST_F(ServerConfigurationTest, CraftedTableNamesChangeNothingOutsideTheLocalConfiguration) {
  const Bystanders bystanders(platform::testing::MakeTestDirectory("bystanders"));
  // The name would end a double-quoted identifier after x, run the statements and comment out what
  // follows. It has an effect only where a table name is pasted into SQL without its quotes
  // doubled.
  std::string name = "x\"; " + bystanders.Attack() + " --";
  std::string quotedName;
  // The text is needed in two forms: here with double quotes doubled, to serve as an identifier,
  // and below with single quotes doubled, to serve as a value.
  for (char ch : name) quotedName += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  std::string literalName;
  for (char ch : name) literalName += ch == '\'' ? std::string("''") : std::string(1, ch);
  // The same text is used as a table name, a row value and, behind an i, as an index name, so each
  // place where a copy might build SQL from the download meets it. An ordinary set follows to show
  // that the merge still does its work.
  const std::string crafted = "CREATE TABLE \"" + quotedName + "\" (a TEXT); INSERT INTO \"" + quotedName +
                              "\" VALUES ('" + literalName + "');" + "CREATE INDEX \"i" + quotedName + "\" ON \"" +
                              quotedName + "\"(a);" +
                              Set(1, "server", "Server", "0, 0, 0, 0, 0, 0", "server");
  // The UTF-16 round goes through the UTF-8 copy, which has to recreate the download's tables; the
  // UTF-8 round is merged without it.
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    SCOPED_TRACE(encoding);
    std::filesystem::remove(m_conf.linuxPath);
    std::filesystem::remove(m_download.linuxPath);
    MakeLocal("");
    MakeDownload(crafted, encoding);
    LogCapture log;
    EXPECT_EQ(Apply(true), settings_result::kResultSuccess);
    EXPECT_EQ(log.LevelledMessages(), Strings{});
    EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"server"});
    // The crafted table begins with x. It must not appear in conf.dat, since a merge brings over
    // the known tables only.
    EXPECT_EQ(Local("SELECT count(*) FROM sqlite_master WHERE name LIKE 'x%'"), Strings{"0"});
    bystanders.ExpectUntouched();
  }
}

TEST_F(ServerConfigurationTest, SchemaTextsThatTryToAttachFilesAreNeverRun) {
  const Bystanders bystanders(platform::testing::MakeTestDirectory("bystanders"));
  MakeLocal("INSERT INTO sets (guid, name) VALUES ('local', 'Local');");
  // The encoding is what sends this download through the copy, where stored schema texts are run
  // again. The view and the trigger add the remaining kinds of schema object.
  MakeDownload("CREATE TABLE t(a); CREATE INDEX ti ON t(a); INSERT INTO t VALUES (1);"
               "CREATE VIEW v AS SELECT a FROM t;"
               "CREATE TRIGGER tr AFTER INSERT ON params BEGIN DELETE FROM t; END;",
               "UTF-16le");
  {
    // Statements hidden behind the stored schema texts: the engine reads
    // only the first statement of each, a dump would write them all.
    SqliteDatabase db;
    db.Open(m_download.windowsPath);
    db.ExecuteUpdate("PRAGMA writable_schema=ON");
    wxSQLite3Statement update = db.PrepareStatement("UPDATE sqlite_master SET sql = sql || ?1 WHERE name = ?2");
    // The texts of a table and of an index are both extended, since a copy may run them at
    // different steps.
    for (const char* object : {"t", "ti"}) {
      update.Bind(1, wxString::FromUTF8(("; " + bystanders.Attack()).c_str()));
      update.Bind(2, object);
      update.ExecuteUpdate();
      // A statement that has been run must be reset before new values can be bound to it for the
      // next object.
      update.Reset();
    }
    update.Finalize();
    db.ExecuteUpdate("PRAGMA writable_schema=OFF");
  }
  ASSERT_EQ(Rows(m_download, "SELECT count(*) FROM t"), Strings{"1"}) << "the crafted file still opens";

  LogCapture log;
  // The copy is made before the merge touches conf.dat, so a failure there counts as an invalid
  // download and not as a failed merge.
  EXPECT_EQ(Apply(true), settings_result::kResultServerConfigurationInvalid);
  // Refused by the load of the copy, not by a parse error.
  EXPECT_TRUE(log.Contains("Failed to change the encoding of server configuration: ")) << log.First();
  // SQLite's message for an action that an authorizer denied. It shows that the attach was reached
  // and turned down, where a syntax error would have meant that the test never got that far.
  EXPECT_TRUE(log.Contains("not authorized")) << log.First();
  bystanders.ExpectUntouched();
  EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"local"});
  // The copy has to be deleted after a failure too, not only at the end of a successful merge.
  EXPECT_EQ(FilesIn(std::filesystem::path(m_download.linuxPath).parent_path()), Strings{"server.dat"});
}

TEST_F(ServerConfigurationTest, TheDownloadsSchemaCannotCallTheLocalConnectionsFunctions) {
  // The local connection has NewGuid(); a view of the download that calls it
  // would run it on that connection's behalf while the download is attached.
  MakeLocal("INSERT INTO sets (guid, name) VALUES ('local', 'Local');");
  // The real table is moved aside and a view takes its name, so the merge's ordinary SELECT from
  // sets would evaluate NewGuid(). forcesets makes sure that the group is replaced and the view is
  // read.
  MakeDownload("INSERT INTO params VALUES ('options.forcesets', 1, 1);"
               "ALTER TABLE sets RENAME TO real_sets;"
               "CREATE VIEW sets AS SELECT NewGuid() AS guid, name, user, selected, excluded, force_rules, "
               "force_selection, rowid AS rowid FROM real_sets;"
               "INSERT INTO real_sets (guid, name) VALUES ('server', 'Server');");
  LogCapture log;
  // The download passes the table check with a view in place of the table and fails only once the
  // sets are read, hence a failed merge and not an invalid configuration.
  EXPECT_EQ(Apply(false), settings_result::kResultServerConfigurationMergeFailed);
  // The wording is SQLite's, for a function that a schema may not call. It tells this refusal from
  // a mere "no such function", which would come from a connection without NewGuid().
  EXPECT_TRUE(log.Contains("unsafe use of NewGuid()")) << log.First();
  // The local set is still there, so the failed replacement of the group was undone as a whole.
  EXPECT_EQ(Local("SELECT guid FROM sets"), Strings{"local"});
}

}  // namespace
