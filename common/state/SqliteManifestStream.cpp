// Loading the manifest stream that the servers send.
//
// The stream is lines ended by a line feed (a carriage return before it is
// part of the line), grouped in sections that begin with "FILES" or "USER"
// and end with an empty line; empty lines between sections are skipped.
//
//   USER   key|value lines; the value is the rest of the line
//   FILES  records: the name line, its patch lines (any line with ':'),
//          optionally the record sum (eight hexadecimal digits, most
//          significant byte first) and an empty line
//
// The record sum is the CRC-32C over the name line's bytes as received and,
// for each patch line, the bytes after its first ':'; for full-form lines
// that is the name followed by the versions' short text forms, which is
// what the manifest extends when it adds versions later. A wrong sum is
// reported and the computed one kept.
//
// The whole load is one transaction: readers of the file see the old
// content until the commit. A stream that ends inside a section, a line the
// reader cannot hold and a read error are failures, never an end: a cut
// connection must not leave a partial manifest taken for the whole one.
//
// For speed the lines are used where the reader keeps them: a name that is
// valid UTF-8 is bound as it stands, a hash is decoded from the line, and
// only names that are not valid UTF-8 and texts for messages are
// converted. The statements are reset by their own execution, success or
// failure, so no further reset is needed.
//
// Names and user texts are bound with their length through statements of
// the load's own on the engine's handle: the wrapper ends a bound text at
// its first NUL, and two names that differ only after one would be taken
// for one file.
#include "common/state/SqliteManifest.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/LineReader.h"
#include "common/foundation/WorkerThread.h"
#include "common/state/StateLogTexts.h"
#include "common/streams/Crc32.h"
#include "platform/unicode.h"

#include <sqlite3.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/strconv.h>

#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace {

constexpr const char* kFilesSection = "FILES";
constexpr const char* kUserSection = "USER";

constexpr const char* kNameOfFile = "SELECT filename FROM files WHERE rowid=?";

// How the upload command writes a line feed in a name: U+21B5 U+23CE
// U+240D, in UTF-8.
constexpr char kLineFeedMark[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
constexpr size_t kLineFeedMarkLength = sizeof(kLineFeedMark) - 1;

constexpr size_t kRecordSumDigits = 8;

// Ends a load whose reason has been logged already (or needs no message:
// a cancellation).
struct ParseException {};

typedef std::chrono::steady_clock Clock;

int Milliseconds(Clock::duration duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Whether the bytes are well-formed UTF-8. Nothing is allocated: every
// name of the stream passes through here.
bool IsUtf8(const char* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t codePoint;
    const size_t sequence = platform::DecodeUtf8Sequence(bytes + i, length - i, codePoint);
    if (sequence == 0) return false;
    i += sequence;
  }
  return true;
}

// The text of bytes that should be UTF-8. Bytes that are not are kept as
// private-use characters, so that two such names never read as one.
wxString TextOf(const char* bytes, size_t length) {
  if (IsUtf8(bytes, length)) return wxString::FromUTF8(bytes, length);
  return wxString(bytes, wxMBConvUTF8(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA), length);
}

// A statement of the load that binds texts with their length. Failures are
// the wrapper's exception, with the engine's code and message, and an
// execution resets the statement whether it succeeded or not.
class TextStatement {
 public:
  TextStatement(SqliteDatabase& db, const char* sql) : m_db(db.Handle()) {
    const int result = sqlite3_prepare_v2(m_db, sql, -1, &m_statement, nullptr);
    if (result != SQLITE_OK) ThrowEngineError(result);
  }
  ~TextStatement() { sqlite3_finalize(m_statement); }
  TextStatement(const TextStatement&) = delete;
  TextStatement& operator=(const TextStatement&) = delete;

  // Binds bytes that should be UTF-8 as text, all of them: valid UTF-8 as
  // it stands, anything else converted as TextOf does, since the engine
  // would store invalid bytes unchecked and every reader would then find
  // an empty text.
  void BindText(int index, const char* bytes, size_t length) {
    if (IsUtf8(bytes, length)) {
      Check(sqlite3_bind_text64(m_statement, index, bytes, length, SQLITE_TRANSIENT, SQLITE_UTF8));
      return;
    }
    // The converted bytes live in the text's own buffer: the text must
    // outlive them.
    const wxString text = TextOf(bytes, length);
    const wxScopedCharBuffer converted = text.utf8_str();
    Check(sqlite3_bind_text64(m_statement, index, converted.data(), converted.length(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  void BindNull(int index) { Check(sqlite3_bind_null(m_statement, index)); }

  void Execute() {
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_DONE) {
      sqlite3_reset(m_statement);
      return;
    }
    // The message before the reset, which may replace it.
    const wxString message = wxString::FromUTF8(sqlite3_errmsg(m_db));
    sqlite3_reset(m_statement);
    throw wxSQLite3Exception(result, message);
  }

 private:
  void Check(int result) {
    if (result != SQLITE_OK) ThrowEngineError(result);
  }
  [[noreturn]] void ThrowEngineError(int result) {
    throw wxSQLite3Exception(result, wxString::FromUTF8(sqlite3_errmsg(m_db)));
  }

  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

// Passes a stream's bytes through and keeps the time spent waiting for
// them. The reader asks for a buffer at a time, so timing the reads costs
// next to nothing, where timing each line would not.
class TimedInputStream : public wxInputStream {
 public:
  explicit TimedInputStream(wxInputStream& source) : m_source(source) {}

  Clock::duration Waiting() const { return m_waiting; }

  bool CanRead() const override { return m_failure == wxSTREAM_NO_ERROR && m_source.CanRead(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_failure != wxSTREAM_NO_ERROR) {
      m_lasterror = m_failure;
      return 0;
    }
    const Clock::time_point start = Clock::now();
    m_source.Read(buffer, size);
    m_waiting += Clock::now() - start;
    const size_t count = m_source.LastRead();
    const wxStreamError error = m_source.GetLastError();
    // A failure that comes with the last bytes is reported at the next
    // read, after those bytes.
    if (error != wxSTREAM_NO_ERROR && error != wxSTREAM_EOF) m_failure = error;
    if (count == 0) m_lasterror = m_failure != wxSTREAM_NO_ERROR ? m_failure : wxSTREAM_EOF;
    return count;
  }

 private:
  wxInputStream& m_source;
  Clock::duration m_waiting{};
  wxStreamError m_failure = wxSTREAM_NO_ERROR;
};

// Replaces each line-feed mark by a line feed, in place; the new length.
size_t ReplaceLineFeedMarks(char* line, size_t length) {
  char* const end = line + length;
  char* mark = static_cast<char*>(std::memchr(line, kLineFeedMark[0], length));
  if (mark == nullptr) return length;
  char* out = mark;
  for (char* in = mark; in < end;) {
    if (static_cast<size_t>(end - in) >= kLineFeedMarkLength && std::memcmp(in, kLineFeedMark, kLineFeedMarkLength) == 0) {
      *out++ = '\n';
      in += kLineFeedMarkLength;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - line);
}

// The name line as received, from the name it gave: a line holds no line
// feed, so each one in the name was a mark.
wxString ReceivedName(const char* name, size_t length) {
  wxString text = TextOf(name, length);
  text.Replace("\n", wxString::FromUTF8(kLineFeedMark));
  return text;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The sum as a number, from its bytes most significant first.
uint32_t SumValue(const unsigned char sum[4]) {
  return (static_cast<uint32_t>(sum[0]) << 24) | (static_cast<uint32_t>(sum[1]) << 16) |
         (static_cast<uint32_t>(sum[2]) << 8) | static_cast<uint32_t>(sum[3]);
}

bool IsConstraintViolation(const wxSQLite3Exception& e) { return (e.GetErrorCode() & 0xFF) == SQLITE_CONSTRAINT; }

// One version of the open record: the patch line's fields and its digest.
// A hash that is not 40 hexadecimal digits keeps the bytes its leading
// digit pairs give; an empty one is an empty digest.
struct Version {
  explicit Version(const PatchInfo::Fields& line) : fields(line) {
    size_t digits = 0;
    while (digits < 2 * kPatchHashBytes && IsHexDigit(line.hash[digits])) ++digits;
    digestLength = digits / 2;
    // Only the digit pairs counted above are decoded: it can't fail.
    static_cast<void>(HexDecode(line.hash, digestLength, digest));
    fields.hash = nullptr;  // the line's text goes with the next line
  }
  PatchInfo::Fields fields;
  unsigned char digest[kPatchHashBytes];
  size_t digestLength;
};

}  // namespace

// The state of one load, between the lines of the stream. Made once the
// manifest is current, on the connection the load runs on.
class SqliteManifest::StreamLoader {
 public:
  explicit StreamLoader(SqliteManifest& manifest)
      : m_manifest(manifest),
        m_db(*manifest.m_db),
        m_insertFile(m_db, StatementSql(kInsertFile)),
        m_setUserValue(m_db, StatementSql(kSetUserValue)) {}

  // Reads every line into the open transaction. Throws ParseException (the
  // reason logged) or the database's exception.
  void Read(wxInputStream& source) {
    TimedInputStream stream(source);
    LineReader reader(stream, '\n', false, true);
    const Clock::time_point start = Clock::now();
    for (;;) {
      char* end = nullptr;
      char* const line = reader.ReadLine(&end);
      if (line == nullptr) break;
      ++m_lineNumber;
      if (IsCurrentThreadCancelled()) throw ParseException();
      HandleLine(line, static_cast<size_t>(end - line));
    }
    m_total = Clock::now() - start;
    m_waiting = stream.Waiting();
    if (reader.IsLineTooLong()) AbortLoad(state_text::kManifestLoadLineTooLong, m_lineNumber + 1);
    if (reader.HadReadError() || m_state != kBetweenSections) {
      wxLogError(state_text::kManifestLoadUnexpectedEnd);
      throw ParseException();
    }
  }

  int LineNumber() const { return m_lineNumber; }
  int WaitingMilliseconds() const { return Milliseconds(m_waiting); }
  int WorkingMilliseconds() const { return Milliseconds(m_total - m_waiting); }

 private:
  enum State { kBetweenSections, kUser, kFiles, kRecord };

  template <typename... Args>
  [[noreturn]] static void AbortLoad(const char* format, Args... args) {
    wxLogError(format, args...);
    throw ParseException();
  }

  void HandleLine(char* line, size_t length) {
    switch (m_state) {
      case kBetweenSections:
        if (length == 0) return;
        if (std::strcmp(line, kFilesSection) == 0 && length == std::strlen(kFilesSection)) {
          m_state = kFiles;
        } else if (std::strcmp(line, kUserSection) == 0 && length == std::strlen(kUserSection)) {
          m_state = kUser;
        } else {
          AbortLoad(state_text::kManifestLoadUnknownSection, TextOf(line, length), m_lineNumber);
        }
        return;
      case kUser:
        if (length == 0) {
          m_state = kBetweenSections;
        } else {
          AddUserValue(line, length);
        }
        return;
      case kFiles:
        if (length == 0) {
          m_state = kBetweenSections;
        } else {
          BeginRecord(line, length);
        }
        return;
      case kRecord:
        if (length == 0) {
          EndRecord();
        } else if (const char* colon = static_cast<const char*>(std::memchr(line, ':', length))) {
          AddPatchLine(line, length, colon);
        } else {
          ReadRecordSum(line, length);
        }
        return;
    }
  }

  void AddUserValue(char* line, size_t length) {
    char* const bar = static_cast<char*>(std::memchr(line, '|', length));
    size_t keyLength = length;
    const char* value = line + length;  // the empty text at the line's end
    if (bar != nullptr) {
      *bar = '\0';
      keyLength = static_cast<size_t>(bar - line);
      value = bar + 1;
    }
    m_setUserValue.BindText(1, line, keyLength);
    m_setUserValue.BindText(2, value, static_cast<size_t>(line + length - value));
    m_setUserValue.Execute();
  }

  void BeginRecord(char* line, size_t length) {
    Crc32Init(&m_crc);
    Crc32Update(&m_crc, line, length);
    m_sumSeen = false;
    const size_t nameLength = ReplaceLineFeedMarks(line, length);
    m_insertFile.BindText(1, line, nameLength);
    m_insertFile.BindNull(2);
    try {
      m_insertFile.Execute();
    } catch (const wxSQLite3Exception& e) {
      if (IsConstraintViolation(e))
        wxLogWarning(state_text::kManifestLoadDuplicateFile, ReceivedName(line, nameLength), m_lineNumber);
      throw;
    }
    m_fileId = m_db.GetLastRowId().GetValue();
    m_state = kRecord;
  }

  void AddPatchLine(char* line, size_t length, const char* colon) {
    if (m_sumSeen) AbortLoad(state_text::kManifestLoadDanglingPatchLine, m_lineNumber);
    // Summed before parsing, which cuts the line at its separators.
    Crc32Update(&m_crc, colon + 1, static_cast<size_t>(line + length - (colon + 1)));
    PatchInfo::Fields fields;
    if (!PatchInfo::ParseFields(line, fields)) AbortLoad(state_text::kManifestLoadInvalidPatchLine, m_lineNumber);
    m_versions.emplace_back(fields);
  }

  void ReadRecordSum(const char* line, size_t length) {
    m_sumSeen = true;
    if (length != kRecordSumDigits || !HexDecode(line, sizeof m_streamSum, m_streamSum))
      AbortLoad(state_text::kManifestLoadInvalidRecordSum, TextOf(line, length), m_lineNumber);
  }

  void EndRecord() {
    unsigned char sum[4];
    Crc32ToNetworkOrder(sum, m_crc);
    if (m_sumSeen && std::memcmp(sum, m_streamSum, sizeof sum) != 0) {
      wxLogError(state_text::kManifestLoadIncorrectRecordSum, SumValue(m_streamSum), SumValue(sum), NameOfFile(),
                 m_lineNumber);
      ++m_manifest.m_lastLoadWrongSums;
    }
    {
      wxSQLite3Statement& statement = m_manifest.Get(kUpdateChecksum);
      statement.Bind(1, wxLongLong(m_fileId));
      statement.Bind(2, Crc32ToStoredInteger(sum));
      statement.ExecuteUpdate();
    }
    if (!m_versions.empty()) {
      // All of a file's lines lie in the table its newest line decides.
      wxSQLite3Statement& statement =
          m_manifest.Get(m_versions.back().fields.fileSize == -1 ? kInsertDeletedPatch : kInsertPatch);
      for (const Version& version : m_versions) InsertVersion(statement, version);
    }
    m_versions.clear();
    m_state = kFiles;
  }

  void InsertVersion(wxSQLite3Statement& statement, const Version& version) {
    const PatchInfo::Fields& fields = version.fields;
    statement.Bind(1, wxLongLong(m_fileId));
    statement.Bind(2, wxLongLong(static_cast<wxLongLong_t>(fields.backupTime)));
    statement.Bind(3, wxLongLong(static_cast<wxLongLong_t>(fields.mtime)));
    statement.Bind(4, wxLongLong(static_cast<wxLongLong_t>(fields.ctime)));
    statement.Bind(5, wxLongLong(fields.fileSize));
    statement.Bind(6, wxLongLong(fields.compressedSize));
    statement.Bind(7, version.digest, static_cast<int>(version.digestLength));
    statement.Bind(8, wxLongLong(fields.patchSize));
    statement.Bind(9, fields.attributes);
    try {
      statement.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
      if (IsConstraintViolation(e))
        wxLogWarning(state_text::kManifestLoadDuplicateTimestamp, fields.backupTime, NameOfFile(), m_lineNumber);
      throw;
    }
  }

  // The open record's name as stored, for messages.
  wxString NameOfFile() {
    wxSQLite3Statement statement = m_db.PrepareStatement(kNameOfFile);
    statement.Bind(1, wxLongLong(m_fileId));
    wxSQLite3ResultSet row = statement.ExecuteQuery();
    return row.NextRow() ? row.GetString(0) : wxString();
  }

  SqliteManifest& m_manifest;
  SqliteDatabase& m_db;
  TextStatement m_insertFile;
  TextStatement m_setUserValue;
  State m_state = kBetweenSections;
  int m_lineNumber = 0;
  // The open record.
  int64_t m_fileId = 0;
  uint32_t m_crc = 0;
  bool m_sumSeen = false;
  unsigned char m_streamSum[4] = {};
  std::vector<Version> m_versions;  // kept between records: no allocation per line
  // Time spent waiting for lines, and in all.
  Clock::duration m_waiting{};
  Clock::duration m_total{};
};

bool SqliteManifest::LoadFromStream(wxInputStream& stream) {
  if (m_readOnly) return false;
  // Made after EnsureCurrent, whose reopen may replace the connection.
  std::optional<StreamLoader> loader;
  const auto lineNumber = [&loader] { return loader ? loader->LineNumber() : 0; };
  bool loaded = false;
  m_lastLoadWrongSums = 0;
  try {
    EnsureCurrent();
    SetFileCacheEnabled(true);
    PrepareStatements();
    SqliteTransaction transaction(*m_db);
    wxLogVerbose(state_text::kManifestLoadStartingDelete);
    const Clock::time_point deleting = Clock::now();
    DeleteAllRows();
    wxLogVerbose(state_text::kManifestLoadDeleteComplete, Milliseconds(Clock::now() - deleting));
    loader.emplace(*this);
    loader->Read(stream);
    transaction.Commit();
    wxLogVerbose(state_text::kManifestLoadParseTimes, loader->WaitingMilliseconds(), loader->WorkingMilliseconds());
    loaded = true;
  } catch (const ParseException&) {
  } catch (const wxSQLite3Exception& e) {
    wxLogError(state_text::kManifestLoadImportFailed, e.GetMessage(), lineNumber());
  } catch (const std::bad_alloc&) {
    wxLogError(state_text::kManifestLoadImportFailed, state_text::kManifestLoadOutOfMemory, lineNumber());
  }
  // The transaction has been committed or rolled back by now.
  if (!IsOpen()) return false;
  try {
    PrepareStatements();
  } catch (const wxSQLite3Exception& e) {
    wxLogError(state_text::kManifestLoadImportFailed, e.GetMessage(), lineNumber());
    return false;
  }
  return loaded;
}
