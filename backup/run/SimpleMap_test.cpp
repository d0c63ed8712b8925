/*
 * Puts WriteSimpleMap to work on a configuration assembled in memory and checks what it leaves at
 * simple.map in the data directory, down to the byte where a map is written. A test gives its sets
 * to the fixture's store, fills a SetMembershipMap with paths and set numbers, writes the map and
 * reads it back. The numbers given to the membership are positions in the store's order, while the
 * written lines carry the sets' ids, so the store's order decides which id a number turns into.
 */
#include "backup/run/SimpleMap.h"

#include "backup/vss/VssSession.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;

BackupSet MakeSet(const wxString& name, int64_t id, bool selected, bool excluded,
                  std::map<wxString, wxString> names = {}) {
  BackupSet set;
  set.name = name;
  set.id = id;
  set.selected = selected;
  set.excluded = excluded;
  set.names = std::move(names);
  return set;
}

// A session whose writers match the sets named here, one of them failed.
class MatchingSession : public VssSession {
 public:
  // The failure code is set on each call, matched or not, so nothing carries over from the set
  // asked about before. The session thus offers three cases: no match, a match with 0 and a match
  // with -2.
  bool SelectComponentsFromPaths(const BackupSet& set, int32_t* writerFailure) override {
    *writerFailure = set.name == "System state" ? -2 : 0;
    return set.name == "System state" || set.name == "Mail store";
  }
};

class SimpleMapTest : public ::testing::Test {
 protected:
  // The store is made last, once the registry names its folder and the service settings are up;
  // TearDown goes the opposite way.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    RegistryKey root(GetMachineRegistryPath());
    // This decides which of a set's names is written: one under "de-AT" wins, and one under "de"
    // serves where there is no closer match.
    ASSERT_TRUE(root.SetStringValue("installlang", "de-AT"));
    std::filesystem::create_directories(m_data + "/../config");
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\config"));
    testing_support::InitServiceSettings();
    m_configuration = std::make_unique<ConfigurationStore>(false);
  }
  void TearDown() override {
    m_configuration.reset();
    testing_support::ReleaseServiceSettings();
  }

  // The configuration's sets in the store's order: not excluded first,
  // each part by name.
  void SetSets(const BackupSetList& sets) { m_configuration->sets = std::make_unique<BackupSetCollection>(sets, std::set<wxString>()); }

  std::string WrittenMap() const {
    // Binary mode keeps the line ends as written. A file that can't be opened reads as an empty
    // string, which matches none of the expected maps.
    std::ifstream in(m_data + "/simple.map", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
  std::unique_ptr<ConfigurationStore> m_configuration;
};

// Categories in configuration order for the selected sets that are not
// excluded; each file's set ids in the order the membership met the sets;
// names for the install language or its primary language.
TEST_F(SimpleMapTest, WritesTheCategoriesAndTheFilesInTheirOrder) {
  // By name and with the excluded set last, the positions are Documents 0, Music 1, Pictures 2 and
  // Temporary 3. Pictures isn't selected and gets no category line, yet a file that belongs to it
  // still lists its id 7.
  SetSets({
      MakeSet("Documents", 12, true, false, {{"de", "Dokumente"}, {"fr", "Documents (fr)"}}),
      MakeSet("Music", 3, true, false, {{"de-AT", "Musik (AT)"}, {"de", "Musik"}}),
      MakeSet("Pictures", 7, false, false),
      MakeSet("Temporary", 5, true, true),
  });
  SetMembershipMap membership;
  const struct {
    const wchar_t* path;
    std::vector<uint16_t> sets;
  } files[] = {
      {L"C:\\Users\\ann\\b.txt", {0, 1}},
      {L"C:\\Users\\ann\\a.txt", {1, 0}},
      {L"C:\\Users\\ann\\Bilder\\\u00e9t\u00e9.jpg", {2}},
      {L"C:\\Temp\\x.tmp", {}},
  };
  // The path is first added without a set, so x.tmp, which belongs to none, still gets a line with
  // nothing after the bar.
  for (const auto& file : files) {
    membership.Add(file.path);
    for (uint16_t set : file.sets) membership.Add(file.path, set);
  }
  // A set met again for a file is not listed twice.
  membership.Add(L"C:\\Users\\ann\\b.txt", 1);
  // Position 0 was met first for b.txt and stays first, so its line remains "12,3" after both
  // repeats.
  membership.Add(L"C:\\Users\\ann\\b.txt", 0);
  WriteSimpleMap(*m_configuration, membership, nullptr);

  // The paths are sorted whatever order they were added in, with capitals before small letters:
  // "Bilder" comes ahead of "a.txt". The accented letters are expected as UTF-8, two bytes each.
  const std::string expected =
      "CATEGORIES\n"
      "12:1|Dokumente\n"
      "3:1|Musik (AT)\n"
      "\nFILES\n"
      "C:\\Temp\\x.tmp|\n"
      "C:\\Users\\ann\\Bilder\\\xc3\xa9t\xc3\xa9.jpg|7\n"
      "C:\\Users\\ann\\a.txt|3,12\n"
      "C:\\Users\\ann\\b.txt|12,3\n";
  EXPECT_EQ(WrittenMap(), expected);
}

TEST_F(SimpleMapTest, AConfigurationOfOneExcludedSetHasNoCategoryLines) {
  // The set is selected as well as excluded, so it is the exclusion that keeps it out of the
  // categories.
  SetSets({MakeSet("Temporary", 1, true, true)});
  SetMembershipMap membership;
  membership.Add(L"C:\\a");
  // An earlier run's longer map is replaced whole.
  std::ofstream(m_data + "/simple.map") << std::string(200, 'x');
  WriteSimpleMap(*m_configuration, membership, nullptr);
  EXPECT_EQ(WrittenMap(), "CATEGORIES\n\nFILES\nC:\\a|\n");
}

// A map of many files is written in pieces: the file holds every line, in
// path order, the same bytes as the whole map.
TEST_F(SimpleMapTest, AMapOfManyFilesIsWrittenWhole) {
  SetSets({MakeSet("Documents", 12, true, false), MakeSet("Music", 3, true, false)});
  SetMembershipMap membership;
  constexpr int kFiles = 20000;
  // Paths go in from the highest number down, so the order in the file can't simply be the order
  // of adding. Even numbers start with position 0 (id 12) and odd ones with position 1 (id 3);
  // every third file gets the other set too.
  for (int i = kFiles - 1; i >= 0; --i) {
    const wxString path = wxString::Format(L"C:\\Users\\ann\\Documents\\folder %03d\\file %05d.txt", i % 100, i);
    membership.Add(path, static_cast<uint16_t>(i % 2));
    if (i % 3 == 0) membership.Add(path, static_cast<uint16_t>(1 - i % 2));
  }
  WriteSimpleMap(*m_configuration, membership, nullptr);
  const std::string written = WrittenMap();
  EXPECT_EQ(written, FormatSimpleMap(*m_configuration, membership, nullptr));
  // A line here has at least 51 bytes, so 20000 of them come to over a million, which keeps the
  // map large enough for this test's purpose.
  ASSERT_GT(written.size(), 1000000u);
  // The five further lines are the two headings, the two categories and the empty line between the
  // parts.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kFiles + 5);
  // File 0 is even and divisible by 3, hence "12,3". File 19999 is odd and leaves 1 when divided
  // by 3, hence "3" alone.
  EXPECT_NE(written.find("\nFILES\nC:\\Users\\ann\\Documents\\folder 000\\file 00000.txt|12,3\n"), std::string::npos);
  const std::string last = "C:\\Users\\ann\\Documents\\folder 099\\file 19999.txt|3\n";
  EXPECT_EQ(written.substr(written.size() - last.size()), last);
}

TEST_F(SimpleMapTest, ASnapshotMarksTheSetsItsWritersHold) {
  SetSets({
      MakeSet("Documents", 1, true, false),
      MakeSet("Mail store", 2, true, false),
      MakeSet("System state", 3, true, false),
  });
  MatchingSession session;
  WriteSimpleMap(*m_configuration, SetMembershipMap(), &session);
  // The number after the id grows with what the session said: 1 for a set it doesn't match, 3 for
  // a match without failure, 7 for a match whose writer failed. The empty membership leaves only
  // the heading of the files.
  EXPECT_EQ(WrittenMap(), "CATEGORIES\n1:1|Documents\n2:3|Mail store\n3:7|System state\n\nFILES\n");
}

TEST_F(SimpleMapTest, AMapThatCannotBeCreatedIsLoggedAndLeftOut) {
  // A directory of the same name stands where the file should go, so creating the file fails.
  std::filesystem::create_directories(m_data + "/simple.map");
  SetSets({MakeSet("Documents", 1, true, false)});
  CapturingLog log;
  WriteSimpleMap(*m_configuration, SetMembershipMap(), nullptr);
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to create simple.map"));
  EXPECT_TRUE(std::filesystem::is_directory(m_data + "/simple.map"));
}

}  // namespace
