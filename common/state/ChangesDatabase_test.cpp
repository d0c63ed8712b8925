/*
 * Tests the reader of the change journal, a SQLite database that records timed operations on
 * files. Most tests follow one path: a ChangeJournal writes files and operations into a fresh data
 * directory, a ChangesDatabase then opens the same file, and the answers are compared with values
 * worked out by hand. The fold of one file's operations into a record is driven by a table of
 * cases. The remaining tests cover lists and times, journals that are absent, damaged or locked,
 * and the process-wide lock that the queries take. A CapturingLog must exist before the calls
 * whose messages a test counts.
 */
#include "common/state/ChangesDatabase.h"

#include "common/database/SqliteDatabase.h"
#include "common/settings/FileLocations.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedLocale.h"
#include "common/testing/Utf8.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::ChangeJournal;
using testing_support::HexOf;
using testing_support::LambdaWorker;
using testing_support::RunOnWorker;
using testing_support::ScopedLocale;
using testing_support::Utf8;
using testing_support::Utf8Of;

// The journal as the code under test names it. JournalLinuxPath gives the same file for direct
// file access, and SetUp checks the name that the settings code produces against this one.
constexpr const char* kJournalPath = "Q:\\data\\changes.dat";
constexpr const char* kVolume1 = "\\Device\\HarddiskVolume1";
constexpr const char* kVolume2 = "\\Device\\HarddiskVolume2";
// \Users\ann\dïr\ä.txt
const std::string kUmlautPath = "\\Users\\ann\\d\xC3\xAFr\\\xC3\xA4.txt";

constexpr int64_t kBlock = ChangeRecord::kBlockSize;
// Covers two situations that a record does not tell apart: a plain create, and operations that
// could not be folded into a reliable description. In both the size is -1 and the blocks are
// empty.
constexpr int32_t kUnknown = ChangeRecord::kCreatedOrUnknown;
constexpr int32_t kMovedAway = ChangeRecord::kMovedAway;
// Expected when a create follows a delete or a rename, and also after a section sync, which alone
// of these cases may leave earlier blocks in the record.
constexpr int32_t kCreatedAgain = ChangeRecord::kCreatedAgain;
constexpr int32_t kInPlace = ChangeRecord::kInPlace;

DevicePath File(const char* device, const std::string& path) { return DevicePath(device, Utf8(path)); }

// A device path as "device|path" in UTF-8.
std::string Text(const DevicePath& file) { return Utf8Of(file.device) + "|" + Utf8Of(file.path); }

// The paths, sorted: the reader gives them in the engine's order, which
// nothing here relies on.
std::vector<std::string> Sorted(const DevicePathArray& files) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < files.GetCount(); ++i) texts.push_back(Text(files[i]));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Expected lists go through the same conversion and sort as the reader's answers, so a test can
// name its files in whatever order reads best.
std::vector<std::string> Sorted(std::initializer_list<DevicePath> files) {
  DevicePathArray array;
  for (const DevicePath& file : files) array.Add(file);
  return Sorted(array);
}

std::vector<int64_t> Blocks(const ChangeRecord& record) { return {record.blocks.begin(), record.blocks.end()}; }

// The warnings that start with the text.
size_t CountWarnings(CapturingLog& log, const std::string& start) {
  // Messages carry their level as a prefix, here "W: ". Searching backwards from position 0 can
  // match only at the start, which makes rfind a prefix test.
  const std::vector<std::string> messages = log.LevelledMessages();
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.rfind("W: " + start, 0) == 0;
  }));
}

// The data directory Q:\data, where the journal is changes.dat.
class ChangesDatabaseTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal assertion inside the helper returns only from the helper. The wrapper stops SetUp as
    // well, so m_data is not used half made.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    ASSERT_EQ(GetDataFilePath(kDataChangeJournal), kJournalPath);
  }

  std::string JournalLinuxPath() const { return m_data + "/changes.dat"; }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
};

// ---------------------------------------------------------------------------
// The fold of a file's operations

struct Operation {
  int64_t time;
  // Kept at 64 bits so that a case can store a value whose low half alone would look like a valid
  // type.
  int64_t type;
  // For writes and valid data, start and end bound a byte range with the end excluded. For a
  // truncate they are the old and the new size: 10000, 5000 shrinks the file to 5000 bytes.
  int64_t start;
  int64_t end;
};

constexpr int64_t kWrite = kChangeWrite;
constexpr int64_t kCreate = kChangeCreate;
constexpr int64_t kRename = kChangeRename;
constexpr int64_t kDelete = kChangeDelete;
constexpr int64_t kTruncate = kChangeTruncate;
constexpr int64_t kCreateDirectory = kChangeCreateDirectory;
constexpr int64_t kSectionSync = kChangeSectionSync;
constexpr int64_t kSetValid = kChangeSetValidData;

// Every case is folded up to this time unless it says otherwise.
constexpr int64_t kUpTo = 100;

// One file's operations and the record they must fold into. The position in the table also gives
// the file its path, so cases can be added or moved freely.
struct FoldCase {
  const char* name;
  std::vector<Operation> operations;
  int32_t kind;
  // -1 means the size is not known. Only a truncate makes it known; a later write can then raise
  // it but not lower it, as in 100, then a write ending at 300, then one ending at 50, which
  // leaves 300.
  int64_t size;
  // Block numbers in ascending order, whatever order the operations named them in.
  std::vector<int64_t> blocks;
  int64_t upTo = kUpTo;
};

// The last block of a write is (end - 1) / 4096: for 0 to 4097 that is 4096 / 4096 = 1, giving
// blocks 0 and 1. A truncate divides the end itself: growing from 5000 to 10000 gives 1 to 2, and
// shrinking to 5000 keeps blocks up to 5000 / 4096 = 1, so a written block 2 is dropped. The final
// case shows that the limit is on how many blocks a range spans, not on how high its offsets are.
const FoldCase kFoldCases[] = {
    // Blocks of writes: [start, end) by whole 4096-byte blocks.
    {"1 byte at 4096", {{1, kWrite, 4096, 4097}}, kInPlace, -1, {1}},
    {"4096 bytes at 0", {{1, kWrite, 0, 4096}}, kInPlace, -1, {0}},
    {"4097 bytes at 0", {{1, kWrite, 0, 4097}}, kInPlace, -1, {0, 1}},
    {"writes gather their blocks",
     {{1, kWrite, 3 * kBlock, 3 * kBlock + 1}, {2, kWrite, 100, 200}},
     kInPlace,
     -1,
     {0, 3}},
    // (0 - 1) / 4096 truncates toward zero.
    {"a write of nothing at 0 names block 0", {{1, kWrite, 0, 0}}, kInPlace, -1, {0}},
    {"valid data set counts as a write", {{1, kSetValid, 0, 2 * kBlock + 1}}, kInPlace, -1, {0, 1, 2}},
    // Truncates set the size; growing adds blocks start/4096 to end/4096.
    {"shrinking truncate keeps the blocks up to the new end's",
     {{1, kWrite, 0, 1}, {2, kWrite, 2 * kBlock, 2 * kBlock + 1}, {3, kTruncate, 10000, 5000}},
     kInPlace,
     5000,
     {0}},
    {"growing truncate", {{1, kTruncate, 5000, 10000}}, kInPlace, 10000, {1, 2}},
    {"truncate to the same size keeps its block",
     {{1, kWrite, 0, 1},
      {2, kWrite, kBlock, kBlock + 1},
      {3, kWrite, 5 * kBlock, 5 * kBlock + 1},
      {4, kTruncate, kBlock, kBlock}},
     kInPlace,
     kBlock,
     {0, 1}},
    {"writes past a known size grow it",
     {{1, kTruncate, 0, 100}, {2, kWrite, 200, 300}, {3, kWrite, 0, 50}},
     kInPlace,
     300,
     {0}},
    {"writes alone leave the size unknown", {{1, kWrite, 0, 5000}}, kInPlace, -1, {0, 1}},
    // Creates, renames and deletes.
    {"create", {{1, kCreate, 0, 0}}, kUnknown, -1, {}},
    {"create of a directory", {{1, kCreateDirectory, 0, 0}}, kUnknown, -1, {}},
    {"create drops the blocks", {{1, kWrite, 0, 1}, {2, kTruncate, 1, 1}, {3, kCreate, 0, 0}}, kUnknown, -1, {}},
    {"rename", {{1, kRename, 0, 0}}, kMovedAway, -1, {}},
    {"delete drops the blocks and the size", {{1, kTruncate, 0, 10}, {2, kDelete, 0, 0}}, kMovedAway, -1, {}},
    {"delete then create", {{1, kDelete, 0, 0}, {2, kCreate, 0, 0}}, kCreatedAgain, -1, {}},
    {"rename then create of a directory", {{1, kRename, 0, 0}, {2, kCreateDirectory, 0, 0}}, kCreatedAgain, -1, {}},
    {"created again stays so", {{1, kDelete, 0, 0}, {2, kCreate, 0, 0}, {3, kCreate, 0, 0}}, kCreatedAgain, -1, {}},
    {"create, delete, create", {{1, kCreate, 0, 0}, {2, kDelete, 0, 0}, {3, kCreate, 0, 0}}, kCreatedAgain, -1, {}},
    {"writes after a delete change nothing",
     {{1, kDelete, 0, 0}, {2, kWrite, 0, kBlock}, {3, kTruncate, 0, 10}, {4, kSetValid, 0, 10}},
     kMovedAway,
     -1,
     {}},
    {"writes after a create change nothing",
     {{1, kCreate, 0, 0}, {2, kWrite, 0, kBlock}, {3, kTruncate, 0, 10}},
     kUnknown,
     -1,
     {}},
    // A write through a mapped section: what was gathered stays, later
    // writes add nothing.
    {"section sync",
     {{1, kWrite, 0, 1}, {2, kSectionSync, 0, 0}, {3, kWrite, 2 * kBlock, 2 * kBlock + 1}},
     kCreatedAgain,
     -1,
     {0}},
    {"section sync after a create", {{1, kCreate, 0, 0}, {2, kSectionSync, 0, 0}}, kCreatedAgain, -1, {}},
    // The time bound: operations at the time count, later ones don't.
    {"later operations are ignored",
     {{10, kWrite, 0, 1},
      {kUpTo, kWrite, kBlock, kBlock + 1},
      {kUpTo + 1, kWrite, 5 * kBlock, 5 * kBlock + 1},
      {kUpTo + 2, kDelete, 0, 0}},
     kInPlace,
     -1,
     {0, 1}},
    {"operations in time order, not row order", {{20, kCreate, 0, 0}, {10, kDelete, 0, 0}}, kCreatedAgain, -1, {}},
    {"nothing up to the time", {{50, kDelete, 0, 0}}, kInPlace, -1, {}, 49},
    // Types outside 0 to 7.
    {"type 8", {{1, kWrite, 0, 1}, {2, 8, 0, 0}}, kUnknown, -1, {}},
    {"a negative type", {{1, kRename, 0, 0}, {2, -1, 0, 0}}, kUnknown, -1, {}},
    // Its low 32 bits would read as a rename.
    {"a type beyond 32 bits", {{1, (int64_t{1} << 32) + kRename, 0, 0}}, kUnknown, -1, {}},
    // Offsets that describe no bytes of a file: the change is unknown.
    {"a write at a negative offset", {{1, kWrite, 0, 1}, {2, kWrite, -1, 4095}}, kUnknown, -1, {}},
    {"a write that ends before it starts", {{1, kWrite, 5000, 4500}}, kUnknown, -1, {}},
    {"a write whose end wrapped around", {{1, kWrite, INT64_MAX - 10, INT64_MIN + 10}}, kUnknown, -1, {}},
    {"valid data that shrinks", {{1, kSetValid, 2 * kBlock, 0}}, kUnknown, -1, {}},
    {"a truncate from a negative size", {{1, kTruncate, -1, 10}}, kUnknown, -1, {}},
    {"a truncate to a negative size", {{1, kWrite, 0, 1}, {2, kTruncate, 10, -1}}, kUnknown, -1, {}},
    // Ranges no file could hold: given up at once, not walked block by
    // block, and nothing later describes the file again.
    {"a write of 2^62 bytes", {{1, kWrite, 0, int64_t{1} << 62}, {2, kWrite, 0, 1}}, kUnknown, -1, {}},
    {"a truncate growing to 2^62", {{1, kTruncate, 0, int64_t{1} << 62}}, kUnknown, -1, {}},
    {"a write at the end of the range",
     {{1, kWrite, INT64_MAX - 1, INT64_MAX}},
     kInPlace,
     -1,
     {(INT64_MAX - 1) / kBlock}},
};

// All cases share one journal, so a fold that picked up another file's operations would also show
// here.
TEST_F(ChangesDatabaseTest, FoldsEachFilesOperations) {
  {
    ChangeJournal journal;
    for (size_t i = 0; i < std::size(kFoldCases); ++i) {
      const int64_t id = journal.AddFile(File(kVolume1, "\\case\\" + std::to_string(i)));
      // Rows are inserted in the order the case lists them, which lets a case put a later time
      // first and prove that the fold sorts by time.
      for (const Operation& op : kFoldCases[i].operations) journal.AddOperation(id, op.time, op.type, op.start, op.end);
    }
  }
  // Created before the reader, so messages from opening the journal are captured along with those
  // of the queries.
  CapturingLog log;
  ChangesDatabase reader;
  for (size_t i = 0; i < std::size(kFoldCases); ++i) {
    const FoldCase& fold = kFoldCases[i];
    const ChangeRecord record = reader.GetFileChanges(File(kVolume1, "\\case\\" + std::to_string(i)), fold.upTo);
    EXPECT_EQ(record.kind, fold.kind) << fold.name;
    EXPECT_EQ(record.size, fold.size) << fold.name;
    EXPECT_EQ(Blocks(record), fold.blocks) << fold.name;
  }
  // Malformed operations such as negative offsets or unknown types are folded to an unknown change
  // without a message; only failures of the database are logged.
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// A file is identified by device and path together, and the path is compared with its case. Each
// of the three similar names gets an operation that yields a different kind, so a wrong match
// cannot go unnoticed.
TEST_F(ChangesDatabaseTest, FilesAreTheirDeviceAndPath) {
  {
    ChangeJournal journal;
    journal.AddOperation(journal.AddFile(File(kVolume1, "\\a")), 1, kWrite, 0, 1);
    journal.AddOperation(journal.AddFile(File(kVolume2, "\\a")), 1, kDelete);
    journal.AddOperation(journal.AddFile(File(kVolume1, "\\A")), 1, kCreate);
  }
  ChangesDatabase reader;
  EXPECT_EQ(reader.GetFileChanges(File(kVolume1, "\\a"), kUpTo).kind, kInPlace);
  EXPECT_EQ(reader.GetFileChanges(File(kVolume2, "\\a"), kUpTo).kind, kMovedAway);
  EXPECT_EQ(reader.GetFileChanges(File(kVolume1, "\\A"), kUpTo).kind, kUnknown);

  // A file the journal doesn't name: the initial record.
  const ChangeRecord absent = reader.GetFileChanges(File(kVolume2, "\\A"), kUpTo);
  // The record of an absent file equals that of a file with no operations up to the time.
  // GetLastChangeTime is the query that separates the two.
  EXPECT_EQ(absent.kind, kInPlace);
  EXPECT_EQ(absent.size, -1);
  EXPECT_TRUE(absent.blocks.empty());
}

// The bound on a record's blocks counts the set, not each operation alone.
TEST_F(ChangesDatabaseTest, BlockSetsStayBounded) {
  constexpr int64_t kMax = ChangesDatabase::kMaxChangedBlocks;
  const DevicePath atBound = File(kVolume1, "\\at-bound");
  const DevicePath overlapping = File(kVolume1, "\\overlapping");
  const DevicePath pastBound = File(kVolume1, "\\past-bound");
  const DevicePath grownPast = File(kVolume1, "\\grown-past");
  {
    ChangeJournal journal;
    // The end is excluded, so this names blocks 0 to kMax - 1: exactly kMax of them, the largest
    // set that is still kept.
    journal.AddOperation(journal.AddFile(atBound), 1, kWrite, 0, kMax * kBlock);
    // The same blocks twice count once.
    const int64_t twice = journal.AddFile(overlapping);
    // Both writes name the same blocks. Adding up the counts of the operations would give twice
    // the bound and wrongly lose the record.
    journal.AddOperation(twice, 1, kWrite, 0, kMax * kBlock);
    journal.AddOperation(twice, 2, kWrite, 0, kMax * kBlock);
    // The one extra byte lies in block kMax, which makes kMax + 1 blocks.
    journal.AddOperation(journal.AddFile(pastBound), 1, kWrite, 0, kMax * kBlock + 1);
    // Two halves and one block more, each within the bound.
    const int64_t grown = journal.AddFile(grownPast);
    journal.AddOperation(grown, 1, kWrite, 0, kMax / 2 * kBlock);
    // Starts where the first write ended and runs through block kMax. Neither write exceeds the
    // bound alone, but their union has kMax + 1 blocks.
    journal.AddOperation(grown, 2, kWrite, kMax / 2 * kBlock, (kMax + 1) * kBlock);
  }
  ChangesDatabase reader;
  for (const DevicePath& within : {atBound, overlapping}) {
    const ChangeRecord record = reader.GetFileChanges(within, kUpTo);
    EXPECT_EQ(record.kind, kInPlace) << Text(within);
    EXPECT_EQ(static_cast<int64_t>(record.blocks.size()), kMax) << Text(within);
  }
  for (const DevicePath& past : {pastBound, grownPast}) {
    const ChangeRecord record = reader.GetFileChanges(past, kUpTo);
    // Past the bound the whole set is given up, not cut to the first kMax blocks: a partial list
    // would look complete to a caller.
    EXPECT_EQ(record.kind, kUnknown) << Text(past);
    EXPECT_TRUE(record.blocks.empty()) << Text(past);
  }
}

// ---------------------------------------------------------------------------
// Changed files and change times

TEST_F(ChangesDatabaseTest, ChangedFilesUpToATime) {
  const DevicePath written = File(kVolume1, kUmlautPath);
  const DevicePath created = File(kVolume2, "\\b");
  const DevicePath directory = File(kVolume1, "\\new dir");
  const DevicePath later = File(kVolume1, "\\later");
  {
    ChangeJournal journal;
    journal.AddOperation(journal.AddFile(written), 10, kWrite, 0, 1);
    journal.AddOperation(journal.AddFile(created), 50, kCreate);
    journal.AddOperation(journal.AddFile(directory), 20, kCreateDirectory);
    journal.AddOperation(journal.AddFile(later), 200, kWrite, 0, 1);
    // A file row without operations must stay out of the lists below, even at time 1000.
    journal.AddFile(File(kVolume1, "\\no operations"));
  }
  ChangesDatabase reader;
  // The bound is inclusive: the earliest operation is at 10, so 9 finds nothing and 10 finds that
  // file.
  EXPECT_EQ(Sorted(reader.GetChangedFiles(9)), std::vector<std::string>{});
  EXPECT_EQ(Sorted(reader.GetChangedFiles(10)), Sorted({written}));
  EXPECT_EQ(Sorted(reader.GetChangedFiles(kUpTo)), Sorted({written, created, directory}));
  EXPECT_EQ(Sorted(reader.GetChangedFiles(1000)), Sorted({written, created, directory, later}));

  EXPECT_EQ(Sorted(reader.GetChangedFilesOfType(kUpTo, kChangeCreateDirectory)), Sorted({directory}));
  // Type and time both have to match: the directory was created at 20, one past this bound.
  EXPECT_EQ(Sorted(reader.GetChangedFilesOfType(19, kChangeCreateDirectory)), std::vector<std::string>{});
  EXPECT_EQ(Sorted(reader.GetChangedFilesOfType(1000, kChangeWrite)), Sorted({written, later}));
  EXPECT_EQ(Sorted(reader.GetChangedFilesOfType(1000, kChangeDelete)), std::vector<std::string>{});
}

// Names go to the engine and back as UTF-8 whatever the process's locale:
// the service may run under the C locale.
TEST_F(ChangesDatabaseTest, NamesAreUtf8UnderAnyLocale) {
  const DevicePath file = File(kVolume1, kUmlautPath);
  {
    ChangeJournal journal;
    journal.AddOperation(journal.AddFile(file), 10, kWrite, kBlock, kBlock + 1);
  }
  // Read as hexadecimal, so the stored bytes are compared without a text conversion that might
  // hide a wrong encoding.
  EXPECT_EQ(
      testing_support::Rows(testing_support::DatabaseFile(m_data, "changes.dat"), "SELECT hex(filename) FROM files"),
      std::vector<std::string>{HexOf(kUmlautPath)});
  // Stays in force to the end of the test, so opening the reader, reading names out and passing a
  // name in as a query all happen under the C locale.
  const ScopedLocale cLocale("C");
  ASSERT_TRUE(cLocale.IsSet());
  ChangesDatabase reader;
  const DevicePathArray files = reader.GetChangedFiles(kUpTo);
  ASSERT_EQ(files.GetCount(), 1u);
  EXPECT_EQ(Utf8Of(files[0].path), kUmlautPath);
  EXPECT_EQ(Blocks(reader.GetFileChanges(file, kUpTo)), std::vector<int64_t>{1});
  EXPECT_EQ(reader.GetLastChangeTime(file), 10);
}

TEST_F(ChangesDatabaseTest, LastChangeTime) {
  const DevicePath changed = File(kVolume1, "\\changed");
  const DevicePath quiet = File(kVolume1, "\\quiet");
  {
    ChangeJournal journal;
    const int64_t id = journal.AddFile(changed);
    // The greatest time is neither the first nor the last row inserted, so an answer taken from
    // row order would fail.
    for (const int64_t time : {5, 30, 20}) journal.AddOperation(id, time, kWrite, 0, 1);
    journal.AddFile(quiet);
  }
  CapturingLog log;
  ChangesDatabase reader;
  EXPECT_EQ(reader.GetLastChangeTime(changed), 30);
  // 0 means that the journal knows the file but has no operation for it, while -1 means that it
  // has no such file on that device. Failed queries also answer -1.
  EXPECT_EQ(reader.GetLastChangeTime(quiet), 0);
  EXPECT_EQ(reader.GetLastChangeTime(File(kVolume1, "\\absent")), -1);
  EXPECT_EQ(reader.GetLastChangeTime(File(kVolume2, "\\changed")), -1);
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// ---------------------------------------------------------------------------
// Journals that can't be read

// Until the writer made the journal nothing was recorded: the reader stays
// closed, every query says so and answers that nothing changed.
TEST_F(ChangesDatabaseTest, AJournalWithoutTheFilesTableLeavesTheReaderClosed) {
  struct Case {
    const char* name;
    const char* sql;  // made before the reader opens; null: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"only the ops table", testing_support::kChangeJournalOpsTable},
  };
  const DevicePath file = File(kVolume1, "\\a");
  for (const Case& test : cases) {
    // The previous round left a file behind, since opening the reader creates one even when there
    // was none. Log and reader are local to the loop body, so they are gone before the file is
    // removed.
    fs::remove(JournalLinuxPath());
    if (test.sql) testing_support::MakeDatabase(testing_support::DatabaseFile(m_data, "changes.dat"), test.sql);
    CapturingLog log;
    ChangesDatabase reader;
    EXPECT_TRUE(fs::exists(JournalLinuxPath())) << test.name;
    // Opening stays silent here, unlike on a file that is no database: a journal not yet made is a
    // normal state.
    EXPECT_TRUE(log.LevelledMessages().empty()) << test.name;

    EXPECT_EQ(reader.GetChangedFiles(kUpTo).GetCount(), 0u) << test.name;
    EXPECT_EQ(reader.GetChangedFilesOfType(kUpTo, kChangeWrite).GetCount(), 0u) << test.name;
    const ChangeRecord record = reader.GetFileChanges(file, kUpTo);
    // A closed reader reports no change, whereas a query that fails on an open or broken journal
    // reports an unknown one. Callers rely on the difference, so the two must not be merged.
    EXPECT_EQ(record.kind, kInPlace) << test.name;
    EXPECT_EQ(record.size, -1) << test.name;
    EXPECT_TRUE(record.blocks.empty()) << test.name;
    EXPECT_EQ(reader.GetLastChangeTime(file), -1) << test.name;

    EXPECT_EQ(log.LevelledMessages().size(), 4u) << test.name;
    // GetChangedFiles and GetFileChanges log the same text, hence two; GetChangedFilesOfType and
    // GetLastChangeTime each have a text of their own.
    EXPECT_EQ(CountWarnings(log, "Failed to get changed files ("), 2u) << test.name;
    EXPECT_EQ(CountWarnings(log, "Failed to get files ("), 1u) << test.name;
    EXPECT_EQ(CountWarnings(log, "Failed to get mtime from filter ("), 1u) << test.name;
  }
}

// A journal that can't be opened is an error; a query on it fails, and the
// file's changes are unknown rather than none.
TEST_F(ChangesDatabaseTest, AFileThatIsNoDatabase) {
  platform::testing::WriteFileBytes(JournalLinuxPath(), testing_support::Garbage(8192));
  CapturingLog log;
  ChangesDatabase reader;
  const std::vector<std::string> opened = log.LevelledMessages();
  // Fatal, because the next line reads the first message.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("E: Unable to open changed db: ", 0), 0u) << opened[0];

  // Drops the error from opening, so that the counts below cover the queries alone.
  log.Clear();
  EXPECT_EQ(reader.GetFileChanges(File(kVolume1, "\\a"), kUpTo).kind, kUnknown);
  // The list queries have no failure value: an empty list can mean no changes or a failed query,
  // and only the warning tells which.
  EXPECT_EQ(reader.GetChangedFiles(kUpTo).GetCount(), 0u);
  EXPECT_EQ(reader.GetLastChangeTime(File(kVolume1, "\\a")), -1);
  EXPECT_EQ(CountWarnings(log, "Failed to get changed files ("), 2u);
  EXPECT_EQ(CountWarnings(log, "Failed to get mtime from filter ("), 1u);
}

// Another connection holds the journal (no waiting for it here): each query
// fails with its warning, and the reader is fine again once the lock goes.
TEST_F(ChangesDatabaseTest, QueriesOnALockedJournalFail) {
  const DevicePath file = File(kVolume1, "\\a");
  ChangeJournal journal;
  journal.AddOperation(journal.AddFile(file), 10, kWrite, 0, 1);
  const testing_support::NoBusyWait noWait;
  // Opened before the lock is taken, so the failures below come from the queries and not from
  // opening.
  ChangesDatabase reader;
  {
    CapturingLog log;
    // The lock is held by the journal's own connection. SQLite then refuses the reader's
    // connection with code 5, SQLITE_BUSY, which the warnings below must carry.
    journal.Database().ExecuteUpdate("BEGIN EXCLUSIVE");
    const ChangeRecord record = reader.GetFileChanges(file, kUpTo);
    EXPECT_EQ(record.kind, kUnknown);
    EXPECT_TRUE(record.blocks.empty());
    EXPECT_EQ(reader.GetLastChangeTime(file), -1);
    EXPECT_EQ(reader.GetChangedFiles(kUpTo).GetCount(), 0u);
    EXPECT_EQ(reader.GetChangedFilesOfType(kUpTo, kChangeWrite).GetCount(), 0u);
    EXPECT_EQ(CountWarnings(log, "Failed to get changed files (5: "), 2u);
    EXPECT_EQ(CountWarnings(log, "Failed to get files (5: "), 1u);
    EXPECT_EQ(CountWarnings(log, "Failed to get mtime from filter (5: "), 1u);
    // Ends the transaction and with it the lock; nothing was written, so the journal still holds
    // the one operation.
    journal.Database().ExecuteUpdate("ROLLBACK");
  }
  CapturingLog log;
  // The same reader is used without being reopened: a failed statement must have been left in a
  // state in which it can run again.
  EXPECT_EQ(Blocks(reader.GetFileChanges(file, kUpTo)), std::vector<int64_t>{0});
  EXPECT_EQ(reader.GetLastChangeTime(file), 10);
  EXPECT_EQ(reader.GetChangedFiles(kUpTo).GetCount(), 1u);
  EXPECT_EQ(reader.GetChangedFilesOfType(kUpTo, kChangeWrite).GetCount(), 1u);
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// A journal damaged behind operations that were read already: what was
// folded until then misses the rest, so the change is unknown.
TEST_F(ChangesDatabaseTest, AFailureInTheMiddleOfTheFoldMakesTheChangeUnknown) {
  const DevicePath file = File(kVolume1, "\\big");
  // Enough rows to spread over many pages, so that good rows are read before the damaged page is
  // reached.
  constexpr int kOperations = 3000;
  int pageSize = 0;
  {
    ChangeJournal journal;
    const int64_t id = journal.AddFile(file);
    // One transaction for all rows spares a commit for each of the 3000 inserts. It has to be
    // committed before the file is measured and overwritten.
    SqliteTransaction transaction(journal.Database());
    for (int i = 0; i < kOperations; ++i) journal.AddOperation(id, i + 1, kWrite, i * kBlock, i * kBlock + 1);
    transaction.Commit();
    pageSize = journal.Database().ExecuteScalar("PRAGMA page_size");
  }
  // The last page holds the latest rows of the table or its index: zeroed,
  // it is no b-tree page.
  const uintmax_t size = fs::file_size(JournalLinuxPath());
  ASSERT_EQ(size % pageSize, 0u);
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the journal.
    std::fstream bytes(JournalLinuxPath(), std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(static_cast<std::streamoff>(size - pageSize));
    const std::string zeros(static_cast<size_t>(pageSize), '\0');
    bytes.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(bytes.good());
  }
  // The same query on a connection of its own reads some operations before
  // it fails.
  {
    // Checks the setup before the reader is tested. Without it, damage that stops the query at its
    // first row, or is not met at all, would let the test pass or fail for the wrong reason.
    SqliteDatabase db;
    db.Open(kJournalPath);
    int read = 0;
    bool failed = false;
    try {
      wxSQLite3ResultSet rows = db.ExecuteQuery(
          "SELECT type,start,end FROM ops WHERE filename_id=1 AND timestamp<=100000 ORDER BY timestamp ASC");
      while (rows.NextRow()) ++read;
    } catch (const wxSQLite3Exception&) {
      // The failure surfaces while stepping through the rows, after the query itself was started.
      failed = true;
    }
    ASSERT_TRUE(failed);
    ASSERT_GT(read, 0);
  }
  CapturingLog log;
  ChangesDatabase reader;
  // The bound lies above the last time, 3000, so the fold has to run into the damage. With kUpTo
  // it could stop after the first 100 operations.
  const ChangeRecord record = reader.GetFileChanges(file, 100000);
  EXPECT_EQ(record.kind, kUnknown);
  EXPECT_EQ(record.size, -1);
  EXPECT_TRUE(record.blocks.empty());
  EXPECT_EQ(CountWarnings(log, "Failed to get changed files ("), 1u);
}

// ---------------------------------------------------------------------------
// The change-journal lock

// The writer holds the lock for its whole life, and its own thread reads the
// journal meanwhile.
TEST_F(ChangesDatabaseTest, TheLockIsRecursiveForItsThread) {
  const DevicePath file = File(kVolume1, "\\a");
  ChangeJournal journal;
  journal.AddOperation(journal.AddFile(file), 10, kWrite, 0, 1);
  ChangesDatabase reader;
  {
    // Each query below takes the lock again on this thread. A lock that was not recursive would
    // block the thread on itself.
    const ChangesDatabaseLocker writerLifetime;
    EXPECT_EQ(reader.GetChangedFiles(kUpTo).GetCount(), 1u);
    EXPECT_EQ(Blocks(reader.GetFileChanges(file, kUpTo)), std::vector<int64_t>{0});
    // The plain functions and the locker object work on the same lock and may be nested, as long
    // as each lock is matched by one unlock on the same thread.
    LockChangesDatabase(true);
    EXPECT_EQ(reader.GetLastChangeTime(file), 10);
    UnlockChangesDatabase();
  }
  // Taken as often as given back: another thread gets it now.
  RunOnWorker([&] {
    // The worker needs the lock for its query. Had this thread kept one level of it, the worker
    // would wait without end instead of reporting a failure.
    ChangesDatabase other;
    EXPECT_EQ(other.GetLastChangeTime(file), 10);
  });
}

// A query of another thread waits while a writer holds the lock, and sees
// what the writer did meanwhile.
TEST_F(ChangesDatabaseTest, AnotherThreadsQueryWaitsForTheLock) {
  const DevicePath first = File(kVolume1, "\\first");
  const DevicePath second = File(kVolume1, "\\second");
  ChangeJournal journal;
  journal.AddOperation(journal.AddFile(first), 10, kWrite, 0, 1);

  std::promise<void> aboutToQuery;
  // Atomic because the worker may read it while this thread sets it. The plain variables below are
  // written by the worker and read only after Wait has joined it.
  std::atomic<bool> released{false};
  bool queriedAfterRelease = false;
  DevicePathArray seen;
  LambdaWorker worker([&] {
    // The reader is built while the writer holds the lock, so opening must not need it: otherwise
    // the promise would stay unset and both threads would wait for each other.
    ChangesDatabase reader;
    aboutToQuery.set_value();
    seen = reader.GetChangedFiles(kUpTo);
    queriedAfterRelease = released.load();
  });

  // Held as the writer holds it.
  std::optional<ChangesDatabaseLocker> writer(std::in_place);
  // Started only after the lock was taken, so the worker cannot slip its query in first.
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  aboutToQuery.get_future().wait();
  // Added once the worker is about to query. Finding this file in its answer shows that the query
  // read the journal after the wait, not before.
  journal.AddOperation(journal.AddFile(second), 20, kCreate);
  // Set before the lock is given up. In the reverse order the worker could finish its query and
  // still read false, failing the test at random.
  released = true;
  writer.reset();
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);

  EXPECT_TRUE(queriedAfterRelease);
  EXPECT_EQ(Sorted(seen), Sorted({first, second}));
}

// Failing queries give the lock back too.
TEST_F(ChangesDatabaseTest, FailedQueriesReleaseTheLock) {
  // Four queries fail on this thread, each having had the chance to keep the lock. The check has
  // to come from another thread, because the recursive lock would let this one in regardless.
  const DevicePath file = File(kVolume1, "\\a");
  {
    const CapturingLog log;
    ChangesDatabase closed;  // no journal yet
    closed.GetChangedFiles(kUpTo);
    closed.GetChangedFilesOfType(kUpTo, kChangeWrite);
    closed.GetFileChanges(file, kUpTo);
    closed.GetLastChangeTime(file);
  }
  // Made only after the closed reader has gone, so the worker opens a journal that has its tables.
  ChangeJournal journal;
  journal.AddOperation(journal.AddFile(file), 10, kWrite, 0, 1);
  RunOnWorker([&] {
    ChangesDatabase reader;
    EXPECT_EQ(reader.GetLastChangeTime(file), 10);
  });
}

}  // namespace
