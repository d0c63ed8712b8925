// The configuration store's model: loading conf.dat into it and saving it
// back, on real database files in the test's machine root.
#include "common/settings/ConfigurationStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/PathMacros.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/GuidText.h"
#include "common/testing/ScopedBranding.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/root.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>
#include <wx/regex.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;
using testing_support::FilesIn;
using testing_support::MakeDatabase;
using testing_support::Rows;
using TestFile = testing_support::ConfFile;
// Each string is one result row with its columns joined by "|", and a NULL column reads as the
// text NULL. A rule without limits thus shows as
// "2|g-2|0|0|2|home;roaming|GPRS;EDGE;3G;HSDPA|1|1|NULL|0|1|NULL|0".
typedef std::vector<std::string> RowList;

using testing_support::IsGuidText;

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

wxArrayString List(std::initializer_list<const char*> items) {
  wxArrayString list;
  for (const char* item : items) list.Add(wxString::FromUTF8(item));
  return list;
}

// Copying into a standard vector lets the test macros compare whole lists at once and lets
// std::sort work on them.
std::vector<wxString> ItemsOf(const wxArrayString& list) { return std::vector<wxString>(list.begin(), list.end()); }

// Every table's rows in a fixed order. fsitems is ordered by its texts:
// the order of a set's rows follows the selection tree's listing, which
// keeps no order of its own among siblings.
std::map<std::string, RowList> TableRows(const TestFile& file) {
  // The other orders are part of what is checked: exclusions and set_names come by rowid, so a
  // change in the order Save writes them fails a comparison. The rowid of sets is selected by name
  // because "*" leaves it out, and it is the value that set_id in the other tables refers to.
  const std::map<std::string, const char*> queries = {
      {"sets", "SELECT rowid, * FROM sets ORDER BY rowid"},
      {"fsitems", "SELECT set_id, include, folder FROM fsitems ORDER BY set_id, folder"},
      {"rules", "SELECT * FROM rules ORDER BY id"},
      {"exclusions", "SELECT file FROM exclusions ORDER BY rowid"},
      {"filesystem", "SELECT state, folder FROM filesystem ORDER BY folder"},
      {"set_names", "SELECT set_id, language, name FROM set_names ORDER BY rowid"},
      {"network_rules", "SELECT * FROM network_rules ORDER BY id"},
      {"network_rule_names", "SELECT * FROM network_rule_names ORDER BY network_rule_id, language"},
      {"params", "SELECT * FROM params ORDER BY name"},
  };
  std::map<std::string, RowList> tables;
  for (const auto& query : queries) tables[query.first] = Rows(file, query.second);
  return tables;
}

// One set's fsitems folders in the order they were written.
RowList FoldersInRowOrder(const TestFile& file, int64_t setId) {
  // The cast makes the argument match %lld on platforms where int64_t is a plain long.
  return Rows(file, wxString::Format("SELECT folder FROM fsitems WHERE set_id=%lld ORDER BY rowid",
                                     static_cast<long long>(setId)));
}

// The log as the programs have it: what passes the filter that drops the
// messages of silenced threads (probes of settings and folders that may be
// missing).
class ProgramLog {
 public:
  std::vector<wxString> Messages() { return log_.Messages(); }
  bool Contains(const wxString& text) { return log_.Contains(text); }

 private:
  // Members are constructed in the order of their declaration and destroyed in reverse, so the
  // capturing log exists before the filter is created and outlives it. Keep log_ first.
  CapturingLog log_;
  const wxLogNullThreadLogSink filter_;
};

// A local time, in the text the rules table keeps it in.
wxDateTime At(int year, wxDateTime::Month month, int day, int hour, int minute, int second) {
  typedef wxDateTime::wxDateTime_t Part;
  // wxDateTime takes the day first, then month and year, unlike the parameters of this function.
  // The narrower part type needs the explicit casts from int.
  return wxDateTime(static_cast<Part>(day), month, year, static_cast<Part>(hour), static_cast<Part>(minute),
                    static_cast<Part>(second));
}

// These two dates and the two texts below describe the same moments and must change together. kTo
// has odd minutes and seconds, so a date cut to the hour or the minute would not compare equal
// after a load.
const wxDateTime kFrom = At(2011, wxDateTime::Mar, 15, 8, 0, 0);
const wxDateTime kTo = At(2012, wxDateTime::Jun, 1, 17, 30, 15);
constexpr const char* kFromText = "2011-03-15 08:00:00";
constexpr const char* kToText = "2012-06-01 17:30:15";

// Both date columns are written for a rule of any kind, even for one that compares extensions or
// sizes. Fixed values in both fields make the whole saved row predictable, such as "1|1|1|0|0|doc
// "my docs"|-1|2011-03-15 08:00:00|2012-06-01 17:30:15|0".
BackupSetRule Dated(BackupSetRule rule) {
  rule.start_date = kFrom;
  rule.end_date = kTo;
  return rule;
}

// A set as a caller builds one, not stored yet.
BackupSet NewSet(const wxString& name, const wxString& guid, const SelectionEntryList& files,
                 const SelectionEntryList& vss = {}, const std::vector<BackupSetRule>& rules = {},
                 const std::map<wxString, wxString>& names = {}) {
  BackupSetRuleArray array;
  for (const BackupSetRule& rule : rules) array.Add(rule);
  // The six flags start out false, and a test that needs one sets it afterwards by its field name.
  // The id of -1 belongs to no stored set: Save numbers the sets from 1 and puts the new ids into
  // these objects.
  return BackupSet(name, names, guid, array, SelectionTree(files, false), SelectionTree(vss, false), false, false,
                   false, false, false, false, -1);
}

// Every test has its conf.dat in a directory of its own, with the options
// settings up as in the programs. A process computes the configuration
// directory once, so every test names the same one, Q:\Config (as the tests
// of the store's users do), and maps Q: to a fresh directory.
class ConfigurationStoreModelTest : public ::testing::Test {
 protected:
  // The fixture's members are initialised before this runs, so the branding is in force and Q: is
  // mapped by now. The registry value has to be written before the first question for the
  // configuration directory, because the answer is kept for the rest of the process.
  void SetUp() override {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\Config"));
    // Stops the test at once if the directory was computed from something else earlier in the
    // process. The stores opened without a path would otherwise work on a file other than the one
    // the test prepares and reads.
    ASSERT_EQ(GetConfigFilePath(kConfigDatabase), "Q:\\Config\\conf.dat");
    InitOptionsSettings();
  }
  void TearDown() override { ReleaseOptionsSettings(); }

  // A fresh directory as the configuration directory; its conf.dat is the
  // default one from now on.
  static TestFile NewConfFile(const std::string& name) {
    // Tests with several cases call this once per case. Each call points Q: at another directory,
    // so the unchanged path Q:\Config\conf.dat leads to a different file and no rows carry over
    // between cases.
    const std::string drive = platform::testing::MakeTestDirectory(name);
    std::filesystem::create_directories(drive + "/Config");
    // A function that returns a value can't use the ASSERT macros, so a failed mapping is recorded
    // here and the test goes on.
    EXPECT_TRUE(platform::SetDriveMapping(L'Q', drive));
    // The mapping has just changed beneath the volume table, so the table is read again before any
    // path on Q: is used.
    RefreshVolumeTable();
    return TestFile(drive + "/Config");
  }

  // A file with the whole schema, then the statements.
  static void MakeConf(const TestFile& file, const char* sql = "") {
    // A failed assertion leaves only this function, not the calling test. Both calls have to
    // succeed before the statements run, since those insert into tables that must exist by then.
    ASSERT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, true));
    ASSERT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, false));
    // MakeDatabase also works on a file that exists already and adds to it. With the default empty
    // text the file keeps its bare schema.
    if (*sql) MakeDatabase(file, sql);
  }

  // ann and bob with their profiles below the machine root; ann names her
  // desktop in user-dirs.dirs. "%desktop%" then stands for both desktops.
  void MakeUsers() {
    // The accounts, the folders and ann's user-dirs.dirs all have to exist before the profile list
    // is refreshed, and the refresh has to come before "%desktop%" is expanded. Callers wrap this
    // method in ASSERT_NO_FATAL_FAILURE, because an assertion in here would not end their test.
    platform::testing::WriteFixtureAccounts();
    const std::string ann = platform::MachineRootFile("users/ann");
    const std::string bob = platform::MachineRootFile("users/bob");
    for (const std::string& folder : {ann + "/Schreibtisch", ann + "/.config", bob + "/Desktop"}) {
      std::filesystem::create_directories(folder);
    }
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // profiles are read. Since ann's desktop is not called Desktop, a lookup that just appended
    // the usual name to each profile would miss it.
    std::ofstream(ann + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    ASSERT_TRUE(platform::RefreshProfileList());
    annHome_ = platform::testing::WindowsPathOf(ann);
    bobHome_ = platform::testing::WindowsPathOf(bob);
    annDesktop_ = platform::testing::WindowsPathOf(ann + "/Schreibtisch");
    bobDesktop_ = platform::testing::WindowsPathOf(bob + "/Desktop");
    // Both lists are sorted because the order in which the pattern yields the users is not part of
    // what is checked, only that it yields exactly these two folders.
    std::vector<wxString> desktops = ItemsOf(ExpandPathPattern("%desktop%"));
    std::sort(desktops.begin(), desktops.end());
    std::vector<wxString> expected = {annDesktop_, bobDesktop_};
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(desktops, expected);
  }

  // Declared before file_, so the branding is set before the first configuration directory is made
  // and is the last of these members to be undone.
  const testing_support::ScopedBranding branding_;
  const TestFile file_ = NewConfFile("q");
  wxString annHome_;
  wxString bobHome_;
  wxString annDesktop_;
  wxString bobDesktop_;
};

// ---------------------------------------------------------------------------
// A whole configuration, saved, loaded and saved again

TEST_F(ConfigurationStoreModelTest, AWholeConfigurationSurvivesSaveLoadAndSaveRowForRow) {
  REQUIRE_ROOT();  // the users' profiles and hives
  ASSERT_NO_FATAL_FAILURE(MakeUsers());
  MakeConf(file_, "INSERT INTO params VALUES ('options.forcefs', 1, 1);");
  const wxString unc = "\\\\server\\share\\data";  // a share not admitted: expands to nothing

  // The first argument is the rule's and_op_group, the last column of its row; two name rules
  // share group 6 on purpose. The size of 5000000000 does not fit in 32 bits. Begins-with is
  // stored as 5, and together with the recursive bit it becomes 0x80000005, which the signed
  // column shows as -2147483643. The attribute mask 0x2 travels in the size column.
  std::vector<BackupSetRule> rules = {
      MakeExtensionRule(0, true, List({"doc", "my docs"})),
      MakeSizeRule(1, true, kRuleGreaterOrAfter, 5000000000LL),
      MakeDateRule(2, true, kRuleModified, kRuleLessOrBefore, kFrom),
      MakeDateRule(3, false, kRuleCreated, kRuleGreaterOrAfter, kFrom),
      MakeDateRule(4, true, kRuleModified, kRuleEquals, kFrom),
      MakeDateRangeRule(5, true, kRuleCreated, kFrom, kTo),
      MakeNameRule(6, false, kRuleFileName, List({"~$", "Copy of"}), kRuleBeginsWith),
      MakeNameRule(6, true, kRuleDirectory, List({"backup"}), kRuleBeginsWith | kRuleRecursive),
      MakeAttributeRule(7, true, kRuleHasAny, 0x2),
  };
  std::transform(rules.begin(), rules.end(), rules.begin(), Dated);
  {
    // The inner block ends this store before the second one loads, so what is checked further down
    // can come only from the file.
    ConfigurationStore store(false);
    ASSERT_FALSE(store.IsReadOnly());
    // C:\Data\Temp with state 0 is an exception inside a selected folder and needs a row of its
    // own. The two desktops are given as plain paths; it is the folder pattern set below that lets
    // Save write them as one row.
    BackupSet documents =
        NewSet("Documents", "0a1b2c3d-0000-4000-8000-000000000001",
               {{"C:\\Data", kSelectionIncluded}, {"C:\\Data\\Temp", 0}, {annDesktop_, kSelectionIncluded},
                {bobDesktop_, kSelectionIncluded}},
               {{"VSS\\System State", kSelectionIncluded}, {"VSS\\Registry", kSelectionIncluded}}, rules,
               {{"fr", "Documents"}, {"ja", wxString::FromUTF8("ドキュメント")}, {"de", "Dokumente"}});
    documents.user = true;
    documents.selected = true;
    documents.force_selection = true;
    // As a load leaves them: the macro row and the row that found no path.
    FolderPattern desktop;
    // Save can replace both paths by the single row "%desktop%" because both are in the selection
    // with the pattern's own state. The share has no paths, so its row can survive a save only
    // through this entry.
    desktop.pattern = "%desktop%";
    desktop.state = kSelectionIncluded;
    desktop.paths.Add(annDesktop_);
    desktop.paths.Add(bobDesktop_);
    FolderPattern share;
    share.pattern = unc;
    share.state = kSelectionIncluded;
    documents.folderPatterns = {desktop, share};

    BackupSet pictures = NewSet("Pictures", "0a1b2c3d-0000-4000-8000-000000000002",
                                {{"C:\\Pictures", kSelectionIncluded}}, {},
                                {Dated(MakeExtensionRule(0, true, List({"jpg", "png"})))});
    // Between them the three sets turn on each of the six flags. Their columns follow the name as
    // user, selected, excluded, force_rules, force_selection and local_policy, which makes this
    // set "0|1|0|1|0|1".
    pictures.selected = true;
    pictures.force_rules = true;
    pictures.local_policy = true;
    BackupSet archive = NewSet("Archive", "0a1b2c3d-0000-4000-8000-000000000003",
                               {{"C:\\Archive", kSelectionIncluded}}, {}, {}, {{"de", "Archiv"}});
    archive.excluded = true;
    store.sets->sets = {documents, pictures, archive};
    // The exclusions are a sorted std::set, so they are written as *.bak, *.tmp, Thumbs.db
    // whatever the order given here.
    store.sets->exclusions = {"Thumbs.db", "*.tmp", "*.bak"};
    store.fileSystem->SetState("C:\\Work", kSelectionIncluded);
    store.fileSystem->SetState("C:\\Work\\Cache", 0);

    // The locked priorities -1, 0 and 1 match the order of the list, so the rules keep their
    // places when they are loaded again. Fields left alone keep their defaults, and a limit left
    // at -1 is stored as NULL.
    NetworkRule roaming;
    roaming.guid = "g-1";
    roaming.locked_priority = -1;
    roaming.carrier = kCarrierHome;
    roaming.bearer = kBearer3g | kBearerHsdpa;
    roaming.allow_auto_backups = false;
    roaming.warn_manual_backups = true;
    roaming.disallow_backups_larger_than = 1000000;
    roaming.names = {{"en", "Roaming"}, {"de", "Unterwegs"}};
    // Only the guid is set, so this rule's row spells out the defaults: both carriers, all four
    // bearers, backups and restores allowed, no warnings and no limits.
    NetworkRule defaults;
    defaults.guid = "g-2";
    NetworkRule server;
    server.guid = "g-3";
    server.locked_priority = 1;
    server.carrier = kCarrierRoaming;
    server.bearer = kBearerGprs | kBearerEdge;
    server.allow_manual_backups = false;
    server.allow_restores = false;
    server.warn_restores = true;
    server.disallow_restores_larger_than = 5000;
    server.names = {{"en", "Server"}};
    store.networkRules = {roaming, defaults, server};

    // Save works on the caller's objects as well as on the file: the sets that were built with id
    // -1 now hold their row ids.
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(store.sets->sets[0].id, 1);
    EXPECT_EQ(store.sets->sets[2].id, 3);
  }
  const std::map<std::string, RowList> first = TableRows(file_);

  const std::string from = kFromText;
  const std::string to = kToText;
  // The bars at both ends let this text sit between the size and the group column of each expected
  // rule.
  const std::string dates = "|" + from + "|" + to + "|";
  const std::map<std::string, RowList> expected = {
      {"sets",
       {"1|0a1b2c3d-0000-4000-8000-000000000001|Documents|1|1|0|0|1|0",
        "2|0a1b2c3d-0000-4000-8000-000000000002|Pictures|0|1|0|1|0|1",
        "3|0a1b2c3d-0000-4000-8000-000000000003|Archive|0|0|1|0|0|0"}},
      {"fsitems",
       {"1|1|%desktop%", "1|1|C:\\Data", "1|0|C:\\Data\\Temp", "1|1|VSS\\Registry", "1|1|VSS\\System State",
        "1|1|\\\\server\\share\\data", "2|1|C:\\Pictures", "3|1|C:\\Archive"}},
      {"rules",
       {"1|1|1|0|0|doc \"my docs\"|-1" + dates + "0", "2|1|1|1|2||5000000000" + dates + "1",
        "3|1|1|2|1||-1" + dates + "2", "4|1|0|3|2||-1" + dates + "3", "5|1|1|2|0||-1" + dates + "4",
        "6|1|1|3|3||-1" + dates + "5", "7|1|0|4|5|~$ \"Copy of\"|-1" + dates + "6",
        "8|1|1|5|-2147483643|backup|-1" + dates + "6", "9|1|1|6|9||2" + dates + "7",
        "10|2|1|0|0|jpg png|-1" + dates + "0"}},
      {"exclusions", {"*.bak", "*.tmp", "Thumbs.db"}},
      {"filesystem", {"272|C:\\Work", "0|C:\\Work\\Cache"}},
      {"set_names", {"1|de|Dokumente", "1|fr|Documents", "1|ja|ドキュメント", "3|de|Archiv"}},
      {"network_rules",
       {"1|g-1|0|-1|1|home|3G;HSDPA|0|1|1000000|1|1|NULL|0",
        "2|g-2|0|0|2|home;roaming|GPRS;EDGE;3G;HSDPA|1|1|NULL|0|1|NULL|0",
        "3|g-3|0|1|3|roaming|GPRS;EDGE|1|0|NULL|0|0|5000|1"}},
      {"network_rule_names", {"1|de|Unterwegs", "1|en|Roaming", "3|en|Server"}},
      {"params", {"options.forcefs|1|1"}},  // never rewritten
  };
  // Comparing table by table puts the name of the differing table into the message, where
  // comparing the two maps would print everything.
  for (const auto& table : expected) EXPECT_EQ(first.at(table.first), table.second) << table.first;
  // The pattern without paths leads its set's rows; the system-state rows
  // follow the files.
  const RowList documentRows = FoldersInRowOrder(file_, 1);
  // Six rows: the share, "%desktop%", C:\Data, its Temp exception and two system-state entries.
  // Only the first place and the last two are fixed; the three rows between them follow the tree's
  // listing and may change places.
  ASSERT_EQ(documentRows.size(), 6u);
  EXPECT_EQ(documentRows[0], Utf8(unc));
  EXPECT_EQ(documentRows[4].rfind("VSS\\", 0), 0u) << documentRows[4];
  EXPECT_EQ(documentRows[5].rfind("VSS\\", 0), 0u) << documentRows[5];

  ProgramLog log;
  ConfigurationStore store(false);
  // Loading the file must be silent, although the share expands to nothing. The message after the
  // check is evaluated only when the check fails, so reading element 0 of an empty list can't
  // happen.
  EXPECT_TRUE(log.Messages().empty()) << Utf8(log.Messages()[0]);
  ASSERT_EQ(store.sets->sets.size(), 3u);
  const BackupSet& documents = store.sets->sets[0];
  EXPECT_EQ(documents.name, "Documents");
  EXPECT_EQ(documents.id, 1);
  EXPECT_TRUE(documents.user && documents.selected && documents.force_selection);
  EXPECT_FALSE(documents.excluded || documents.force_rules || documents.local_policy);
  EXPECT_EQ(documents.names.at("ja"), wxString::FromUTF8("ドキュメント"));
  EXPECT_EQ(documents.fileSelection.GetState(annDesktop_), kSelectionIncluded);
  // A path without an entry of its own takes its state from the folder above and is marked
  // implicit, which tells it apart from the stored entry checked one line earlier.
  EXPECT_EQ(documents.fileSelection.GetState(bobDesktop_ + "\\x"), kSelectionImplicit | kSelectionIncluded);
  EXPECT_EQ(documents.fileSelection.GetState("C:\\Data\\Temp"), 0);
  EXPECT_EQ(documents.vssSelection.GetState("VSS\\Registry"), kSelectionIncluded);
  EXPECT_EQ(documents.fileSelection.GetState("VSS\\Registry") & kSelectionIncluded, 0);
  // In the order of their rows.
  ASSERT_EQ(documents.folderPatterns.size(), 2u);
  // The test built the list with the desktop first. The load gives the share first because Save
  // wrote the pattern without paths ahead of the other rows.
  EXPECT_EQ(documents.folderPatterns[0].pattern, unc);
  EXPECT_TRUE(documents.folderPatterns[0].paths.IsEmpty());
  EXPECT_EQ(documents.folderPatterns[1].pattern, "%desktop%");
  EXPECT_EQ(documents.folderPatterns[1].state, kSelectionIncluded);
  EXPECT_EQ(documents.folderPatterns[1].paths.GetCount(), 2u);
  ASSERT_EQ(documents.rules.GetCount(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(i);
    const BackupSetRule& rule = documents.rules[i];
    EXPECT_EQ(rule.include, rules[i].include);
    EXPECT_EQ(rule.type, rules[i].type);
    // The comparison covers the recursive bit too: the negative number in the row has to come back
    // as the same combination of flags. Likewise, the size compared below is the attribute mask in
    // the last rule.
    EXPECT_EQ(rule.op, rules[i].op);
    EXPECT_EQ(ItemsOf(rule.extensions), ItemsOf(rules[i].extensions));
    EXPECT_EQ(rule.size, rules[i].size);
    EXPECT_EQ(rule.and_op_group, rules[i].and_op_group);
    EXPECT_TRUE(rule.start_date.IsEqualTo(kFrom) && rule.end_date.IsEqualTo(kTo));
  }
  EXPECT_EQ(store.sets->sets[1].name, "Pictures");
  EXPECT_EQ(store.sets->sets[2].name, "Archive");
  EXPECT_TRUE(store.sets->sets[2].excluded);
  EXPECT_EQ(store.sets->exclusions, (std::set<wxString>{"*.bak", "*.tmp", "Thumbs.db"}));
  EXPECT_EQ(store.fileSystem->GetState("C:\\Work\\Cache"), 0);
  EXPECT_EQ(store.fileSystem->GetState("C:\\Work\\x") & kSelectionIncluded, kSelectionIncluded);
  ASSERT_EQ(store.networkRules.size(), 3u);
  EXPECT_EQ(store.networkRules[0].guid, "g-1");
  EXPECT_EQ(store.networkRules[0].bearer, kBearer3g | kBearerHsdpa);
  EXPECT_EQ(store.networkRules[0].names.at("de"), "Unterwegs");
  EXPECT_EQ(store.networkRules[2].disallow_restores_larger_than, 5000);
  EXPECT_EQ(store.networkRules[2].disallow_backups_larger_than, -1);

  ASSERT_TRUE(store.Save());
  // The second save must reproduce all nine tables, including row ids and the order of names and
  // exclusions. A value that was changed while loading, or a pattern written out as its paths,
  // would show up here.
  EXPECT_EQ(TableRows(file_), first);
}

// ---------------------------------------------------------------------------
// Folder patterns

TEST_F(ConfigurationStoreModelTest, MacroRowsAreSavedAsTheirPatternsUntilTheirPathsChange) {
  REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(MakeUsers());
  const wxString unc = "\\\\server\\share\\data";
  const std::string annD = Utf8(annDesktop_);
  const std::string bobD = Utf8(bobDesktop_);
  const std::string annH = Utf8(annHome_);
  const std::string bobH = Utf8(bobHome_);
  // Builds the statements for one set and its folders. The set is the first row in an empty table
  // and so gets rowid 1, which the folder rows use as their set_id. Quotes in a path are doubled
  // because the path becomes part of an SQL text.
  auto folders = [](std::initializer_list<std::pair<int, std::string>> rows) {
    std::string sql = "INSERT INTO sets (guid, name) VALUES ('g', 'Desktop');";
    for (const auto& row : rows) {
      wxString folder = wxString::FromUTF8(row.second.c_str());
      folder.Replace("'", "''");
      sql += "INSERT INTO fsitems VALUES (1, " + std::to_string(row.first) + ", '" + Utf8(folder) + "');";
    }
    return sql;
  };
  const std::string desktopAndShare = folders({{1, "%desktop%"}, {1, Utf8(unc)}});
  // A pattern stays one row as long as all its paths keep its state. An exception below ann's
  // desktop, or her whole home folder selected, just adds a row. Once ann's desktop is deselected,
  // "%desktop%" would select too much, so bob's path is written alone and the pattern is dropped.
  const struct {
    const char* name;
    std::string rows;
    std::function<void(SelectionTree&)> change;
    RowList saved;  // set 1's fsitems after the save, by folder
    std::vector<wxString> patternsKept;
  } cases[] = {
      {"unchanged", desktopAndShare, [](SelectionTree&) {},
       {"1|%desktop%", "1|" + Utf8(unc)}, {"%desktop%", unc}},
      {"an exception below one path", desktopAndShare,
       [&](SelectionTree& tree) { tree.SetState(annDesktop_ + "\\Private", 0); },
       {"1|%desktop%", "0|" + annD + "\\Private", "1|" + Utf8(unc)}, {"%desktop%", unc}},
      {"one path deselected", desktopAndShare, [&](SelectionTree& tree) { tree.SetState(annDesktop_, 0); },
       {"1|" + bobD, "1|" + Utf8(unc)}, {unc}},
      {"a folder above one path selected", desktopAndShare,
       [&](SelectionTree& tree) { tree.SetState(annHome_, kSelectionIncluded); },
       {"1|%desktop%", "1|" + annH, "1|" + Utf8(unc)}, {"%desktop%", unc}},
      // One row can't stand for both exceptions: each belongs after its own
      // user's folder. The paths are written instead.
      {"exceptions below two selected folders", folders({{1, annH}, {1, bobH}, {0, "%desktop%"}}),
       [](SelectionTree&) {}, {"1|" + annH, "0|" + annD, "1|" + bobH, "0|" + bobD}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file = NewConfFile(c.name);
    MakeConf(file, c.rows.c_str());
    SelectionEntryList before;
    {
      ConfigurationStore store(false);
      ASSERT_EQ(store.sets->sets.size(), 1u);
      BackupSet& set = store.sets->sets[0];
      c.change(set.fileSelection);
      // Taken after the change and before the save, so it holds exactly the selection that Save
      // was asked to keep.
      before = set.fileSelection.GetAllEntries(kListStored);
      ASSERT_TRUE(store.Save());
      std::vector<wxString> kept;
      // Read from the store in memory: Save also removes the patterns it had to write out as
      // paths, so that a later save doesn't bring them back.
      for (const FolderPattern& pattern : set.folderPatterns) kept.push_back(pattern.pattern);
      EXPECT_EQ(kept, c.patternsKept);
    }
    EXPECT_EQ(Rows(file, "SELECT include, folder FROM fsitems ORDER BY folder"), c.saved);

    // Loaded again, the selection is what was saved.
    const ConfigurationStore again(true);
    // Only the included bit is compared. The other bits also tell how a state came about, such as
    // kSelectionImplicit, and that may differ when the rows are arranged in another way.
    ASSERT_EQ(again.sets->sets.size(), 1u);
    for (const SelectionEntry& entry : before) {
      EXPECT_EQ(again.sets->sets[0].fileSelection.GetState(entry.path) & kSelectionIncluded,
                entry.state & kSelectionIncluded)
          << entry.path;
    }
  }
}

// ---------------------------------------------------------------------------
// Rules read from rows

TEST_F(ConfigurationStoreModelTest, RulesThisVersionCannotEvaluateAreKeptAndWrittenBackUnchanged) {
  // Three ways not to be evaluable: type 9 is unknown, while 2 and 3 are date kinds with the
  // operators 7 and -1, which they can't use. The double blanks and inner quotes are there because
  // splitting a text into items and joining it again would not preserve them.
  MakeConf(file_,
           "INSERT INTO sets (guid, name) VALUES ('g', 'Rules');"
           "INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group) "
           "  VALUES (1, 1, 9, 4, 'raw \"text\"  with  blanks', 77, '2020-01-02 03:04:05', '2021-01-02 03:04:05', 3);"
           "INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group) "
           "  VALUES (1, 0, 2, 7, 'x  y', 5, '2020-01-02 03:04:05', '2020-01-02 03:04:05', 4);"
           "INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group) "
           "  VALUES (1, 1, 3, -1, '', 0, '2020-01-02 03:04:05', '2020-01-02 03:04:05', 4);");
  const RowList rows = Rows(file_, "SELECT * FROM rules ORDER BY id");
  {
    ConfigurationStore store(false);
    ASSERT_EQ(store.sets->sets.size(), 1u);
    const BackupSetRuleArray& rules = store.sets->sets[0].rules;
    ASSERT_EQ(rules.GetCount(), 3u);
    EXPECT_EQ(rules[0].type, 9);
    EXPECT_EQ(rules[0].op, 4);
    // The text of such a rule stays a single raw item, where a normal extension rule would have it
    // split into words. That is what makes the exact write-back possible.
    EXPECT_EQ(ItemsOf(rules[0].extensions), (std::vector<wxString>{"raw \"text\"  with  blanks"}));
    EXPECT_EQ(rules[0].size, 77);
    EXPECT_EQ(rules[0].and_op_group, 3);
    EXPECT_EQ(rules[1].type, kRuleModified);
    EXPECT_EQ(rules[1].op, 7);
    EXPECT_FALSE(rules[1].include);
    EXPECT_EQ(rules[2].op, -1);
    for (size_t i = 0; i < rules.GetCount(); ++i) EXPECT_FALSE(IsEvaluableRule(rules[i])) << i;
    // Left out, they leave a list that takes every file.
    ConcreteStatMachine provider;
    EXPECT_TRUE(rules.Matches("C:\\x.doc", &provider));
    ASSERT_TRUE(store.Save());
  }
  // The comparison includes the ids: the rules are written in their loaded order and numbered from
  // 1 again, which gives the same rows.
  EXPECT_EQ(Rows(file_, "SELECT * FROM rules ORDER BY id"), rows);
}

TEST_F(ConfigurationStoreModelTest, UnreadableDatesBecomeTheLoadTimeSoThatSavesSucceed) {
  MakeConf(file_,
           "INSERT INTO sets (guid, name) VALUES ('g', 'Dates');"
           // Not compared by their kinds: silently replaced.
           "INSERT INTO rules (set_id, include, type, extensions, start_date, end_date) "
           "  VALUES (1, 1, 0, 'doc', NULL, 'garbage');"
           "INSERT INTO rules (set_id, include, type, operator, size) VALUES (1, 1, 1, 1, 10);"
           "INSERT INTO rules (set_id, include, type, operator, start_date, end_date) "
           "  VALUES (1, 1, 2, 2, '2020-01-02 03:04:05', NULL);"
           // Compared: replaced with a warning.
           "INSERT INTO rules (set_id, include, type, operator, start_date) VALUES (1, 1, 2, 1, NULL);"
           "INSERT INTO rules (set_id, include, type, operator, start_date, end_date) "
           "  VALUES (1, 1, 3, 3, '2020-01-02 03:04:05', 'not a date');");
  // The range is taken as text to the second, in the format the table uses. With zero-padded
  // fields from the year down, comparing the strings is the same as comparing the times.
  const std::string before = Utf8(wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S"));
  {
    ProgramLog log;
    ConfigurationStore store(false);
    const wxString warning = "Unreadable date in a rule of set \"Dates\"; the load time stands in";
    // One warning per rule that really compares a bad date: the fourth, whose start is NULL, and
    // the fifth, whose range has an unreadable end. The third rule lacks only an end date, which
    // its operator doesn't use, so it stays silent like the extension and size rules.
    EXPECT_EQ(log.Messages(), (std::vector<wxString>{warning, warning}));
    ASSERT_EQ(store.sets->sets.size(), 1u);
    const BackupSetRuleArray& rules = store.sets->sets[0].rules;
    ASSERT_EQ(rules.GetCount(), 5u);
    for (size_t i = 0; i < rules.GetCount(); ++i) {
      EXPECT_TRUE(rules[i].start_date.IsValid() && rules[i].end_date.IsValid()) << i;
    }
    // A date that was not valid would have no text to write. Saving twice shows that the
    // replacement is held in memory and doesn't serve just the first save.
    EXPECT_TRUE(store.Save());
    EXPECT_TRUE(store.Save());
  }
  const std::string after = Utf8(wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S"));
  const RowList dates = Rows(file_, "SELECT start_date, end_date FROM rules ORDER BY id");
  ASSERT_EQ(dates.size(), 5u);
  for (size_t i = 0; i < dates.size(); ++i) {
    SCOPED_TRACE(dates[i]);
    // Each row is "start|end", so the first bar is the place to cut.
    const std::string start = dates[i].substr(0, dates[i].find('|'));
    const std::string end = dates[i].substr(dates[i].find('|') + 1);
    for (const std::string& date : {start, end}) {
      if (date == "2020-01-02 03:04:05") continue;  // read, and kept
      EXPECT_GE(date, before);
      EXPECT_LE(date, after);
    }
  }
  // The first 19 characters are the start date. These two checks make sure that a readable date is
  // kept even when the other date of the same rule was replaced, since the loop above accepts
  // either outcome.
  EXPECT_EQ(dates[2].substr(0, 19), "2020-01-02 03:04:05");
  EXPECT_EQ(dates[4].substr(0, 19), "2020-01-02 03:04:05");
}

// ---------------------------------------------------------------------------
// Order, ids and network rules

TEST_F(ConfigurationStoreModelTest, SetsLoadNotExcludedFirstByNameAndSaveUnderNewRowIds) {
  // The gaps between the row ids make old and new ids easy to tell apart. Guids and folders carry
  // the old id, so each row's owner can be recognised after the renumbering.
  MakeConf(file_,
           "INSERT INTO sets (rowid, guid, name, excluded) VALUES (10, 'g10', 'b', 0);"
           "INSERT INTO sets (rowid, guid, name, excluded) VALUES (20, 'g20', 'A', 1);"
           "INSERT INTO sets (rowid, guid, name, excluded) VALUES (30, 'g30', 'c', 0);"
           "INSERT INTO sets (rowid, guid, name, excluded) VALUES (40, 'g40', 'b', 0);"
           "INSERT INTO fsitems VALUES (10, 1, 'C:\\B10'); INSERT INTO fsitems VALUES (20, 1, 'C:\\A20');"
           "INSERT INTO fsitems VALUES (30, 1, 'C:\\C30'); INSERT INTO fsitems VALUES (40, 1, 'C:\\B40');"
           "INSERT INTO set_names VALUES (40, 'de', 'b vierzig'); INSERT INTO set_names VALUES (40, 'de', 'B 40');");
  ConfigurationStore store(false);
  const BackupSetList& sets = store.sets->sets;
  ASSERT_EQ(sets.size(), 4u);
  std::vector<wxString> names;
  for (const BackupSet& set : sets) names.push_back(set.name);
  EXPECT_EQ(names, (std::vector<wxString>{"b", "b", "c", "A"}));
  for (const BackupSet& set : sets) {
    SCOPED_TRACE(set.guid);
    // Nothing orders the two sets named b, so the checks go by each set's own id instead of its
    // position. Set 10 must have guid g10 and the folder ending in 10; a folder attached to the
    // wrong set fails on the next line.
    EXPECT_EQ(set.guid, wxString::Format("g%lld", static_cast<long long>(set.id)));
    EXPECT_EQ(set.fileSelection.GetAllEntries(kListStored).front().path.Right(2), set.guid.Right(2));
  }
  const BackupSet& forty = sets[0].id == 40 ? sets[0] : sets[1];
  EXPECT_EQ(forty.names, (std::map<wxString, wxString>{{"de", "B 40"}}));  // the later row wins

  ASSERT_TRUE(store.Save());
  // The reference still looks into the store, so this sees the ids that Save has just assigned by
  // position: the excluded set A, formerly 20, is now 4.
  for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i].id, static_cast<int64_t>(i + 1));
  EXPECT_EQ(Rows(file_, "SELECT rowid, guid, name FROM sets ORDER BY rowid"),
            (RowList{"1|" + Utf8(sets[0].guid) + "|b", "2|" + Utf8(sets[1].guid) + "|b", "3|g30|c", "4|g20|A"}));
  // Joining through the new ids shows that the folders moved along with their sets. Rows still
  // carrying the old set_id of 10 to 40 would find no partner and drop out of the result.
  EXPECT_EQ(Rows(file_, "SELECT s.guid, f.folder FROM fsitems f JOIN sets s ON s.rowid = f.set_id ORDER BY s.guid"),
            (RowList{"g10|C:\\B10", "g20|C:\\A20", "g30|C:\\C30", "g40|C:\\B40"}));
  EXPECT_EQ(Rows(file_, "SELECT s.guid, n.name FROM set_names n JOIN sets s ON s.rowid = n.set_id"),
            (RowList{"g40|B 40"}));
}

TEST_F(ConfigurationStoreModelTest, NetworkRulesMapTheirColumnsBothWays) {
  // The ids and priorities are out of order on purpose. The locked priorities are reduced to their
  // sign on loading, 5 to 1 and -7 to -1, and that sign decides the order: id 3 first, then 5,
  // then 7.
  MakeConf(file_,
           "INSERT INTO network_rules VALUES (7, 'g7', 1, 5, 9, 'roaming', 'slow', 0, 1, NULL, 1, 0, NULL, 1);"
           "INSERT INTO network_rules VALUES (3, '', 0, -7, 2, 'home', 'fast', 1, 0, 100, 0, 1, 200, 0);"
           "INSERT INTO network_rules VALUES (5, 'g5', 4, 0, 1, '', '', 2, 2, NULL, 0, 1, NULL, 0);"
           "INSERT INTO network_rule_names VALUES (7, 'en', 'Abroad');"
           "INSERT INTO network_rule_names VALUES (7, 'de', 'Ausland');");
  ConfigurationStore store(false);
  ASSERT_EQ(store.networkRules.size(), 3u);
  const NetworkRule& own = store.networkRules[0];  // locked -7 first
  EXPECT_EQ(own.guid, "");
  EXPECT_EQ(own.locked_priority, -1);
  EXPECT_EQ(own.carrier, kCarrierHome);
  // The words fast and slow are read as pairs of bearers, 3G with HSDPA and GPRS with EDGE. A save
  // writes the single names, so the old words disappear from the file.
  EXPECT_EQ(own.bearer, kBearer3g | kBearerHsdpa);
  EXPECT_EQ(own.disallow_backups_larger_than, 100);
  EXPECT_EQ(own.disallow_restores_larger_than, 200);
  EXPECT_FALSE(own.allow_manual_backups);
  EXPECT_EQ(store.networkRules[1].guid, "g5");
  EXPECT_EQ(store.networkRules[1].locked_priority, 0);
  EXPECT_TRUE(store.networkRules[1].allow_auto_backups);  // any non-zero value
  const NetworkRule& abroad = store.networkRules[2];
  EXPECT_EQ(abroad.locked_priority, 1);
  EXPECT_EQ(abroad.bearer, kBearerGprs | kBearerEdge);
  EXPECT_EQ(abroad.disallow_backups_larger_than, -1);
  EXPECT_EQ(abroad.disallow_restores_larger_than, -1);
  EXPECT_TRUE(abroad.warn_manual_backups && abroad.warn_restores);
  EXPECT_FALSE(abroad.allow_auto_backups || abroad.allow_restores);
  EXPECT_EQ(abroad.names, (std::map<wxString, wxString>{{"de", "Ausland"}, {"en", "Abroad"}}));

  std::vector<std::string> guids;
  // The second pass checks that saving leaves the store in a state that gives the same rows again,
  // apart from the guid made for the rule that has none.
  for (int save = 0; save < 2; ++save) {
    ASSERT_TRUE(store.Save());
    const RowList rows = Rows(file_, "SELECT * FROM network_rules ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    // The row begins with "1|", so the guid starts at index 2 and runs up to the next bar.
    const std::string guid = rows[0].substr(2, rows[0].find('|', 2) - 2);
    EXPECT_TRUE(IsGuidText(guid)) << rows[0];
    guids.push_back(guid);
    EXPECT_EQ(rows[0], "1|" + guid + "|0|-1|1|home|3G;HSDPA|1|0|100|0|1|200|0");
    // Every row gets its position as id and as priority, here 2, and the column after the guid
    // becomes 0 whatever it was. The stored 2s in the two yes-or-no columns come back as 1, and
    // the empty carrier and bearer stay empty.
    EXPECT_EQ(rows[1], "2|g5|0|0|2|||1|1|NULL|0|1|NULL|0");
    EXPECT_EQ(rows[2], "3|g7|0|1|3|roaming|GPRS;EDGE|0|1|NULL|1|0|NULL|1");
    EXPECT_EQ(Rows(file_, "SELECT * FROM network_rule_names ORDER BY rowid"), (RowList{"3|de|Ausland", "3|en|Abroad"}));
    EXPECT_EQ(store.networkRules[0].guid, "");
  }
  // A rule without a guid gets a fresh one in the file on each save, while the rule in memory
  // stays without. Code that looks for such a rule by the guid in its row can't rely on it after
  // another save.
  EXPECT_NE(guids[0], guids[1]);
}

TEST_F(ConfigurationStoreModelTest, FileSystemRowsTranslateOldStatesAndDropPathsNotAdmitted) {
  MakeConf(file_,
           "INSERT INTO filesystem VALUES (6, 'C:\\Old');"              // an older code: selected
           "INSERT INTO filesystem VALUES (0, 'C:\\Old\\Skip');"
           "INSERT INTO filesystem VALUES (288, '\\\\server\\share\\x');");  // no share is admitted
  ConfigurationStore store(false);
  EXPECT_EQ(store.fileSystem->GetState("C:\\Old\\x"), kSelectionImplicit | kSelectionIncluded);
  EXPECT_EQ(store.fileSystem->GetState("C:\\Old\\Skip"), 0);
  // The share's row is dropped while loading, so the save below writes the table without it. The
  // old code 6 is also gone from the file then, rewritten as 272.
  EXPECT_EQ(store.fileSystem->GetState("\\\\server\\share\\x") & kSelectionIncluded, 0);
  ASSERT_TRUE(store.Save());
  EXPECT_EQ(Rows(file_, "SELECT state, folder FROM filesystem ORDER BY folder"),
            (RowList{"272|C:\\Old", "0|C:\\Old\\Skip"}));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(ConfigurationStoreModelTest, AFileWithoutItsTablesOrNoDatabaseAtAllIsRecreatedOnlyByAReadWriteStore) {
  // Only sets is dropped. The other tables keep their rows, which lets the checks tell what a
  // recreation carries over from what it leaves in the copy.
  const char* const filled =
      "INSERT INTO exclusions VALUES ('*.tmp');"
      "INSERT INTO network_rules VALUES (1, 'g1', 0, 0, 1, 'home', '3G', 1, 1, NULL, 0, 1, NULL, 0);"
      "DROP TABLE sets;";
  // Long enough to pass for a database by its size, but without the header every SQLite file
  // starts with.
  const std::string garbage(8192, 'x');
  const struct {
    const char* name;
    bool readOnly;
    bool notADatabase;
    std::vector<wxString> logged;
  } cases[] = {
      {"missing", false, false,
       {"Missing tables in configuration", "Failed to open ConfigurationStore", "Kept a copy of the configuration"}},
      {"missing-read-only", true, false, {"Missing tables in configuration"}},
      {"garbage", false, true,
       {"Invalid config database: ", "Failed to open ConfigurationStore", "Kept a copy of the configuration"}},
      {"garbage-read-only", true, true, {"Invalid config database: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file = NewConfFile(c.name);
    if (c.notADatabase) {
      platform::testing::WriteFileBytes(file.linuxPath, garbage);
    } else {
      MakeConf(file, filled);
    }
    const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);

    // Begins after the file has been prepared, so only what the store's constructor logs is
    // counted.
    ProgramLog log;
    ConfigurationStore store(c.readOnly);
    const std::vector<wxString> messages = log.Messages();
    // The counts must match before the loop below may use the same index in both lists. The
    // messages are compared by their beginnings because some continue with details.
    ASSERT_EQ(messages.size(), c.logged.size()) << (messages.empty() ? "" : Utf8(messages.back()));
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(messages[i].StartsWith(c.logged[i])) << messages[i];
    EXPECT_TRUE(store.sets->sets.empty());
    EXPECT_TRUE(store.sets->exclusions.empty());
    EXPECT_TRUE(store.fileSystem->IsEmpty());
    EXPECT_EQ(store.IsReadOnly(), c.readOnly);

    if (c.readOnly) {
      // The network rules stay empty even where their table is intact and holds a row: a read-only
      // store that finds the file incomplete takes nothing from it.
      EXPECT_TRUE(store.networkRules.empty());
      EXPECT_FALSE(store.Save());
      // Neither the refused save nor the load may touch the file, and no copy or journal may be
      // left beside it.
      EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
      EXPECT_EQ(FilesIn(file.directoryPath), (RowList{"conf.dat"}));
      continue;
    }
    // The recreation kept the network rules (their tables are never
    // recreated) and put the old file beside the new one.
    EXPECT_EQ(store.networkRules.size(), c.notADatabase ? 0u : 1u);
    const RowList files = FilesIn(file.directoryPath);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "conf.dat");
    // The name of the copy is taken from the listing, so the test depends only on there being one
    // more file and on its name sorting after conf.dat.
    const std::string copy = file.directoryPath + "/" + files[1];
    if (c.notADatabase) {
      EXPECT_EQ(platform::testing::ReadFileBytes(copy), garbage);
    } else {
      // The exclusion is found in the copy, and the new file has none, so the data was set aside
      // and not carried over.
      EXPECT_EQ(Rows(testing_support::DatabaseFile(file.directoryPath, files[1]), "SELECT * FROM exclusions"),
                (RowList{"*.tmp"}));
    }
    EXPECT_EQ(Rows(file, "SELECT count(*) FROM exclusions"), (RowList{"0"}));
    // The recreated file must be usable right away by the same store, without opening it again.
    store.sets->sets.push_back(NewSet("New", "g", {{"C:\\New", kSelectionIncluded}}));
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(Rows(file, "SELECT name FROM sets"), (RowList{"New"}));
  }
}

TEST_F(ConfigurationStoreModelTest, AFailedSetTransactionKeepsTheOldSetsAndTheEarlierCommits) {
  MakeConf(file_,
           "INSERT INTO sets (guid, name) VALUES ('g-old', 'Old');"
           "INSERT INTO fsitems VALUES (1, 1, 'C:\\Old');"
           "INSERT INTO rules (set_id, include, type, extensions) VALUES (1, 1, 0, 'doc');"
           "INSERT INTO set_names VALUES (1, 'de', 'Alt');"
           "INSERT INTO exclusions VALUES ('*.old');"
           "INSERT INTO filesystem VALUES (288, 'C:\\OldFs');");
  ConfigurationStore store(false);
  ASSERT_EQ(store.sets->sets.size(), 1u);
  BackupSet& set = store.sets->sets[0];
  // Something changes in each part that Save writes, so that the comparison at the end shows for
  // every table whether its part was committed.
  set.name = "New";
  set.fileSelection.SetState("C:\\New", kSelectionIncluded);
  set.names["fr"] = "Nouveau";
  store.sets->exclusions.insert("*.new");
  store.fileSystem->SetState("C:\\NewFs", kSelectionIncluded);
  NetworkRule rule;
  rule.guid = "g-new";
  store.networkRules.push_back(rule);

  // Another program's schema refuses new sets.
  MakeDatabase(file_, "CREATE TRIGGER refuse_sets BEFORE INSERT ON sets BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Taken once the trigger is in place and before the save. The store was loaded earlier and
  // learns of the trigger only when its insert fails.
  std::map<std::string, RowList> before = TableRows(file_);
  ProgramLog log;
  // Save commits in steps. The network rules and the file system rows are through by the time the
  // sets are written, and a false result therefore doesn't mean that the file is unchanged.
  EXPECT_FALSE(store.Save());
  const std::vector<wxString> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].StartsWith("Failed to save the backup set configuration: ")) << messages[0];
  EXPECT_TRUE(messages[0].Contains("refused")) << messages[0];

  std::map<std::string, RowList> after = TableRows(file_);
  EXPECT_EQ(after["network_rules"], (RowList{"1|g-new|0|0|1|home;roaming|GPRS;EDGE;3G;HSDPA|1|1|NULL|0|1|NULL|0"}));
  EXPECT_EQ(after["filesystem"], (RowList{"288|C:\\NewFs", "288|C:\\OldFs"}));
  for (const char* table : {"network_rules", "filesystem"}) {
    // These two tables have changed as expected and are taken out. What remains must be as before,
    // which shows that exclusions, folders, rules and names share the transaction of the sets:
    // "*.new" isn't there, and the old rows deleted on the way are back.
    before.erase(table);
    after.erase(table);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(Rows(file_, "SELECT name FROM sets"), (RowList{"Old"}));
}

TEST_F(ConfigurationStoreModelTest, AFileLockedPastTheBusyTimeOutMakesAnEmptyReadOnlyStore) {
  MakeConf(file_,
           "INSERT INTO sets (guid, name) VALUES ('g', 'Kept');"
           "INSERT INTO fsitems VALUES (1, 1, 'C:\\Kept');"
           "INSERT INTO params VALUES ('options.forcefs', 1, 1);");
  // The bytes are compared afterwards because a locked file must not be treated like a damaged
  // one: recreating it would replace a configuration that another process is just using.
  const std::string bytes = platform::testing::ReadFileBytes(file_.linuxPath);
  // The first text names the disabled test below, which does the loading in a process of its own;
  // the second is the role it checks for. Both must match if either is renamed.
  EXPECT_TRUE(testing_support::RunDatabaseChildOnLockedFile("ConfigurationStoreModelChild.DISABLED_Role",
                                                            "load-locked", file_));
  EXPECT_EQ(platform::testing::ReadFileBytes(file_.linuxPath), bytes);
  EXPECT_EQ(FilesIn(file_.directoryPath), (RowList{"conf.dat"}));
  EXPECT_EQ(Rows(file_, "SELECT name FROM sets"), (RowList{"Kept"}));
}

// The body of every child process; never runs on its own.
TEST(ConfigurationStoreModelChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  // The DISABLED_ prefix keeps the test out of normal runs, but the option to run disabled tests
  // as well would still reach it without a parent.
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a configuration store test";
  // Shortens the wait for the lock. It has to come before the store is made, since it is the
  // constructor that runs into the lock.
  sqlite_database_testing::SetBusyTimeout(100);
  ASSERT_STREQ(child.Role(), "load-locked");
  const testing_support::ScopedBranding branding;
  // This test is not on the fixture, so it sets up the branding and the options itself and has to
  // release the options at the end.
  InitOptionsSettings();
  {
    ProgramLog log;
    ConfigurationStore store(false);
    EXPECT_TRUE(log.Contains("database is locked"));
    EXPECT_TRUE(log.Contains("Failed to open ConfigurationStore"));
    // That message belongs to the path that recreates the file. A lock tells nothing about the
    // tables, so the load must stop before it gets to judge them.
    EXPECT_FALSE(log.Contains("Missing tables"));
    // The store was asked for as read-write and turned itself read-only. Otherwise its empty lists
    // could be saved over the sets it wasn't able to read, which the refused save below confirms.
    EXPECT_TRUE(store.IsReadOnly());
    EXPECT_TRUE(store.sets->sets.empty());
    EXPECT_TRUE(store.fileSystem->IsEmpty());
    store.sets->sets.push_back(NewSet("Empty", "g", {}));
    EXPECT_FALSE(store.Save());
  }
  ReleaseOptionsSettings();
}

// A save that can't even reach the file (its folder gone since the store
// was loaded) fails with a line, as a failed transaction does, instead of
// throwing at a caller that only asked whether it was saved.
TEST_F(ConfigurationStoreModelTest, ASaveThatCantOpenTheFileFailsWithALine) {
  const TestFile file = NewConfFile("gone");
  MakeConf(file);
  ConfigurationStore store(false);
  // Shows that the store can save while the folder is there, so the failure further down comes
  // from removing the folder.
  ASSERT_TRUE(store.Save());

  std::filesystem::remove_all(file.directoryPath);
  CapturingLog log;
  // Starts as true so that the check below can't pass by accident: if Save threw, the assignment
  // would not take place and the value would stay true.
  bool saved = true;
  EXPECT_NO_THROW(saved = store.Save());
  EXPECT_FALSE(saved);
  EXPECT_TRUE(log.Contains("Invalid config db "));
}

}  // namespace
