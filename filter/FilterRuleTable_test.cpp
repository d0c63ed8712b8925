/*
 * Checks the rule tables from the rule file's text to the answer of a match, and the hash table
 * beneath on its own. Most of the checks write a UTF-16 file, load it and then either probe the
 * driver's filter table or look at the status of the load. The probes share the table installed in
 * the driver, so a case must empty that slot before it loads its own rules. Tests that call the
 * loader or build a table directly own the result and free it themselves.
 */
#include "filter/FilterRuleTable.h"

#include "filter/testing/FilterFixture.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/testing/Files.h"

#include <vector>

namespace filter_testing {
namespace {

class FilterRuleTableTest : public FilterTest {
 protected:
  // Asks the installed table under its spin lock, as QVRRuleTableMatch requires. The strings are
  // converted before the lock is taken, which keeps their allocations outside it.
  bool Matches(const std::string& volume, const std::string& path) {
    std::u16string v = U16(volume), p = U16(path);
    FilterDriverState& driver = QVRDriver();
    SpinLockGuard guard(driver.filterTableLock);
    return QVRRuleTableMatch(driver.filterTable, v.c_str(), p.c_str()) != FALSE;
  }
};

TEST_F(FilterRuleTableTest, RuleFilesNameTheirTrees) {
  const std::string v = "\\Device\\HarddiskVolume1";
  struct Probe {
    std::string volume;
    std::string path;
    bool matches;
  };
  // A case that is expected not to load has no probes; its check is the result of the load.
  struct Case {
    const char* name;
    std::string rules;
    bool loads;
    std::vector<Probe> probes;
  };
  const std::string w = "\\Device\\HarddiskVolume2";
  // The case with many components puts six names under one volume, so that the child table must
  // grow from 4 buckets to 8 during a load.
  const Case cases[] = {
      {"a directory and everything below it", v + ":\\a\\b\n", true,
       {{v, "\\a\\b", true}, {v, "\\a\\b\\c.txt", true}, {v, "\\a\\b\\c\\d", true}, {v, "\\a", false},
        {v, "\\a\\bc", false}, {v, "\\a\\c", false}, {v, "\\", false}, {w, "\\a\\b", false}}},
      {"the whole volume", v + ":\\\n" + v + ":\\x\n", true,
       {{v, "\\", true}, {v, "\\anything\\at\\all", true}, {w, "\\anything", false}}},
      {"a broader rule first", v + ":\\a\n" + v + ":\\a\\b\n", true, {{v, "\\a\\c", true}, {v, "\\a", true}}},
      {"a broader rule last", v + ":\\a\\b\n" + v + ":\\a\n", true, {{v, "\\a\\c", true}, {v, "\\a", true}}},
      {"a path ending in a backslash", v + ":\\a\\\n", true, {{v, "\\a\\c", true}, {v, "\\b", false}}},
      {"a carriage return stays in the name", v + ":\\a\r\n", true, {{v, "\\a", false}, {v, "\\a\r", true}}},
      {"letter case counts", v + ":\\Docs\n", true, {{v, "\\Docs\\x", true}, {v, "\\docs\\x", false}}},
      {"a last line without a line feed is ignored", v + ":\\a\n" + v + ":\\b", true,
       {{v, "\\a", true}, {v, "\\b", false}}},
      {"lines that do not begin with a backslash are skipped", "C:\\a\n" + v + ":b\n" + v + ":\\c\n", true,
       {{v, "\\c", true}, {v, "\\b", false}}},
      {"many components and volumes", v + ":\\1\n" + v + ":\\2\n" + v + ":\\3\n" + v + ":\\4\n" + v + ":\\5\n" + v +
                                          ":\\6\\x\n" + w + ":\\7\n",
       true, {{v, "\\5", true}, {v, "\\6\\x\\y", true}, {v, "\\6", false}, {w, "\\7\\z", true}}},
      {"an empty file", "", true, {{v, "\\a", false}}},
      {"an empty line", v + ":\\a\n\n" + v + ":\\b\n", false, {}},
      {"a line without a colon", v + "\\a\n", false, {}},
      {"an empty volume", ":\\a\n", false, {}},
      {"an empty path", v + ":\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the slot, so that rules left by the case before cannot answer this one's probes.
    QVRInstallRuleTable(kFilterTable, nullptr);
    EXPECT_EQ(LoadRules(kFilterTable, c.rules), c.loads);
    for (const Probe& p : c.probes) EXPECT_EQ(Matches(p.volume, p.path), p.matches) << p.path;
  }
}

TEST_F(FilterRuleTableTest, ARejectedFileSaysItIsCorrupt) {
  // A lone line feed is an empty line; it has no colon and so rejects the file.
  platform::testing::WriteFileBytes(LinuxPath("bad.rules"), Utf16LeBytes(u"\n"));
  std::u16string name = NtName("bad.rules");
  UNICODE_STRING fileName;
  RtlInitUnicodeString(&fileName, name.c_str());
  FilterRuleTable* table = nullptr;
  EXPECT_EQ(QVRLoadFilterRules(&fileName, &table), STATUS_FILE_CORRUPT_ERROR);
  // A failed load leaves the caller's pointer as it was.
  EXPECT_EQ(table, nullptr);
  name = NtName("missing.rules");
  RtlInitUnicodeString(&fileName, name.c_str());
  // The status of a failed open reaches the caller unchanged.
  EXPECT_EQ(QVRLoadFilterRules(&fileName, &table), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FilterRuleTableTest, LinesAcrossTheReadBufferAreJoined) {
  const std::string v = "\\Device\\HarddiskVolume1";
  // Lines of 1000 characters: the 33rd crosses the 32767-character buffer.
  std::string rules;
  for (int i = 0; i < 40; ++i) {
    std::string component = std::to_string(i);
    // The number in front keeps the names distinct, and the padding brings each line to 1000
    // characters with its line feed: 23 for the volume, 2 for ":\", 974 for the component and 1
    // for the end.
    component += std::string(1000 - v.size() - 2 - component.size() - 1, 'x');
    rules += v + ":\\" + component + "\n";
  }
  ASSERT_TRUE(LoadRules(kFilterTable, rules));
  for (int i = 0; i < 40; ++i) {
    std::string component = std::to_string(i);
    component += std::string(1000 - v.size() - 2 - component.size() - 1, 'x');
    EXPECT_TRUE(Matches(v, "\\" + component + "\\f")) << i;
  }
}

TEST_F(FilterRuleTableTest, AFileHeldOpenByAnotherProgramCannotBeLoaded) {
  platform::testing::WriteFileBytes(LinuxPath("held.rules"), Utf16LeBytes(u"\\V:\\a\n"));
  std::wstring windows = platform::testing::WindowsPathOf(LinuxPath("held.rules"));
  // The share mode of 0 refuses other opens for as long as this handle lives.
  HANDLE held = CreateFileW(windows.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::u16string name = NtName("held.rules");
  UNICODE_STRING fileName;
  RtlInitUnicodeString(&fileName, name.c_str());
  FilterRuleTable* table = nullptr;
  EXPECT_EQ(QVRLoadFilterRules(&fileName, &table), STATUS_SHARING_VIOLATION);
  CloseHandle(held);
  // The same file loads once the handle is closed, which shows that the sharing conflict alone
  // stopped it.
  EXPECT_EQ(QVRLoadFilterRules(&fileName, &table), STATUS_SUCCESS);
  QVRFreeRuleTable(table);
}

TEST_F(FilterRuleTableTest, TablesGrowAndFindEveryName) {
  FilterRuleTable* table = QVRNewRuleTable();
  ASSERT_NE(table, nullptr);
  std::vector<std::u16string> names;
  for (int i = 0; i < 100; ++i) names.push_back(U16("name" + std::to_string(i)));
  for (const std::u16string& n : names) ASSERT_NE(QVRAddRuleNode(table, n.data(), n.size()), nullptr);
  EXPECT_EQ(table->count, 100u);
  // Doubling from 4, the 65th name takes the table from 64 to 128, where 100 names still fit.
  EXPECT_EQ(table->capacity, 128u);
  for (const std::u16string& n : names) EXPECT_NE(QVRFindRuleNode(table, n.data(), n.size()), nullptr);
  // Adding a name again finds the node it has.
  EXPECT_EQ(QVRAddRuleNode(table, names[5].data(), names[5].size()), QVRFindRuleNode(table, names[5].data(), names[5].size()));
  EXPECT_EQ(table->count, 100u);
  // A table that cannot grow refuses the node and frees it.
  platform::kernel::FailPoolAllocations(kTagBuckets, 1);
  ULONG before = table->count;
  // 28 more names fill the 128 buckets. The 29th needs a larger array, which cannot be had, so the
  // add returns null and the loop ends.
  for (int i = 0; i < 29; ++i) {
    std::u16string n = U16("more" + std::to_string(i));
    FilterRuleNode* node = QVRAddRuleNode(table, n.data(), n.size());
    if (table->count == table->capacity && node == nullptr) break;
  }
  // The refused node was not counted.
  EXPECT_EQ(table->count, 128u);
  EXPECT_GT(table->count, before);
  QVRFreeRuleTable(table);
}

TEST_F(FilterRuleTableTest, TheHashFoldsEachCharacterIn) {
  // h = h XOR (h + c) over the code units.
  const KWCHAR text[] = u"ab";
  // By hand: "a" is 97 and gives 97; "b" is 98 and gives 97 ^ 195 = 162.
  ULONG h = 0;
  h = h ^ (h + u'a');
  h = h ^ (h + u'b');
  EXPECT_EQ(QVRRuleNameHash(text, 2), h);
  // With no characters the loop does not run and the starting value comes back.
  EXPECT_EQ(QVRRuleNameHash(text, 0), 0u);
}

}  // namespace
}  // namespace filter_testing
