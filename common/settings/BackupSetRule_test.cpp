/*
 * Checks the rule makers, the list's copying, each kind of rule evaluation and the text form of
 * value lists against the real rule code. Most tests walk a table of cases and build a fresh list
 * per row, often running each row again with include false to show that the test's result is
 * inverted as a whole. Path-only rules need no files, while size, time and attribute rules run in
 * a fixture that maps a new folder as drive Q: before each test. A provider that counts its Stat
 * calls shows which rules were evaluated, so the tests that check counts set the counter to zero
 * before each list they measure.
 */
#include "common/settings/BackupSetRule.h"

#include "common/foundation/DataHelpers.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/Times.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// An empty string stays an item, so {L""} and {} are different cases in the tables: a list with
// one empty name, and a list with no names.
wxArrayString List(std::initializer_list<const wchar_t*> items) {
  wxArrayString list;
  for (const wchar_t* item : items) list.Add(item);
  return list;
}

// Converts to standard strings so that EXPECT_EQ compares the items one by one, in order, against
// a plain vector.
std::vector<std::wstring> Items(const wxArrayString& list) {
  std::vector<std::wstring> items;
  for (const wxString& item : list) items.push_back(item.ToStdWstring());
  return items;
}

// The wxLongLong is needed: wxDateTime reads it as milliseconds since 1970, whereas a plain
// integer would select the time_t constructor, which counts seconds.
wxDateTime AtMilliseconds(int64_t milliseconds) { return wxDateTime(wxLongLong(milliseconds)); }

// The first GetValue gives the wxLongLong, the second its native 64-bit number, so times can be
// compared and subtracted as integers.
int64_t MillisecondsOf(const wxDateTime& time) { return time.GetValue().GetValue(); }

// Add stores a copy, so a temporary straight from a maker may be passed in.
BackupSetRuleArray Only(const BackupSetRule& rule) {
  BackupSetRuleArray rules;
  rules.Add(rule);
  return rules;
}

// Asks the file system and counts the questions.
class CountingStatMachine : public ConcreteStatMachine {
 public:
  // Counts before it delegates, so a question about a missing file counts as well.
  WIN32_FILE_ATTRIBUTE_DATA* Stat(const wxString& path) override {
    ++calls;
    return ConcreteStatMachine::Stat(path);
  }
  // Public so that a test can reset it between cases; it otherwise adds up over the provider's
  // whole life.
  int calls = 0;
};

TEST(BackupSetRule, MakersFillTheFieldsOfTheirKind) {
  // Taken before the first maker runs, and with UNow because it keeps the milliseconds. Now would
  // cut them off.
  const wxDateTime before = wxDateTime::UNow();
  const BackupSetRule extension = MakeExtensionRule(3, false, List({L"doc", L"txt"}));
  EXPECT_EQ(extension.and_op_group, 3);
  EXPECT_FALSE(extension.include);
  EXPECT_EQ(extension.type, kRuleExtension);
  EXPECT_EQ(extension.op, kRuleEquals);
  EXPECT_EQ(Items(extension.extensions), (std::vector<std::wstring>{L"doc", L"txt"}));
  EXPECT_EQ(extension.size, -1);
  // Unused dates are the moment of making, so the store can always write them.
  ASSERT_TRUE(extension.start_date.IsValid() && extension.end_date.IsValid());
  // At least, not equal, because the clock may move on between the two readings.
  EXPECT_GE(MillisecondsOf(extension.start_date), MillisecondsOf(before));

  // The limit needs more than 32 bits. A field cut to 32 bits would hold 705032704 instead.
  const BackupSetRule size = MakeSizeRule(1, true, kRuleGreaterOrAfter, 5000000000LL);
  EXPECT_EQ(size.type, kRuleSize);
  EXPECT_EQ(size.op, kRuleGreaterOrAfter);
  EXPECT_EQ(size.size, 5000000000LL);
  EXPECT_TRUE(size.extensions.IsEmpty());

  // A rule with one date keeps it in start_date whichever way it compares; end_date just has to be
  // valid for the store.
  const BackupSetRule date = MakeDateRule(0, true, kRuleCreated, kRuleLessOrBefore, AtMilliseconds(1234));
  EXPECT_EQ(date.type, kRuleCreated);
  EXPECT_EQ(date.op, kRuleLessOrBefore);
  EXPECT_EQ(MillisecondsOf(date.start_date), 1234);
  EXPECT_TRUE(date.end_date.IsValid());
  EXPECT_EQ(date.size, -1);

  // This maker takes no comparison and has to set kRuleBetween itself.
  const BackupSetRule range = MakeDateRangeRule(0, true, kRuleModified, AtMilliseconds(10), AtMilliseconds(20));
  EXPECT_EQ(range.op, kRuleBetween);
  EXPECT_EQ(MillisecondsOf(range.start_date), 10);
  EXPECT_EQ(MillisecondsOf(range.end_date), 20);

  const BackupSetRule directory =
      MakeNameRule(2, true, kRuleDirectory, List({L"backup"}), kRuleEquals | kRuleRecursive);
  EXPECT_EQ(directory.type, kRuleDirectory);
  // kRuleEquals is 0, so the combined operator is exactly INT32_MIN. Clearing the flag, as the
  // next check does, gives the plain comparison back.
  EXPECT_LT(directory.op, 0);
  EXPECT_EQ(directory.op & ~kRuleRecursive, kRuleEquals);
  EXPECT_EQ(directory.size, -1);

  // With all 32 bits set, a sign-extended mask would become -1, which is also the value of a size
  // field that is not in use.
  const BackupSetRule attributes = MakeAttributeRule(0, true, kRuleHasNone, 0xFFFFFFFFu);
  EXPECT_EQ(attributes.type, kRuleAttributes);
  EXPECT_EQ(attributes.op, kRuleHasNone);
  EXPECT_EQ(attributes.size, 4294967295LL);  // zero-extended
}

TEST(BackupSetRule, ListsOwnIndependentCopies) {
  BackupSetRuleArray rules;
  // The count of 2 makes rules 0 and 1. Changing the extensions of the first must leave the second
  // with its single item.
  rules.Add(MakeExtensionRule(0, true, List({L"doc"})), 2);
  rules.Add(MakeSizeRule(1, true, kRuleLessOrBefore, 10));
  ASSERT_EQ(rules.GetCount(), 3u);
  rules[0].extensions.Add(L"txt");
  EXPECT_EQ(rules[1].extensions.GetCount(), 1u);

  // Appending a list to itself has to stop at the three rules it began with, although the list
  // grows meanwhile. Rule 3 is then a copy of rule 0 with its added extension, and rule 5 a copy
  // of the size rule.
  rules.Append(rules);
  ASSERT_EQ(rules.GetCount(), 6u);
  EXPECT_EQ(rules[5].type, kRuleSize);
  EXPECT_EQ(rules[3].extensions.GetCount(), 2u);

  BackupSetRuleArray copy(rules);
  copy[0].size = 77;
  EXPECT_EQ(rules[0].size, -1);
  BackupSetRuleArray assigned;
  // Gives the target a rule of its own first, so the assignment has to replace it: six rules are
  // expected, not seven, and the first is of group 0, not 9.
  assigned.Add(MakeSizeRule(9, true, kRuleLessOrBefore, 1));
  assigned = rules;
  ASSERT_EQ(assigned.GetCount(), 6u);
  EXPECT_EQ(assigned[0].and_op_group, 0);
  // Emptying the assigned list must not reach the source, which still holds its six rules.
  assigned.Clear();
  EXPECT_TRUE(assigned.IsEmpty());
  EXPECT_EQ(rules.GetCount(), 6u);
}

TEST(BackupSetRule, ExtensionRules) {
  // Only the part after the last dot of the file name counts, so x.tar.doc has the extension doc.
  // A dot that begins the name starts no extension. An empty list stands for files without an
  // extension, which is why it takes both README and .profile but not x.txt.
  const struct {
    std::initializer_list<const wchar_t*> extensions;
    const wchar_t* path;
    bool matches;
  } cases[] = {
      {{L"doc"}, L"C:\\a\\Report.DOC", true},
      {{L"doc"}, L"C:\\a\\report.docx", false},
      {{L"doc"}, L"C:\\a.doc\\readme", false},  // a dot in a folder name
      {{L"doc"}, L"C:\\a\\x.tar.doc", true},
      {{L"doc"}, L"C:\\a\\.doc", false},  // a dot that begins the name
      {{L"doc"}, L"Report.doc", true},
      {{L"doc"}, L".doc", false},
      {{L"txt", L"DoC"}, L"C:\\x\\y.doc", true},
      {{L"\u00c4bc"}, L"C:\\x\\y.\u00e4BC", true},  // letters folded one by one, not only ASCII
      {{}, L"C:\\a\\README", true},
      {{}, L"C:\\a\\.profile", true},
      {{}, L"C:\\a.b\\README", true},
      {{}, L"C:\\a\\x.txt", false},
  };
  ConcreteStatMachine provider;
  for (const auto& c : cases) {
    const BackupSetRuleArray rules = Only(MakeExtensionRule(0, true, List(c.extensions)));
    EXPECT_EQ(rules.Matches(c.path, &provider), c.matches) << c.path;
    // The same row with include false must give the opposite answer, also where the file has no
    // extension at all.
    const BackupSetRuleArray inverted = Only(MakeExtensionRule(0, false, List(c.extensions)));
    EXPECT_EQ(inverted.Matches(c.path, &provider), !c.matches) << c.path;
  }
}

TEST(MatchNameList, Operators) {
  // A positive comparison needs one name that fits, so an empty list fails it; a "None" comparison
  // needs that no name fits, so an empty list passes it. Operators of other rule kinds, such as
  // kRuleBetween and kRuleHasAny, give false even when the text equals the name.
  const struct {
    int32_t op;
    std::initializer_list<const wchar_t*> names;
    const wchar_t* text;
    bool matches;
  } cases[] = {
      {kRuleEquals, {L"Backup"}, L"backup", true},
      {kRuleEquals, {L"back"}, L"backup", false},
      {kRuleEquals, {L"x", L"BACKUP"}, L"backup", true},
      {kRuleEqualsNone, {L"back"}, L"backup", true},
      {kRuleEqualsNone, {L"x", L"BACKUP"}, L"backup", false},
      {kRuleBeginsWith, {L"BAC"}, L"backup", true},
      {kRuleBeginsWith, {L"backups"}, L"backup", false},  // longer than the text
      {kRuleBeginsWithNone, {L"x", L"y"}, L"backup", true},
      {kRuleBeginsWithNone, {L"x", L"b"}, L"backup", false},
      {kRuleEndsWith, {L"UP"}, L"backup", true},
      {kRuleEndsWith, {L"xbackup"}, L"backup", false},
      {kRuleEndsWithNone, {L"up"}, L"backup", false},
      {kRuleEndsWithNone, {L"x"}, L"backup", true},
      {kRuleBeginsWith, {L""}, L"abc", true},  // an empty item begins and ends every text
      {kRuleEndsWith, {L""}, L"", true},
      {kRuleEquals, {L""}, L"", true},
      {kRuleEquals, {}, L"x", false},
      {kRuleEqualsNone, {}, L"x", true},
      {kRuleBetween, {L"backup"}, L"backup", false},
      {kRuleHasAny, {L"backup"}, L"backup", false},
      {kRuleEquals, {L"\u00c4"}, L"\u00e4", false},  // only ASCII letters are folded
  };
  for (const auto& c : cases) {
    const wxString text(c.text);
    // An empty list has no first name to read, so the message puts a fixed word in its place.
    EXPECT_EQ(MatchNameList(c.op, List(c.names), text, 0, text.length()), c.matches)
        << c.op << " " << c.text << " " << (c.names.size() ? *c.names.begin() : L"(none)");
  }

  // Over a part of a longer text; a part past the end is cut to the text.
  EXPECT_TRUE(MatchNameList(kRuleEquals, List({L"backup"}), L"C:\\x\\backup\\f", 5, 6));
  // The part begins at index 5, where backup starts. Six characters are exactly that name; the
  // seventh is the backslash after it, so equality fails.
  EXPECT_FALSE(MatchNameList(kRuleEquals, List({L"backup"}), L"C:\\x\\backup\\f", 5, 7));
  // Only two characters remain from index 2, so the length of 100 is cut and the text compared is
  // cf.
  EXPECT_TRUE(MatchNameList(kRuleEndsWith, List({L"CF"}), L"abcf", 2, 100));
  // A start past the end leaves an empty text, which equals the empty name.
  EXPECT_TRUE(MatchNameList(kRuleEquals, List({L""}), L"abc", 9, 1));
}

TEST(BackupSetRule, FileNameAndDirectoryRules) {
  const int32_t recursive = kRuleRecursive;
  // For C:\backup\x\f.txt a plain directory rule sees only x, while a recursive one goes on to
  // backup. A recursive rule holds as soon as one folder passes, also with a "None" comparison:
  // kRuleEqualsNone with backup takes that path because of x, and fails only for C:\backup\f.txt,
  // where no other folder is left. To leave out everything below backup, use kRuleEquals with the
  // flag and include false.
  const struct {
    int32_t type;
    int32_t op;
    std::initializer_list<const wchar_t*> names;
    const wchar_t* path;
    bool matches;
  } cases[] = {
      {kRuleFileName, kRuleEquals, {L"readme.txt"}, L"C:\\a\\README.TXT", true},
      {kRuleFileName, kRuleEquals, {L"a"}, L"C:\\a\\README.TXT", false},
      {kRuleFileName, kRuleEndsWith, {L".tmp", L".txt"}, L"C:\\a\\x.txt", true},
      {kRuleFileName, kRuleBeginsWithNone, {L"~"}, L"C:\\a\\~x.txt", false},
      {kRuleFileName, kRuleEquals, {L"x"}, L"x", true},
      // The folder that holds the file.
      {kRuleDirectory, kRuleEquals, {L"backup"}, L"C:\\x\\backup\\f.txt", true},
      {kRuleDirectory, kRuleEquals, {L"backup"}, L"C:\\backup\\x\\f.txt", false},
      {kRuleDirectory, kRuleEquals, {L"backup"}, L"C:\\backup\\f.txt", true},
      {kRuleDirectory, kRuleEquals, {L"C:"}, L"C:\\f.txt", false},  // the drive is never tested
      {kRuleDirectory, kRuleEquals, {L"f.txt"}, L"f.txt", false},
      {kRuleDirectory, kRuleBeginsWith, {L"SHA"}, L"\\\\server\\share\\f.txt", true},
      {kRuleDirectory, kRuleEqualsNone, {L"backup"}, L"C:\\backup\\x\\f.txt", true},
      // Every enclosing folder, from the inside out.
      {kRuleDirectory, kRuleEquals | recursive, {L"backup"}, L"C:\\x\\backup\\f.txt", true},
      {kRuleDirectory, kRuleEquals | recursive, {L"backup"}, L"C:\\backup\\x\\f.txt", true},
      {kRuleDirectory, kRuleEquals | recursive, {L"C:"}, L"C:\\x\\f.txt", false},
      {kRuleDirectory, kRuleEqualsNone | recursive, {L"backup"}, L"C:\\backup\\x\\f.txt", true},
      {kRuleDirectory, kRuleEqualsNone | recursive, {L"backup"}, L"C:\\backup\\f.txt", false},
      {kRuleDirectory, kRuleEquals | recursive, {L"server"}, L"\\\\server\\share\\f.txt", true},
      {kRuleDirectory, kRuleEndsWith | recursive, {L"ver"}, L"\\\\server\\share\\d\\f.txt", true},
      {kRuleDirectory, kRuleBetween | recursive, {L"x"}, L"C:\\x\\f.txt", false},
  };
  CountingStatMachine provider;
  for (const auto& c : cases) {
    const BackupSetRuleArray rules = Only(MakeNameRule(0, true, c.type, List(c.names), c.op));
    EXPECT_EQ(rules.Matches(c.path, &provider), c.matches) << c.type << " " << c.op << " " << c.path;
    // Include false inverts the result of the whole walk over the folders, not the test of each
    // folder.
    const BackupSetRuleArray inverted = Only(MakeNameRule(0, false, c.type, List(c.names), c.op));
    EXPECT_EQ(inverted.Matches(c.path, &provider), !c.matches) << c.type << " " << c.op << " " << c.path;
  }
  // Names and extensions never ask for attributes.
  EXPECT_EQ(provider.calls, 0);
}

// Q: is a fresh folder with
//   a\Report.DOC   100 bytes, last written at kWritten
//   a\.hidden      a hidden file
//   a\big.bin      5 x 2^32 + 7 bytes (sparse)
class BackupSetRuleFiles : public ::testing::Test {
 protected:
  static constexpr int64_t kWritten = 1300000000000LL;  // 2011-03-13, milliseconds since 1970

  // Runs before each test of the fixture, so a test may rely on these files whatever ran earlier.
  void SetUp() override {
    const std::string drive = platform::testing::MakeTestDirectory("q");
    // The folder now has two names: its host path in drive, and Q: for the Windows calls and the
    // rules.
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', drive));
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\a", nullptr));
    MakeFile(L"Q:\\a\\Report.DOC", 100);
    MakeFile(L"Q:\\a\\.hidden", 1);
    // Sparse, past the layer: the layer's SetEndOfFile reserves the space
    // of what it adds, as Windows does.
    MakeFile(L"Q:\\a\\big.bin", 0);
    std::error_code grown;
    // Works on the host path because it goes around the Windows calls. The size is 21474836487
    // bytes, with 5 in the high 32 bits and 7 in the low ones, so code that ignored the high half
    // would see a file of 7 bytes.
    std::filesystem::resize_file(drive + "/a/big.bin", (5ULL << 32) + 7, grown);
    ASSERT_FALSE(grown) << grown.message();
    // Comes after the resize because changing the size also changes the last write time; -1 sets
    // the time again and leaves the size alone.
    MakeFile(L"Q:\\a\\big.bin", -1);
  }

  // Makes the file of that size (-1: keeps the file there is) and sets its
  // last write time to kWritten.
  static void MakeFile(const wchar_t* path, int64_t size) {
    // CREATE_ALWAYS empties a file that is already there, so the -1 case has to open with
    // OPEN_EXISTING to keep the content. The function returns void because ASSERT_NE leaves it
    // with a bare return.
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, size < 0 ? OPEN_EXISTING : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    if (size >= 0) {
      LARGE_INTEGER end;
      end.QuadPart = size;
      // SetEndOfFile puts the end at the current file position, so the position has to be moved
      // first.
      EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
      EXPECT_TRUE(SetEndOfFile(file));
    }
    // Whole seconds, so the time is exact in milliseconds.
    const FILETIME written = platform::testing::FileTime((kWritten / 1000 + 11644473600LL) * 10000000ULL);
    // Set last, since a later change of size would replace the time. The two null arguments leave
    // the creation and access times as they are.
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
  }

  // The file's creation time, as the rules see it.
  static int64_t CreatedAt(const wchar_t* path) {
    // A provider of its own keeps this question out of the count of provider_.
    ConcreteStatMachine provider;
    // Reads through the result of Stat directly, so the path has to be a file that SetUp made. The
    // time is read back because MakeFile sets no creation time.
    return MillisecondsOf(FileTimeToDateTime(provider.Stat(path)->ftCreationTime));
  }

  // Each test gets its own fixture object, so the count starts at zero there.
  CountingStatMachine provider_;
};

TEST_F(BackupSetRuleFiles, StatRuleFileReadsSizeTimesAndAttributes) {
  int64_t size = 0;
  wxDateTime created;
  wxDateTime written;
  DWORD attributes = 0;
  ASSERT_TRUE(StatRuleFile(L"Q:\\a\\big.bin", &provider_, &size, &created, &written, &attributes));
  // Both halves of the size have to be joined: 5 * 4294967296 + 7.
  EXPECT_EQ(size, (5LL << 32) + 7);
  EXPECT_EQ(MillisecondsOf(written), kWritten);
  EXPECT_TRUE(created.IsValid());
  EXPECT_NE(attributes, 0u);
  // SetUp makes no gone.txt, so this is the failing path. The values left in the output variables
  // are not checked here.
  EXPECT_FALSE(StatRuleFile(L"Q:\\a\\gone.txt", &provider_, &size, &created, &written, &attributes));
}

TEST_F(BackupSetRuleFiles, SizeRules) {
  // Both size comparisons are strict: 100 bytes is neither below nor above 100. For big.bin the
  // limit 4294967296 is passed only if the high half of the size counts, and the limit (5LL << 32)
  // + 8 is just one byte above it.
  const struct {
    const wchar_t* path;
    int32_t op;
    int64_t size;
    bool include;
    bool matches;
  } cases[] = {
      {L"Q:\\a\\Report.DOC", kRuleLessOrBefore, 101, true, true},
      {L"Q:\\a\\Report.DOC", kRuleLessOrBefore, 100, true, false},
      {L"Q:\\a\\Report.DOC", kRuleGreaterOrAfter, 99, true, true},
      {L"Q:\\a\\Report.DOC", kRuleGreaterOrAfter, 100, true, false},
      {L"Q:\\a\\Report.DOC", kRuleGreaterOrAfter, 100, false, true},
      {L"Q:\\a\\Report.DOC", kRuleEquals, 100, true, false},  // no such comparison...
      {L"Q:\\a\\Report.DOC", kRuleEquals, 100, false, true},  // ...so only its inversion matches
      {L"Q:\\a\\Report.DOC", kRuleBetween, 100, true, false},
      {L"Q:\\a\\big.bin", kRuleGreaterOrAfter, 4294967296LL, true, true},
      {L"Q:\\a\\big.bin", kRuleLessOrBefore, (5LL << 32) + 8, true, true},
      // A file that vanished fails the test before inversion.
      {L"Q:\\a\\gone.txt", kRuleLessOrBefore, 1000, true, false},
      {L"Q:\\a\\gone.txt", kRuleLessOrBefore, 1000, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Only(MakeSizeRule(0, c.include, c.op, c.size)).Matches(c.path, &provider_), c.matches)
        << c.path << " " << c.op << " " << c.size << " " << c.include;
  }
}

TEST_F(BackupSetRuleFiles, DateRules) {
  const wchar_t* path = L"Q:\\a\\Report.DOC";
  // Both time kinds go through the same table, which shows that each one compares its own time of
  // the file.
  for (const int32_t type : {kRuleModified, kRuleCreated}) {
    // The limits in the table are offsets from t, so the rows also work for the creation time,
    // whose value is not known beforehand.
    const int64_t t = type == kRuleModified ? kWritten : CreatedAt(path);
    // One-sided comparisons are strict, unlike kRuleBetween, so a limit of exactly t fails.
    // kRuleEquals can be evaluated for a time but holds for none, not even t itself. The to value
    // matters only for kRuleBetween; the other rows leave it at 0.
    const struct {
      int32_t op;
      int64_t from;
      int64_t to;
      bool matches;
    } cases[] = {
        {kRuleLessOrBefore, t + 1, 0, true},
        {kRuleLessOrBefore, t, 0, false},
        {kRuleGreaterOrAfter, t - 1, 0, true},
        {kRuleGreaterOrAfter, t, 0, false},
        {kRuleBetween, t, t, true},  // both bounds included
        {kRuleBetween, t - 1000, t, true},
        {kRuleBetween, t, t + 1000, true},
        {kRuleBetween, t + 1, t + 1000, false},
        {kRuleBetween, t - 1000, t - 1, false},
        {kRuleEquals, t, t, false},
    };
    for (const auto& c : cases) {
      const BackupSetRule rule = c.op == kRuleBetween
                                     ? MakeDateRangeRule(0, true, type, AtMilliseconds(c.from), AtMilliseconds(c.to))
                                     : MakeDateRule(0, true, type, c.op, AtMilliseconds(c.from));
      // The message shows the limits relative to t, so a failing row can be found in the table.
      EXPECT_EQ(Only(rule).Matches(path, &provider_), c.matches)
          << "type " << type << " op " << c.op << " from " << c.from - t << " to " << c.to - t;
    }
    // The limit t + 1 takes Report.DOC in the table above, so here only the missing file can make
    // the rule fail. With include false the same failure turns into a match.
    EXPECT_FALSE(Only(MakeDateRule(0, true, type, kRuleLessOrBefore, AtMilliseconds(t + 1)))
                     .Matches(L"Q:\\a\\gone.txt", &provider_));
    EXPECT_TRUE(Only(MakeDateRule(0, false, type, kRuleLessOrBefore, AtMilliseconds(t + 1)))
                    .Matches(L"Q:\\a\\gone.txt", &provider_));
  }
}

TEST_F(BackupSetRuleFiles, AttributeRules) {
  // The mask 0 shares no bit with anything, so kRuleHasAny fails and kRuleHasNone holds. A missing
  // file fails even kRuleHasNone: its attributes do not count as 0. MakeFile asks for plain
  // attributes only, so .hidden is expected to be hidden through its name.
  const struct {
    const wchar_t* path;
    int32_t type;
    int32_t op;
    uint32_t mask;
    bool matches;
  } cases[] = {
      {L"Q:\\a", kRuleAttributes, kRuleHasAny, FILE_ATTRIBUTE_DIRECTORY, true},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleHasAny, FILE_ATTRIBUTE_DIRECTORY, false},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleHasNone, FILE_ATTRIBUTE_DIRECTORY, true},
      {L"Q:\\a\\.hidden", kRuleAttributes, kRuleHasAny, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, true},
      {L"Q:\\a\\.hidden", kRuleAttributes, kRuleHasNone, FILE_ATTRIBUTE_HIDDEN, false},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleHasNone, FILE_ATTRIBUTE_HIDDEN, true},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleHasAny, 0, false},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleHasNone, 0, true},
      {L"Q:\\a\\Report.DOC", kRuleAttributes, kRuleEquals, 0xFFFFFFFFu, false},
      {L"Q:\\a\\gone.txt", kRuleAttributes, kRuleHasNone, FILE_ATTRIBUTE_HIDDEN, false},
  };
  for (const auto& c : cases) {
    BackupSetRule rule = MakeAttributeRule(0, true, c.op, c.mask);
    rule.type = c.type;
    EXPECT_EQ(Only(rule).Matches(c.path, &provider_), c.matches) << c.path << " " << c.op << " " << c.mask;
    // The lists made above held copies, so the same rule can be changed and used again.
    rule.include = false;
    EXPECT_EQ(Only(rule).Matches(c.path, &provider_), !c.matches) << c.path << " " << c.op << " " << c.mask;
  }
}

TEST_F(BackupSetRuleFiles, GroupsAreJoinedByOrAndTheirRulesByAnd) {
  // A (group 0) and B (group 0), or C (group 1). B and C need attributes,
  // and for a file that is gone every such rule asks again, so the
  // questions show which rules were evaluated.
  BackupSetRuleArray rules;
  rules.Add(MakeNameRule(0, true, kRuleFileName, List({L"gone.txt"}), kRuleEquals));  // A
  // The size test fails for a file that is gone, and include false turns that into a match, at the
  // cost of one question.
  rules.Add(MakeSizeRule(0, false, kRuleLessOrBefore, 10));                            // B: passes a vanished file
  rules.Add(MakeSizeRule(1, false, kRuleGreaterOrAfter, 0));                           // C: likewise
  const struct {
    const wchar_t* path;
    bool matches;
    int questions;
  } cases[] = {
      {L"Q:\\a\\gone.txt", true, 1},   // A and B hold: C is not evaluated
      {L"Q:\\a\\other.txt", true, 1},  // A fails: B is skipped, C holds
  };
  for (const auto& c : cases) {
    // Without the reset, the second row would also count the question of the first.
    provider_.calls = 0;
    EXPECT_EQ(rules.Matches(c.path, &provider_), c.matches) << c.path;
    EXPECT_EQ(provider_.calls, c.questions) << c.path;
  }

  // No group holds.
  BackupSetRuleArray none;
  // For the 100 bytes of Report.DOC the name holds but the size does not, so group 0 fails; the
  // txt rule then fails group 1.
  none.Add(MakeNameRule(0, true, kRuleFileName, List({L"report.doc"}), kRuleEquals));
  none.Add(MakeSizeRule(0, true, kRuleLessOrBefore, 10));
  none.Add(MakeExtensionRule(1, true, List({L"txt"})));
  EXPECT_FALSE(none.Matches(L"Q:\\a\\Report.DOC", &provider_));
  // Equal group numbers that are not adjacent make separate groups.
  none.Add(MakeExtensionRule(0, true, List({L"doc"})));
  EXPECT_TRUE(none.Matches(L"Q:\\a\\Report.DOC", &provider_));

  // An empty list takes even a path with no file behind it, and without asking the provider.
  BackupSetRuleArray empty;
  provider_.calls = 0;
  EXPECT_TRUE(empty.Matches(L"Q:\\a\\gone.txt", &provider_));
  EXPECT_EQ(provider_.calls, 0);
}

TEST(BackupSetRule, OnlyKnownKindsAndTimeComparisonsCanBeEvaluated) {
  // The comparison matters only for the two time kinds, and there a negative one is refused like
  // one above kRuleBetween. The difference counts in Matches: a size rule with kRuleBetween stays
  // in the list and fails its test, whereas a rule that can't be evaluated is dropped and fails
  // nothing.
  const struct {
    int32_t type;
    int32_t op;
    bool evaluable;
  } cases[] = {
      {kRuleExtension, kRuleEquals, true},
      {kRuleSize, kRuleBetween, true},  // a known kind, even with a comparison it never holds for
      {kRuleFileName, kRuleEndsWithNone, true},
      {kRuleDirectory, kRuleEquals | kRuleRecursive, true},
      {kRuleAttributes, kRuleEquals, true},
      {kRuleModified, kRuleEquals, true},
      {kRuleModified, kRuleBetween, true},
      {kRuleCreated, kRuleLessOrBefore, true},
      {kRuleModified, kRuleEqualsNone, false},
      {kRuleCreated, kRuleHasAny, false},
      {kRuleCreated, -1, false},
      {7, kRuleEquals, false},
      {-1, kRuleEquals, false},
  };
  for (const auto& c : cases) {
    BackupSetRule rule;
    rule.type = c.type;
    rule.op = c.op;
    EXPECT_EQ(IsEvaluableRule(rule), c.evaluable) << "type " << c.type << " op " << c.op;
  }
}

TEST_F(BackupSetRuleFiles, RulesThatCannotBeEvaluatedAreLeftOutBeforeTheGroupsAreFormed) {
  // Had it been evaluated by its other fields, this rule would hold for a file that exists and
  // would ask for attributes. The type 7 lies just past kRuleAttributes.
  BackupSetRule unknownKind = MakeAttributeRule(0, true, kRuleHasNone, 0);
  unknownKind.type = 7;
  // kRuleEndsWith is 7, above kRuleBetween at 3, so no time rule can use it.
  const BackupSetRule unknownComparison = MakeDateRule(0, true, kRuleModified, kRuleEndsWith, AtMilliseconds(0));
  // Takes the rule by value, so the shared rules stay in group 0 and can be used in several rows.
  auto in = [](int32_t group, BackupSetRule rule) {
    rule.and_op_group = group;
    return rule;
  };
  auto excluded = [](BackupSetRule rule) {
    rule.include = false;
    return rule;
  };
  // For Q:\a\Report.DOC: the name rule holds, the txt rule doesn't, the
  // doc rule does.
  const BackupSetRule name = MakeNameRule(0, true, kRuleFileName, List({L"report.doc"}), kRuleEquals);
  const BackupSetRule txt = MakeExtensionRule(0, true, List({L"txt"}));
  const BackupSetRule doc = MakeExtensionRule(0, true, List({L"doc"}));
  // In "group spans an unknown rule" the middle rule goes first, which makes name and txt
  // neighbours in group 0; txt fails and so does the group. If the groups were formed before that,
  // name would stand alone and the list would match.
  const struct {
    const char* name;
    std::vector<BackupSetRule> rules;
    bool matches;
  } cases[] = {
      {"only an unknown kind", {unknownKind}, true},
      {"only an unknown kind, inverted", {excluded(unknownKind)}, true},
      {"only an unknown comparison", {excluded(unknownComparison)}, true},
      {"unknown rule in a group that holds", {name, unknownKind}, true},
      {"unknown comparison in a group that holds", {name, excluded(unknownComparison)}, true},
      // Left out first, the rule between them no longer splits group 0.
      {"group spans an unknown rule", {name, in(1, unknownKind), txt}, false},
      {"a later group holds", {in(0, txt), in(1, unknownKind), in(2, doc)}, true},
  };
  for (const auto& c : cases) {
    BackupSetRuleArray rules;
    for (const BackupSetRule& rule : c.rules) rules.Add(rule);
    provider_.calls = 0;
    EXPECT_EQ(rules.Matches(L"Q:\\a\\Report.DOC", &provider_), c.matches) << c.name;
    EXPECT_EQ(provider_.calls, 0) << c.name;  // the rules left out never ask
  }
}

TEST_F(BackupSetRuleFiles, AttributesAreFetchedOncePerFileUnlessTheFetchFailed) {
  BackupSetRuleArray rules;
  // The first fetch happens here. For Report.DOC the 100 bytes fail the test, but the fetched
  // values serve all later rules of the call.
  rules.Add(MakeSizeRule(0, true, kRuleGreaterOrAfter, 1000));  // fails for Report.DOC
  rules.Add(MakeDateRule(1, true, kRuleModified, kRuleGreaterOrAfter, AtMilliseconds(0)));
  rules.Add(MakeAttributeRule(1, true, kRuleHasAny, FILE_ATTRIBUTE_HIDDEN));  // fails for Report.DOC
  rules.Add(MakeSizeRule(2, true, kRuleLessOrBefore, 1000));
  // Report.DOC fails group 0 by size and group 1 by its attributes, then passes group 2, all from
  // one fetch. For gone.txt nothing can be kept, so the first rule of each group asks again and
  // fails; the attribute rule is skipped behind the failed date rule, which leaves three
  // questions.
  const struct {
    const wchar_t* path;
    bool matches;
    int questions;
  } cases[] = {
      {L"Q:\\a\\Report.DOC", true, 1},
      {L"Q:\\a\\gone.txt", false, 3},  // asked again by the first rule of each group
  };
  for (const auto& c : cases) {
    provider_.calls = 0;
    EXPECT_EQ(rules.Matches(c.path, &provider_), c.matches) << c.path;
    EXPECT_EQ(provider_.calls, c.questions) << c.path;
  }
}

TEST(BackupSetRule, ValueListsRoundTripThroughTheirText) {
  // An empty item has to be written as two quotes, or it would vanish between its separators when
  // read back. The tab in the first item of that row survives because it stands inside quotes.
  const struct {
    std::initializer_list<const wchar_t*> values;
    const wchar_t* text;
  } cases[] = {
      {{L"doc", L"txt"}, L"doc txt"},
      {{L"my docs", L"x"}, L"\"my docs\" x"},
      {{L"a\tb", L"", L"c"}, L"\"a\tb\" \"\" c"},
      {{}, L""},
  };
  for (const auto& c : cases) {
    const wxArrayString values = List(c.values);
    EXPECT_EQ(FormatRuleValueList(values), c.text);
    EXPECT_EQ(Items(ParseRuleValueList(c.text)), Items(values)) << c.text;
  }
  // Runs of separators count as one, and those at the ends are dropped, so different texts can
  // give the same list. Formatting these three items again would give doc "my docs" x with single
  // blanks.
  EXPECT_EQ(Items(ParseRuleValueList(L"  doc \r\n  \"my docs\"\tx ")),
            (std::vector<std::wstring>{L"doc", L"my docs", L"x"}));
}

}  // namespace
