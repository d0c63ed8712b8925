/*
 * Feeds simulated file operations to the filter and checks which names reach the log. Most tests
 * open files in a feed, watch the whole volume, deliver writes or renames, then dump the log and
 * compare its bytes; failed names are looked for in the trace output, and one test calls the
 * short-name check directly. The name cache, its entry count and the trace mask belong to the
 * driver and not to a feed, so a loop that reuses file object numbers has to empty the cache
 * between its cases.
 */
#include "filter/RecordNames.h"

#include "filter/DebugTrace.h"
#include "filter/FilterLogLine.h"
#include "filter/testing/FilterFixture.h"
#include "filter/testing/Operations.h"

#include <cstdio>
#include <string>
#include <vector>

namespace filter_testing {
namespace {

class RecordNamesTest : public FilterTest {};

TEST_F(RecordNamesTest, ShortNameComponentsAreLoggedWithTheirLongNames) {
  OperationFeed feed(U16(kVolume));
  feed.AddShortName(u"\\PROGRA~1", u"Program Files");
  // Listed under the parent's long name, while the file is opened with both parts short: the
  // expected line needs both components expanded.
  feed.AddShortName(u"\\Program Files\\LONGFI~1.TXT", u"longfilename.txt");
  feed.OpenFile(1, u"\\PROGRA~1\\LONGFI~1.TXT");
  feed.OpenFile(2, u"\\PROGRA~1\\a much longer name.txt");
  WatchWholeVolume();
  feed.Deliver(Write(1, 0, 1));
  feed.Deliver(Write(2, 0, 1));
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(Line("\\Program Files\\longfilename.txt", "WRITE|00000000-00000000/00000001") +
                                         Line("\\Program Files\\a much longer name.txt",
                                              "WRITE|00000000-00000000/00000001"))));
}

TEST_F(RecordNamesTest, ComponentsThatCanBeShortNames) {
  struct Case {
    const char* component;
    bool cannot;
  };
  // The limits are 8 characters, one dot and 3 more. "ABCDEFGHI.TX" has only 12 characters in all
  // but 9 before the dot; "file.html" has 4 after it; "A." passes with nothing after its dot.
  const Case cases[] = {
      {"README", false},     {"A.TXT", false},    {"ABCDEFGH.TXT", false}, {"PROGRA~1", false},
      {".profile", true},    {"a.b.c", true},     {"ABCDEFGHI", true},     {"file.html", true},
      {"ABCDEFGHI.TX", true}, {"ABCDEFGHIJKLM", true}, {"A.", false},
  };
  for (const Case& c : cases) {
    std::u16string text = U16(c.component);
    UNICODE_STRING component;
    component.Buffer = text.data();
    // Length counts bytes: "README" gives 12.
    component.Length = static_cast<USHORT>(text.size() * 2);
    component.MaximumLength = component.Length;
    EXPECT_EQ(QVRCannotBeShortName(&component) != FALSE, c.cannot) << c.component;
  }
}

TEST_F(RecordNamesTest, LongPathsAreCutOrDropped) {
  struct Case {
    size_t length;  // of the whole path, its leading "\" included
    size_t logged;  // characters of the logged path; 0: not logged
  };
  // The query buffer's 776 bytes hold a 4-byte length and 386 characters. So 387 fails with
  // STATUS_BUFFER_OVERFLOW (0x80000005) and is dropped, while 384 and 386 pass the query and are
  // cut to 383.
  const Case cases[] = {{383, 383}, {384, 383}, {386, 383}, {387, 0}, {500, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    OperationFeed feed(U16(kVolume));
    // The leading "\dir\" is 5 characters, so a length of 383 takes 378 of "x".
    std::u16string path = u"\\dir\\" + std::u16string(c.length - 5, u'x');
    feed.OpenFile(1, path);
    WatchWholeVolume();
    QVRTraceMask = kTraceFailures;
    feed.Deliver(Write(1, 0, 1));
    QVRTraceMask = 0;
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
    std::string expected =
        c.logged == 0 ? "" : Line(std::string(path.begin(), path.begin() + c.logged), "WRITE|00000000-00000000/00000001");
    EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(expected)));
    if (c.logged == 0) {
      EXPECT_NE(DebugOutput().find("[-=Error 0x80000005 Getting Name=-]"), std::string::npos);
    }
    remove(LinuxPath("changes.log").c_str());
    // The next case opens file object 1 again with another path; a name left in the cache could
    // answer for it.
    QVRNameDeleteAllNames();
  }
}

TEST_F(RecordNamesTest, ARefusedNameQueryDropsTheRecord) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\a");
  feed.SetNameQueryStatus(1, STATUS_ACCESS_DENIED);
  WatchWholeVolume();
  QVRTraceMask = kTraceFailures;
  feed.Deliver(Write(1, 0, 1));
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  EXPECT_EQ(LogBytes(), "");
  EXPECT_NE(DebugOutput().find("Could not retrieve real path name for record: [-=Error 0xc0000022 Getting Name=-]\n"),
            std::string::npos);
}

TEST_F(RecordNamesTest, TheCacheEmptiesPastTwoThousandNames) {
  OperationFeed feed(U16(kVolume));
  WatchWholeVolume();
  FilterDriverState& driver = QVRDriver();
  for (ULONG_PTR id = 1; id <= 2001; ++id) {
    feed.OpenFile(id, U16("\\f" + std::to_string(id)));
    feed.Deliver(Write(id, 0, 1));
    // Exactly 2000 names may stay; only the next one goes past the limit.
    if (id == 2000) {
      EXPECT_EQ(driver.nameEntryCount.load(), 2000);
    }
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  }
  // The 2001st name emptied the cache and is its only entry.
  EXPECT_EQ(driver.nameEntryCount.load(), 1);
  // A later write through a cached handle takes its name from the cache;
  // one whose name went queries the file system again.
  feed.Deliver(Write(2001, 1, 1));
  EXPECT_EQ(driver.nameEntryCount.load(), 1);
  feed.Deliver(Write(5, 1, 1));
  EXPECT_EQ(driver.nameEntryCount.load(), 2);
}

TEST_F(RecordNamesTest, ARenameGivesTheFileObjectItsNewName) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\old");
  WatchWholeVolume();
  feed.Deliver(Write(1, 0, 1));
  feed.Deliver(Rename(1, "\\new"));
  feed.Deliver(Write(1, 1, 1));
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  // Three operations give four lines, as the rename writes one under each name. The last line
  // shows that the name cached by the first write is not used after the rename.
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(Line("\\old", "WRITE|00000000-00000000/00000001") + Line("\\old", "RENAME|") +
                                         Line("\\new", "CREATE|") + Line("\\new", "WRITE|00000000-00000001/00000001"))));
}

TEST_F(RecordNamesTest, NoEntryForTheNameGivesOutOfBuffers) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\a");
  feed.OpenFile(2, u"\\b");
  WatchWholeVolume();
  feed.Deliver(Write(1, 0, 1));  // cached
  FilterDriverState& driver = QVRDriver();
  // With the one real entry this makes 5000, the limit, so the next name gets no entry.
  driver.nameEntryCount += kNameCacheLimit - 1;
  QVRTraceMask = kTraceFailures;
  feed.Deliver(Write(2, 0, 1));
  EXPECT_NE(DebugOutput().find("[-=Out Of Buffers=-]"), std::string::npos);
  // The cache was emptied: its one real entry is gone.
  EXPECT_EQ(driver.nameEntryCount.load(), kNameCacheLimit - 1);
  // Takes back the invented part, so that the count matches the real entries again.
  driver.nameEntryCount -= kNameCacheLimit - 1;
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(Line("\\a", "WRITE|00000000-00000000/00000001"))));
}

}  // namespace
}  // namespace filter_testing
