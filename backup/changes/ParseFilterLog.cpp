// The change-log parser: reading a log file line by line into one journal
// transaction.
#include "backup/changes/ParseFilterLog.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesLogTexts.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/FilterLogUpdater.h"
#include "common/foundation/StringHashSet.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/ScanCache.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::atomic<bool> fixFilterCase{true};

namespace {

// The read buffer starts at this many UTF-16 units and doubles whenever a
// single line fills it.
constexpr size_t kInitialBufferUnits = 4096;
// Invalid WRITE parameters are named in the log up to this many a file;
// the rest are counted in one line at the end.
constexpr int kNamedInvalidWriteParams = 10;

// The marker lines' third field.
constexpr std::wstring_view kMarkerTag = L"QVR";

// A SHUTDOWN with this error and status reports only that the monitor
// could not write a record at shutdown (the volume was already gone): no
// change of the running system was lost.
constexpr uint32_t kShutdownWriteError = 4;
constexpr uint32_t kVolumeDismountedStatus = 0xC0000189u;
// ERROR markers whose codes say that a rule table could not be loaded: the
// monitor then drops ordinary records until the tables are set again, so
// changes were lost and the pass must fail for the recovery to run.
constexpr uint32_t kFilterTableLoadError = 11;
constexpr uint32_t kBlacklistTableLoadError = 12;

struct Keyword {
  std::wstring_view text;
  int32_t type;
};
constexpr Keyword kKeywords[] = {
    {L"WRITE", kChangeWrite},   {L"CREATE", kChangeCreate},           {L"TRUNCATE", kChangeTruncate},
    {L"RENAME", kChangeRename}, {L"DELETE", kChangeDelete},           {L"SECTION_SYNC", kChangeSectionSync},
    {L"SETVALID", kChangeSetValidData},
};

// --- Reading numbers ------------------------------------------------------------------

// A decimal number as the C library's reading of one gives it: leading
// white space and a sign, then digits up to the first other character.
int64_t ReadDecimal(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) value = value * 10 + (text[i] - L'0');
  return static_cast<int64_t>(negative ? 0 - value : value);
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A hexadecimal number up to the first character that is no hex digit.
uint32_t ReadHex(std::wstring_view text) {
  uint32_t value = 0;
  for (wchar_t c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) break;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

// Exactly eight hex digits at the offset; false when any is not one.
bool ReadHex8(std::wstring_view text, size_t offset, uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    result = (result << 4) | static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// "hhhhhhhh-llllllll/nnnnnnnn", optionally followed by "/" and a kind that
// is not read: [offset, offset + length).
bool ParseWriteParameter(std::wstring_view text, int64_t* start, int64_t* end) {
  if (text.size() < 26 || (text.size() > 26 && text[26] != L'/')) return false;
  if (text[8] != L'-' || text[17] != L'/') return false;
  uint64_t high = 0, low = 0, length = 0;
  if (!ReadHex8(text, 0, &high) || !ReadHex8(text, 9, &low) || !ReadHex8(text, 18, &length)) return false;
  const uint64_t offset = (high << 32) + low;
  *start = static_cast<int64_t>(offset);
  *end = static_cast<int64_t>(offset + length);
  return true;
}

// "hhhhhhhh-llllllll/HHHHHHHH-LLLLLLLL": the old and the new size.
bool ParseSizePair(std::wstring_view text, int64_t* start, int64_t* end) {
  if (text.size() != 35 || text[8] != L'-' || text[17] != L'/' || text[26] != L'-') return false;
  uint64_t oldHigh = 0, oldLow = 0, newHigh = 0, newLow = 0;
  if (!ReadHex8(text, 0, &oldHigh) || !ReadHex8(text, 9, &oldLow) || !ReadHex8(text, 18, &newHigh) ||
      !ReadHex8(text, 27, &newLow))
    return false;
  *start = static_cast<int64_t>((oldHigh << 32) + oldLow);
  *end = static_cast<int64_t>((newHigh << 32) + newLow);
  return true;
}

wxString Text(std::wstring_view view) { return wxString(view.data(), view.size()); }

// --- The read buffer --------------------------------------------------------------------

// UTF-16LE units of the log, read in blocks; a line that does not fit
// doubles the buffer.
class ReadBuffer {
 public:
  // Throws std::bad_alloc.
  ReadBuffer() : m_bytes((kInitialBufferUnits + 1) * 2) {}

  size_t CapacityBytes() const { return m_bytes.size() - 2; }
  uint8_t* Data() { return m_bytes.data(); }

  // Doubles the capacity, keeping the content; false when there is no
  // memory for it.
  bool Grow() {
    try {
      m_bytes.resize((CapacityBytes() / 2 * 2 + 1) * 2);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

 private:
  std::vector<uint8_t> m_bytes;
};

// --- One parse ------------------------------------------------------------------------

class LogParser {
 public:
  // shutdownStopTime: when the service was stopped for the machine's
  // shutdown, 0 when it was not (the state as the parse began).
  LogParser(FilterLogUpdater& writer, const DevicePath& logFile, const DevicePath& journalFile, int64_t& blindTime,
            bool& shutdownSeen, int64_t shutdownStopTime)
      : m_writer(writer),
        m_logFile(logFile),
        m_journalFile(journalFile),
        m_blindTime(blindTime),
        m_shutdownSeen(shutdownSeen),
        m_shutdownStopTime(shutdownStopTime) {}

  // Handles the line of `units` UTF-16LE units; false when the parse must
  // end (the journal could not be written).
  bool HandleLine(const uint8_t* bytes, size_t units);

  int32_t Result() const { return m_result; }
  void SetResult(int32_t result) { m_result = result; }
  int InvalidWriteParams() const { return m_invalidWriteParams; }
  // Whether the monitor started again after the recorded stop for the
  // machine's shutdown: that record has served.
  bool ShutdownStopTimeServed() const { return m_shutdownStopTimeServed; }
  // The DOS paths created, and those renamed away or deleted, in the file.
  StringHashSet TakeCreated() { return std::move(m_created); }
  StringHashSet TakeRemoved() { return std::move(m_removed); }

 private:
  void Decode(const uint8_t* bytes, size_t units);
  void Split();
  wxString JoinedFields() const;
  void HandleMarker();
  bool HandleOperation();
  bool AddOperationRow(int32_t type, int64_t id);
  bool Fail() {
    m_result = changes_result::kResultJournalWriteFailed;
    return false;
  }

  FilterLogUpdater& m_writer;
  const DevicePath m_logFile;
  const DevicePath m_journalFile;
  int64_t& m_blindTime;
  bool& m_shutdownSeen;
  int64_t m_shutdownStopTime;
  bool m_shutdownStopTimeServed = false;

  int32_t m_result = state_result::kResultOk;
  int32_t m_lastType = -1;
  int m_invalidWriteParams = 0;
  StringHashSet m_created;
  StringHashSet m_removed;

  // The line being handled and its fields; kept from line to line so that
  // their memory is reused.
  std::wstring m_line;
  std::vector<std::wstring_view> m_fields;
  wxString m_key;
};

void LogParser::Decode(const uint8_t* bytes, size_t units) {
  m_line.clear();
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = bytes[2 * i] | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const uint32_t next = bytes[2 * i + 2] | (static_cast<uint32_t>(bytes[2 * i + 3]) << 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        m_line.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
        ++i;
        continue;
      }
    }
    // A surrogate that is no half of a pair can't be stored as text.
    m_line.push_back(static_cast<wchar_t>(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit));
  }
}

void LogParser::Split() {
  m_fields.clear();
  const wchar_t separator = m_line.find(L'|') != std::wstring::npos ? L'|' : L':';
  const std::wstring_view line(m_line);
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(separator, start);
    if (at == std::wstring_view::npos) {
      m_fields.push_back(line.substr(start));
      return;
    }
    m_fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

wxString LogParser::JoinedFields() const {
  wxString joined;
  for (size_t i = 0; i < m_fields.size(); ++i) {
    if (i > 0) joined += L'|';
    joined.append(m_fields[i].data(), m_fields[i].size());
  }
  return joined;
}

bool LogParser::HandleLine(const uint8_t* bytes, size_t units) {
  Decode(bytes, units);
  Split();
  if (m_fields.size() < 4) {
    wxLogWarning(changes_text::kParseInvalidLine, JoinedFields());
    return true;
  }
  if (m_fields[2] == kMarkerTag && !IsKnownDevice(Text(m_fields[1]))) {
    HandleMarker();
    return true;
  }
  return HandleOperation();
}

void LogParser::HandleMarker() {
  const std::wstring_view marker = m_fields[1];
  if (marker == L"STARTUP") {
    const int64_t time = ReadDecimal(m_fields[0]);
    const bool continuous = m_shutdownSeen;
    m_shutdownSeen = false;
    // The monitor is up again after the machine's shutdown that was
    // recorded: a later stop of the monitor alone must not pass for one
    // with the machine.
    if (m_shutdownStopTime != 0 && (continuous || time >= m_shutdownStopTime)) {
      m_shutdownStopTime = 0;
      m_shutdownStopTimeServed = true;
    }
    if (continuous) return;
    wxLogError(changes_text::kParseBlind);
    m_blindTime = time;
    m_result = changes_result::kResultBlind;
  } else if (marker == L"SHUTDOWN") {
    // Only a monitor that stopped after the service was stopped for the
    // machine's shutdown went down with the machine, so nothing changed
    // until it started again. A monitor stopped alone saw nothing of what
    // changed while it was away: its next start is a blind one.
    m_shutdownSeen = m_shutdownStopTime != 0 && ReadDecimal(m_fields[0]) >= m_shutdownStopTime;
    const uint32_t error = ReadHex(m_fields[3]);
    if (error == 0) return;
    if (m_fields.size() == 4) {
      wxLogError(changes_text::kParseShutdownError, error);
      m_result = changes_result::kResultDriverError;
      return;
    }
    const uint32_t status = ReadHex(m_fields[4]);
    if (error == kShutdownWriteError && status == kVolumeDismountedStatus) {
      wxLogWarning(changes_text::kParseShutdownWarningWithStatus, error, status);
      return;
    }
    wxLogError(changes_text::kParseShutdownErrorWithStatus, error, status);
    m_result = changes_result::kResultDriverError;
  } else if (marker == L"ERROR") {
    if (m_fields.size() == 4) {
      wxLogWarning(changes_text::kParseInvalidErrorMarker, JoinedFields());
      return;
    }
    const uint32_t error = ReadHex(m_fields[3]);
    wxLogError(changes_text::kParseErrorMarker, error, ReadHex(m_fields[4]));
    if (error == kFilterTableLoadError || error == kBlacklistTableLoadError)
      m_result = changes_result::kResultDriverError;
  }
}

bool LogParser::HandleOperation() {
  const std::wstring_view volume = m_fields[1];
  const std::wstring_view path = m_fields[2];
  int32_t type = -1;
  for (const Keyword& keyword : kKeywords) {
    if (m_fields[3] == keyword.text) {
      type = keyword.type;
      break;
    }
  }
  // The cache's key is the text as the log has it, whatever form the
  // journal's row takes.
  m_key.assign(volume.data(), volume.size());
  m_key.append(path.data(), path.size());
  ChangedFileIdCache& cache = ChangedFileIdCache::Instance();
  int64_t id = -1;

  // A change in place of a file whose id is cached costs the lookup and
  // the row: the file passed the checks below when its id was cached (the
  // monitor's own files and the excluded ones never are), and the clean-ups
  // that empty the cache run with every backup.
  const bool inPlace = type == kChangeWrite || type == kChangeTruncate || type == kChangeSectionSync ||
                       type == kChangeSetValidData;
  if (inPlace && cache.Find(m_key, &id)) {
    m_lastType = type;
    return AddOperationRow(type, id) || Fail();
  }

  const DevicePath file(Text(volume), Text(path));
  // The monitor sees its own log being written and the journal being
  // committed; neither is a change of the user's files.
  if (file == m_logFile || file == m_journalFile) return true;
  wxString dosPath = JoinDevicePath(file);
  if (IsSystemExclusion(dosPath)) return true;

  if (type < 0) {
    wxLogWarning(changes_text::kParseUnknownOperation, Text(m_fields[3]));
    return true;
  }
  if (type == kChangeCreate && m_lastType == kChangeRename && !dosPath.empty()) {
    const DWORD attributes = GetFileAttributesW(dosPath.wc_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      type = kChangeCreateDirectory;
  }
  m_lastType = type;

  if (type == kChangeRename || type == kChangeDelete) {
    // The name is gone from the disk: journaled as the log spells it.
    id = m_writer.FindFileId(file);
    if (id == -1) return Fail();
    cache.Remove(m_key);
  } else {
    const DevicePath row = fixFilterCase ? NormalizeDevicePath(file) : file;
    id = m_writer.FindFileId(row);
    if (id == -1) return Fail();
    cache.Put(m_key, id);
    if (row != file) dosPath = JoinDevicePath(row);
  }

  if (!AddOperationRow(type, id)) return Fail();

  // An empty DOS form (a volume the table doesn't know) names nothing the
  // scans could find.
  if (dosPath.empty()) return true;
  if (type == kChangeCreate || type == kChangeCreateDirectory) {
    m_removed.erase(dosPath);
    m_created.insert(dosPath);
  } else if (type == kChangeRename || type == kChangeDelete) {
    m_created.erase(dosPath);
    m_removed.insert(dosPath);
  }
  return true;
}

// The operation row of the line; false only when the row could not be
// inserted. A malformed parameter is a warning and no row.
bool LogParser::AddOperationRow(int32_t type, int64_t id) {
  const int64_t time = ReadDecimal(m_fields[0]);
  int64_t start = 0;
  int64_t end = 0;
  switch (type) {
    case kChangeWrite:
      if (m_fields.size() < 5) {
        wxLogWarning(changes_text::kParseInvalidWriteEntry, JoinedFields());
        return true;
      }
      if (!ParseWriteParameter(m_fields[4], &start, &end)) {
        if (++m_invalidWriteParams <= kNamedInvalidWriteParams)
          wxLogWarning(changes_text::kParseInvalidWriteParam, Text(m_fields[4]));
        return true;
      }
      break;
    case kChangeTruncate:
    case kChangeSetValidData:
      if (m_fields.size() < 5) {
        wxLogWarning(changes_text::kParseInvalidTruncateEntry, JoinedFields());
        return true;
      }
      if (!ParseSizePair(m_fields[4], &start, &end)) {
        wxLogWarning(changes_text::kParseInvalidTruncateParam, Text(m_fields[4]));
        return true;
      }
      break;
    default:
      break;
  }
  return m_writer.AddOperation(id, type, time, start, end);
}

// Finds each line feed at an even offset; a line of the units before it.
// Returns the units consumed (up to the last line feed's end).
size_t HandleLines(LogParser& parser, const uint8_t* bytes, size_t units, bool* stop) {
  size_t lineStart = 0;
  for (size_t i = 0; i < units; ++i) {
    if (bytes[2 * i] != 0x0A || bytes[2 * i + 1] != 0) continue;
    if (!parser.HandleLine(bytes + 2 * lineStart, i - lineStart)) {
      *stop = true;
      return i + 1;
    }
    lineStart = i + 1;
  }
  return lineStart;
}

// Reads the file to its end through the parser; a parse that ends early
// leaves the reason in the parser's result.
void ReadLines(HANDLE file, const wxString& path, ReadBuffer& buffer, LogParser& parser) {
  size_t filled = 0;  // bytes in the buffer
  for (;;) {
    DWORD read = 0;
    const DWORD room = static_cast<DWORD>(buffer.CapacityBytes() - filled);
    if (!ReadFile(file, buffer.Data() + filled, room, &read, nullptr)) {
      // The rest of the log can't be had: keep the file for a later pass
      // rather than report it read.
      wxLogError(changes_text::kParseReadFailed, path, static_cast<int>(GetLastError()));
      parser.SetResult(changes_result::kResultLogUnreadable);
      return;
    }
    filled += read;
    const size_t units = filled / 2;
    bool stop = false;
    const size_t consumed = HandleLines(parser, buffer.Data(), units, &stop);
    if (stop) return;
    if (read == 0) {
      // The end of the file: what is left is the last line (an odd byte
      // left over is half a character, not one).
      if (consumed < units) parser.HandleLine(buffer.Data() + 2 * consumed, units - consumed);
      return;
    }
    std::memmove(buffer.Data(), buffer.Data() + 2 * consumed, filled - 2 * consumed);
    filled -= 2 * consumed;
    if (filled >= buffer.CapacityBytes() && !buffer.Grow()) {
      parser.SetResult(changes_result::kResultOutOfMemory);
      return;
    }
  }
}

// The journal after a failed write: deleted with what a crashed commit may
// have left beside it, so the next writer starts from an empty, sound
// file and no stale rollback journal is played into it. The cached ids
// named rows of the deleted file: a later parse must not file changes
// under them. Both under the journal lock: no writer of another thread has
// the file open or uses the cache meanwhile.
void DeleteJournal(const wxString& journalPath) {
  const ChangesDatabaseLocker lock;
  for (const char* suffix : {"", "-journal"}) DeleteFileW((journalPath + suffix).wc_str());
  ChangedFileIdCache::Instance().Clear();
}

}  // namespace

int32_t ParseFilterLog(const wxString& path, int64_t& blindTime, bool& shutdownSeen) {
  std::unique_ptr<ReadBuffer> buffer;
  try {
    buffer = std::make_unique<ReadBuffer>();
  } catch (const std::bad_alloc&) {
    return changes_result::kResultOutOfMemory;
  }
  const platform::ScopedHandle file(CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    wxLogError(changes_text::kParseOpenFailed, path, static_cast<int>(GetLastError()));
    return changes_result::kResultLogUnreadable;
  }
  const wxString journalPath = GetDataFilePath(kDataChangeJournal);

  const int64_t shutdownStopTime = GetShutdownStopTime();

  int32_t result = state_result::kResultOk;
  int invalidWriteParams = 0;
  bool shutdownStopTimeServed = false;
  StringHashSet created;
  StringHashSet removed;
  try {
    FilterLogUpdater writer;
    LogParser parser(writer, SplitDevicePath(path), SplitDevicePath(journalPath), blindTime, shutdownSeen,
                     shutdownStopTime);
    try {
      ReadLines(file.Get(), path, *buffer, parser);
    } catch (const wxSQLite3Exception& e) {
      wxLogError(changes_text::kParseDatabaseFailed, e.GetMessage());
      parser.SetResult(changes_result::kResultJournalWriteFailed);
    } catch (const std::bad_alloc&) {
      parser.SetResult(changes_result::kResultOutOfMemory);
    }
    result = parser.Result();
    // The commit decides: a log whose changes did not reach the journal
    // must not count as parsed.
    if (!writer.Commit()) result = changes_result::kResultJournalWriteFailed;
    invalidWriteParams = parser.InvalidWriteParams();
    shutdownStopTimeServed = parser.ShutdownStopTimeServed();
    created = parser.TakeCreated();
    removed = parser.TakeRemoved();
  } catch (const FilterLogUpdaterException& e) {
    wxLogError(changes_text::kParseUpdateFailed, e.GetMessage());
    return changes_result::kResultJournalUnavailable;
  }
  if (invalidWriteParams > kNamedInvalidWriteParams)
    wxLogWarning(changes_text::kParseMoreInvalidWriteParams, invalidWriteParams - kNamedInvalidWriteParams);
  // Only a log that is done with (it is deleted after these results) uses
  // the record up; one kept for another pass reads it again then.
  const bool logDone = result == state_result::kResultOk || result == changes_result::kResultBlind ||
                       result == changes_result::kResultDriverError;
  if (shutdownStopTimeServed && logDone) SetShutdownStopTime(0);

  if (result == changes_result::kResultJournalWriteFailed) {
    DeleteJournal(journalPath);
    return result;
  }
  if (!created.empty() || !removed.empty()) {
    ScanCache cache;
    // The cache logs a failure; the journal holds the changes either way.
    static_cast<void>(cache.AddSetContents(created));
    static_cast<void>(cache.AddFsContents(created));
    cache.RemoveSetContents(removed);
    cache.RemoveFsContents(removed);
  }
  return result;
}
