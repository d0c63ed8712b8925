// Set definition files: UTF-8 text files that define backup sets (sections
// SET, PATHS and RULES, optionally EXCLUSIVE to replace every existing set),
// which an administrator hands to the service's addbackupset command.
//
// Format, line by line (LF ends a line, a CR before it is dropped, the last
// line needs no end; a first line may start with the UTF-8 byte order mark,
// one that starts with a UTF-16 mark is refused):
//   - "#" at the start: a comment, in every state;
//   - the empty line ends the current section (a line of blanks is not
//     empty);
//   - outside a section only the headers "EXCLUSIVE", "SET", "PATHS" and
//     "RULES" (case-sensitive, alone on the line); PATHS and RULES belong to
//     the latest SET;
//   - SET: name:value pairs name, guid, selected, excluded, lock_rules,
//     lock_selection;
//   - PATHS: include:<path> and exclude:<path> ("VSS\..." paths go to the
//     system-state selection);
//   - RULES: a keyword (a leading '!' excludes), then arguments split at
//     blanks with double quotes grouping: extension, size gt|lt, created or
//     modified before|after|between with times in seconds since 1970,
//     filename / directory / directory-recursive with a name operator,
//     attributes has|!has, and "or", which starts the next alternative.
//
// A file that the client can't import yet (it is not configured) is copied
// into the data directory and queued in the state setting enqueuedsets.
#pragma once

#include "common/settings/BackupSet.h"
#include "common/settings/SettingsResults.h"

#include <wx/string.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// What ends the parse of a file: the line (from 1) and the reason.
class ParseError : public std::runtime_error {
 public:
  ParseError(int32_t line, const wxString& message)
      : std::runtime_error(message.utf8_string()), m_line(line), m_message(message) {}
  int32_t GetLine() const { return m_line; }
  const wxString& GetMessage() const { return m_message; }

 private:
  int32_t m_line;
  wxString m_message;
};

class BadCharsetException : public ParseError {
 public:
  using ParseError::ParseError;
};

// "name:value" split at the first ':', both trimmed; a value of more than
// one character in double quotes loses them. Throws ParseError (line,
// "expected name:value pair") without a ':' or with one at the start.
void SplitNameValue(int32_t line, const wxString& text, wxString& name, wxString& value);
// The hexadecimal digits of the text, lower-case 8-4-4-4-12; throws
// ParseError (line, "invalid guid '<text>'") unless there are exactly 32.
wxString ParseGuid(int32_t line, const wxString& text);
// False for the empty text and a first character of "0FfNn".
bool ParseBool(const wxString& text);
// strtoll with base detection: "0x" hexadecimal, "0" octal, else decimal;
// no digits give 0, overflow the nearest limit.
int64_t ParseInteger(const wxString& text);

// Imports a file's bytes into the list, as ConfigurationStore::AddBackupSet
// does once it has read the file (path names it in the log lines): the new
// sets are added and those they replace (same guid) removed, or on any
// failure the list is left as it was. kResultSuccess, kResultSetFileNameTaken,
// kResultSetFileInvalid or kResultSetFileBadCharset (settings_result).
[[nodiscard]] int32_t ImportSetDefinition(const wxString& path, const std::string& bytes, BackupSetList& list);

// The addbackupset command: queues the file while the client is not
// configured; otherwise imports it into conf.dat and saves. 0, the import's
// own result (1 to 4), or 5 when the configuration can't be loaded or saved.
[[nodiscard]] int32_t RunAddBackupSet(const wxString& path);

// Copies the file into the data directory as "<its name>.<queue length>"
// (the name taken after the last '\' or '/', so the copy never lands outside
// the directory) and queues the copy: 0, or 1 when it can't.
[[nodiscard]] int32_t EnqueueSetDefinitionFile(const wxString& path);
// Imports every queued file into conf.dat, saving once when any imported.
void ImportEnqueuedSetDefinitions();
// Empties the queue and deletes the queued copies that lie in the data
// directory.
void ClearEnqueuedSetDefinitions();
