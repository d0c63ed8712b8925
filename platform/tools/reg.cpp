// reg: the command-line registry editor of the layer.
//
// It takes the syntax of Windows' reg.exe for the operations that our set-up
// scripts, tests and users need (query, add, delete, export, import) and
// prints what reg.exe prints, so that scripts written against reg.exe read
// its output unchanged. It reaches the registry only through the layer's
// Win32 functions, as every program of the system does.
//
// Text: arguments and console output are UTF-8 (the program's locale); key
// and value names are wide inside. Console lines end with "\n". The .reg
// file format is UTF-16LE, as on Windows, so string data is converted
// between our 32-bit wchar_t and UTF-16 where it crosses into a file, its
// NULs included.
//
// Exit codes: 0 on success, and also when the user answers "No" to a prompt
// (the operation was cancelled, nothing failed), 1 on any failure.
//
// Imports are parsed completely before the first change is made: a
// malformed file is refused with the number of its first bad line and the
// registry stays as it was. Only a failure of the registry itself halfway
// through (access denied, a full disk) can leave part of a file applied.
#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/scoped.h"
#include "platform/system.h"
#include "platform/unicode.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

constexpr const char* kCompleted = "The operation completed successfully.";
constexpr const char* kCancelled = "The operation was cancelled by the user.";
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
constexpr const char* kFileError = "ERROR: Error opening the file. There may be a disk or file system error.";
constexpr const wchar_t* kDefaultValueLabel = L"(Default)";
constexpr const wchar_t* kValueNotSet = L"(value not set)";
constexpr const wchar_t* kHeaderVersion5 = L"Windows Registry Editor Version 5.00";
constexpr const wchar_t* kHeaderVersion4 = L"REGEDIT4";

// How often a read is retried when another process made a value or name
// longer between asking for its size and reading it.
constexpr int kReadRetries = 16;

// regedit ends a hex line once it has passed this column, with a backslash,
// and goes on in the next line after two spaces: no line reaches 80
// characters.
constexpr size_t kHexWrapColumn = 75;

// A failure that ends the program: its text goes to standard error and the
// exit code is 1. Thrown from inside an operation, so that each step stops
// at its first failure without passing status codes up by hand.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw Failure{std::move(text)}; }

// reg.exe's answer to a command line it can't parse, pointing at the help
// of the operation (or of the tool when there is no operation).
[[noreturn]] void FailSyntax(const std::string& operation, const char* detail = nullptr) {
  std::string text = "ERROR: Invalid syntax.";
  if (detail) text += std::string(" ") + detail;
  text += "\nType \"REG " + (operation.empty() ? std::string() : operation + " ") + "/?\" for usage.";
  Fail(std::move(text));
}

[[noreturn]] void FailKeyName(const std::string& operation) {
  Fail("ERROR: Invalid key name.\nType \"REG " + operation + " /?\" for usage.");
}

// ---------------------------------------------------------------------------
// Text conversions. wchar_t holds UTF-32 here; the console and arguments are
// UTF-8 and the .reg format UTF-16LE.

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are
// refused, so that a damaged file is reported instead of imported as
// garbage. On failure `badOffset` is the offset of the offending sequence.
bool DecodeUtf8(const char* data, size_t size, std::wstring& out, size_t* badOffset = nullptr) {
  return platform::DecodeUtf8(data, size, out, platform::Malformed::kFail, badOffset);
}

// A value that is no Unicode character (a lone surrogate, past U+10FFFF)
// can't be written as UTF-8 and shows as U+FFFD.
using platform::EncodeUtf8;

// Characters past the BMP become surrogate pairs. A lone surrogate stored
// in a wide string is written as the unit it is, so that it comes back
// unchanged through DecodeUtf16Le.
void AppendUtf16Le(std::vector<BYTE>& out, const std::wstring& text) {
  const std::string bytes = platform::EncodeUtf16Le(text, platform::LoneSurrogate::kKeep);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::wstring DecodeUtf16Le(const BYTE* data, size_t size) {
  std::wstring out = platform::DecodeUtf16Le(data, size / 2, platform::LoneSurrogate::kKeep);
  // A stray last byte stays a unit of its own rather than being dropped.
  if (size % 2) out.push_back(static_cast<wchar_t>(data[size - 1]));
  return out;
}

// The wide text that an argument stands for.
std::wstring ArgumentText(const std::string& argument) {
  std::wstring text;
  if (!DecodeUtf8(argument.data(), argument.size(), text)) Fail("ERROR: An argument is not valid UTF-8 text.");
  return text;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
         });
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring TrimLeft(const std::wstring& text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return text.substr(start);
}

std::wstring TrimRight(const std::wstring& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return text.substr(0, end);
}

std::wstring Trim(const std::wstring& text) { return TrimLeft(TrimRight(text)); }

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads 1 to maxDigits hex digits as the whole of `text`.
bool ParseHexNumber(const std::wstring& text, size_t maxDigits, uint64_t& value) {
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (const wchar_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

std::wstring HexByte(BYTE byte, bool upper) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  return {digits[byte >> 4], digits[byte & 0xF]};
}

std::wstring Format(const wchar_t* pattern, unsigned long long number) {
  wchar_t buffer[32];
  swprintf(buffer, std::size(buffer), pattern, number);
  return buffer;
}

// ---------------------------------------------------------------------------
// Console output.

void Write(FILE* stream, const std::wstring& text) {
  const std::string bytes = EncodeUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

void PrintLine(const std::wstring& text = std::wstring()) { Write(stdout, text + L"\n"); }
void PrintLine(const char* text) { std::printf("%s\n", text); }

// Asks until the answer is yes or no, as reg.exe does; the end of the input
// counts as no, so a script without an answer never changes anything.
bool Confirm(const std::wstring& question) {
  for (;;) {
    Write(stdout, question);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    std::wstring text;
    if (!DecodeUtf8(answer.data(), answer.size(), text)) continue;
    if (!text.empty() && text.back() == L'\r') text.pop_back();
    text = Trim(text);
    if (EqualsNoCase(text, L"y") || EqualsNoCase(text, L"yes")) return true;
    if (EqualsNoCase(text, L"n") || EqualsNoCase(text, L"no")) return false;
  }
}

// ---------------------------------------------------------------------------
// Keys and values.

struct RootKey {
  const wchar_t* name;
  const wchar_t* abbreviation;
  HKEY handle;
};

const RootKey kRootKeys[] = {
    {L"HKEY_LOCAL_MACHINE", L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKEY_CURRENT_USER", L"HKCU", HKEY_CURRENT_USER},
    {L"HKEY_CLASSES_ROOT", L"HKCR", HKEY_CLASSES_ROOT},   {L"HKEY_USERS", L"HKU", HKEY_USERS},
    {L"HKEY_CURRENT_CONFIG", L"HKCC", HKEY_CURRENT_CONFIG},
};

// A key as the user named it: the root and the path below it as typed, so
// that output shows the names the way reg.exe does (the root spelt out, the
// rest in the user's case).
struct KeyPath {
  const RootKey* root = nullptr;
  std::wstring subKey;  // empty for the root itself; no leading or trailing backslash

  std::wstring FullName() const { return subKey.empty() ? root->name : std::wstring(root->name) + L"\\" + subKey; }
  KeyPath Child(const std::wstring& name) const { return {root, subKey.empty() ? name : subKey + L"\\" + name}; }
};

bool ParseKeyPath(const std::wstring& text, KeyPath& path) {
  std::wstring rest = text;
  while (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  const size_t separator = rest.find(L'\\');
  const std::wstring rootName = rest.substr(0, separator);
  path.root = nullptr;
  for (const RootKey& root : kRootKeys) {
    if (EqualsNoCase(rootName, root.name) || EqualsNoCase(rootName, root.abbreviation)) path.root = &root;
  }
  if (!path.root) return false;  // also a remote name (\\machine\...), which the layer has no way to reach
  path.subKey = separator == std::wstring::npos ? std::wstring() : rest.substr(separator + 1);
  // An empty component names no key.
  return path.subKey.find(L"\\\\") == std::wstring::npos && (path.subKey.empty() || path.subKey.front() != L'\\');
}

KeyPath KeyArgument(const std::string& argument, const std::string& operation) {
  KeyPath path;
  if (!ParseKeyPath(ArgumentText(argument), path)) FailKeyName(operation);
  return path;
}

std::string RegistryErrorText(LSTATUS status) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return kNotFound;
  std::wstring message = platform::Win32ErrorMessage(static_cast<DWORD>(status));
  if (message.empty()) message = L"Error " + std::to_wstring(status) + L".";
  return "ERROR: " + EncodeUtf8(message);
}

std::string WithoutErrorPrefix(const std::string& text) {
  const std::string prefix = "ERROR: ";
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

void Check(LSTATUS status) {
  if (status != ERROR_SUCCESS) Fail(RegistryErrorText(status));
}

void OpenKey(const KeyPath& path, REGSAM access, platform::ScopedRegKey& key) {
  Check(RegOpenKeyExW(path.root->handle, path.subKey.c_str(), 0, access, key.Out()));
}

void CreateKey(const KeyPath& path, platform::ScopedRegKey& key) {
  DWORD disposition = 0;
  Check(RegCreateKeyExW(path.root->handle, path.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, key.Out(), &disposition));
}

struct RegistryValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// RegSetValueExW with no data still wants a pointer to some.
const BYTE* DataPointer(const std::vector<BYTE>& data) {
  static const BYTE kNoData = 0;
  return data.empty() ? &kNoData : data.data();
}

void SetValue(HKEY key, const RegistryValue& value) {
  Check(RegSetValueExW(key, value.name.c_str(), 0, value.type, DataPointer(value.data),
                       static_cast<DWORD>(value.data.size())));
}

std::vector<RegistryValue> ReadValues(HKEY key) {
  DWORD maxNameLength = 0;
  DWORD maxDataSize = 0;
  Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxNameLength,
                         &maxDataSize, nullptr, nullptr));
  std::vector<wchar_t> name(std::max<size_t>(size_t{maxNameLength} + 1, 64));
  std::vector<BYTE> data(std::max<size_t>(maxDataSize, 64));
  std::vector<RegistryValue> values;
  int retries = 0;
  for (DWORD index = 0;;) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LSTATUS status = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && ++retries < kReadRetries) {
      name.resize(name.size() * 2);
      data.resize(std::max<size_t>(data.size() * 2, dataSize));
      continue;
    }
    Check(status);
    values.push_back({std::wstring(name.data(), nameLength), type,
                      std::vector<BYTE>(data.begin(), data.begin() + std::min<size_t>(dataSize, data.size()))});
    ++index;
    retries = 0;
  }
  return values;
}

std::vector<std::wstring> ReadSubKeyNames(HKEY key) {
  DWORD maxNameLength = 0;
  Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &maxNameLength, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr));
  std::vector<wchar_t> name(std::max<size_t>(size_t{maxNameLength} + 1, 64));
  std::vector<std::wstring> names;
  int retries = 0;
  for (DWORD index = 0;;) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumKeyExW(key, index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && ++retries < kReadRetries) {
      name.resize(name.size() * 2);
      continue;
    }
    Check(status);
    names.emplace_back(name.data(), nameLength);
    ++index;
    retries = 0;
  }
  return names;
}

// False when the key has no value of that name.
bool ReadValue(HKEY key, const std::wstring& name, RegistryValue& value) {
  std::vector<BYTE> data(256);
  for (int attempt = 0;; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status == ERROR_MORE_DATA && attempt < kReadRetries) {
      data.resize(std::max<size_t>(size, data.size() * 2));
      continue;
    }
    Check(status);
    data.resize(std::min<size_t>(size, data.size()));
    value = {name, type, std::move(data)};
    return true;
  }
}

// Opens a sub-key found by enumeration; false when another process removed
// it in the meantime, so a walk over a changing tree goes on.
bool OpenSubKey(HKEY parent, const std::wstring& name, platform::ScopedRegKey& key) {
  const LSTATUS status = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, key.Out());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  Check(status);
  return true;
}

std::wstring WideFromData(const std::vector<BYTE>& data) {
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(&text[0], data.data(), text.size() * sizeof(wchar_t));
  return text;
}

std::vector<BYTE> DataFromWide(const std::wstring& text) {
  std::vector<BYTE> data(text.size() * sizeof(wchar_t));
  if (!text.empty()) std::memcpy(data.data(), text.data(), data.size());
  return data;
}

// The data of a REG_SZ: the text with its terminating NUL.
std::vector<BYTE> StringData(const std::wstring& text) { return DataFromWide(text + L'\0'); }

std::wstring DisplayName(const std::wstring& valueName) { return valueName.empty() ? kDefaultValueLabel : valueName; }

// ---------------------------------------------------------------------------
// Value types.

struct TypeInfo {
  DWORD type;
  const wchar_t* name;
  bool acceptedByAdd;
};

const TypeInfo kTypes[] = {
    {REG_NONE, L"REG_NONE", true},
    {REG_SZ, L"REG_SZ", true},
    {REG_EXPAND_SZ, L"REG_EXPAND_SZ", true},
    {REG_BINARY, L"REG_BINARY", true},
    {REG_DWORD, L"REG_DWORD", true},
    {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN", false},
    {REG_LINK, L"REG_LINK", false},
    {REG_MULTI_SZ, L"REG_MULTI_SZ", true},
    {8, L"REG_RESOURCE_LIST", false},
    {9, L"REG_FULL_RESOURCE_DESCRIPTOR", false},
    {10, L"REG_RESOURCE_REQUIREMENTS_LIST", false},
    {REG_QWORD, L"REG_QWORD", true},
};

// A type without a name shows as its number.
std::wstring TypeName(DWORD type) {
  for (const TypeInfo& info : kTypes) {
    if (info.type == type) return info.name;
  }
  return Format(L"0x%llx", type);
}

// Types whose data is wide text: in a .reg file their bytes are UTF-16LE.
bool IsTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
}

// The items of a REG_MULTI_SZ: NUL-terminated strings up to the empty one
// that ends the list (or the end of the data).
std::vector<std::wstring> MultiStringItems(const std::wstring& text) {
  std::vector<std::wstring> items;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(L'\0', start), text.size());
    if (end == start) break;
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::wstring HexText(const std::vector<BYTE>& data) {
  std::wstring text;
  for (const BYTE byte : data) text += HexByte(byte, true);
  return text;
}

// The data as reg query shows it. Numbers of the wrong size show as the
// bytes they are.
std::wstring QueryDataText(const RegistryValue& value) {
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK: {
      const std::wstring text = WideFromData(value.data);
      return text.substr(0, text.find(L'\0'));
    }
    case REG_MULTI_SZ: {
      std::wstring text;
      for (const std::wstring& item : MultiStringItems(WideFromData(value.data))) {
        if (!text.empty()) text += L"\\0";
        text += item;
      }
      return text;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (value.data.size() == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, value.data.data(), sizeof number);
        if (value.type == REG_DWORD_BIG_ENDIAN) number = __builtin_bswap32(number);
        return Format(L"0x%llx", number);
      }
      break;
    case REG_QWORD:
      if (value.data.size() == sizeof(ULONGLONG)) {
        ULONGLONG number = 0;
        std::memcpy(&number, value.data.data(), sizeof number);
        return Format(L"0x%llx", number);
      }
      break;
    default:
      break;
  }
  return HexText(value.data);
}

std::wstring QueryLine(const RegistryValue& value) {
  return L"    " + DisplayName(value.name) + L"    " + TypeName(value.type) + L"    " + QueryDataText(value);
}

// ---------------------------------------------------------------------------
// Command lines: positional arguments first (KEY, FILE), then options, each
// at most once, names without regard to case.

class CommandLine {
 public:
  struct OptionDefinition {
    const char* name;
    bool takesArgument;
  };

  CommandLine(std::string operation, const std::vector<std::string>& args, size_t positionalCount,
              std::initializer_list<OptionDefinition> definitions)
      : operation_(std::move(operation)) {
    for (const OptionDefinition& definition : definitions)
      options_.push_back({definition.name, definition.takesArgument, false, {}});
    if (args.size() < positionalCount) FailSyntax(operation_);
    positional_.assign(args.begin(), args.begin() + positionalCount);
    for (size_t i = positionalCount; i < args.size(); ++i) {
      Option* option = Find(args[i].c_str());
      if (!option || option->seen) FailSyntax(operation_);
      option->seen = true;
      if (option->takesArgument) {
        if (++i == args.size()) FailSyntax(operation_);
        option->argument = args[i];
      }
    }
  }

  const std::string& Operation() const { return operation_; }
  const std::string& Positional(size_t index) const { return positional_[index]; }
  bool Has(const char* name) const { return Get(name).seen; }
  const std::string& Argument(const char* name) const { return Get(name).argument; }

  // At most one of the options named may be given.
  void RequireExclusive(std::initializer_list<const char*> names) const {
    int seen = 0;
    for (const char* name : names) seen += Has(name) ? 1 : 0;
    if (seen > 1) FailSyntax(operation_);
  }

 private:
  struct Option {
    const char* name;
    bool takesArgument;
    bool seen;
    std::string argument;
  };

  Option* Find(const char* name) {
    for (Option& option : options_) {
      if (strcasecmp(option.name, name) == 0) return &option;
    }
    return nullptr;
  }
  // An option the operation doesn't take reads as never given.
  const Option& Get(const char* name) const {
    static const Option kAbsent{"", false, false, {}};
    for (const Option& option : options_) {
      if (strcasecmp(option.name, name) == 0) return option;
    }
    return kAbsent;
  }

  std::string operation_;
  std::vector<std::string> positional_;
  std::vector<Option> options_;
};

// The value an operation is about: /v NAME or /ve (the default value).
struct ValueSelector {
  bool selected = false;
  std::wstring name;
};

ValueSelector SelectedValue(const CommandLine& line) {
  ValueSelector selector;
  if (line.Has("/v")) selector = {true, ArgumentText(line.Argument("/v"))};
  if (line.Has("/ve")) selector = {true, std::wstring()};
  return selector;
}

// ---------------------------------------------------------------------------
// reg query

void PrintQueryBlock(const KeyPath& path, const std::vector<RegistryValue>& values) {
  PrintLine(path.FullName());
  for (const RegistryValue& value : values) PrintLine(QueryLine(value));
  PrintLine();
}

// The /s form: a block for each key (its name and values, then a blank
// line), parent before children; with a value selected only the keys that
// hold it. Every value and every sub-key listed counts as a match.
void QueryTree(HKEY key, const KeyPath& path, const ValueSelector& selector, unsigned long long& matches) {
  if (selector.selected) {
    RegistryValue value;
    if (ReadValue(key, selector.name, value)) {
      PrintQueryBlock(path, {value});
      ++matches;
    }
  } else {
    const std::vector<RegistryValue> values = ReadValues(key);
    PrintQueryBlock(path, values);
    matches += values.size();
  }
  for (const std::wstring& name : ReadSubKeyNames(key)) {
    platform::ScopedRegKey subKey;
    if (!OpenSubKey(key, name, subKey)) continue;
    if (!selector.selected) ++matches;
    QueryTree(subKey.Get(), path.Child(name), selector, matches);
  }
}

int Query(const std::vector<std::string>& args) {
  const CommandLine line("QUERY", args, 1, {{"/v", true}, {"/ve", false}, {"/s", false}});
  line.RequireExclusive({"/v", "/ve"});
  const KeyPath path = KeyArgument(line.Positional(0), line.Operation());
  const ValueSelector selector = SelectedValue(line);
  platform::ScopedRegKey key;
  OpenKey(path, KEY_READ, key);

  if (line.Has("/s")) {
    unsigned long long matches = 0;
    PrintLine();
    QueryTree(key.Get(), path, selector, matches);
    PrintLine(L"End of search: " + std::to_wstring(matches) + L" match(es) found.");
    return kExitSuccess;
  }

  if (selector.selected) {
    RegistryValue value;
    std::wstring text;
    if (ReadValue(key.Get(), selector.name, value)) {
      text = QueryLine(value);
    } else if (selector.name.empty()) {
      // reg.exe answers /ve for a key without a default value with this
      // line rather than an error: every key has the default value's slot.
      text = L"    " + std::wstring(kDefaultValueLabel) + L"    REG_SZ    " + kValueNotSet;
    } else {
      Fail(kNotFound);
    }
    PrintLine();
    PrintLine(path.FullName());
    PrintLine(text);
    PrintLine();
    return kExitSuccess;
  }

  // A key without values shows no block of its own, only its sub-keys.
  const std::vector<RegistryValue> values = ReadValues(key.Get());
  const std::vector<std::wstring> subKeys = ReadSubKeyNames(key.Get());
  PrintLine();
  if (!values.empty()) PrintQueryBlock(path, values);
  for (const std::wstring& name : subKeys) PrintLine(path.Child(name).FullName());
  return kExitSuccess;
}

// ---------------------------------------------------------------------------
// reg add

[[noreturn]] void FailData(const std::string& operation, const char* what) {
  FailSyntax(operation, (std::string("Specify valid ") + what + " for '/d'.").c_str());
}

// Decimal, or hex after "0x"; empty data is 0, as with no /d at all.
bool ParseNumber(const std::wstring& text, int bits, uint64_t& value) {
  value = 0;
  if (text.empty()) return true;
  const uint64_t limit = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if (StartsWithNoCase(text, L"0x")) {
    const std::wstring digits = text.substr(2);
    return ParseHexNumber(digits, static_cast<size_t>(bits / 4), value) && value <= limit;
  }
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool ParseHexData(const std::wstring& text, std::vector<BYTE>& data) {
  if (text.size() % 2) return false;
  data.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    data.push_back(static_cast<BYTE>(high << 4 | low));
  }
  return true;
}

// The items of /d for REG_MULTI_SZ, split at the separator ("\0" unless /s
// names one). A separator at the very end closes the last item; an empty
// item elsewhere can't be stored, since it would end the list early.
std::vector<BYTE> MultiStringData(const std::wstring& text, const std::wstring& separator,
                                  const std::string& operation) {
  std::vector<std::wstring> items;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(separator, start), text.size());
    items.push_back(text.substr(start, end - start));
    start = end == text.size() ? end : end + separator.size();
  }
  std::wstring data;
  for (const std::wstring& item : items) {
    if (item.empty()) FailSyntax(operation, "Empty items are not allowed in REG_MULTI_SZ data.");
    data += item + L'\0';
  }
  return DataFromWide(data + L'\0');
}

std::vector<BYTE> AddData(DWORD type, const std::wstring& text, const std::wstring& separator,
                          const std::string& operation) {
  std::vector<BYTE> data;
  uint64_t number = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return StringData(text);
    case REG_MULTI_SZ:
      return MultiStringData(text, separator, operation);
    case REG_DWORD: {
      if (!ParseNumber(text, 32, number)) FailData(operation, "numeric value");
      const DWORD dword = static_cast<DWORD>(number);
      data.resize(sizeof dword);
      std::memcpy(data.data(), &dword, sizeof dword);
      return data;
    }
    case REG_QWORD:
      if (!ParseNumber(text, 64, number)) FailData(operation, "numeric value");
      data.resize(sizeof number);
      std::memcpy(data.data(), &number, sizeof number);
      return data;
    default:  // REG_BINARY and REG_NONE: hex digits, two a byte
      if (!ParseHexData(text, data)) FailData(operation, "hexadecimal data");
      return data;
  }
}

DWORD AddType(const CommandLine& line) {
  if (!line.Has("/t")) return REG_SZ;
  const std::wstring name = ArgumentText(line.Argument("/t"));
  for (const TypeInfo& info : kTypes) {
    if (info.acceptedByAdd && EqualsNoCase(name, info.name)) return info.type;
  }
  Fail("ERROR: Invalid value type \"" + EncodeUtf8(name) + "\".\nType \"REG ADD /?\" for usage.");
}

int Add(const std::vector<std::string>& args) {
  const CommandLine line("ADD", args, 1,
                         {{"/v", true}, {"/ve", false}, {"/t", true}, {"/s", true}, {"/d", true}, {"/f", false}});
  line.RequireExclusive({"/v", "/ve"});
  const KeyPath path = KeyArgument(line.Positional(0), line.Operation());
  const DWORD type = AddType(line);
  std::wstring separator = L"\\0";
  if (line.Has("/s")) {
    separator = ArgumentText(line.Argument("/s"));
    if (type != REG_MULTI_SZ || separator.size() != 1) FailSyntax(line.Operation());
  }
  // /t or /d without a value name sets the default value, as in reg.exe.
  ValueSelector selector = SelectedValue(line);
  if (!selector.selected && (line.Has("/t") || line.Has("/d"))) selector.selected = true;
  // The data is checked before anything is created, so a bad /d changes nothing.
  RegistryValue value{selector.name, type,
                      AddData(type, ArgumentText(line.Argument("/d")), separator, line.Operation())};

  platform::ScopedRegKey key;
  CreateKey(path, key);
  if (selector.selected) {
    RegistryValue existing;
    if (!line.Has("/f") && ReadValue(key.Get(), value.name, existing) &&
        !Confirm(L"Value " + DisplayName(value.name) + L" exists, overwrite(Yes/No)? ")) {
      PrintLine(kCancelled);
      return kExitSuccess;
    }
    SetValue(key.Get(), value);
  }
  PrintLine(kCompleted);
  return kExitSuccess;
}

// ---------------------------------------------------------------------------
// reg delete

int Delete(const std::vector<std::string>& args) {
  const CommandLine line("DELETE", args, 1, {{"/v", true}, {"/ve", false}, {"/va", false}, {"/f", false}});
  line.RequireExclusive({"/v", "/ve", "/va"});
  const KeyPath path = KeyArgument(line.Positional(0), line.Operation());
  const ValueSelector selector = SelectedValue(line);
  const bool force = line.Has("/f");
  platform::ScopedRegKey key;
  OpenKey(path, KEY_READ | KEY_WRITE, key);

  if (selector.selected) {
    RegistryValue existing;
    if (!ReadValue(key.Get(), selector.name, existing)) Fail(kNotFound);
    if (!force && !Confirm(L"Delete the registry value " + DisplayName(selector.name) + L" (Yes/No)? ")) {
      PrintLine(kCancelled);
      return kExitSuccess;
    }
    Check(RegDeleteValueW(key.Get(), selector.name.c_str()));
  } else if (line.Has("/va")) {
    if (!force && !Confirm(L"Delete all values under the registry key " + path.FullName() + L" (Yes/No)? ")) {
      PrintLine(kCancelled);
      return kExitSuccess;
    }
    // Names first: deleting while enumerating would shift the indexes.
    for (const RegistryValue& value : ReadValues(key.Get())) {
      const LSTATUS status = RegDeleteValueW(key.Get(), value.name.c_str());
      if (status != ERROR_FILE_NOT_FOUND) Check(status);
    }
  } else {
    if (path.subKey.empty()) FailKeyName(line.Operation());  // a root key can't be deleted
    if (!force && !Confirm(L"Permanently delete the registry key " + path.FullName() + L" (Yes/No)? ")) {
      PrintLine(kCancelled);
      return kExitSuccess;
    }
    key.Reset();
    Check(RegDeleteTreeW(path.root->handle, path.subKey.c_str()));
  }
  PrintLine(kCompleted);
  return kExitSuccess;
}

// ---------------------------------------------------------------------------
// Files. FILE is a path on this machine: a Windows path with a drive letter
// goes through the drive map, anything else is a Linux path as given.

std::string LinuxFilePath(const std::string& argument) {
  const bool hasDrive = argument.size() >= 2 && argument[1] == ':' &&
                        ((argument[0] >= 'A' && argument[0] <= 'Z') || (argument[0] >= 'a' && argument[0] <= 'z'));
  if (!hasDrive) return argument;
  std::string linuxPath;
  if (!platform::WindowsPathToLinux(ArgumentText(argument), linuxPath)) {
    Fail("ERROR: Invalid file name " + argument + ": " + EncodeUtf8(platform::Win32ErrorMessage(GetLastError())));
  }
  return linuxPath;
}

// A regular file's bytes; a directory or a device is no file to import.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return platform::ReadWholeFile(path, bytes);
}

bool WriteWholeFile(const std::string& path, const std::vector<BYTE>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// ---------------------------------------------------------------------------
// reg export: the text regedit writes (version 5), UTF-16LE with a BOM and
// CR LF line ends.

std::wstring QuotedForFile(const std::wstring& text) {
  std::wstring quoted = L"\"";
  for (const wchar_t c : text) {
    if (c == L'\\' || c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

// A REG_SZ is written as a quoted string when it reads back the same: one
// terminating NUL and no line break (the format has no escape for one).
// Any other REG_SZ is written as hex(1), which keeps every byte.
bool IsPlainString(const std::vector<BYTE>& data, std::wstring& text) {
  if (data.size() % sizeof(wchar_t) != 0) return false;
  text = WideFromData(data);
  if (text.empty() || text.back() != L'\0') return false;
  text.pop_back();
  return text.find_first_of(std::wstring(L"\0\r\n", 3)) == std::wstring::npos;
}

// Text types are written as their UTF-16LE bytes; a stray tail of fewer
// bytes than a wchar_t is kept as it is.
std::vector<BYTE> FileBytes(const RegistryValue& value) {
  if (!IsTextType(value.type)) return value.data;
  const std::wstring text = WideFromData(value.data);
  std::vector<BYTE> bytes;
  AppendUtf16Le(bytes, text);
  bytes.insert(bytes.end(), value.data.begin() + static_cast<std::ptrdiff_t>(text.size() * sizeof(wchar_t)),
               value.data.end());
  return bytes;
}

void AppendWrappedHex(std::wstring& line, const std::vector<BYTE>& bytes) {
  size_t column = line.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    line += HexByte(bytes[i], false);
    column += 2;
    if (i + 1 == bytes.size()) break;
    line += L',';
    ++column;
    if (column > kHexWrapColumn) {
      line += L"\\\r\n  ";
      column = 2;
    }
  }
}

std::wstring ExportValueLine(const RegistryValue& value) {
  std::wstring line = (value.name.empty() ? L"@" : QuotedForFile(value.name)) + L"=";
  std::wstring text;
  if (value.type == REG_SZ && IsPlainString(value.data, text)) return line + QuotedForFile(text) + L"\r\n";
  if (value.type == REG_DWORD && value.data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, value.data.data(), sizeof number);
    return line + Format(L"dword:%08llx", number) + L"\r\n";
  }
  line += value.type == REG_BINARY ? std::wstring(L"hex:") : Format(L"hex(%llx):", value.type);
  AppendWrappedHex(line, FileBytes(value));
  return line + L"\r\n";
}

// Sub-keys in name order, compared as the registry compares names (without
// regard to case), so that the same tree always gives the same file.
bool NameLess(const std::wstring& a, const std::wstring& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const wint_t x = std::towupper(static_cast<wint_t>(a[i]));
    const wint_t y = std::towupper(static_cast<wint_t>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

void AppendExportedKey(HKEY key, const KeyPath& path, std::wstring& text) {
  text += L"\r\n[" + path.FullName() + L"]\r\n";
  for (const RegistryValue& value : ReadValues(key)) text += ExportValueLine(value);
  std::vector<std::wstring> names = ReadSubKeyNames(key);
  std::sort(names.begin(), names.end(), NameLess);
  for (const std::wstring& name : names) {
    platform::ScopedRegKey subKey;
    if (OpenSubKey(key, name, subKey)) AppendExportedKey(subKey.Get(), path.Child(name), text);
  }
}

int Export(const std::vector<std::string>& args) {
  const CommandLine line("EXPORT", args, 2, {{"/y", false}});
  const KeyPath path = KeyArgument(line.Positional(0), line.Operation());
  const std::string& fileArgument = line.Positional(1);
  if (fileArgument.empty()) FailSyntax(line.Operation());
  const std::string filePath = LinuxFilePath(fileArgument);
  platform::ScopedRegKey key;
  OpenKey(path, KEY_READ, key);

  std::wstring text = std::wstring(kHeaderVersion5) + L"\r\n";
  AppendExportedKey(key.Get(), path, text);
  text += L"\r\n";

  struct stat info {};
  if (!line.Has("/y") && stat(filePath.c_str(), &info) == 0 &&
      !Confirm(L"File " + ArgumentText(fileArgument) + L" already exists. Overwrite (Yes/No)? ")) {
    PrintLine(kCancelled);
    return kExitSuccess;
  }
  std::vector<BYTE> bytes = {0xFF, 0xFE};
  AppendUtf16Le(bytes, text);
  if (!WriteWholeFile(filePath, bytes)) Fail(kFileError);
  PrintLine(kCompleted);
  return kExitSuccess;
}

// ---------------------------------------------------------------------------
// reg import

struct ValueChange {
  bool remove = false;
  RegistryValue value;
};

struct KeyChange {
  KeyPath key;
  bool remove = false;  // [-KEY]: the key and all below it
  std::vector<ValueChange> values;
};

// Reports a malformed file, naming the line (counted from 1).
class ImportParser {
 public:
  ImportParser(std::string fileName, std::vector<std::wstring> lines, bool version4)
      : fileName_(std::move(fileName)), lines_(std::move(lines)), version4_(version4) {}

  // Everything after the header line, which the caller has checked.
  std::vector<KeyChange> Parse() {
    std::vector<KeyChange> changes;
    for (index_ = 1; index_ < lines_.size(); ++index_) {
      const std::wstring text = Trim(lines_[index_]);
      if (text.empty() || text[0] == L';') continue;
      if (text[0] == L'[') {
        changes.push_back(ParseKeyLine(text));
      } else if (text[0] == L'"' || text[0] == L'@') {
        if (changes.empty()) Error("a value comes before the first [key] line");
        ValueChange change = ParseValueLine(TrimLeft(lines_[index_]));
        // Values under [-KEY] have no key to go to; regedit skips them too.
        if (!changes.back().remove) changes.back().values.push_back(std::move(change));
      } else {
        Error("expected a [key] line, a value or a comment");
      }
    }
    return changes;
  }

  [[noreturn]] void Error(const std::string& reason) const {
    Fail("ERROR: Cannot import " + fileName_ + ": line " + std::to_string(index_ + 1) + ": " + reason + ".");
  }

 private:
  KeyChange ParseKeyLine(const std::wstring& text) {
    const size_t close = text.rfind(L']');
    if (close == std::wstring::npos || close != text.size() - 1) Error("a [key] line must end with ']'");
    KeyChange change;
    std::wstring name = text.substr(1, close - 1);
    if (!name.empty() && name[0] == L'-') {
      change.remove = true;
      name.erase(0, 1);
    }
    if (!ParseKeyPath(name, change.key)) Error("invalid key name");
    if (change.remove && change.key.subKey.empty()) Error("a root key can't be deleted");
    return change;
  }

  // Reads a quoted string at text[pos] (a '"'), with \\ and \" as escapes,
  // leaving pos after the closing quote.
  std::wstring ParseQuoted(const std::wstring& text, size_t& pos) const {
    std::wstring out;
    for (++pos; pos < text.size();) {
      const wchar_t c = text[pos++];
      if (c == L'"') return out;
      if (c == L'\\') {
        if (pos == text.size() || (text[pos] != L'\\' && text[pos] != L'"')) Error("invalid escape in a string");
        out += text[pos++];
      } else {
        out += c;
      }
    }
    Error("a string has no closing quote");
  }

  void RequireEnd(const std::wstring& text, size_t pos) const {
    if (!Trim(text.substr(pos)).empty()) Error("unexpected text after the value");
  }

  ValueChange ParseValueLine(const std::wstring& text) {
    ValueChange change;
    size_t pos = 0;
    if (text[0] == L'@') {
      pos = 1;
    } else {
      change.value.name = ParseQuoted(text, pos);
    }
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != L'=') Error("expected '=' after the value name");
    const std::wstring data = Trim(text.substr(pos + 1));

    if (data == L"-") {
      change.remove = true;
    } else if (!data.empty() && data[0] == L'"') {
      size_t end = 0;
      const std::wstring stringData = ParseQuoted(data, end);
      RequireEnd(data, end);
      change.value.type = REG_SZ;
      change.value.data = StringData(stringData);
    } else if (StartsWithNoCase(data, L"dword:")) {
      uint64_t number = 0;
      if (!ParseHexNumber(data.substr(6), 8, number)) Error("dword: needs 1 to 8 hex digits");
      const DWORD dword = static_cast<DWORD>(number);
      change.value.type = REG_DWORD;
      change.value.data.resize(sizeof dword);
      std::memcpy(change.value.data.data(), &dword, sizeof dword);
    } else if (StartsWithNoCase(data, L"hex")) {
      ParseHexValue(data, change.value);
    } else {
      Error("unrecognised value data");
    }
    return change;
  }

  // hex:BYTES or hex(TYPE):BYTES, going on in the next line after a
  // trailing backslash.
  void ParseHexValue(const std::wstring& first, RegistryValue& value) {
    const size_t startLine = index_;
    std::wstring data = first;
    while (!data.empty() && data.back() == L'\\') {
      data.pop_back();
      // A blank line or the end of the file after a backslash means the
      // value was cut short; taking what came before would import a part.
      if (++index_ == lines_.size() || Trim(lines_[index_]).empty()) {
        index_ = startLine;
        Error("a continued value has no next line");
      }
      data += Trim(lines_[index_]);
    }
    const size_t lastLine = index_;
    index_ = startLine;  // errors below are about the value, which starts here

    size_t pos = 3;
    value.type = REG_BINARY;
    if (pos < data.size() && data[pos] == L'(') {
      const size_t close = data.find(L')', pos);
      uint64_t type = 0;
      if (close == std::wstring::npos || !ParseHexNumber(data.substr(pos + 1, close - pos - 1), 8, type)) {
        Error("hex( needs a type in hex digits and ')'");
      }
      value.type = static_cast<DWORD>(type);
      pos = close + 1;
    }
    if (pos == data.size() || data[pos] != L':') Error("expected ':' after hex");
    std::vector<BYTE> bytes;
    if (!ParseHexBytes(data.substr(pos + 1), bytes)) Error("invalid hex bytes");
    value.data = IsTextType(value.type) ? TextTypeData(bytes) : std::move(bytes);
    index_ = lastLine;
  }

  // Comma-separated bytes of one or two hex digits; a comma may close the
  // list, as at the end of a continued line, but no byte may be missing.
  static bool ParseHexBytes(const std::wstring& text, std::vector<BYTE>& bytes) {
    bytes.clear();
    const std::wstring list = Trim(text);
    for (size_t pos = 0; pos < list.size();) {
      const size_t comma = std::min(list.find(L',', pos), list.size());
      uint64_t byte = 0;
      if (!ParseHexNumber(Trim(list.substr(pos, comma - pos)), 2, byte)) return false;
      bytes.push_back(static_cast<BYTE>(byte));
      pos = comma + 1;
    }
    return true;
  }

  // The bytes of a text type are UTF-16LE in a version 5 file and in the
  // ANSI code page in a REGEDIT4 file, which we take to be UTF-8.
  std::vector<BYTE> TextTypeData(const std::vector<BYTE>& bytes) const {
    std::wstring text;
    if (!version4_) {
      text = DecodeUtf16Le(bytes.data(), bytes.size());
    } else if (!DecodeUtf8(reinterpret_cast<const char*>(bytes.data()), bytes.size(), text)) {
      Error("the text bytes are not valid UTF-8");
    }
    return DataFromWide(text);
  }

  std::string fileName_;
  std::vector<std::wstring> lines_;
  bool version4_;
  size_t index_ = 0;
};

// The file's text: UTF-16LE after its BOM, else UTF-8 with or without one.
std::wstring DecodeImportFile(const std::string& bytes, const std::string& fileName) {
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  if (bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) return DecodeUtf16Le(data + 2, bytes.size() - 2);
  const size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::wstring text;
  size_t badOffset = 0;
  if (!DecodeUtf8(bytes.data() + start, bytes.size() - start, text, &badOffset)) {
    const auto line = std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start + badOffset), '\n');
    Fail("ERROR: Cannot import " + fileName + ": line " + std::to_string(line + 1) + ": the text is not valid UTF-8.");
  }
  return text;
}

std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(L'\n', start), text.size());
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A failure here comes from the registry, after the file was found good;
// the message names the key, since the keys before it are already changed.
void ApplyImport(const std::vector<KeyChange>& changes, const std::string& fileName) {
  for (const KeyChange& change : changes) {
    auto check = [&](LSTATUS status) {
      if (status == ERROR_SUCCESS) return;
      Fail("ERROR: Cannot import " + fileName + ": " + EncodeUtf8(change.key.FullName()) + ": " +
           WithoutErrorPrefix(RegistryErrorText(status)));
    };
    if (change.remove) {
      const LSTATUS status = RegDeleteTreeW(change.key.root->handle, change.key.subKey.c_str());
      if (status != ERROR_FILE_NOT_FOUND) check(status);
      continue;
    }
    platform::ScopedRegKey key;
    DWORD disposition = 0;
    check(RegCreateKeyExW(change.key.root->handle, change.key.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_WRITE, nullptr, key.Out(), &disposition));
    for (const ValueChange& value : change.values) {
      const RegistryValue& v = value.value;
      if (!value.remove) {
        check(RegSetValueExW(key.Get(), v.name.c_str(), 0, v.type, DataPointer(v.data),
                             static_cast<DWORD>(v.data.size())));
        continue;
      }
      const LSTATUS status = RegDeleteValueW(key.Get(), v.name.c_str());
      if (status != ERROR_FILE_NOT_FOUND) check(status);
    }
  }
}

int Import(const std::vector<std::string>& args) {
  const CommandLine line("IMPORT", args, 1, {});
  const std::string& fileName = line.Positional(0);
  if (fileName.empty()) FailSyntax(line.Operation());
  std::string bytes;
  if (!ReadWholeFile(LinuxFilePath(fileName), bytes)) Fail(kFileError);

  std::vector<std::wstring> lines = SplitLines(DecodeImportFile(bytes, fileName));
  const std::wstring header = TrimRight(lines[0]);
  const bool version4 = header == kHeaderVersion4;
  if (header != kHeaderVersion5 && !version4) {
    Fail("ERROR: Cannot import " + fileName + ": line 1: not a registry file (the first line must be \"" +
         EncodeUtf8(kHeaderVersion5) + "\" or \"" + EncodeUtf8(kHeaderVersion4) + "\").");
  }
  ImportParser parser(fileName, std::move(lines), version4);
  ApplyImport(parser.Parse(), fileName);
  // reg.exe writes this line of import to standard error, not to standard
  // output as every other operation does; scripts that expect it there find it.
  std::fprintf(stderr, "%s\n", kCompleted);
  return kExitSuccess;
}

// ---------------------------------------------------------------------------
// Usage and dispatch.

constexpr const char* kUsage =
    "REG Operation [Parameter List]\n"
    "\n"
    "  Operation  [ QUERY | ADD | DELETE | EXPORT | IMPORT ]\n"
    "\n"
    "Return code: 0 - successful, 1 - failed.\n"
    "\n"
    "For help on an operation:\n"
    "  REG Operation /?\n";

constexpr const char* kKeyNameHelp =
    "  KeyName    ROOTKEY[\\SubKey]\n"
    "             ROOTKEY  [ HKLM | HKCU | HKCR | HKU | HKCC ] or its full name\n";

struct OperationInfo {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* synopsis;
  const char* details;
};

const OperationInfo kOperations[] = {
    {"QUERY", Query, "REG QUERY KeyName [/v ValueName | /ve] [/s]",
     "  /v         The value to query.\n"
     "  /ve        The default value (the value without a name).\n"
     "  /s         All sub-keys and values, recursively.\n"},
    {"ADD", Add, "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]",
     "  /v         The value to add.\n"
     "  /ve        The default value (the value without a name).\n"
     "  /t         REG_SZ (the default), REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD,\n"
     "             REG_QWORD, REG_BINARY or REG_NONE.\n"
     "  /s         The separator of REG_MULTI_SZ items (one character; \\0 if omitted).\n"
     "  /d         The data: decimal or 0x hex for REG_DWORD and REG_QWORD, hex\n"
     "             digits for REG_BINARY and REG_NONE.\n"
     "  /f         Overwrites an existing value without asking.\n"},
    {"DELETE", Delete, "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]",
     "  /v         The value to delete.\n"
     "  /ve        The default value (the value without a name).\n"
     "  /va        All values of the key (its sub-keys stay).\n"
     "  /f         Deletes without asking.\n"
     "  Without /v, /ve or /va the key is deleted with everything below it.\n"},
    {"EXPORT", Export, "REG EXPORT KeyName FileName [/y]",
     "  FileName   The .reg file to write: a Linux path or a Windows path with a\n"
     "             drive letter.\n"
     "  /y         Overwrites an existing file without asking.\n"},
    {"IMPORT", Import, "REG IMPORT FileName",
     "  FileName   The .reg file to read (\"Windows Registry Editor Version 5.00\"\n"
     "             or \"REGEDIT4\"; UTF-16LE or UTF-8): a Linux path or a Windows\n"
     "             path with a drive letter.\n"},
};

void PrintOperationUsage(const OperationInfo& operation) {
  std::printf("%s\n\n", operation.synopsis);
  if (std::strcmp(operation.name, "IMPORT") != 0) std::printf("%s", kKeyNameHelp);
  std::printf("%s", operation.details);
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "/?") {
    std::printf("%s", kUsage);
    return kExitSuccess;
  }
  if (args.empty()) FailSyntax("");
  for (const OperationInfo& operation : kOperations) {
    if (strcasecmp(args[0].c_str(), operation.name) != 0) continue;
    args.erase(args.begin());
    if (args.size() == 1 && args[0] == "/?") {
      PrintOperationUsage(operation);
      return kExitSuccess;
    }
    return operation.run(args);
  }
  FailSyntax("");
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failure.text.c_str());
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", error.what());
  }
  return kExitFailure;
}
