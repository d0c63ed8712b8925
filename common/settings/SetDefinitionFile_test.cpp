// Set definition files imported into a real conf.dat, and the queue of files
// given before the client was configured.
#include "common/settings/SetDefinitionFile.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace set_definition_tests {

using testing_support::Rows;

// The same guid twice: in braces with capitals, as a file may spell it, and in the lower-case form
// that ParseGuid gives and conf.dat holds. Tests put the first in and expect the second out.
constexpr const char* kDocumentsGuid = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";
constexpr const char* kDocumentsGuidStored = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

const std::string kDocumentsFile = std::string("SET\nname:Documents\nguid:") + kDocumentsGuid +
                                   "\n\nPATHS\ninclude:C:\\Users\\x\\Documents\n";

TEST(SetDefinitionValues, ParseAsTheFileFormatSays) {
  struct BoolCase {
    const char* text;
    bool expected;
  };
  // Only the first character decides, in either case for F and N, so "x" is as true as "yes" and
  // the empty text is false.
  const BoolCase bools[] = {{"No", false}, {"0", false}, {"", false}, {"false", false}, {"F", false},
                            {"n", false},  {"yes", true}, {"1", true}, {"true", true},  {"x", true}};
  for (const BoolCase& c : bools) EXPECT_EQ(ParseBool(c.text), c.expected) << c.text;

  struct IntegerCase {
    const char* text;
    int64_t expected;
  };
  // The prefix picks the base, so "010" is 8 and not 10. Reading stops at the first character that
  // is no digit ("12abc" gives 12), and values beyond 64 bits stop at the nearest limit.
  const IntegerCase integers[] = {{"010", 8},         {"0x10", 16},       {"0X1f", 31},
                                  {"  -12", -12},     {"+7", 7},          {"1048576", 1048576},
                                  {"abc", 0},         {"", 0},            {"12abc", 12},
                                  {"99999999999999999999", INT64_MAX},    {"-99999999999999999999", INT64_MIN}};
  for (const IntegerCase& c : integers) EXPECT_EQ(ParseInteger(c.text), c.expected) << c.text;

  EXPECT_EQ(ParseGuid(4, kDocumentsGuid), kDocumentsGuidStored);
  EXPECT_EQ(ParseGuid(4, "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"), kDocumentsGuidStored);
  // 12 digits, none, and 33: too many digits are refused just as too few are, not cut to 32.
  for (const char* bad : {"{0A1B2C3D-4E5F}", "", "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d0"}) {
    try {
      ParseGuid(9, bad);
      // Reached only when ParseGuid didn't throw.
      ADD_FAILURE() << bad;
    } catch (const ParseError& e) {
      // The parser can't know where its text stood; it hands back the line it was given.
      EXPECT_EQ(e.GetLine(), 9);
      EXPECT_EQ(e.GetMessage(), wxString("invalid guid '") + bad + "'");
    }
  }

  struct PairCase {
    const char* line;
    const char* name;
    const char* value;
  };
  // Only the first ':' splits, so a drive letter's colon stays in the value. A lone double quote
  // is a single character and is kept, and a missing value is allowed where a missing name is not.
  const PairCase pairs[] = {{" name : Documents ", "name", "Documents"},
                            {"name:\"My Files\"", "name", "My Files"},
                            {"name:\"", "name", "\""},
                            {"include:C:\\a:b", "include", "C:\\a:b"},
                            {"name:", "name", ""}};
  for (const PairCase& c : pairs) {
    wxString name, value;
    SplitNameValue(1, c.line, name, value);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
  // Two texts without a ':' and one that starts with it, which would leave the name empty.
  for (const char* bad : {"no pair", ":value", "  "}) {
    wxString name, value;
    EXPECT_THROW(SplitNameValue(2, bad, name, value), ParseError) << bad;
  }
}

// conf.dat in a configuration directory of its own, the data directory on
// Q:, and the service's settings.
class SetDefinitionFileTest : public ::testing::Test {
 protected:
  // The registry value has to name the test's own directory before a test opens a
  // ConfigurationStore, and the service settings have to be up before SetConfigured stores its
  // flag.
  void SetUp() override {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(m_conf.directoryPath)));
    // A fatal assertion inside a helper only leaves the helper; the wrapper makes it end SetUp as
    // well.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    testing_support::InitServiceSettings();
    // With the flag set RunAddBackupSet imports at once; the queue test turns it off again.
    SetConfigured(true);
  }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  // Writes the bytes as a file of the test and gives its Windows path.
  wxString WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = m_files + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned. An existing file of that name is truncated, which lets the loops below
    // reuse one name for each case.
    std::ofstream(path, std::ios::binary) << bytes;
    return platform::testing::WindowsPathOf(path);
  }
  // The sets of conf.dat as name|guid|user|selected|local_policy, by name.
  std::vector<std::string> StoredSets() {
    // The fixed order lets a test compare the whole list before and after an import with one
    // EXPECT_EQ.
    return Rows(m_conf, "SELECT name, guid, user, selected, local_policy FROM sets ORDER BY name");
  }
  // Stores a set as the configurator would.
  void StoreSet(const wxString& name, const wxString& guid) {
    // Adds to the sets already in conf.dat, so two calls leave two sets. The guid is written as
    // given; callers pass it in the stored form so that an import can match it. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE, since the assertion on Save ends only this helper.
    ConfigurationStore store(false);
    BackupSet set;
    set.name = name;
    set.guid = guid;
    set.AddPath("C:\\Old", 0x120);
    store.sets->sets.push_back(set);
    ASSERT_TRUE(store.Save());
  }

  // Members are constructed in this order before SetUp and destroyed in reverse after TearDown, so
  // the branding is in place for as long as m_conf and m_files exist.
  const testing_support::ScopedBranding m_branding;
  const testing_support::ConfFile m_conf;
  const std::string m_files = platform::testing::MakeTestDirectory("definitions");
  // The data directory as the test's own file calls see it; the settings name the same directory
  // Q:\data.
  std::string m_data;
};

// Goes through the command, then reads the result back twice: as database rows, and through a
// second store that can only know what was saved.
TEST_F(SetDefinitionFileTest, ImportsADefinedSetAndSavesIt) {
  const wxString path = WriteFile("documents.def", kDocumentsFile);
  // Has to exist before the import runs, or the line it looks for is not captured.
  testing_support::CapturingLog log;
  EXPECT_EQ(RunAddBackupSet(path), settings_result::kResultSuccess);
  // The file gives no "selected" value, and the set is stored with selected 0. The guid went in
  // with braces and capitals and comes out in its stored form.
  EXPECT_EQ(StoredSets(), (std::vector<std::string>{std::string("Documents|") + kDocumentsGuidStored + "|1|0|1"}));
  EXPECT_TRUE(log.Contains("AddBackupSet: successfully imported " + path));

  ConfigurationStore store(true);
  ASSERT_EQ(store.sets->sets.size(), 1u);
  const BackupSet& set = store.sets->sets[0];
  EXPECT_TRUE(set.IsSelected("C:\\Users\\x\\Documents"));
  EXPECT_TRUE(set.vssSelection.IsEmpty());
  EXPECT_TRUE(set.rules.IsEmpty());
}

// The guid is what identifies a set: an equal guid replaces, while an equal name under another
// guid is a clash.
TEST_F(SetDefinitionFileTest, ASetOfTheSameGuidIsReplacedAndAnotherOfTheSameNameRefused) {
  ASSERT_NO_FATAL_FAILURE(StoreSet("Documents", kDocumentsGuidStored));
  ASSERT_NO_FATAL_FAILURE(StoreSet("Pictures", "11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(RunAddBackupSet(WriteFile("documents.def", kDocumentsFile)), settings_result::kResultSuccess);
  {
    ConfigurationStore store(true);
    // Still two: the import took the place of the old "Documents" and left "Pictures" alone.
    ASSERT_EQ(store.sets->sets.size(), 2u);
    for (const BackupSet& set : store.sets->sets) {
      if (set.name != "Documents") continue;
      EXPECT_TRUE(set.IsSelected("C:\\Users\\x\\Documents"));
      // The old path is gone, so the new selection replaces the old one and is not merged into it.
      EXPECT_FALSE(set.IsSelected("C:\\Old"));
    }
  }

  // Another guid under the name "documents": refused, conf.dat as it was.
  const std::vector<std::string> before = StoredSets();
  // The name differs from the stored "Documents" only in case, which shows that names are compared
  // without regard to case.
  const std::string clash =
      "SET\nname:documents\nguid:99999999-9999-9999-9999-999999999999\n\nPATHS\ninclude:C:\\y\n";
  testing_support::CapturingLog log;
  const wxString path = WriteFile("clash.def", clash);
  EXPECT_EQ(RunAddBackupSet(path), settings_result::kResultSetFileNameTaken);
  EXPECT_TRUE(log.Contains("AddBackupSet: " + path + ": backup set 'documents' already exists"));
  EXPECT_EQ(StoredSets(), before);
}

// A file with EXCLUSIVE and no set is a valid way to empty the list, whereas a file of comments
// alone is refused for defining no sets.
TEST_F(SetDefinitionFileTest, ExclusiveAloneRemovesEverySet) {
  ASSERT_NO_FATAL_FAILURE(StoreSet("Documents", kDocumentsGuidStored));
  EXPECT_EQ(RunAddBackupSet(WriteFile("exclusive.def", "EXCLUSIVE\n")), settings_result::kResultSuccess);
  EXPECT_TRUE(StoredSets().empty());

  // A set read before EXCLUSIVE goes too, and a PATHS after it has no set.
  ASSERT_NO_FATAL_FAILURE(StoreSet("Documents", kDocumentsGuidStored));
  EXPECT_EQ(RunAddBackupSet(WriteFile("late.def", kDocumentsFile + "\nEXCLUSIVE\nPATHS\ninclude:C:\\z\n")),
            settings_result::kResultSetFileInvalid);
  // The parse had already passed EXCLUSIVE when it failed, yet the stored set is still there:
  // removals take effect only if the whole file is accepted.
  EXPECT_EQ(StoredSets().size(), 1u);
}

TEST_F(SetDefinitionFileTest, AMalformedFileIsRefusedWithItsLineAndNothingIsImported) {
  ASSERT_NO_FATAL_FAILURE(StoreSet("Pictures", "11111111-2222-3333-4444-555555555555"));
  const std::vector<std::string> before = StoredSets();
  struct Case {
    const char* what;
    std::string bytes;
    int32_t result;
    std::string logged;  // after "AddBackupSet: <path>"
  };
  const std::string good = kDocumentsFile + "\n";
  // Reasons with a number belong to one line; those without one (no PATHS, missing guid, no sets)
  // concern a set or the whole file. The UTF-16 case passes its length of 10 because the string
  // would otherwise end at its first zero byte. In the charset case 0xC3 opens a two-byte sequence
  // that 0x28 can't continue.
  const Case cases[] = {
      {"a line of blanks in SET", "SET\n  \n", settings_result::kResultSetFileInvalid, ":2: expected name:value pair"},
      {"UTF-16",
       std::string("\xFF\xFE"
                   "S\0E\0T\0\n\0",
                   10),
       settings_result::kResultSetFileBadCharset, ":1: Set definition file appears to be UTF-16; expected UTF-8"},
      {"bytes that are no UTF-8", good + "SET\nname:\xC3\x28\n", settings_result::kResultSetFileBadCharset,
       ":9: Invalid UTF-8"},
      {"empty", "", settings_result::kResultSetFileInvalid, ":1: Set definition file is empty"},
      {"PATHS first", "PATHS\ninclude:C:\\x\n", settings_result::kResultSetFileInvalid,
       ":1: PATHS section does not follow SET section"},
      {"RULES first", "# c\nRULES\n", settings_result::kResultSetFileInvalid,
       ":2: RULES section does not follow SET section"},
      {"another header", "SETS\n", settings_result::kResultSetFileInvalid, ":1: Unrecognized section header: SETS"},
      {"another SET value", "SET\ncolour:red\n", settings_result::kResultSetFileInvalid,
       ":2: Unrecognized value 'colour' in SET section"},
      {"another PATHS value", "SET\n\nPATHS\nadd:C:\\x\n", settings_result::kResultSetFileInvalid,
       ":4: Unrecognized value 'add' in PATHS section"},
      {"a set without PATHS after a good one", good + "SET\nname:Music\nguid:22222222-2222-2222-2222-222222222222\n",
       settings_result::kResultSetFileInvalid, ": backup set 'Music' has no PATHS"},
      {"a set without a guid", "SET\nname:Music\n\nPATHS\ninclude:C:\\m\n", settings_result::kResultSetFileInvalid,
       ": backup set is missing name or guid"},
      {"comments only", "# nothing\n", settings_result::kResultSetFileInvalid, ": no backup sets defined"},
      {"a bad rule after a good set", good + "SET\nname:M\nguid:22222222-2222-2222-2222-222222222222\n\nRULES\njpeg\n",
       settings_result::kResultSetFileInvalid, ":13: unrecognized rule"},
  };
  // A rule line and the reason it is refused for. A wrong number of times is not reported alike:
  // "modified after" without a time is a wrong argument count, while "created after 1 2" counts as
  // an unrecognized operator.
  const std::pair<const char*, const char*> rules[] = {
      {"extension", "no extensions given in extension rule"},
      {"size gt", "too few arguments in size rule"},
      {"size eq 5", "bad operator for size rule"},
      {"modified after", "wrong argument count in date rule"},
      {"created since 5", "unrecognized operator in date rule"},
      {"created after 1 2", "unrecognized operator in date rule"},
      {"filename equals", "too few arguments in name rule"},
      {"directory like x", "unrecognized operator in name rule"},
      {"attributes has", "incorrect number of arguments in attribute rule"},
      {"attributes with 2", "unrecognized operator in attribute rule"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop because every case uses the same path: each gets a capture of its
    // own, so a line logged for an earlier case is not taken for this one's.
    testing_support::CapturingLog log;
    const wxString path = WriteFile("bad.def", c.bytes);
    EXPECT_EQ(RunAddBackupSet(path), c.result) << c.what;
    EXPECT_TRUE(log.Contains("AddBackupSet: " + path + wxString::FromUTF8(c.logged))) << c.what;
    EXPECT_EQ(StoredSets(), before) << c.what;
  }
  for (const auto& rule : rules) {
    testing_support::CapturingLog log;
    const wxString path = WriteFile("rule.def", good + "RULES\n" + rule.first + "\n");
    EXPECT_EQ(RunAddBackupSet(path), settings_result::kResultSetFileInvalid) << rule.first;
    EXPECT_TRUE(log.Contains("AddBackupSet: " + path + ":9: " + rule.second)) << rule.first;
    EXPECT_EQ(StoredSets(), before) << rule.first;
  }
  testing_support::CapturingLog log;
  // The directory exists and only the file doesn't, so the failure is that of opening it and has a
  // result apart from those for bad content.
  const wxString missing = WriteFile("x", "") + "-missing";
  EXPECT_EQ(RunAddBackupSet(missing), settings_result::kResultSetFileCannotOpen);
  EXPECT_TRUE(log.Contains("AddBackupSet: Could not open " + missing));
}

TEST_F(SetDefinitionFileTest, RulesFormGroupsAndKeepTheirArguments) {
  // Also covers the outer format: a byte order mark, CR LF line ends, blanks before a keyword and
  // a last line without an end. The escape \xBF may be followed directly by SET because S is no
  // hexadecimal digit; a letter from A to F there would be read as part of it.
  const std::string file = "\xEF\xBB\xBFSET\r\nname:Docs\r\nguid:" + std::string(kDocumentsGuidStored) +
                           "\r\nselected:yes\r\nlock_rules:1\r\n\r\nPATHS\r\nexclude:C:\\Users\\x\\Temp\r\n"
                           "include:VSS\\Registry\r\n\r\nRULES\r\n  extension doc docx\r\nor\r\n!size gt 1048576\r\n"
                           "size lt 010\r\nsize gt 0x10\r\nfilename equals \"My File.txt\" other.txt\r\n"
                           "directory-recursive !begins-with tmp\r\nmodified between 10 20\r\n"
                           "!created before 30\r\nattributes !has 0x6";
  ConfigurationStore store(false);
  // Imports into the store directly and never saves, so the checks below see the parsed set itself
  // and not one that went through the database.
  ASSERT_EQ(store.AddBackupSet(WriteFile("rules.def", file)), settings_result::kResultSuccess);
  ASSERT_EQ(store.sets->sets.size(), 1u);
  const BackupSet& set = store.sets->sets[0];
  EXPECT_TRUE(set.selected);
  EXPECT_TRUE(set.force_rules);
  EXPECT_FALSE(set.force_selection);
  EXPECT_FALSE(set.vssSelection.IsEmpty());  // a VSS path alone makes a set with PATHS
  // Ten lines under RULES have a keyword, but "or" makes no rule; it only raises and_op_group for
  // those after it, from 0 to 1.
  ASSERT_EQ(set.rules.GetCount(), 9u);
  const BackupSetRuleArray& r = set.rules;
  EXPECT_EQ(r[0].type, kRuleExtension);
  EXPECT_EQ(r[0].and_op_group, 0);
  EXPECT_EQ(r[0].extensions.size(), 2u);
  EXPECT_EQ(r[1].type, kRuleSize);
  EXPECT_EQ(r[1].and_op_group, 1);
  // The '!' before the keyword clears include and leaves the operator as written: still "gt", not
  // turned into "lt".
  EXPECT_FALSE(r[1].include);
  EXPECT_EQ(r[1].op, kRuleGreaterOrAfter);
  EXPECT_EQ(r[1].size, 1048576);
  EXPECT_EQ(r[2].op, kRuleLessOrBefore);
  // Sizes go through ParseInteger, so 010 is octal 8 and 0x10 is 16.
  EXPECT_EQ(r[2].size, 8);
  EXPECT_EQ(r[3].size, 16);
  EXPECT_EQ(r[4].type, kRuleFileName);
  // The quotes keep "My File.txt" one argument. Name rules keep their names in the same field as
  // extension rules.
  ASSERT_EQ(r[4].extensions.size(), 2u);
  EXPECT_EQ(r[4].extensions[0], "My File.txt");
  EXPECT_EQ(r[4].extensions[1], "other.txt");
  EXPECT_EQ(r[5].type, kRuleDirectory);
  // A '!' before the operator selects another operator and is not the '!' before a keyword, which
  // clears include. The recursive form is the plain directory type with a flag added to op, so op
  // can't be compared with a bare operator here.
  EXPECT_EQ(r[5].op, kRuleBeginsWithNone | kRuleRecursive);
  EXPECT_EQ(r[6].type, kRuleModified);
  EXPECT_EQ(r[6].op, kRuleBetween);
  // The file gives seconds and wxDateTime counts milliseconds: 10 becomes 10000.
  EXPECT_EQ(r[6].start_date.GetValue(), wxLongLong(10000));
  EXPECT_EQ(r[6].end_date.GetValue(), wxLongLong(20000));
  EXPECT_EQ(r[7].type, kRuleCreated);
  EXPECT_FALSE(r[7].include);
  // Dates share the operators of sizes: "before" is stored as "lt" is.
  EXPECT_EQ(r[7].op, kRuleLessOrBefore);
  EXPECT_EQ(r[8].type, kRuleAttributes);
  EXPECT_EQ(r[8].op, kRuleHasNone);
  // The attribute mask is kept in size, read with its 0x prefix.
  EXPECT_EQ(r[8].size, 6);
}

// Follows a file through the whole queue: copied before configuration, imported once configured,
// then cleared.
TEST_F(SetDefinitionFileTest, BeforeConfigurationTheFileIsQueuedInTheDataDirectory) {
  SetConfigured(false);
  // Whichever separators the path uses, the copy takes the name alone.
  const wxString plain = WriteFile("documents.def", kDocumentsFile);
  // The directory has to exist for the path through "sub/.." to reach escape.def.
  std::filesystem::create_directories(m_files + "/sub");
  const wxString climbing = wxString(platform::testing::WindowsPathOf(m_files + "/sub")) + "/../escape.def";
  std::ofstream(m_files + "/escape.def") << kDocumentsFile;
  // Queueing counts as success, so the caller can't tell it from an import by the result.
  EXPECT_EQ(RunAddBackupSet(plain), settings_result::kResultSuccess);
  EXPECT_EQ(RunAddBackupSet(climbing), settings_result::kResultSuccess);
  // After the last separator only ".." is left, which is no file name to copy to, so the call
  // answers 1.
  EXPECT_EQ(EnqueueSetDefinitionFile(wxString(platform::testing::WindowsPathOf(m_files)) + "\\.."), 1);
  EXPECT_FALSE(std::filesystem::exists(m_conf.linuxPath));  // nothing imported yet

  const wxArrayString queue = GetEnqueuedSets();
  // The refused path left no entry behind.
  ASSERT_EQ(queue.size(), 2u);
  // The number is the queue's length when the file was added, 0 and then 1, so two files of one
  // name get different copies.
  EXPECT_EQ(queue[0], "Q:\\data\\documents.def.0");
  EXPECT_EQ(queue[1], "Q:\\data\\escape.def.1");
  EXPECT_TRUE(std::filesystem::is_regular_file(m_data + "/documents.def.0"));
  EXPECT_TRUE(std::filesystem::is_regular_file(m_data + "/escape.def.1"));

  // Once configured: a broken queued file leaves nothing, the good ones
  // are saved; clearing deletes the copies.
  std::ofstream(m_data + "/escape.def.1", std::ios::trunc) << "SET\nname:Half\nguid:" << kDocumentsGuidStored
                                                           << "\n\nPATHS\nbad:x\n";
  SetConfigured(true);
  ImportEnqueuedSetDefinitions();
  // The broken file bears the guid of "Documents", so a partial import would have replaced that
  // set. Its failure also doesn't keep the first file from being saved.
  EXPECT_EQ(StoredSets(), (std::vector<std::string>{std::string("Documents|") + kDocumentsGuidStored + "|1|0|1"}));
  ClearEnqueuedSetDefinitions();
  EXPECT_TRUE(GetEnqueuedSets().empty());
  // Both copies go, that of the file that failed to import included.
  EXPECT_FALSE(std::filesystem::exists(m_data + "/documents.def.0"));
  EXPECT_FALSE(std::filesystem::exists(m_data + "/escape.def.1"));
}

}  // namespace set_definition_tests
}  // namespace
