/*
 * Reads backup set definition files, UTF-8 text with SET, PATHS and RULES sections, into the list
 * of backup sets. RunAddBackupSet imports a file at once when the client is configured; before
 * that it copies the file into the data directory and records the copy in a queue.
 * ImportEnqueuedSetDefinitions later works through that queue, and ClearEnqueuedSetDefinitions
 * empties it and deletes the copies. Both ways of importing go through
 * ConfigurationStore::AddBackupSet, which changes only the list in memory, so the caller has to
 * save the store afterwards. Parse errors are thrown with a line number and become result codes in
 * ImportSetDefinition.
 */
#include "common/settings/SetDefinitionFile.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/LineReader.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/BackupSetRule.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A definition file is a few lines per set; anything this large is no such
// file.
constexpr DWORD kMaxFileBytes = 16u << 20;

// The whole file through the platform's file functions (a Windows path).
bool ReadWholeFile(const wxString& path, std::string& bytes, DWORD& error) {
  // Sharing for reading only: no other process can open the file for writing while it is read
  // here.
  platform::ScopedHandle file(CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    error = GetLastError();
    return false;
  }
  bytes.clear();
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return true;
    // Checked before the append, so the buffer never grows past the limit; a file of exactly 16
    // MiB (16777216 bytes) still passes.
    if (bytes.size() + got > kMaxFileBytes) {
      error = ERROR_FILE_TOO_LARGE;
      return false;
    }
    bytes.append(chunk, got);
  }
}

bool WriteWholeFile(const wxString& path, const std::string& bytes, DWORD& error) {
  // The data directory is shared with the program group: whatever stands
  // at the name (a link, say) goes first, and the copy is made anew.
  DeleteFileW(path.wc_str());
  // CREATE_NEW fails if the name still exists, so a deletion that did not work ends in an error
  // here and nothing is written through the old entry.
  platform::ScopedHandle file(
      CreateFileW(path.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    error = GetLastError();
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    DWORD put = 0;
    // WriteFile takes a DWORD length and may write less than asked, so the data goes out in pieces
    // of at most 1 MiB and the loop advances by what was really written.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 20));
    // Zero bytes written counts as a failure; otherwise the loop would never end.
    if (!WriteFile(file.Get(), bytes.data() + written, chunk, &put, nullptr) || put == 0) {
      error = GetLastError();
      return false;
    }
    written += put;
  }
  return true;
}

// Seconds since 1970 as a date. A number past what milliseconds can hold
// is taken as the farthest date they can.
wxDateTime TimeOf(const wxString& seconds) {
  // Dividing the limit by 1000 first keeps the multiplication below from overflowing, for negative
  // numbers as well.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  const int64_t value = std::max(-kLimit, std::min(kLimit, static_cast<int64_t>(ParseInteger(seconds))));
  return wxDateTime(wxLongLong(value) * 1000);
}

// What the next line belongs to. kNone is the state between sections, where only a header or an
// empty line is accepted.
enum class Section { kNone, kSet, kPaths, kRules };

// One parse of a file into the list of sets.
class SetFileParser {
 public:
  // Works directly on the caller's list. The size at the start marks the border: sets below
  // m_firstNew were there before, those from it on come from this file.
  SetFileParser(BackupSetList& sets) : m_sets(sets), m_firstNew(sets.size()) {}

  // An empty line ends a section, and a header is recognized only after one: PATHS straight after
  // the lines of a SET is read as a set line and fails for want of a colon. Comment lines are
  // dropped first, so they do not end a section. A line of blanks is not empty and raises an error
  // in whichever section it stands.
  void Line(int32_t number, const wxString& line) {
    if (line.StartsWith("#")) return;
    switch (m_section) {
      case Section::kNone: Header(number, line); break;
      case Section::kSet:
        if (line.empty())
          m_section = Section::kNone;
        else
          SetLine(number, line);
        break;
      case Section::kPaths:
        if (line.empty())
          m_section = Section::kNone;
        else
          PathLine(number, line);
        break;
      case Section::kRules:
        if (line.empty())
          m_section = Section::kNone;
        else
          RuleLine(number, line);
        break;
    }
  }

  bool IsExclusive() const { return m_exclusive; }
  size_t FirstNew() const { return m_firstNew; }

 private:
  // Looked up by index each time, since a push_back may move the sets. Valid only while
  // m_hasCurrent is true, which Header checks before it opens PATHS or RULES.
  BackupSet& Current() { return m_sets[m_current]; }

  void Header(int32_t number, const wxString& line) {
    if (line.empty()) return;
    if (line == "EXCLUSIVE") {
      // Every set goes, those of this file read so far too: nothing later
      // may refer to them.
      m_sets.clear();
      m_firstNew = 0;
      m_hasCurrent = false;
      m_exclusive = true;
    } else if (line == "SET") {
      BackupSet set;
      set.user = true;
      set.local_policy = true;
      m_sets.push_back(set);
      m_current = m_sets.size() - 1;
      m_hasCurrent = true;
      // Groups count from 0 for each set. A second RULES section of the same set does not reset
      // the number and goes on in the group reached.
      m_group = 0;
      m_section = Section::kSet;
    } else if (line == "PATHS") {
      if (!m_hasCurrent) throw ParseError(number, "PATHS section does not follow SET section");
      m_section = Section::kPaths;
    } else if (line == "RULES") {
      if (!m_hasCurrent) throw ParseError(number, "RULES section does not follow SET section");
      m_section = Section::kRules;
    } else {
      throw ParseError(number, "Unrecognized section header: " + line);
    }
  }

  // Names are matched in exact case, and a name given twice keeps the later value. That name and
  // guid are present is checked only after the whole file is parsed, in ImportSetDefinition.
  void SetLine(int32_t number, const wxString& line) {
    wxString name, value;
    SplitNameValue(number, line, name, value);
    BackupSet& set = Current();
    if (name == "name")
      set.name = value;
    else if (name == "guid")
      set.guid = ParseGuid(number, value);
    else if (name == "selected")
      set.selected = ParseBool(value);
    else if (name == "excluded")
      set.excluded = ParseBool(value);
    else if (name == "lock_rules")
      set.force_rules = ParseBool(value);
    else if (name == "lock_selection")
      set.force_selection = ParseBool(value);
    else
      throw ParseError(number, "Unrecognized value '" + name + "' in SET section");
  }

  void PathLine(int32_t number, const wxString& line) {
    wxString name, value;
    SplitNameValue(number, line, name, value);
    if (name == "include")
      Current().AddPath(value, 0x120);
    else if (name == "exclude")
      Current().AddPath(value, 0);
    else
      throw ParseError(number, "Unrecognized value '" + name + "' in PATHS section");
  }

  // A rule is a keyword, a blank and arguments. "!size gt 1000" becomes the keyword "size" with
  // include false and the arguments "gt" and "1000". The keyword ends at a blank, not at a tab,
  // while the arguments may be parted by either.
  void RuleLine(int32_t number, const wxString& text) {
    wxString line = text;
    line.Trim(false);
    wxString keyword = line.BeforeFirst(' ');
    const wxString rest = line.Find(' ') == wxNOT_FOUND ? wxString() : line.AfterFirst(' ');
    wxArrayString args;
    TokenizeQuoted(args, rest, " \t\r\n", '"', true);
    bool include = true;
    if (keyword.StartsWith("!")) {
      include = false;
      keyword = keyword.Mid(1);
    }
    BackupSetRuleArray& rules = Current().rules;
    if (keyword == "extension") {
      if (args.empty()) throw ParseError(number, "no extensions given in extension rule");
      rules.Add(MakeExtensionRule(m_group, include, args));
    } else if (keyword == "size") {
      if (args.size() < 2) throw ParseError(number, "too few arguments in size rule");
      int32_t op;
      if (args[0] == "gt")
        op = kRuleGreaterOrAfter;
      else if (args[0] == "lt")
        op = kRuleLessOrBefore;
      else
        throw ParseError(number, "bad operator for size rule");
      rules.Add(MakeSizeRule(m_group, include, op, ParseInteger(args[1])));
    } else if (keyword == "created" || keyword == "modified") {
      const int32_t type = keyword == "created" ? kRuleCreated : kRuleModified;
      // The argument count picks the form: "modified after 86400" is one bound, the second of
      // January 1970 in UTC, and "modified between 0 86400" is a range.
      if (args.size() == 2) {
        int32_t op;
        if (args[0] == "before")
          op = kRuleLessOrBefore;
        else if (args[0] == "after")
          op = kRuleGreaterOrAfter;
        else
          throw ParseError(number, "unrecognized operator in date rule");
        rules.Add(MakeDateRule(m_group, include, type, op, TimeOf(args[1])));
      } else if (args.size() == 3) {
        if (args[0] != "between") throw ParseError(number, "unrecognized operator in date rule");
        rules.Add(MakeDateRangeRule(m_group, include, type, TimeOf(args[1]), TimeOf(args[2])));
      } else {
        throw ParseError(number, "wrong argument count in date rule");
      }
    } else if (keyword == "filename" || keyword == "directory" || keyword == "directory-recursive") {
      if (args.size() < 2) throw ParseError(number, "too few arguments in name rule");
      static const struct {
        const char* name;
        int32_t code;
      } kOperators[] = {{"equals", kRuleEquals},         {"!equals", kRuleEqualsNone},
                        {"begins-with", kRuleBeginsWith}, {"!begins-with", kRuleBeginsWithNone},
                        {"ends-with", kRuleEndsWith},     {"!ends-with", kRuleEndsWithNone}};
      // -1 means no operator matched, so the operator codes must not be negative. The test has to
      // come before the recursive flag is added to the code.
      int32_t op = -1;
      for (const auto& entry : kOperators) {
        if (args[0] == entry.name) op = entry.code;
      }
      if (op < 0) throw ParseError(number, "unrecognized operator in name rule");
      if (keyword == "directory-recursive") op |= kRuleRecursive;
      wxArrayString names;
      // Every argument after the operator is a name, so a single rule can carry several.
      for (size_t i = 1; i < args.size(); ++i) names.Add(args[i]);
      rules.Add(MakeNameRule(m_group, include, keyword == "filename" ? kRuleFileName : kRuleDirectory, names, op));
    } else if (keyword == "attributes") {
      if (args.size() != 2) throw ParseError(number, "incorrect number of arguments in attribute rule");
      int32_t op;
      if (args[0] == "has")
        op = kRuleHasAny;
      else if (args[0] == "!has")
        op = kRuleHasNone;
      else
        throw ParseError(number, "unrecognized operator in attribute rule");
      rules.Add(MakeAttributeRule(m_group, include, op, static_cast<uint32_t>(ParseInteger(args[1]))));
    } else if (keyword == "or") {
      // Adds no rule itself; the rules that follow carry the next group number.
      ++m_group;
    } else {
      throw ParseError(number, "unrecognized rule");
    }
  }

  BackupSetList& m_sets;
  size_t m_firstNew;
  size_t m_current = 0;
  bool m_hasCurrent = false;
  bool m_exclusive = false;
  int32_t m_group = 0;
  Section m_section = Section::kNone;
};

// One line's text from its bytes: false for bytes that are not UTF-8.
bool DecodeLine(const char* bytes, size_t length, wxString& line) {
  line = wxString::FromUTF8(bytes, length);
  return length == 0 || !line.empty();
}

// Feeds the file to the parser line by line, counting from 1 for the error messages. Comments and
// empty lines are counted too, so the number matches what an editor shows.
void ParseFile(const std::string& bytes, SetFileParser& parser) {
  wxMemoryInputStream stream(bytes.data(), bytes.size());
  LineReader reader(stream, '\n', true, true);
  char* end = nullptr;
  char* first = reader.ReadLine(&end);
  if (first == nullptr) throw ParseError(1, "Set definition file is empty");
  // Compared as unsigned, since a plain char may be signed and would then never equal 0xFF.
  const unsigned char* mark = reinterpret_cast<const unsigned char*>(first);
  const size_t firstLength = end - first;
  if (firstLength >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF)))
    throw BadCharsetException(1, "Set definition file appears to be UTF-16; expected UTF-8");
  // Skips the UTF-8 byte order mark, which would otherwise become part of the first header. The
  // length passed to DecodeLine is taken from the moved pointer, so it shrinks by three as well.
  if (firstLength >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) first += 3;
  int32_t number = 1;
  for (char* bytesOfLine = first; bytesOfLine != nullptr; bytesOfLine = reader.ReadLine(&end), ++number) {
    wxString line;
    if (!DecodeLine(bytesOfLine, end - bytesOfLine, line)) throw BadCharsetException(number, "Invalid UTF-8");
    parser.Line(number, line);
  }
}

}  // namespace

// Splits at the first colon only, so a path keeps its own: "include: C:\Data" gives "include" and
// "C:\Data". Blanks are trimmed before one pair of quotes is removed, which lets quotes protect
// blanks at the ends of a value. A lone quote character stays as it is.
void SplitNameValue(int32_t line, const wxString& text, wxString& name, wxString& value) {
  const int colon = text.Find(':');
  if (colon == wxNOT_FOUND || colon == 0) throw ParseError(line, "expected name:value pair");
  name = text.Left(colon);
  value = text.Mid(colon + 1);
  name.Trim(true).Trim(false);
  value.Trim(true).Trim(false);
  if (value.length() > 1 && value.StartsWith("\"") && value.EndsWith("\"")) value = value.Mid(1, value.length() - 2);
}

// Drops everything but hexadecimal digits, so braces and dashes may be present or not, and exactly
// 32 digits must remain. The result is in one form, lower case in groups of 8-4-4-4-12, however
// the file wrote it.
wxString ParseGuid(int32_t line, const wxString& text) {
  wxString digits;
  for (wxUniChar c : text) {
    if (c.IsAscii() && std::isxdigit(static_cast<unsigned char>(c.GetValue()))) digits += c;
  }
  if (digits.length() != 32) throw ParseError(line, "invalid guid '" + text + "'");
  digits.MakeLower();
  return digits.Mid(0, 8) + "-" + digits.Mid(8, 4) + "-" + digits.Mid(12, 4) + "-" + digits.Mid(16, 4) + "-" +
         digits.Mid(20, 12);
}

// The first character decides: "0", "False" and "no" are false, as is an empty text; "1", "true"
// and "yes" are true.
bool ParseBool(const wxString& text) { return !text.empty() && wxString("0FfNn").Find(text[0]) == wxNOT_FOUND; }

// Base 0 lets the prefix choose the base: "0x20" is 32 and "010" is 8. A text that does not start
// with a number gives 0, and one out of range gives the nearest int64_t limit.
int64_t ParseInteger(const wxString& text) {
  const std::string bytes = text.utf8_string();
  errno = 0;
  return std::strtoll(bytes.c_str(), nullptr, 0);
}

int32_t ConfigurationStore::AddBackupSet(const wxString& path) {
  std::string bytes;
  DWORD error = ERROR_SUCCESS;
  if (!ReadWholeFile(path, bytes, error)) {
    wxLogError("AddBackupSet: Could not open %s", path);
    return settings_result::kResultSetFileCannotOpen;
  }
  return ImportSetDefinition(path, bytes, sets->sets);
}

// Parses into the list itself, then checks the new sets against the old ones. A new set replaces
// an old one with the same guid, even under another name; the same name with a different guid is
// refused.
int32_t ImportSetDefinition(const wxString& path, const std::string& bytes, BackupSetList& list) {
  // A file is taken whole or not at all: every failure below puts the list
  // back as it was, so no caller can save half a file.
  const BackupSetList before = list;
  const auto fail = [&](int32_t result) {
    list = before;
    return result;
  };
  SetFileParser parser(list);
  try {
    ParseFile(bytes, parser);
  } catch (const BadCharsetException& e) {
    wxLogError("AddBackupSet: %s:%d: %s", path, e.GetLine(), e.GetMessage());
    return fail(settings_result::kResultSetFileBadCharset);
  } catch (const ParseError& e) {
    wxLogError("AddBackupSet: %s:%d: %s", path, e.GetLine(), e.GetMessage());
    return fail(settings_result::kResultSetFileInvalid);
  }
  const size_t first = parser.FirstNew();
  if (list.size() == first) {
    // EXCLUSIVE without any SET is a valid file: it leaves the list empty and counts as success.
    if (parser.IsExclusive()) return settings_result::kResultSuccess;
    wxLogError("AddBackupSet: %s: no backup sets defined", path);
    return fail(settings_result::kResultSetFileInvalid);
  }
  // One mark for each old set. After EXCLUSIVE, first is 0, so there is nothing to compare or
  // replace.
  std::vector<bool> replaced(first, false);
  for (size_t i = first; i < list.size(); ++i) {
    const BackupSet& set = list[i];
    if (set.name.empty() || set.guid.empty()) {
      wxLogError("AddBackupSet: %s: backup set is missing name or guid", path);
      return fail(settings_result::kResultSetFileInvalid);
    }
    if (set.fileSelection.IsEmpty() && set.vssSelection.IsEmpty()) {
      wxLogError("AddBackupSet: %s: backup set '%s' has no PATHS", path, set.name);
      return fail(settings_result::kResultSetFileInvalid);
    }
    for (size_t j = 0; j < first; ++j) {
      const bool sameGuid = list[j].guid.CmpNoCase(set.guid) == 0;
      if (!sameGuid && list[j].name.CmpNoCase(set.name) == 0) {
        wxLogError("AddBackupSet: %s: backup set '%s' already exists", path, set.name);
        return fail(settings_result::kResultSetFileNameTaken);
      }
      if (sameGuid) replaced[j] = true;
    }
  }
  // From the back, so that the indices still to come stay right: erasing 1 before 3 would move the
  // old set 3 to index 2.
  for (size_t j = first; j-- > 0;) {
    if (replaced[j]) list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
  }
  return settings_result::kResultSuccess;
}

// Returns 0 for success in both cases, though before configuration this only means that the file
// was queued: its contents have not been parsed yet.
int32_t RunAddBackupSet(const wxString& path) {
  if (!IsConfigured()) return EnqueueSetDefinitionFile(path);
  std::unique_ptr<ConfigurationStore> store;
  try {
    store = std::make_unique<ConfigurationStore>(false);
  } catch (const wxSQLite3Exception& e) {
    wxLogError("AddBackupSet: Unable to load configuration: %s", e.GetMessage());
    return settings_result::kResultSetFileConfigurationFailed;
  }
  // A failed import returns before Save, so the stored configuration stays as it was.
  const int32_t result = store->AddBackupSet(path);
  if (result != settings_result::kResultSuccess) return result;
  if (!store->Save()) {
    wxLogError("AddBackupSet: failed to save updated configuration");
    return settings_result::kResultSetFileConfigurationFailed;
  }
  wxLogMessage("AddBackupSet: successfully imported %s", path);
  return settings_result::kResultSuccess;
}

int32_t EnqueueSetDefinitionFile(const wxString& path) {
  wxArrayString queue = GetEnqueuedSets();
  // The name alone, whichever separator the caller used: the copy stays in
  // the data directory.
  const size_t cut = path.find_last_of("\\/");
  const wxString name = cut == wxString::npos ? path : path.Mid(cut + 1);
  const wxString directory = GetDataFilePath(kDataDirectory);
  // The error to report if the name or directory is rejected before ReadWholeFile runs and sets
  // its own.
  DWORD error = ERROR_INVALID_NAME;
  std::string bytes;
  if (name.empty() || name == "." || name == ".." || directory.empty() || !ReadWholeFile(path, bytes, error)) {
    LogSystemError(error, wxString::Format("Couldn't copy set definition file '%s'", path));
    return 1;
  }
  // The queue length as a suffix keeps copies of equal names apart: with two files queued,
  // "sets.txt" is stored as "sets.txt.2".
  const wxString copy = directory + "\\" + name + wxString::Format(".%d", static_cast<int>(queue.size()));
  if (!WriteWholeFile(copy, bytes, error)) {
    LogSystemError(error, wxString::Format("Couldn't copy set definition file '%s'", path));
    return 1;
  }
  // Recorded only once the copy is complete, so a failed write never enters the queue.
  queue.Add(copy);
  SetEnqueuedSets(queue);
  return 0;
}

// Takes the files in the order they were queued, all into one store with one save. Order matters:
// a later file replaces sets of the same guid from an earlier one, and a later EXCLUSIVE drops
// them all. The queue itself is left alone; ClearEnqueuedSetDefinitions empties it.
void ImportEnqueuedSetDefinitions() {
  const wxArrayString queue = GetEnqueuedSets();
  if (queue.empty()) return;
  try {
    ConfigurationStore store(false);
    wxLogMessage("Importing %d backup set definition files added prior to client configuration",
                 static_cast<int>(queue.size()));
    int imported = 0;
    // A file that fails leaves nothing in the store (AddBackupSet puts the
    // list back), so the save holds only the files that were whole.
    for (const wxString& file : queue) {
      if (store.AddBackupSet(file) == settings_result::kResultSuccess) ++imported;
    }
    // The sets that came in are scanned at the next run, not at the full
    // rescan days later.
    if (imported > 0 && store.Save()) SetSetScan(true);
  } catch (const wxSQLite3Exception& e) {
    wxLogError("DB error while attempting to import enqueued backup set definitions: %s", e.GetMessage());
  }
}

void ClearEnqueuedSetDefinitions() {
  const wxArrayString queue = GetEnqueuedSets();
  if (queue.empty()) return;
  // The queue is emptied before the files go, working from the list read above, so it never names
  // a copy already deleted here.
  SetEnqueuedSets(wxArrayString());
  const wxString prefix = GetDataFilePath(kDataDirectory) + "\\";
  for (const wxString& file : queue) {
    // Only a copy of ours: a path below the directory, with no way out.
    if (file.StartsWith(prefix) && file.Mid(prefix.length()).find_first_of("\\/") == wxString::npos)
      DeleteFileW(file.wc_str());
  }
}
