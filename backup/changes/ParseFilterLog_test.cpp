/*
 * Writes small filter logs into a test data directory, runs ParseFilterLog on them and compares
 * what comes out: the return code, the rows of changes.dat read with plain SQL, the captured
 * messages, the shutdown state and the scan cache. The fixture's Parse writes the text and calls
 * the parser; Rows, FileNames and Messages turn the outcome into strings that a table of cases can
 * hold. The journal, the id cache, the scan cache and the recorded stop time live on between two
 * parses of one test. Some tests build on that, while the table tests reset what their checks
 * depend on before each case.
 */
#include "backup/changes/ParseFilterLog.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/changes/testing/ChangeDataTest.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "backup/changes/testing/SqliteRows.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/ScanCache.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::QueryRows;
using testing_support::Strings;
using testing_support::Utf8;
using testing_support::Utf8Of;

// The Windows spelling of the file that Parse writes through Linux("filter_raw.log.1"). Both must
// name the same file, or the parser would read something other than the text just written.
constexpr const char* kLogPath = "Q:\\data\\filter_raw.log.1";

// Every "$V" of the text becomes the device name.
std::string WithDevice(std::string text, const std::string& device) {
  // The search goes on behind the inserted name, so replaced text is not looked at again and the
  // loop ends whatever the device name contains.
  for (size_t at = text.find("$V"); at != std::string::npos; at = text.find("$V", at + device.size()))
    text.replace(at, 2, device);
  return text;
}

// The data directory Q:\data (changes.dat, cache.dat and the logs there),
// the volume table with Q:, the state section for the scan cache's flags.
class ParseFilterLogTest : public testing_support::ChangeDataTest {
 public:
  // A failed ASSERT in the base SetUp returns from that function only, so the check is needed to
  // stop here as well. fixFilterCase is one flag for the whole process and is set again for each
  // test, so that a value left by other code does not change how paths are journaled.
  void SetUp() override {
    ChangeDataTest::SetUp();
    if (HasFatalFailure()) return;
    fixFilterCase = true;
  }
  // Two tests shorten the busy time-out to 100. Undoing it here covers a test that left early on a
  // failed ASSERT, which would otherwise pass the short time-out on to the tests after it.
  void TearDown() override {
    sqlite_database_testing::SetBusyTimeout(-1);
    ChangeDataTest::TearDown();
  }
  // SQLite and std::filesystem are called directly by the tests and need the host's path, while
  // the parser is given paths on Q:.
  std::string JournalLinuxPath() const { return Linux("changes.dat"); }

  // Writes the log (with "$V" for Q:'s device) and parses it.
  int32_t Parse(const std::string& text, int64_t* blindTime = nullptr, bool* shutdownSeen = nullptr) {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not compile
    // in a function that returns a result.
    EXPECT_TRUE(testing_support::WriteFilterLog(Linux("filter_raw.log.1"), WithDevice(text, m_device)));
    // A time that no log here contains: if the caller still sees -1 afterwards, the parser did not
    // report a blind start.
    int64_t blind = -1;
    // Without a flag from the caller the log is parsed as if no SHUTDOWN had come before it, so a
    // STARTUP as its first marker gives kResultBlind.
    bool shutdown = shutdownSeen ? *shutdownSeen : false;
    const int32_t result = ParseFilterLog(kLogPath, blind, shutdown);
    if (blindTime) *blindTime = blind;
    if (shutdownSeen) *shutdownSeen = shutdown;
    return result;
  }

  // The journal's operations in the order they were added, as
  // "path|type|start|end|time".
  std::vector<std::string> Rows() {
    // Ordering by rowid gives the order of insertion. The timestamp would not do, since a RENAME
    // and its CREATE may carry the same time.
    return QueryRows(JournalLinuxPath(),
                 "SELECT filename,type,start,end,timestamp FROM ops JOIN files ON ops.filename_id=files.id "
                 "ORDER BY ops.rowid");
  }
  std::vector<std::string> FileNames() {
    return QueryRows(JournalLinuxPath(), "SELECT filename FROM files ORDER BY id");
  }

  // The errors and warnings logged, with "$V" in place of the device.
  std::vector<std::string> Messages(CapturingLog& log) {
    // The reverse of WithDevice: a message that quotes a log line holds the real device name,
    // which the cases can't spell out in advance.
    std::vector<std::string> messages = log.LevelledMessages();
    for (std::string& message : messages) {
      for (size_t at = message.find(m_device); at != std::string::npos; at = message.find(m_device, at))
        message.replace(at, m_device.size(), "$V");
    }
    return messages;
  }

  // A member, so it is in place before SetUp and is destroyed only after TearDown has run.
  testing_support::ScopedBranding m_branding;
};

// ---------------------------------------------------------------------------
// The journal's file

// A log of every kind of line, into a fresh changes.dat: the schema, table
// by table, and the rows.
TEST_F(ParseFilterLogTest, AFixtureLogMakesTheJournalWithItsSchemaAndRows) {
  // Every operation keyword occurs at least once, and each line has its own time except the RENAME
  // and CREATE pair, so a row can be traced back to its line.
  const std::string log =
      "131000000000000000|STARTUP|QVR|00000000|00000000\n"
      "131000000000000100|$V|\\docs\\a.txt|CREATE|\n"
      "131000000000000200|$V|\\docs\\a.txt|WRITE|00000000-00001000/00000200\n"
      "131000000000000300|$V|\\docs\\a.txt|TRUNCATE|00000000-00002000/00000000-00000000\n"
      "131000000000000400|$V|\\docs\\a.txt|SETVALID|00000000-00000000/00000000-00001000\n"
      "131000000000000500|$V|\\docs\\b.txt|SECTION_SYNC|00000004\n"
      "131000000000000600|$V|\\docs\\b.txt|RENAME|\n"
      "131000000000000600|$V|\\docs\\c.txt|CREATE|\n"
      "131000000000000700|$V|\\docs\\c.txt|DELETE|00000001\n";
  bool shutdownSeen = true;  // the previous log ended with a clean shutdown
  // The flag passed in as true is what makes the STARTUP on the first line acceptable; with false
  // the same log would return kResultBlind.
  EXPECT_EQ(Parse(log, nullptr, &shutdownSeen), state_result::kResultOk);
  // SQLite keeps the text of each CREATE statement as it was given, so this compares line feeds
  // and spacing too. Ordered by rowid, the entries also show the order in which tables and indexes
  // were made.
  EXPECT_EQ(QueryRows(JournalLinuxPath(), "SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{
                "table|files|files|CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename "
                "TEXT NOT NULL\n)",
                "index|files_filename_idx|files|CREATE INDEX files_filename_idx ON files(device,filename)",
                "table|ops|ops|CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype "
                "INTEGER NOT NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)",
                "index|ops_filename_timestamp_idx|ops|CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, "
                "timestamp)",
            }));
  // Ids are given in the order in which the log first names a path: c.txt comes last, with the
  // CREATE that follows the rename of b.txt.
  EXPECT_EQ(QueryRows(JournalLinuxPath(), "SELECT id,device,filename FROM files ORDER BY id"),
            (std::vector<std::string>{WithDevice("1|$V|\\docs\\a.txt", m_device),
                                      WithDevice("2|$V|\\docs\\b.txt", m_device),
                                      WithDevice("3|$V|\\docs\\c.txt", m_device)}));
  // A write is stored as start and end, not as offset and length: 0x1000 and 0x200 become 4096 and
  // 4608. TRUNCATE and SETVALID store the old and the new size, so 0x2000 cut to nothing is 8192
  // and 0. The other operations leave both at 0, and the STARTUP line adds no row.
  EXPECT_EQ(QueryRows(JournalLinuxPath(), "SELECT filename_id,timestamp,type,start,end FROM ops ORDER BY rowid"),
            (std::vector<std::string>{
                "1|131000000000000100|1|0|0",
                "1|131000000000000200|0|4096|4608",
                "1|131000000000000300|4|8192|0",
                "1|131000000000000400|7|0|4096",
                "2|131000000000000500|6|0|0",
                "2|131000000000000600|2|0|0",
                "3|131000000000000600|1|0|0",
                "3|131000000000000700|3|0|0",
            }));
}

// The journal's reader folds what the parser stored.
TEST_F(ParseFilterLogTest, TheReaderReadsBackKindSizeAndBlocks) {
  // With blocks of 4096 bytes the first write, 0x1000 to 0x1200, touches block 1 and the second,
  // 0x3000 to 0x5000, touches blocks 3 and 4. The cut to 0x4800 ends inside block 4, so that block
  // stays in the list. "\renamed" goes away and comes back, while "\renamed away" is only created,
  // which is why the two get different kinds.
  ASSERT_EQ(Parse("10|$V|\\in place|WRITE|00000000-00001000/00000200\n"
                  "20|$V|\\in place|WRITE|00000000-00003000/00002000\n"
                  "30|$V|\\in place|TRUNCATE|00000000-00005000/00000000-00004800\n"
                  "10|$V|\\renamed|RENAME|\n"
                  "10|$V|\\renamed away|CREATE|\n"
                  "20|$V|\\renamed|CREATE|\n"),
            state_result::kResultOk);
  ChangesDatabase reader;
  const wxString device = Utf8(m_device);
  const ChangeRecord inPlace = reader.GetFileChanges(DevicePath(device, "\\in place"), 100);
  EXPECT_EQ(inPlace.kind, ChangeRecord::kInPlace);
  EXPECT_EQ(inPlace.size, 0x4800);
  EXPECT_EQ(std::vector<int64_t>(inPlace.blocks.begin(), inPlace.blocks.end()), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(reader.GetFileChanges(DevicePath(device, "\\renamed"), 100).kind, ChangeRecord::kCreatedAgain);
  EXPECT_EQ(reader.GetFileChanges(DevicePath(device, "\\renamed away"), 100).kind, ChangeRecord::kCreatedOrUnknown);
  // The newest of the file's three times, 10, 20 and 30, which here belongs to the TRUNCATE and
  // not to a write.
  EXPECT_EQ(reader.GetLastChangeTime(DevicePath(device, "\\in place")), 30);
}

// ---------------------------------------------------------------------------
// Operation lines

struct LineCase {
  // Goes into SCOPED_TRACE, so a failed check in the loop tells which case it belongs to.
  const char* name;
  const char* log;
  std::vector<std::string> rows;      // path|type|start|end|time
  std::vector<std::string> messages;  // errors and warnings
};

// Each case must return kResultOk, the malformed ones included: a line that can't be read costs a
// warning and its own row, but does not fail the log or stop the lines after it.
TEST_F(ParseFilterLogTest, OperationLines) {
  // The two halves of an offset are joined as high * 2^32 + low: 00000001-00000010 is 4294967296 +
  // 16 = 4294967312, and the length 0x20 makes the end 4294967344. Lengths are checked strictly. A
  // write parameter has 26 characters unless "/kind" follows, so one stray character, even a
  // carriage return, makes it invalid. A size pair has 35, hence the cases with 34 and 36.
  const LineCase cases[] = {
      {"a write", "1000|$V|\\f|WRITE|00000000-00001000/00000200\n", {"\\f|0|4096|4608|1000"}, {}},
      {"a write above 4 GiB", "1000|$V|\\f|WRITE|00000001-00000010/00000020\n",
       {"\\f|0|4294967312|4294967344|1000"}, {}},
      {"a fast-I/O write with its kind", "1000|$V|\\f|WRITE|00000000-00000000/00000000/mdl_write_complete\n",
       {"\\f|0|0|0|1000"}, {}},
      {"a write parameter one character too long",
       "1000|$V|\\f|WRITE|00000000-00001000/00000200x\n", {},
       {"W: Invalid filter log write param: 00000000-00001000/00000200x"}},
      {"a write parameter that is no number", "1000|$V|\\f|WRITE|0000000g-00001000/00000200\n", {},
       {"W: Invalid filter log write param: 0000000g-00001000/00000200"}},
      {"a write without a parameter", "1000|$V|\\f|WRITE\n", {},
       {"W: Invalid filter log write entry: 1000|$V|\\f|WRITE"}},
      {"a carriage return stays in the line", "1000|$V|\\f|WRITE|00000000-00001000/00000200\r\n", {},
       {"W: Invalid filter log write param: 00000000-00001000/00000200\r"}},
      {"a truncate", "1000|$V|\\f|TRUNCATE|00000000-00002000/00000000-00000000\n", {"\\f|4|8192|0|1000"}, {}},
      {"a truncate parameter of 34 characters", "1000|$V|\\f|TRUNCATE|00000000-00002000/00000000-0000000\n", {},
       {"W: Invalid filter log truncate param: 00000000-00002000/00000000-0000000"}},
      {"a truncate parameter of 36 characters", "1000|$V|\\f|TRUNCATE|00000000-00002000/00000000-000000000\n", {},
       {"W: Invalid filter log truncate param: 00000000-00002000/00000000-000000000"}},
      {"a truncate without a parameter", "1000|$V|\\f|TRUNCATE\n", {},
       {"W: Invalid filter log truncate entry: 1000|$V|\\f|TRUNCATE"}},
      {"valid data set", "1000|$V|\\f|SETVALID|00000000-00000000/00000001-00000000\n",
       {"\\f|7|0|4294967296|1000"}, {}},
      {"a section for writing", "1000|$V|\\f|SECTION_SYNC|00000004\n", {"\\f|6|0|0|1000"}, {}},
      {"a delete", "1000|$V|\\f|DELETE|00000001\n", {"\\f|3|0|0|1000"}, {}},
      {"a delete taken back is still a delete", "1000|$V|\\f|DELETE|00000000\n", {"\\f|3|0|0|1000"}, {}},
      {"a create", "1000|$V|\\f|CREATE|\n", {"\\f|1|0|0|1000"}, {}},
      {"a line without a line feed at the end", "1000|$V|\\f|CREATE|", {"\\f|1|0|0|1000"}, {}},
      {"a line without \"|\" splits at \":\"", "1000:$V:\\f:CREATE:\n", {"\\f|1|0|0|1000"}, {}},
      {"\"QVR\" on a known volume is a file", "1000|$V|QVR|CREATE|\n", {"QVR|1|0|0|1000"}, {}},
      {"an unknown operation", "1000|$V|\\f|CHMOD|00000000\n", {}, {"W: Unknown filter log operation: CHMOD"}},
      {"a line of three fields", "1000|$V|\\f\n", {}, {"W: Invalid filter log line: 1000|$V|\\f"}},
      {"an empty line", "\n1000|$V|\\f|CREATE|\n", {"\\f|1|0|0|1000"}, {"W: Invalid filter log line: "}},
      {"a name outside the basic plane", "1000|$V|\\\xF0\x9F\x93\x84.txt|CREATE|\n",
       {"\\\xF0\x9F\x93\x84.txt|1|0|0|1000"}, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run within one fixture, so the journal must go or Rows would also return the rows
    // of earlier cases. In the first round there is no file yet, which fs::remove accepts.
    fs::remove(JournalLinuxPath());
    // Nearly all cases use the path \f, so an id remembered from one case would name a row of a
    // journal that has just been removed.
    ChangedFileIdCache::Instance().Clear();
    // Made anew in each round, so it holds the messages of this case alone.
    CapturingLog log;
    EXPECT_EQ(Parse(c.log), state_result::kResultOk);
    EXPECT_EQ(Rows(), c.rows);
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) expected.push_back(message);
    EXPECT_EQ(Messages(log), expected);
  }
}

// A rename is a RENAME line with the old name and a CREATE line with the
// new one; a directory made so is type 5.
TEST_F(ParseFilterLogTest, ACreateRightAfterARenameOfADirectoryIsType5) {
  // The log does not say whether a path is a directory, so type 5 depends on what is found on the
  // disk. Both targets must therefore exist before the parse, one of each kind. The directory docs
  // lies beside the data directory, which makes it Q:\docs.
  fs::create_directories(m_data + "/../docs/new folder");
  std::ofstream(m_data + "/../docs/new file") << "x";
  // Type 5 needs both conditions. The second case has the rename but a plain file, the third has
  // the directory but a DELETE before it, and both give type 1. In the last case the ERROR marker
  // is not an operation, so the CREATE still counts as following the RENAME.
  const LineCase cases[] = {
      {"a directory after a rename", "10|$V|\\docs\\old|RENAME|\n20|$V|\\docs\\new folder|CREATE|\n",
       {"\\docs\\old|2|0|0|10", "\\docs\\new folder|5|0|0|20"}, {}},
      {"a file after a rename", "10|$V|\\docs\\old|RENAME|\n20|$V|\\docs\\new file|CREATE|\n",
       {"\\docs\\old|2|0|0|10", "\\docs\\new file|1|0|0|20"}, {}},
      {"a directory after another line", "10|$V|\\docs\\old|DELETE|00000001\n20|$V|\\docs\\new folder|CREATE|\n",
       {"\\docs\\old|3|0|0|10", "\\docs\\new folder|1|0|0|20"}, {}},
      {"a marker between them changes nothing",
       "10|$V|\\docs\\old|RENAME|\n15|ERROR|QVR|00000009|c0000034\n20|$V|\\docs\\new folder|CREATE|\n",
       {"\\docs\\old|2|0|0|10", "\\docs\\new folder|5|0|0|20"},
       {"E: Error message in filter log: 0x00000009, 0xc0000034."}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(JournalLinuxPath());
    ChangedFileIdCache::Instance().Clear();
    CapturingLog log;
    EXPECT_EQ(Parse(c.log), state_result::kResultOk);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Messages(log), c.messages);
  }
}

// The first ten invalid write parameters are named, the rest counted; each
// line still leaves the file's row.
TEST_F(ParseFilterLogTest, ElevenInvalidWriteParametersGiveTenWarningsAndTheCount) {
  std::string log;
  // The numbers run from bad0 to bad10, so each warning can be told apart. The first ten are named
  // and bad10 is the one left for the count.
  for (int i = 0; i < 11; ++i) log += std::to_string(i) + "|$V|\\f|WRITE|bad" + std::to_string(i) + "\n";
  CapturingLog capture;
  EXPECT_EQ(Parse(log), state_result::kResultOk);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("W: Invalid filter log write param: bad" + std::to_string(i));
  expected.push_back("W: 1 more invalid filter log write params.");
  EXPECT_EQ(Messages(capture), expected);
  // Two checks are needed, because Rows joins ops with files and so can't show a file that has no
  // operations. FileNames reads the files table alone and finds the one row that all eleven lines
  // share.
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(FileNames(), std::vector<std::string>{"\\f"});
}

// The monitor sees its own log and the journal being written; neither is
// journaled. Nor is what the system exclusions list (the data directory
// among them).
TEST_F(ParseFilterLogTest, TheLogTheJournalAndSystemExclusionsAreNotJournaled) {
  const std::string log =
      "10|$V|\\data\\filter_raw.log.1|WRITE|00000000-00000000/00000100\n"
      "10|$V|\\data\\changes.dat|WRITE|00000000-00000000/00001000\n"
      "10|$V|\\data\\other.txt|CREATE|\n"
      "10|$V|\\docs\\kept.txt|CREATE|\n";
  // The exclusion trees are not set up yet, so it is the parser itself that leaves out its log and
  // changes.dat. other.txt in the same directory is still journaled.
  EXPECT_EQ(Parse(log), state_result::kResultOk);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\data\\other.txt|1|0|0|10", "\\docs\\kept.txt|1|0|0|10"}));

  // Without this the rows of the first parse, other.txt among them, would still be there when the
  // second parse is checked.
  fs::remove(JournalLinuxPath());
  InitOptionsSettings();
  // From here on the whole data directory is excluded, and other.txt drops out as well. The trees
  // are released right after the parse, so that they do not act on later tests in the same
  // process.
  InitExclusionTrees();
  EXPECT_EQ(Parse(log), state_result::kResultOk);
  ReleaseExclusionTrees();
  ReleaseOptionsSettings();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\docs\\kept.txt|1|0|0|10"}));
}

// A file of the log as the log spells it keeps its row across parses
// through the id cache, and a clean-up that deletes rows makes the next
// parse find or add the row again.
TEST_F(ParseFilterLogTest, TheIdCacheOutlivesAParseButNotAClear) {
  ASSERT_EQ(Parse("10|$V|\\f|CREATE|\n"), state_result::kResultOk);
  // One path has been seen, so there is one id. The write in the next parse must reuse that row,
  // which FileNames shows by listing \f once.
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 1u);
  ASSERT_EQ(Parse("20|$V|\\f|WRITE|00000000-00000000/00000010\n"), state_result::kResultOk);
  EXPECT_EQ(FileNames(), std::vector<std::string>{"\\f"});
  {
    // The writer has a scope of its own because a journal writer holds the change-journal lock; it
    // must be gone before the next Parse makes another one.
    FilterLogUpdater writer;
    writer.Clear();
  }
  // \g comes first on purpose. The id column has no AUTOINCREMENT, so in the emptied table
  // numbering starts at 1 again and \g gets the id that \f had. A stale cache entry would then
  // show the write to \f as one to \g.
  ASSERT_EQ(Parse("30|$V|\\g|CREATE|\n30|$V|\\f|WRITE|00000000-00000000/00000010\n"), state_result::kResultOk);
  // \f's new row is found anew, not taken from a stale id (which \g now
  // has).
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\g|1|0|0|30", "\\f|0|0|16|30"}));
  // A rename or delete forgets the id.
  ASSERT_EQ(Parse("40|$V|\\f|DELETE|00000001\n"), state_result::kResultOk);
  // \g and \f were both cached after the parse before; the DELETE drops \f and leaves \g.
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 1u);
  // A journal made anew (the file was lost) forgets every id.
  fs::remove(JournalLinuxPath());
  // The same trick with a new file: \h takes id 1, which \g held in the lost journal, so a
  // remembered id would book the write to \g under \h.
  ASSERT_EQ(Parse("50|$V|\\h|CREATE|\n51|$V|\\g|WRITE|00000000-00000000/00000010\n"), state_result::kResultOk);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\h|1|0|0|50", "\\g|0|0|16|51"}));
}

// Lines cross the reads, and a line longer than the buffer makes it grow.
TEST_F(ParseFilterLogTest, LongLinesAndManyLines) {
  const std::string longName = "\\" + std::string(9000, 'n');
  std::string log;
  std::vector<std::string> expected;
  // Each line has its own time, so a line that is lost, doubled or cut where two reads meet shows
  // up in the comparison. The seven names in turn make most lines go to a file that already has
  // its row.
  for (int i = 0; i < 3000; ++i) {
    log += std::to_string(i) + "|$V|\\f" + std::to_string(i % 7) + "|WRITE|00000000-00000000/00000001\n";
    expected.push_back("\\f" + std::to_string(i % 7) + "|0|0|1|" + std::to_string(i));
  }
  log += "5000|$V|" + longName + "|CREATE|\n";
  expected.push_back(longName + "|1|0|0|5000");
  // Follows the long line and has no line feed, so it checks both that reading goes on correctly
  // once the buffer has grown and that the rest at the end of the file is still parsed.
  log += "5001|$V|\\after|CREATE|";
  expected.push_back("\\after|1|0|0|5001");
  EXPECT_EQ(Parse(log), state_result::kResultOk);
  EXPECT_EQ(Rows(), expected);
}

// ---------------------------------------------------------------------------
// Markers

struct MarkerCase {
  const char* name;
  const char* log;
  // Handed to the parser as the flag that an earlier log would have left.
  bool shutdownSeenBefore;
  int64_t shutdownStopTimeBefore;  // when the service was stopped for the machine's shutdown, 0: never
  int32_t result;
  // -1 where the parser must leave the caller's value alone.
  int64_t blindTime;
  bool shutdownSeenAfter;
  // 0 once a STARTUP at or after the stop has used the record up; otherwise the value from before
  // the parse.
  int64_t shutdownStopTimeAfter;
  std::vector<std::string> messages;
};

// A SHUTDOWN sets the flag only if a stop time is recorded and is not later than the SHUTDOWN. A
// STARTUP that finds the flag unset is blind, and it clears the flag in either case. With the stop
// at 350, SHUTDOWN 400 counts and STARTUP 500 is fine; with 450 it does not count and 500 is
// blind, yet the record is used up. With 600 the STARTUP lies before the stop, so the record stays
// for a later one.
TEST_F(ParseFilterLogTest, MarkerLines) {
  constexpr const char* kBlindLine = "E: Filter blind from fresh install or improper shutdown";
  // The result depends on code and status together: SHUTDOWN code 4 is a warning with status
  // c0000189 but an error with c000007f. An error does not undo the shutdown itself, so the flag
  // is still set when the stop time allows it. Of the ERROR codes used here, b and c fail the
  // parse while 9 is just logged.
  const MarkerCase cases[] = {
      {"a log that starts with STARTUP", "500|STARTUP|QVR|00000000|00000000\n", false, 0, changes_result::kResultBlind, 500, false, 0,
       {kBlindLine}},
      {"STARTUP after the previous log's SHUTDOWN", "500|STARTUP|QVR|00000000|00000000\n", true, 0, state_result::kResultOk,
       -1, false, 0, {}},
      {"STARTUP after the previous log's SHUTDOWN with the machine", "500|STARTUP|QVR|00000000|00000000\n", true, 400,
       state_result::kResultOk, -1, false, 0, {}},
      // The monitor alone was stopped cleanly and started again: what
      // changed meanwhile it never saw.
      {"SHUTDOWN then STARTUP", "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n", false, 0,
       changes_result::kResultBlind, 500, false, 0, {kBlindLine}},
      {"SHUTDOWN after the service's stop for the machine's shutdown, then STARTUP",
       "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n", false, 350, state_result::kResultOk, -1,
       false, 0, {}},
      {"SHUTDOWN at the time of the service's stop",
       "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n", false, 400, state_result::kResultOk, -1,
       false, 0, {}},
      {"SHUTDOWN before the service's stop, then a STARTUP after it",
       "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n", false, 450, changes_result::kResultBlind, 500,
       false, 0, {kBlindLine}},
      {"SHUTDOWN and STARTUP both before the service's stop",
       "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n", false, 600, changes_result::kResultBlind, 500,
       false, 600, {kBlindLine}},
      {"the machine's shutdown, then the monitor stopped alone",
       "400|SHUTDOWN|QVR|00000000|60000001\n500|STARTUP|QVR|00000000|00000000\n"
       "600|SHUTDOWN|QVR|00000000|60000001\n700|STARTUP|QVR|00000000|00000000\n",
       false, 350, changes_result::kResultBlind, 700, false, 0, {kBlindLine}},
      {"the later of two STARTUPs", "500|STARTUP|QVR|00000000|00000000\n600|STARTUP|QVR|00000000|00000000\n", false, 0,
       changes_result::kResultBlind, 600, false, 0, {kBlindLine, kBlindLine}},
      {"a clean SHUTDOWN at the end", "400|SHUTDOWN|QVR|00000000|60000001\n", false, 0, state_result::kResultOk, -1, false, 0,
       {}},
      // The STARTUP that uses the record up comes in the next log.
      {"a clean SHUTDOWN with the machine at the end", "400|SHUTDOWN|QVR|00000000|60000001\n", false, 300,
       state_result::kResultOk, -1, true, 300, {}},
      {"SHUTDOWN with an error and no status", "400|SHUTDOWN|QVR|00000007\n", false, 0, changes_result::kResultDriverError, -1, false,
       0, {"E: Filter error (from previous shutdown): 0x00000007"}},
      {"SHUTDOWN with the machine, with an error and no status", "400|SHUTDOWN|QVR|00000007\n", false, 300,
       changes_result::kResultDriverError, -1, true, 300, {"E: Filter error (from previous shutdown): 0x00000007"}},
      {"SHUTDOWN after a volume went away", "400|SHUTDOWN|QVR|00000004|c0000189\n", false, 300, state_result::kResultOk, -1,
       true, 300, {"W: Filter warning (from previous shutdown): 0x00000004, 0xc0000189"}},
      {"SHUTDOWN with another error", "400|SHUTDOWN|QVR|00000004|c000007f\n", false, 0, changes_result::kResultDriverError, -1, false,
       0, {"E: Filter error (from previous shutdown): 0x00000004, 0xc000007f"}},
      {"ERROR without a status", "300|ERROR|QVR|00000009\n", false, 0, state_result::kResultOk, -1, false, 0,
       {"W: Invalid filter log error message: 300|ERROR|QVR|00000009"}},
      {"ERROR", "300|ERROR|QVR|00000009|c0000034\n", false, 0, state_result::kResultOk, -1, false, 0,
       {"E: Error message in filter log: 0x00000009, 0xc0000034."}},
      {"ERROR: the blacklist table was not loaded", "300|ERROR|QVR|0000000c|c0000034\n", false, 0, changes_result::kResultDriverError,
       -1, false, 0, {"E: Error message in filter log: 0x0000000c, 0xc0000034."}},
      {"ERROR: the filter table was not loaded", "300|ERROR|QVR|0000000b|c0000034\n", false, 0, changes_result::kResultDriverError, -1,
       false, 0, {"E: Error message in filter log: 0x0000000b, 0xc0000034."}},
      {"another marker", "300|HELLO|QVR|00000001|00000002\n", false, 0, state_result::kResultOk, -1, false, 0, {}},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The stop time is stored state that a parse may change or leave standing, so each case has to
    // set its own, including 0. The journal needs no reset here: these logs hold markers only and
    // no rows are checked.
    SetShutdownStopTime(c.shutdownStopTimeBefore);
    CapturingLog log;
    int64_t blindTime = -1;
    bool shutdownSeen = c.shutdownSeenBefore;
    EXPECT_EQ(Parse(c.log, &blindTime, &shutdownSeen), c.result);
    EXPECT_EQ(blindTime, c.blindTime);
    EXPECT_EQ(shutdownSeen, c.shutdownSeenAfter);
    EXPECT_EQ(GetShutdownStopTime(), c.shutdownStopTimeAfter);
    EXPECT_EQ(Messages(log), c.messages);
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(ParseFilterLogTest, ALogThatCantBeOpenedLeavesTheJournalAlone) {
  CapturingLog log;
  int64_t blindTime = -1;
  bool shutdownSeen = false;
  // Calls the parser directly, because the helper Parse would first write the log that has to be
  // missing. The 2 at the end of the message is the Windows code for a file not found.
  EXPECT_EQ(ParseFilterLog("Q:\\data\\missing.log", blindTime, shutdownSeen), changes_result::kResultLogUnreadable);
  EXPECT_EQ(Messages(log), std::vector<std::string>{"E: Failed to open filter log Q:\\data\\missing.log for parsing: 2"});
  // The failure comes before the journal is set up, so not even an empty changes.dat is made.
  EXPECT_FALSE(fs::exists(JournalLinuxPath()));
}

TEST_F(ParseFilterLogTest, AJournalThatCantBeSetUpGives0xF0000006) {
  // A directory in the file's place keeps SQLite from opening the database whatever rights the
  // test runs with; taking away file permissions would not stop root.
  fs::create_directory(JournalLinuxPath());
  CapturingLog log;
  EXPECT_EQ(Parse("10|$V|\\f|CREATE|\n"), changes_result::kResultJournalUnavailable);
  EXPECT_EQ(Messages(log), std::vector<std::string>{"E: Failed to update filter log: Failed to prepare filter log"});
}

// A commit that fails (another connection reads the journal past the busy
// time-out): the parse fails with 0xF0000008, the journal is deleted so the
// recovery starts from a sound, empty one, and the scan cache is not
// touched. The next parse makes a fresh journal.
TEST_F(ParseFilterLogTest, AFailedCommitGives0xF0000008AndDeletesTheJournal) {
  // Makes the journal with its tables, which the second connection needs for its SELECT, and puts
  // \before into the scan cache and the id cache for the checks further down.
  ASSERT_EQ(Parse("10|$V|\\before|CREATE|\n"), state_result::kResultOk);
  {
    ScanCache cache;
    ASSERT_TRUE(cache.IsOpen());
  }
  // Lets the commit give up soon instead of waiting out the usual time.
  sqlite_database_testing::SetBusyTimeout(100);
  {
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(JournalLinuxPath().c_str(), &reader), SQLITE_OK);
    // BEGIN alone takes no lock; the SELECT takes the shared lock and the open transaction keeps
    // it. With a rollback journal the parser can still prepare its changes beside such a reader,
    // but needs the file to itself to commit, so the failure comes at the commit and not earlier.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM files;", nullptr, nullptr, nullptr), SQLITE_OK);
    CapturingLog log;
    EXPECT_EQ(Parse("20|$V|\\created|CREATE|\n"), changes_result::kResultJournalWriteFailed);
    bool commitFailed = false;
    // Only the start of the message is compared, since the text in the parentheses comes from the
    // failure itself. rfind with position 0 is a plain "starts with".
    for (const wxString& message : log.Messages())
      commitFailed = commitFailed || Utf8Of(message).rfind("Failed to commit filter log (", 0) == 0;
    EXPECT_TRUE(commitFailed);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
  }
  EXPECT_FALSE(fs::exists(JournalLinuxPath()));
  // SQLite would take a rollback journal left under this name as belonging to the next changes.dat
  // and might play it back into that file.
  EXPECT_FALSE(fs::exists(JournalLinuxPath() + "-journal"));
  {
    // \created was in the failed log and is not listed, so the content lists are changed only for
    // operations that reached the journal. \before is there from the first parse.
    ScanCache cache;
    EXPECT_EQ(Strings(cache.GetFsContents(nullptr, false, nullptr)), std::vector<std::string>{"Q:\\before"});
  }
  // The reader finds nothing recorded, and a later parse starts afresh.
  EXPECT_EQ(ChangesDatabase().GetChangedFiles(100).GetCount(), 0u);
  // Nor does the id cache name rows of the deleted file: a write to a
  // file seen before gets a row of the new journal.
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);
  // \later comes first so that it takes id 1 in the new journal, the id \before had in the deleted
  // one.
  sqlite_database_testing::SetBusyTimeout(-1);
  EXPECT_EQ(Parse("30|$V|\\later|CREATE|\n31|$V|\\before|WRITE|00000000-00000000/00000010\n"), state_result::kResultOk);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\later|1|0|0|30", "\\before|0|0|16|31"}));
}

// A log whose changes did not reach the journal stays for the next pass,
// which reads its markers again: the start after the machine's shutdown
// does not use the recorded stop up before then.
TEST_F(ParseFilterLogTest, ALogKeptForTheNextPassKeepsTheShutdownStopTime) {
  // The CREATE between the markers gives the transaction something to write. With markers alone
  // there would be nothing to commit and the reader's lock would not matter.
  const std::string log =
      "400|SHUTDOWN|QVR|00000000|60000001\n450|$V|\\f|CREATE|\n500|STARTUP|QVR|00000000|00000000\n";
  ASSERT_EQ(Parse("10|$V|\\before|CREATE|\n"), state_result::kResultOk);
  SetShutdownStopTime(350);
  sqlite_database_testing::SetBusyTimeout(100);
  {
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(JournalLinuxPath().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM files;", nullptr, nullptr, nullptr), SQLITE_OK);
    CapturingLog quiet;
    EXPECT_EQ(Parse(log), changes_result::kResultJournalWriteFailed);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
  }
  // The STARTUP at 500 has been read, but the record must stay until the log is done with. Were it
  // 0 now, the SHUTDOWN at 400 would not count in the next pass and the same STARTUP would be
  // reported as blind.
  EXPECT_EQ(GetShutdownStopTime(), 350);
  sqlite_database_testing::SetBusyTimeout(-1);
  int64_t blindTime = -1;
  // Parse starts with the flag at false, so the good result rests on the log's own SHUTDOWN and on
  // the stop time of 350 that was kept. This time the record is used up.
  EXPECT_EQ(Parse(log, &blindTime), state_result::kResultOk);
  EXPECT_EQ(blindTime, -1);
  EXPECT_EQ(GetShutdownStopTime(), 0);
}

// ---------------------------------------------------------------------------
// The scan cache

// Created files join both content lists; renamed and deleted ones leave
// them; within a file the last line for a path decides.
TEST_F(ParseFilterLogTest, CreatedAndRemovedPathsUpdateTheScanCache) {
  {
    // Fills both lists with the same two paths and closes the cache before the parse, which works
    // on it through its own access.
    ScanCache cache;
    ASSERT_EQ(cache.AddSetContents(testing_support::List({"Q:\\docs\\old", "Q:\\docs\\kept"})), 0);
    ASSERT_EQ(cache.AddFsContents(testing_support::List({"Q:\\docs\\old", "Q:\\docs\\kept"})), 0);
  }
  // \docs\temp is created and then deleted and ends up in neither list; \docs\again has the
  // opposite order and ends up in both. A WRITE changes neither list. The last line's device has
  // no drive in the volume table, so there is no Q: path to add, although the operation is
  // journaled.
  ASSERT_EQ(Parse("10|$V|\\docs\\old|RENAME|\n"
                  "10|$V|\\docs\\new|CREATE|\n"
                  "20|$V|\\docs\\temp|CREATE|\n"
                  "30|$V|\\docs\\temp|DELETE|00000001\n"
                  "40|$V|\\docs\\again|DELETE|00000001\n"
                  "50|$V|\\docs\\again|CREATE|\n"
                  "60|$V|\\docs\\kept|WRITE|00000000-00000000/00000010\n"
                  "70|\\Device\\Unknown|\\x|CREATE|\n"),
            state_result::kResultOk);
  ScanCache cache;
  const std::vector<std::string> expected = {"Q:\\docs\\again", "Q:\\docs\\kept", "Q:\\docs\\new"};
  std::vector<std::string> set = Strings(cache.GetSetContents(nullptr, false, nullptr));
  std::vector<std::string> fsContents = Strings(cache.GetFsContents(nullptr, false, nullptr));
  // Sorted because the test is about which paths are in the lists and not about the order in which
  // the cache returns them.
  std::sort(set.begin(), set.end());
  std::sort(fsContents.begin(), fsContents.end());
  EXPECT_EQ(set, expected);
  EXPECT_EQ(fsContents, expected);
  // A volume the table doesn't know is journaled as the log names it.
  EXPECT_EQ(Rows().back(), "\\x|1|0|0|70");
}

}  // namespace
