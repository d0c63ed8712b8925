/*
 * Feeds manifest streams to SqliteManifest::LoadFromStream and checks its result, the rows it
 * leaves and the messages it logs. One table of records serves twice: it is written out as a
 * stream, and it gives the file names and sums of the rows that stream must become. Stored rows
 * are read back through a second connection as sorted text, so a comparison depends neither on row
 * order nor on what the loading connection has not committed. Tests of failing loads first store
 * some content, then require that exactly this content is still there.
 */
#include "common/state/SqliteManifest.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/WorkerThread.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ManifestSums.h"
#include "common/testing/ScopedLocale.h"
#include "common/testing/Utf8.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/stream.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::testing::MakeTestDirectory;
using testing_support::CapturingLog;
using testing_support::Crc32c;
using testing_support::Rows;
using testing_support::ScopedLocale;
using testing_support::StoredSum;
using testing_support::Utf8;

// The record sum of a name line and its patch lines: the name's bytes, then
// each line without its first field.
uint32_t RecordSum(const std::string& name, const std::vector<std::string>& lines) {
  std::string text = name;
  // Cuts at the first colon: "1:2:3" adds "2:3". A line without a colon would be added whole,
  // since npos + 1 wraps to 0.
  for (const std::string& line : lines) text += line.substr(line.find(':') + 1);
  return Crc32c(text);
}

std::string Hex8(uint32_t sum, bool upper = false) {
  // Eight digits and the terminating NUL; the format pads with zeros, so 0xAB gives "000000ab" and
  // the length is the one the loader demands.
  char text[9];
  std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", sum);
  return text;
}

std::string Joined(const std::vector<std::string>& lines) {
  // An empty string becomes an empty line, which is what ends a record or a section.
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A stream of the chunks in order, each read whole when the buffer allows;
// `before` runs before a chunk's first byte is handed out. At the end it
// reports the end of the stream or, with `failAtEnd`, a read error.
class ChunkStream : public wxInputStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks, bool failAtEnd = false,
                       std::function<void(size_t)> before = nullptr)
      : m_chunks(std::move(chunks)), m_failAtEnd(failAtEnd), m_before(std::move(before)) {}

 protected:
  // One chunk per read at most, as a network stream hands out what has
  // arrived.
  bool CanRead() const override { return false; }

  size_t OnSysRead(void* buffer, size_t size) override {
    // Steps over a chunk that is used up and over empty ones, so a read returns 0 bytes only at
    // the end. Load("") makes one empty chunk and thus meets the end at its first read.
    while (m_index < m_chunks.size() && m_offset == m_chunks[m_index].size()) {
      ++m_index;
      m_offset = 0;
    }
    if (m_index == m_chunks.size()) {
      // The loader tells a finished stream from a broken one by this value alone, as both give 0
      // bytes.
      m_lasterror = m_failAtEnd ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
      return 0;
    }
    // An offset of 0 means nothing of this chunk has gone out yet, so a chunk larger than the
    // reader's buffer still triggers the call once. Empty chunks never trigger it.
    if (m_offset == 0 && m_before) m_before(m_index);
    const std::string& chunk = m_chunks[m_index];
    const size_t count = std::min(size, chunk.size() - m_offset);
    std::memcpy(buffer, chunk.data() + m_offset, count);
    m_offset += count;
    return count;
  }

 private:
  std::vector<std::string> m_chunks;
  bool m_failAtEnd;
  std::function<void(size_t)> m_before;
  // The chunk being handed out and how many of its bytes are gone; the offset returns to 0
  // whenever the index moves on.
  size_t m_index = 0;
  size_t m_offset = 0;
};

// The constants below are built from this one at start-up, in the order they are defined, so it
// has to stay above them.
const std::string kFolder = "C:\\Users\\ann\\";
const std::string kMarks = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";  // U+21B5 U+23CE U+240D
// Holds two-byte sequences (U+00DC, U+00EF) and a four-byte one (U+1F600), which needs a surrogate
// pair where wide characters have 16 bits.
const std::string kUmlautName = kFolder + "\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt";

// Forty digits make a full digest of 20 bytes.
std::string Hash(char digit) { return std::string(40, digit); }

// One file record of a stream.
struct Record {
  // The name as it travels in the stream, with marks in place of line feeds.
  std::string name;
  std::vector<std::string> lines;
  // What FixtureLines writes after the patch lines: the computed sum in lower or upper case, no
  // sum line at all, or eight zeros. The loader must store the computed sum in all four cases.
  enum Sum { kRight, kRightUpperCase, kNone, kWrong } sum = kRight;
};

// Patch lines come in three lengths. Eight fields are backup time, mtime, ctime, size, compressed
// size, hash, patch size and attributes; six leave out ctime and attributes; five leave out the
// backup time too. Tests take wrongsum.txt as kRecords[5] and the umlaut name as kRecords[8], so a
// record inserted before them shifts those indexes.
const std::vector<Record> kRecords = {
    {kFolder + "live.txt",
     {"1300000000:1290000000:1280000000:1024:512:" + Hash('1') + ":600:40",
      "1300000100:1290000100:1280000000:2048:1024:" + Hash('2') + ":700:40"}},
    // Its last line a deletion: every line goes to deleted_patches.
    {kFolder + "gone.txt",
     {"1300000000:1290000000:1280000000:10:5:" + Hash('3') + ":6:40", "1300000200:1290000000:1280000000:-1:0::0:0"}},
    {kFolder + "six.txt", {"1300000300:1290000300:77:33:abcdef0123456789ABCDEF0123456789abcdef01:40"},
     Record::kRightUpperCase},
    {kFolder + "five.txt", {"1290000400:88:44:" + Hash('5') + ":50"}},
    {kFolder + "nosum.txt", {"1300000000:1290000000:1280000000:1:1:" + Hash('6') + ":1:20"}, Record::kNone},
    {kFolder + "wrongsum.txt", {"1300000000:1290000000:1280000000:2:2:" + Hash('7') + ":2:20"}, Record::kWrong},
    {kFolder + "bare.txt", {}},
    {kFolder + "LIVE.txt", {"1300000000:1290000000:1280000000:3:3:" + Hash('8') + ":3:20"}},
    {kUmlautName, {"1300000000:1290000000:1280000000:4:4:" + Hash('9') + ":4:20"}},
    {kFolder + "two" + kMarks + "lines.txt", {"1300000000:1290000000:1280000000:5:5:" + Hash('a') + ":5:20"}},
};

// The lines of a stream: a USER section, then the records in a FILES
// section. Gives the line number of the wrong sum's record end.
std::vector<std::string> FixtureLines(int* wrongSumEnd = nullptr) {
  // The value starts after the first bar, so "a|b|c" is key "a" with value "b|c", and "solo" is a
  // key with an empty value. The empty line closes the section.
  std::vector<std::string> lines = {"USER", "_hash|0123456789abcdef0123456789abcdef01234567", "a|b|c", "solo", "", "FILES"};
  for (const Record& record : kRecords) {
    lines.push_back(record.name);
    lines.insert(lines.end(), record.lines.begin(), record.lines.end());
    const uint32_t sum = RecordSum(record.name, record.lines);
    if (record.sum == Record::kRight) lines.push_back(Hex8(sum));
    if (record.sum == Record::kRightUpperCase) lines.push_back(Hex8(sum, true));
    if (record.sum == Record::kWrong) lines.push_back("00000000");
    lines.push_back("");
    // The loader compares sums at the empty line just added, and the count of lines so far is that
    // line's number counted from 1. Here it is 31: 6 lines up to FILES, then 5, 5, 4, 4, 3 and 4
    // for the records up to wrongsum.txt.
    if (record.sum == Record::kWrong && wrongSumEnd) *wrongSumEnd = static_cast<int>(lines.size());
  }
  // Closes the FILES section; without it the load would fail as a stream cut short.
  lines.push_back("");
  return lines;
}

// The rows a manifest holds, as text, each table's rows sorted.
struct Content {
  std::vector<std::string> files;    // filename|checksum
  std::vector<std::string> patches;  // filename|backuptime|mtime|ctime|filesize|compressedsize|HEX|patchsize|attribs
  std::vector<std::string> deleted;
  std::vector<std::string> user;  // key|value
  // Compares row by row in order, so both sides must have been sorted.
  bool operator==(const Content& other) const {
    return files == other.files && patches == other.patches && deleted == other.deleted && user == other.user;
  }
};

// GoogleTest prints both contents through this when a comparison fails; an empty table shows as
// [].
std::ostream& operator<<(std::ostream& out, const Content& content) {
  for (const auto* table : {&content.files, &content.patches, &content.deleted, &content.user}) {
    out << "[";
    for (const std::string& row : *table) out << "\n  " << row;
    out << "]\n";
  }
  return out;
}

// The queries name no order, so SQLite may return rows in any; both sides are sorted by bytes
// instead.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

Content Expected(std::vector<std::string> files, std::vector<std::string> patches, std::vector<std::string> deleted,
                 std::vector<std::string> user) {
  return Content{Sorted(std::move(files)), Sorted(std::move(patches)), Sorted(std::move(deleted)), Sorted(std::move(user))};
}

// The checksum column holds an integer, so the row carries the StoredSum form in decimal, not the
// hexadecimal digits of the stream.
std::string FileRow(const std::string& name, uint32_t sum) { return name + "|" + std::to_string(StoredSum(sum)); }

// What the fixture stream loads into, worked out by hand.
Content FixtureContent() {
  const std::string live = kFolder + "live.txt";
  const std::string gone = kFolder + "gone.txt";
  const std::string lines = kFolder + "two\nlines.txt";  // the marks become a line feed
  // SQL's hex() writes capitals, whatever the case of the digits in the stream.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  std::vector<std::string> files;
  for (const Record& record : kRecords) {
    std::string stored = record.name;
    if (stored.find(kMarks) != std::string::npos) stored = lines;
    // The sum is taken from the name as received, marks included, although the stored name has a
    // line feed there. It is also the expected value for the records whose sum line is absent or
    // wrong.
    files.push_back(FileRow(stored, RecordSum(record.name, record.lines)));
  }
  // Attributes are read as octal: 40 is stored as 32, and 20 as 16. Fields a short line lacks
  // become 0, so five.txt has backup time 0. Both lines of gone.txt are in the deleted list
  // because its last one has size -1, and bare.txt has a file row but no versions.
  return Expected(files,
                  {
                      live + "|1300000000|1290000000|1280000000|1024|512|" + Hash('1') + "|600|32",
                      live + "|1300000100|1290000100|1280000000|2048|1024|" + Hash('2') + "|700|32",
                      kFolder + "six.txt|1300000300|1290000300|0|77|33|" + upper + "|40|0",
                      kFolder + "five.txt|0|1290000400|0|88|44|" + Hash('5') + "|50|0",
                      kFolder + "nosum.txt|1300000000|1290000000|1280000000|1|1|" + Hash('6') + "|1|16",
                      kFolder + "wrongsum.txt|1300000000|1290000000|1280000000|2|2|" + Hash('7') + "|2|16",
                      kFolder + "LIVE.txt|1300000000|1290000000|1280000000|3|3|" + Hash('8') + "|3|16",
                      kUmlautName + "|1300000000|1290000000|1280000000|4|4|" + Hash('9') + "|4|16",
                      lines + "|1300000000|1290000000|1280000000|5|5|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|5|16",
                  },
                  {
                      gone + "|1300000000|1290000000|1280000000|10|5|" + Hash('3') + "|6|32",
                      gone + "|1300000200|1290000000|1280000000|-1|0||0|0",
                  },
                  {"_hash|0123456789abcdef0123456789abcdef01234567", "a|b|c", "solo|"});
}

// A manifest file of its own for each test.
class ManifestStreamTest : public ::testing::Test {
 protected:
  ManifestStreamTest() : m_file(MakeTestDirectory("manifest"), "manifest.dat") {}

  // Done here and not in the constructor because the ASSERT macros return from a void function; a
  // failure here also keeps the test body from running.
  void SetUp() override {
    m_manifest = SqliteManifest::Create(m_file.windowsPath, false);
    ASSERT_TRUE(m_manifest->IsOpen());
  }

  // The text goes in as a single chunk and may contain NUL bytes, since its length is kept.
  bool Load(const std::string& text) {
    ChunkStream stream({text});
    return m_manifest->LoadFromStream(stream);
  }

  // Reads through a connection of its own, which sees only committed rows.
  Content Stored() const {
    SqliteDatabase db;
    db.Open(m_file.windowsPath);
    const char* lines =
        "SELECT filename, backuptime, mtime, ctime, filesize, compressedsize, hex(hash), patchsize, attribs "
        "FROM files JOIN %s ON files.rowid=file_id";
    // IFNULL makes a missing value read as NULL, so it can't pass for the empty text that a key
    // without a bar must get. The joins show a version only if its file row exists.
    return Content{Sorted(Rows(db, "SELECT filename, checksum FROM files")),
                   Sorted(Rows(db, wxString::Format(lines, "patches"))),
                   Sorted(Rows(db, wxString::Format(lines, "deleted_patches"))),
                   Sorted(Rows(db, "SELECT key, IFNULL(value, 'NULL') FROM user"))};
  }

  // A small content that the failing loads must leave as it is.
  void LoadPrevious() {
    // The three line feeds after the patch line end that line, the record and the FILES section,
    // in this order. The load replaces whatever the manifest held, so this can be called again
    // between cases.
    ASSERT_TRUE(Load("FILES\nC:\\old.txt\n1:2:3:4:5:" + Hash('f') + ":6:7\n\n\nUSER\nk|v\n\n"));
    m_previous = Stored();
    // With an empty previous content, the later comparisons could not tell a kept content from a
    // deleted one. A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(m_previous.files.size(), 1u);
  }

  // Declared before m_manifest, so it is destroyed after the manifest reference has been released.
  testing_support::DatabaseFile m_file;
  SqliteManifestRef m_manifest;
  Content m_previous;
};

// ---------------------------------------------------------------------------

TEST_F(ManifestStreamTest, AStreamLoadsIntoTheExpectedRowsAndSums) {
  LoadPrevious();
  ASSERT_TRUE(m_manifest->QueryFile("C:\\old.txt", 0));  // the file cache is built
  const std::shared_ptr<const CompactPathSet> held = m_manifest->GetFileCache();

  int wrongSumEnd = 0;
  const std::string text = Joined(FixtureLines(&wrongSumEnd));
  CapturingLog log;
  // A wrong sum is reported but does not fail the load.
  ASSERT_TRUE(Load(text));
  EXPECT_EQ(Stored(), FixtureContent());
  EXPECT_EQ(1, m_manifest->GetLastLoadWrongSums()) << "counted for the run's history";
  const uint32_t computed = RecordSum(kFolder + "wrongsum.txt", kRecords[5].lines);
  // The stream's sum comes first, then the computed one. Comparing the whole list also shows that
  // the missing sum and the upper-case one raise no message.
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: Incorrect file record checksum (00000000 expected " +
                                                      Hex8(computed) + ") for file '" + kFolder + "wrongsum.txt' (" +
                                                      std::to_string(wrongSumEnd) + ")"}));

  // The cache of the old content is gone; a holder's copy is not.
  EXPECT_FALSE(m_manifest->QueryFile("C:\\old.txt", 0));
  EXPECT_TRUE(m_manifest->QueryFile(Utf8(kFolder + "live.txt"), 0));
  // Its last line is a deletion, so its earlier version lies in deleted_patches as well and is not
  // found.
  EXPECT_FALSE(m_manifest->QueryFile(Utf8(kFolder + "gone.txt"), 0));
  EXPECT_EQ(*held, (CompactPathSet{"C:\\old.txt"}));
  // The manifest hash is the value of the user key _hash.
  EXPECT_EQ(m_manifest->GetManifestHash(), "0123456789abcdef0123456789abcdef01234567");

  // The sums kept are those the manifest gives out to extend.
  int32_t sum = 0;
  ASSERT_TRUE(m_manifest->GetPatchInfo(Utf8(kUmlautName), -1, &sum));
  EXPECT_EQ(sum, StoredSum(RecordSum(kUmlautName, kRecords[8].lines)));
  const std::unique_ptr<PatchInfo> six = m_manifest->GetPatchInfo(Utf8(kFolder + "six.txt"), 0);
  ASSERT_TRUE(six);
  // The stream mixes the case of these digits; the hash is stored as bytes and comes back in lower
  // case.
  EXPECT_EQ(six->GetHash(), "abcdef0123456789abcdef0123456789abcdef01");
}

TEST_F(ManifestStreamTest, AStreamCutAnywhereFailsAndKeepsThePreviousContent) {
  const std::vector<std::string> lines = FixtureLines();
  const std::string text = Joined(lines);
  // Where a stream may end: before anything, and after each section.
  const size_t userEnd = text.find("\n\nFILES\n") + 2;
  const std::set<size_t> wholeStreams = {0, userEnd, text.size()};

  ASSERT_TRUE(Load(text));
  const Content loaded = Stored();
  size_t lineStart = 0;
  for (const std::string& line : lines) {
    const size_t lineEnd = lineStart + line.size() + 1;
    // Each line is cut in its middle and after its line feed: "USER" at offsets 2 and 5. For an
    // empty line the middle is its start, which is the end of the line before.
    for (const size_t cut : {lineStart + line.size() / 2, lineEnd}) {
      if (cut >= text.size()) continue;
      CapturingLog log;
      const bool whole = wholeStreams.count(cut) != 0;
      EXPECT_EQ(Load(text.substr(0, cut)), whole) << "cut at " << cut;
      if (whole) {
        // The shorter stream has just replaced the content by its USER section alone; the full
        // content must be back before the next cut is compared with it.
        ASSERT_TRUE(Load(text));
        continue;
      }
      EXPECT_EQ(Stored(), loaded) << "cut at " << cut;
      // At a line's end inside a section, the reader meets the end itself.
      if (cut == lineEnd) {
        const std::vector<std::string> messages = log.LevelledMessages();
        ASSERT_FALSE(messages.empty()) << cut;
        // Only the last message counts, as cuts after wrongsum.txt log its wrong sum first. Cuts
        // in mid-line are left out because they may fail with another message, such as that for
        // half a section name.
        EXPECT_EQ(messages.back(), "E: Unexpected end-of-manifest") << cut;
      }
    }
    lineStart = lineEnd;
  }
}

TEST_F(ManifestStreamTest, AReadErrorOrAnOverlongLineIsNoEnd) {
  LoadPrevious();
  // 17 MiB, chosen to be more than the line reader holds.
  const std::string longLine(17 << 20, 'x');
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    bool failAtEnd;
    std::vector<std::string> messages;
  } cases[] = {
      {"a read error between sections", {"USER\nk|new\n\n"}, true, {"E: Unexpected end-of-manifest"}},
      {"a read error inside a record", {"FILES\nC:\\new.txt\n1:2:3:4:5:h:6:7\n"}, true, {"E: Unexpected end-of-manifest"}},
      {"an overlong line between sections", {"USER\nk|new\n\n", longLine}, false, {"E: Manifest line too long (4)"}},
      {"an overlong name", {"FILES\n", longLine, "\n\n\n"}, false, {"E: Manifest line too long (2)"}},
  };
  for (const auto& c : cases) {
    CapturingLog log;
    ChunkStream stream(c.chunks, c.failAtEnd);
    EXPECT_FALSE(m_manifest->LoadFromStream(stream)) << c.what;
    EXPECT_EQ(log.LevelledMessages(), c.messages) << c.what;
    EXPECT_EQ(Stored(), m_previous) << c.what;
  }
}

TEST_F(ManifestStreamTest, MalformedStreamsFailWithTheirMessageAndKeepThePreviousContent) {
  LoadPrevious();
  const std::string patch = "1:2:3:4:5:" + Hash('1') + ":6:7";
  // The right sum for this name with this one line, so the case that uses it fails for the patch
  // line that follows and not for the sum.
  const std::string sum = Hex8(RecordSum("C:\\a", {patch}));
  // Numbers in parentheses are lines counted from 1. A duplicate file is found at its name line,
  // because the name is inserted at once; a duplicate backup time is found only at the empty line
  // after the record, because versions are inserted there. The warning shows a name with its
  // marks, as received, and not with the stored line feeds.
  const struct {
    const char* what;
    std::string stream;
    std::vector<std::string> messages;  // an import error's engine text is left out: "(...)"
  } cases[] = {
      {"an unknown section", "\nFILE\n\n", {"E: Unknown manifest section 'FILE' (2)"}},
      {"a section name in lower case", "files\n\n", {"E: Unknown manifest section 'files' (1)"}},
      {"a section line with a carriage return", "FILES\r\n\n", {"E: Unknown manifest section 'FILES\r' (1)"}},
      {"a stream ending inside USER", "USER\nk|v\n", {"E: Unexpected end-of-manifest"}},
      {"a stream ending inside FILES", "FILES\nC:\\a\n\n", {"E: Unexpected end-of-manifest"}},
      {"a stream ending inside a record", "FILES\nC:\\a", {"E: Unexpected end-of-manifest"}},
      {"a duplicate file",
       "FILES\nC:\\a\n\nC:\\b\n\nC:\\a\n\n\n",
       {"W: Found duplicate file 'C:\\a' in manifest (6)", "E: Error importing manifest: (...) (6)\n"}},
      {"a duplicate file named with line feeds",
       "FILES\nC:\\a" + kMarks + "b\n\nC:\\a" + kMarks + "b\n\n\n",
       {"W: Found duplicate file 'C:\\a" + kMarks + "b' in manifest (4)", "E: Error importing manifest: (...) (4)\n"}},
      {"a patch line after the sum", "FILES\nC:\\a\n" + patch + "\n" + sum + "\n" + patch + "\n\n\n",
       {"E: Dangling patchline after file record sum (5)"}},
      {"a patch line of nine fields", "FILES\nC:\\a\n1:2:3:4:5:h:6:7:8\n\n\n", {"E: Invalid patchline (3)"}},
      {"a patch line of four fields", "FILES\nC:\\a\n1:2:3:4\n\n\n", {"E: Invalid patchline (3)"}},
      {"a sum of seven digits", "FILES\nC:\\a\n1234567\n\n\n", {"E: Invalid file record sum '1234567' (3)"}},
      {"a sum of nine digits", "FILES\nC:\\a\n123456789\n\n\n", {"E: Invalid file record sum '123456789' (3)"}},
      {"a sum that is no hexadecimal", "FILES\nC:\\a\n1234567g\n\n\n", {"E: Invalid file record sum '1234567g' (3)"}},
      {"two versions with one backup time",
       "FILES\nC:\\a\n" + patch + "\n" + patch + "\n\n\n",
       {"W: Found duplicate timestamp 1 for file 'C:\\a' (5)", "E: Error importing manifest: (...) (5)\n"}},
  };
  for (const auto& c : cases) {
    CapturingLog log;
    EXPECT_FALSE(Load(c.stream)) << c.what;
    std::vector<std::string> messages = log.LevelledMessages();
    for (std::string& message : messages) {
      const std::string prefix = "E: Error importing manifest: ";
      // The search runs from the end because the engine's text may have parentheses of its own;
      // the last ones hold the line number, which is kept for the comparison. If the engine's text
      // is empty, nothing is replaced and the case fails.
      const size_t end = message.rfind(" (");
      if (message.compare(0, prefix.size(), prefix) == 0 && end != std::string::npos && end > prefix.size())
        message = prefix + "(...)" + message.substr(end);
    }
    EXPECT_EQ(messages, c.messages) << c.what;
    EXPECT_EQ(Stored(), m_previous) << c.what;
  }
}

TEST_F(ManifestStreamTest, EdgeCasesThatLoad) {
  const std::string patch = "5:1:2:3:4:" + Hash('1') + ":6:40";
  const std::string deletion = "9:1:2:-1:0::0:0";
  // The row patch must become, without the name: backup time 5, mtime 1, ctime 2, and octal
  // attributes 40 as 32.
  const std::string row5 = "|5|1|2|3|4|" + Hash('1') + "|6|32";
  // A repeated user key keeps its last value, so k ends as 2. The last patch line picks the table
  // for the whole record: a deletion followed by a live version goes to patches with it. Of a bad
  // hash only the leading digit pairs survive: "abc" gives AB, "zz12" gives nothing and "1234"
  // stays whole.
  const struct {
    const char* what;
    std::string stream;
    Content content;
  } cases[] = {
      {"an empty stream", "", Content{}},
      {"empty lines only", "\n\n\n", Content{}},
      {"a USER section alone", "USER\na|b|c\nsolo\n|empty key\n\n", Expected({}, {}, {}, {"a|b|c", "solo|", "|empty key"})},
      {"sections in any order, repeated, with empty lines between",
       "\nUSER\nk|1\n\n\nFILES\nC:\\a\n\n\nUSER\nk|2\nj|3\n\nFILES\nC:\\b\n" + patch + "\n\n\n",
       Expected({FileRow("C:\\a", RecordSum("C:\\a", {})), FileRow("C:\\b", RecordSum("C:\\b", {patch}))},
                {"C:\\b" + row5}, {}, {"j|3", "k|2"})},
      {"an empty FILES section", "FILES\n\n", Content{}},
      {"a deletion after a live version and before another",
       "FILES\nC:\\a\n" + deletion + "\n" + patch + "\n\n\n",
       Expected({FileRow("C:\\a", RecordSum("C:\\a", {deletion, patch}))},
                {"C:\\a|9|1|2|-1|0||0|0", "C:\\a" + row5}, {}, {})},
      {"a short or odd hash",
       "FILES\nC:\\a\n1:2:3:4:5:abc:6:7\n2:2:3:4:5:zz12:6:7\n3:2:3:4:5:1234:6:7\n\n\n",
       Expected({FileRow("C:\\a", RecordSum("C:\\a", {"1:2:3:4:5:abc:6:7", "2:2:3:4:5:zz12:6:7", "3:2:3:4:5:1234:6:7"}))},
                {"C:\\a|1|2|3|4|5|AB|6|7", "C:\\a|2|2|3|4|5||6|7", "C:\\a|3|2|3|4|5|1234|6|7"}, {}, {})},
  };
  for (const auto& c : cases) {
    // Loaded before each case, so that an empty stream is seen to remove the old rows and does not
    // merely find none.
    LoadPrevious();
    CapturingLog log;
    EXPECT_TRUE(Load(c.stream)) << c.what;
    EXPECT_EQ(Stored(), c.content) << c.what;
    EXPECT_TRUE(log.LevelledMessages().empty()) << c.what;
  }
}

TEST_F(ManifestStreamTest, NamesKeepEveryCharacterAndTheirCaseInAnyLocale) {
  // Three pairs whose names differ in a single character or byte: a non-ASCII capital, an ASCII
  // capital and an invalid byte. Merging a pair would break the load as a duplicate file.
  const std::vector<std::string> names = {
      "C:\\\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt", "C:\\\xC3\xBCn\xC3\xAF\xF0\x9F\x98\x80.txt",
      "C:\\A.txt", "C:\\a.txt",
      // Bytes that are no UTF-8 still make two names.
      "C:\\\xFF.txt", "C:\\\xFE.txt"};
  const std::string patch = "5:1:2:3:4:" + Hash('1') + ":6:40";
  std::string text = "FILES\n";
  for (const std::string& name : names) text += name + "\n" + patch + "\n" + Hex8(RecordSum(name, {patch})) + "\n\n";
  text += "\n";

  CapturingLog log;
  bool loaded = false;
  {
    // The locale holds during the load only. A conversion that went through it could not carry the
    // non-ASCII names.
    const ScopedLocale c("C");
    ASSERT_TRUE(c.IsSet());
    loaded = Load(text);
  }
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(log.LevelledMessages().empty());

  const Content stored = Stored();
  ASSERT_EQ(stored.files.size(), names.size());
  // Only the first four are valid UTF-8 and stored byte for byte; the last two are converted, so
  // for them the row count above has to do.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(std::find(stored.files.begin(), stored.files.end(), FileRow(names[i], RecordSum(names[i], {patch}))),
              stored.files.end())
        << names[i];
    EXPECT_TRUE(m_manifest->QueryFile(Utf8(names[i]), 0)) << names[i];
  }
  // A name the manifest does not hold: the nearest one has a small n and one more character before
  // the dot.
  EXPECT_FALSE(m_manifest->QueryFile("C:\\\xC3\xBCN\xC3\xAF.txt", -1));
}

TEST_F(ManifestStreamTest, NamesAndUserTextsThatDifferAfterANulStayApart) {
  // Built by count, since a NUL inside a literal would end the text when it is converted to a
  // string.
  const std::string nul(1, '\0');
  // Names are compared in hexadecimal so that nothing after the NUL is lost to text handling. The
  // invalid byte FF is stored as the private-use character U+1000FF, in UTF-8 F4 80 83 BF.
  const struct {
    std::string name;
    const char* storedHex;
  } files[] = {
      {"C:\\a" + nul + "b.txt", "433A5C6100622E747874"},
      {"C:\\a" + nul + "c.txt", "433A5C6100632E747874"},
      {"C:\\a", "433A5C61"},
      // Bytes that are no UTF-8 before the NUL: converted, the NUL and what
      // follows it included.
      {"C:\\\xFF" + nul + "b", "433A5CF48083BF0062"},
      {"C:\\\xFF" + nul + "c", "433A5CF48083BF0063"},
  };
  const std::string patch = "5:1:2:3:4:" + Hash('1') + ":6:40";
  std::string text = "USER\nk" + nul + "a|1\nk" + nul + "b|2\nv|x" + nul + "y\n\nFILES\n";
  std::vector<std::string> expected;
  for (const auto& file : files) {
    text += file.name + "\n" + patch + "\n" + Hex8(RecordSum(file.name, {patch})) + "\n\n";
    // The sum covers the raw bytes, NUL and FF included, even where the stored name is the
    // converted one.
    expected.push_back(std::string(file.storedHex) + "|" + std::to_string(StoredSum(RecordSum(file.name, {patch}))));
  }
  text += "\n";

  CapturingLog log;
  ASSERT_TRUE(Load(text));
  EXPECT_TRUE(log.LevelledMessages().empty());
  SqliteDatabase db;
  db.Open(m_file.windowsPath);
  EXPECT_EQ(Sorted(Rows(db, "SELECT hex(filename), checksum FROM files")), Sorted(expected));
  EXPECT_EQ(Rows(db, "SELECT COUNT(*) FROM patches"), (std::vector<std::string>{"5"}));
  // The expected rows are not passed through Sorted, so they have to be written in sorted order.
  EXPECT_EQ(Sorted(Rows(db, "SELECT hex(key), hex(value) FROM user")),
            (std::vector<std::string>{"6B0061|31", "6B0062|32", "76|780079"}));
}

TEST_F(ManifestStreamTest, OtherConnectionsSeeTheOldContentUntilTheCommit) {
  LoadPrevious();
  std::vector<std::string> seen;
  // Runs inside the load, on a connection of its own, before each chunk is handed out. The loader
  // has deleted the old rows in its transaction by then, so an empty name would show that the
  // deletion is visible outside.
  const auto look = [&](size_t) {
    SqliteDatabase reader;
    reader.Open(m_file.windowsPath);
    const std::vector<std::string> names = Rows(reader, "SELECT filename FROM files");
    seen.push_back(names.empty() ? "" : names.front());
  };
  // The cuts place the looks before the section, before the new name and after it has been handed
  // out.
  ChunkStream stream({"FILES\n", "C:\\new.txt\n\n", "\n"}, false, look);
  ASSERT_TRUE(m_manifest->LoadFromStream(stream));
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\old.txt", "C:\\old.txt", "C:\\old.txt"}));
  EXPECT_EQ(Stored().files, (std::vector<std::string>{FileRow("C:\\new.txt", RecordSum("C:\\new.txt", {}))}));
}

TEST_F(ManifestStreamTest, ACancelledWorkerLoadsNothing) {
  LoadPrevious();
  // Starts as true, so the test also fails if the worker never gets to the load.
  bool loaded = true;
  CapturingLog log;
  testing_support::RunOnWorker([&] {
    // Requested before the load begins, so the check at the first line ends it. The rows are
    // already deleted at that point, and the rollback has to bring them back.
    WorkerThread::This()->RequestStop();
    loaded = Load(Joined(FixtureLines()));
  });
  // wxLog buffers messages from other threads until the main thread flushes them; without this the
  // check for no messages would prove nothing.
  wxLog::FlushActive();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(Stored(), m_previous);
  EXPECT_TRUE(log.LevelledMessages().empty());
}

TEST_F(ManifestStreamTest, VerboseLinesTellWhereTheTimeWent) {
  CapturingLog log(CapturingLog::kVerbose);
  ASSERT_TRUE(Load("USER\nk|v\n\n"));
  const std::vector<std::string> messages = log.LevelledMessages(true);
  // The indexing below relies on this count, hence an ASSERT.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "V: Starting delete...");
  // Durations vary from run to run, so only the fixed text around them is compared. rfind with
  // position 0 tries the start alone and so acts as a prefix test.
  EXPECT_EQ(messages[1].rfind("V: Delete complete ", 0), 0u) << messages[1];
  EXPECT_EQ(messages[1].substr(messages[1].size() - 3), " ms");
  EXPECT_EQ(messages[2].rfind("V: Manifest parse: ", 0), 0u) << messages[2];
  EXPECT_NE(messages[2].find(" ms net, "), std::string::npos) << messages[2];
  EXPECT_EQ(messages[2].substr(messages[2].size() - 9), " ms parse");
}

}  // namespace
