// The process's command line and scheduling class.
#include "platform/process.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/security.h"
#include "platform/unicode.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Only a space and a tab separate words; a line feed stays part of a word.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// One word quoted as the C runtime reads it back: untouched when it holds
// no blank and no quote, else between quotes with the backslashes before a
// quote (or before the closing quote) doubled.
std::wstring QuoteWord(const std::wstring& word) {
  // An empty word must be quoted too, or it would vanish between the blanks when the line is split
  // again.
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Doubles the pending backslashes and adds one to escape the quote: one backslash before a
    // quote becomes three, which SplitCommandLine reads back as one backslash and a literal quote.
    // Before other characters the count stays as it was.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The program name: quoted words keep everything up to the next quote.
std::wstring ProgramWordQuoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
  std::wstring cleaned;
  for (wchar_t c : word)
    if (c != L'"') cleaned += c;  // a quote can't stand in a program name
  // Backslashes are not doubled here, because SplitCommandLine copies the program name as it
  // stands up to the next quote.
  return L"\"" + cleaned + L"\"";
}

std::wstring ReadCommandLine() {
  std::string bytes;
  if (!platform::ReadWholeFile("/proc/self/cmdline", bytes)) return std::wstring();
  std::vector<std::string> words;
  size_t start = 0;
  // Each argument ends in a null byte. The bytes a, null, null, b, null give "a", an empty word
  // and "b"; the last null adds no word, since start then equals the size.
  while (start < bytes.size()) {
    const size_t end = bytes.find('\0', start);
    words.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::wstring line;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::wstring word = platform::DecodeUtf8(words[i]);
    if (i > 0) line += L' ';
    line += i == 0 ? ProgramWordQuoted(word) : QuoteWord(word);
  }
  return line;
}

// Splits a null-terminated line by the rules QuoteWord writes for. The first word follows simpler
// rules: backslashes are plain text and a quote counts only at its start.
std::vector<std::wstring> SplitCommandLine(const wchar_t* p) {
  std::vector<std::wstring> words;
  // The program name.
  std::wstring program;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') program += *p++;
    if (*p == L'"') ++p;
  } else {
    while (*p && !IsBlank(*p)) program += *p++;
  }
  // Pushed even when empty, as with a line that starts with a blank, so the result has at least
  // one word.
  words.push_back(program);
  while (true) {
    while (IsBlank(*p)) ++p;
    if (*p == L'\0') break;
    std::wstring word;
    bool quoted = false;
    // Quotes may open and close inside a word: a"b c"d is the single word ab cd. A quote left open
    // runs to the end of the line.
    while (*p && (quoted || !IsBlank(*p))) {
      if (*p == L'\\') {
        size_t backslashes = 0;
        while (*p == L'\\') {
          ++backslashes;
          ++p;
        }
        // Backslashes are special only before a quote. Four give two and leave the quote to open
        // or close a section; five give two and a literal quote, which is consumed here.
        if (*p == L'"') {
          word.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            word += L'"';
            ++p;
          }
        } else {
          word.append(backslashes, L'\\');
        }
        continue;
      }
      if (*p == L'"') {
        // Two quotes inside a quoted section stand for one and the section goes on: "a""b" gives
        // a"b. Reading p[1] reaches the terminating null at the furthest.
        if (quoted && p[1] == L'"') {
          word += L'"';
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      word += *p++;
    }
    words.push_back(word);
  }
  return words;
}

struct PriorityRow {
  DWORD priorityClass;
  int nice;
};
// SetPriorityClass looks for an exact class here, while GetPriorityClass looks for the nearest
// nice value and takes the earlier row on a tie, so the order matters.
constexpr PriorityRow kPriorities[] = {
    {IDLE_PRIORITY_CLASS, 19},  {BELOW_NORMAL_PRIORITY_CLASS, 5}, {NORMAL_PRIORITY_CLASS, 0},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10}, {REALTIME_PRIORITY_CLASS, -15},
};

}  // namespace

LPWSTR GetCommandLineW() {
  static std::once_flag once;
  // Never freed, so the pointer handed out stays valid until the process ends. Every caller gets
  // the same buffer.
  static std::wstring* line = nullptr;
  std::call_once(once, [] { line = new std::wstring(ReadCommandLine()); });
  return const_cast<LPWSTR>(line->c_str());
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc) {
  if (commandLine == nullptr || argc == nullptr) return platform::FailWith(ERROR_INVALID_PARAMETER, (LPWSTR*)nullptr);
  std::vector<std::wstring> words;
  // An empty line yields the path of the running program as its one word, or an empty word when
  // the path cannot be had or fills the buffer.
  if (*commandLine == L'\0') {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    words.push_back(length > 0 && length < 4096 ? std::wstring(path, length) : std::wstring());
  } else {
    words = SplitCommandLine(commandLine);
  }
  // One block holds the pointers, a closing null pointer and then the texts, so the caller has a
  // single block to free. For "ab" and "c" with 8-byte pointers and 4-byte characters that is 24 +
  // 12 + 8 = 44 bytes.
  size_t bytes = (words.size() + 1) * sizeof(LPWSTR);
  for (const std::wstring& word : words) bytes += (word.size() + 1) * sizeof(wchar_t);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(0, bytes));
  if (block == nullptr) return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY, (LPWSTR*)nullptr);
  wchar_t* text = reinterpret_cast<wchar_t*>(block + words.size() + 1);
  for (size_t i = 0; i < words.size(); ++i) {
    block[i] = text;
    std::memcpy(text, words[i].c_str(), (words[i].size() + 1) * sizeof(wchar_t));
    text += words[i].size() + 1;
  }
  block[words.size()] = nullptr;
  *argc = static_cast<int>(words.size());
  return block;
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
  if (process != GetCurrentProcess()) return platform::FailWith(ERROR_INVALID_HANDLE);
  int nice = 0;
  bool known = false;
  for (const PriorityRow& row : kPriorities)
    if (row.priorityClass == priorityClass) {
      nice = row.nice;
      known = true;
    }
  if (!known) return platform::FailWith(ERROR_INVALID_PARAMETER);
  // Linux keeps a nice value per thread: set it on every thread there is.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return platform::FailWithErrno();
  bool ok = true;
  int failure = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const id_t tid = static_cast<id_t>(std::strtoul(entry->d_name, nullptr, 10));
    // A thread may end between the listing and this call; ESRCH is therefore no failure. Other
    // errors do not stop the walk, and threads already changed keep their new value.
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) {
      ok = false;
      // Saved at once, because later calls, closedir among them, may overwrite errno. With several
      // failures the last one decides the error reported.
      failure = errno;
    }
  }
  closedir(tasks);
  if (!ok) return platform::FailWith(failure == EACCES || failure == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  if (process != GetCurrentProcess()) return platform::FailWith(ERROR_INVALID_HANDLE, DWORD{0});
  errno = 0;
  // Reads the calling thread's nice value only; other threads may have different ones.
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  DWORD best = NORMAL_PRIORITY_CLASS;
  int distance = 1000;
  for (const PriorityRow& row : kPriorities) {
    const int d = std::abs(row.nice - nice);
    // A nice value set elsewhere maps to the nearest class: 10 is 9 away from 19 and 5 away from
    // 5, so it reads as below normal. At 12 both are 7 away and the earlier row, idle, wins.
    if (d < distance) {
      distance = d;
      best = row.priorityClass;
    }
  }
  return best;
}
