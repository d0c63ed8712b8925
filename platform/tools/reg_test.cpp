// Tests of the reg tool. Each runs the built program as a child process in
// the test's own machine root (or in a second one it makes), feeding its
// standard input for the prompts, and checks the exact output, the exit
// code and what is left in the hive files, read back through the layer.
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Running the tool.

using platform::testing::ProcessOptions;
using RunResult = platform::testing::ProcessResult;

// The input is the child's whole standard input, so one string can hold answers to several
// prompts, one per line. An empty string stands for a user who gives no answer at all.
ProcessOptions Answering(const std::string& input) {
  ProcessOptions options;
  options.input = input;
  return options;
}

// Points the child at another machine root through its environment. Calls such as ReadStored in
// the test process do not follow it, so what a child did in that root is checked by running the
// tool there again with the same options.
ProcessOptions InRoot(const std::string& root) {
  ProcessOptions options;
  options.environment = {{platform::kMachineRootVariable, root}};
  return options;
}

// Sets the child's working directory, against which a relative file name is resolved. The path
// tests pass an empty string when the argument is absolute or names a drive.
ProcessOptions InDirectory(const std::string& cwd) {
  ProcessOptions options;
  options.directory = cwd;
  return options;
}

// The arguments exclude the program name, so an empty list runs the tool bare. Each call is a
// separate process: anything one run leaves for the next has to be in the hive files or in a file
// on disk.
RunResult RunReg(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  return platform::testing::RunProcess(REG_TOOL_PATH, args, options);
}

// The brackets show where each argument begins and ends, which matters for data holding spaces.
// For {"add", "a b"} the result is "reg [add] [a b]".
std::string Describe(const std::vector<std::string>& args) {
  std::string text = "reg";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

// ---------------------------------------------------------------------------
// Registry contents, set and read through the layer in the test process.

std::vector<BYTE> WideBytes(const std::wstring& text) {
  // Sizes are in bytes, as the registry calls count them, so the text length is multiplied by the
  // width of wchar_t. NULs inside the text are kept, because the wstring carries its own length.
  std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
  // An empty vector may return a null data pointer, and memcpy must not be given null even for
  // zero bytes.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// The closing NUL is part of the stored data, so an empty string is one zero wchar_t and not zero
// bytes. A comparison with Sz therefore also checks that the tool stored the terminator.
std::vector<BYTE> Sz(const std::wstring& text) { return WideBytes(text + L'\0'); }
// Items separated and closed by NUL, as they would be written in C.
std::vector<BYTE> Multi(const wchar_t* text, size_t length) { return WideBytes(std::wstring(text, length)); }

// Copies the number in the byte order of the host. On a little-endian machine 42 becomes 2a 00 00
// 00.
std::vector<BYTE> Dword(DWORD value) {
  std::vector<BYTE> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<BYTE> Qword(ULONGLONG value) {
  std::vector<BYTE> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Creates a key, or opens it if it exists, and owns the handle until destruction. A temporary with
// chained Set calls closes its handle at the end of the statement, while a named object holds it
// to the end of its scope. Destroying the object closes the handle and leaves the key in the
// registry.
class TestKey {
 public:
  explicit TestKey(const std::wstring& path, HKEY root = HKEY_LOCAL_MACHINE) {
    const LSTATUS status =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    // An ASSERT macro returns from the enclosing function in a form that a constructor does not
    // allow, so a failure is recorded here with EXPECT and the test runs on.
    EXPECT_EQ(status, ERROR_SUCCESS) << "creating a test key";
  }
  ~TestKey() {
    // The handle is still null if the key could not be created, and then there is nothing to
    // close.
    if (key_) RegCloseKey(key_);
  }
  // A copy would hold the same handle, and the second destructor would close it again.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  TestKey& Set(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
    // Gives zero-length data a non-null address, since the data pointer of an empty vector may be
    // null. The size passed stays 0, so this byte is not stored.
    static const BYTE kNothing = 0;
    EXPECT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, data.empty() ? &kNothing : data.data(),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    // Returning the object allows a chain on a temporary, which lives until the whole statement
    // ends.
    return *this;
  }

 private:
  HKEY key_ = nullptr;
};

// Type and bytes are compared together, so the right data stored under the wrong type still fails
// a test.
struct StoredValue {
  DWORD type;
  std::vector<BYTE> data;
  bool operator==(const StoredValue& other) const { return type == other.type && data == other.data; }
};

// GoogleTest uses this operator when it prints a failed comparison. The cast to int makes each
// byte appear as a decimal number, where a BYTE would be written as a character.
std::ostream& operator<<(std::ostream& out, const StoredValue& value) {
  out << "type " << value.type << ", bytes";
  for (const BYTE byte : value.data) out << ' ' << static_cast<int>(byte);
  return out;
}

// Any failure to open counts as absence, not only a missing key. The handle is closed before
// returning, so the check leaves nothing open that could affect a later deletion.
bool KeyExists(const std::wstring& path, HKEY root = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks first for the size and then for the data. A missing key, a missing value or a failed read
// all give nullopt, which compares unequal to every StoredValue, so tests can compare the result
// directly without testing it first.
std::optional<StoredValue> ReadStored(const std::wstring& path, const std::wstring& name,
                                      HKEY root = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::optional<StoredValue> result;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // The extra byte keeps the buffer non-empty for a value of zero length, whose vector might
    // otherwise have a null data pointer and turn the second call into another size query. The
    // call is still told the true size, and the resize below drops the extra byte: three bytes of
    // data use a buffer of four and end as three.
    std::vector<BYTE> data(size + 1);
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      result = StoredValue{type, data};
    }
  }
  RegCloseKey(key);
  return result;
}

// The tree most tests start from: every type of value, a key without
// values and a nested one.
const wchar_t kSampleKey[] = L"Software\\RegToolTest";
// The short root name is what the tests type. The tool answers with the long one, which is why
// expected output is built from kSampleName instead.
const char kSampleArg[] = "HKLM\\Software\\RegToolTest";
const std::string kSampleName = "HKEY_LOCAL_MACHINE\\Software\\RegToolTest";

// Can be called again to restore values and keys that a test changed or deleted. It overwrites and
// adds but removes nothing, so a key or value added by a test survives the call.
void MakeSampleTree() {
  const std::wstring base = kSampleKey;
  // The length given for Multi counts the literal's own terminator as the NUL that closes the
  // list. "one", NUL, "two", NUL makes eight characters, and the implicit one makes nine.
  TestKey(base)
      .Set(L"", REG_SZ, Sz(L"root default"))
      .Set(L"Bin", REG_BINARY, {0x01, 0xAB, 0xFF})
      .Set(L"Dword", REG_DWORD, Dword(42))
      .Set(L"Empty", REG_SZ, Sz(L""))
      .Set(L"Expand", REG_EXPAND_SZ, Sz(L"%TEMP%\\x"))
      .Set(L"Multi", REG_MULTI_SZ, Multi(L"one\0two\0", 9))
      .Set(L"None", REG_NONE, {0x00, 0x01})
      .Set(L"Qword", REG_QWORD, Qword(0x1122334455667788ull))
      .Set(L"Text", REG_SZ, Sz(L"hello world"));
  TestKey(base + L"\\Alpha").Set(L"x", REG_DWORD, Dword(1));
  // Beta gets no values of its own. It gives the listings a key that has only a sub-key, and gives
  // the deletion tests one with something below it.
  TestKey beta(base + L"\\Beta");
  TestKey(base + L"\\Beta\\Gamma").Set(L"y", REG_SZ, Sz(L"deep 日本"));
}

// ---------------------------------------------------------------------------
// Files.

using platform::testing::ReadFileBytes;
using platform::testing::WriteFileBytes;

// UTF-8 text as UTF-16LE with its BOM, the encoding regedit writes.
std::string Utf16LeWithBom(const std::string& utf8) {
  // The two bytes are U+FEFF with its low byte first, which marks the text after them as
  // little-endian.
  std::string bytes = "\xFF\xFE";
  // Writes one 16-bit unit, low byte first. Callers split larger code points beforehand, so the
  // value always fits in two bytes.
  auto unit = [&bytes](uint32_t u) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  };
  for (const wchar_t w : platform::DecodeUtf8(utf8)) {
    const uint32_t c = static_cast<uint32_t>(w);
    // Code points above U+FFFF need a surrogate pair. For U+1D11E the remainder is 0xD11E: its
    // upper part 0x34 gives D834 and its lower ten bits 0x11E give DD1E, written as 34 d8 1e dd.
    // The same bytes stand in the Multi line of kExportedTree.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// reg query

TEST(RegQuery, ShowsEachTypeOfValueThenTheSubKeys) {
  // The root is typed in lower case but must be printed in full upper case, while the rest of the
  // path is echoed. Only direct sub-keys are listed, so Gamma does not appear, and the blank line
  // separates the values from the keys.
  MakeSampleTree();
  const RunResult result = RunReg({"query", "hklm\\Software\\RegToolTest"});
  EXPECT_EQ(result.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\RegToolTest\n"
            "    (Default)    REG_SZ    root default\n"
            "    Bin    REG_BINARY    01ABFF\n"
            "    Dword    REG_DWORD    0x2a\n"
            "    Empty    REG_SZ    \n"
            "    Expand    REG_EXPAND_SZ    %TEMP%\\x\n"
            "    Multi    REG_MULTI_SZ    one\\0two\n"
            "    None    REG_NONE    0001\n"
            "    Qword    REG_QWORD    0x1122334455667788\n"
            "    Text    REG_SZ    hello world\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\RegToolTest\\Alpha\n"
            "HKEY_LOCAL_MACHINE\\Software\\RegToolTest\\Beta\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 0);
}

TEST(RegQuery, SingleValuesAndKeysWithoutValues) {
  MakeSampleTree();
  // Besides the formats, the cases cover an option in upper case, the long root name and a key
  // name with a trailing backslash, which must be dropped from the printed name.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"query", kSampleArg, "/v", "Dword"}, "\n" + kSampleName + "\n    Dword    REG_DWORD    0x2a\n\n"},
      {{"query", kSampleArg, "/V", "Multi"}, "\n" + kSampleName + "\n    Multi    REG_MULTI_SZ    one\\0two\n\n"},
      {{"query", kSampleArg, "/ve"}, "\n" + kSampleName + "\n    (Default)    REG_SZ    root default\n\n"},
      // Every key has a slot for the default value, so /ve never fails on an existing key.
      {{"query", kSampleArg + std::string("\\Alpha"), "/ve"},
       "\n" + kSampleName + "\\Alpha\n    (Default)    REG_SZ    (value not set)\n\n"},
      {{"query", "HKEY_LOCAL_MACHINE\\Software\\RegToolTest\\Beta\\Gamma", "/v", "y"},
       "\n" + kSampleName + "\\Beta\\Gamma\n    y    REG_SZ    deep 日本\n\n"},
      // A key without values shows only its sub-keys; an empty one nothing.
      {{"query", kSampleArg + std::string("\\Beta")}, "\n" + kSampleName + "\\Beta\\Gamma\n"},
      {{"query", kSampleArg + std::string("\\Beta\\Gamma\\")},
       "\n" + kSampleName + "\\Beta\\Gamma\n    y    REG_SZ    deep 日本\n\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunReg(c.args);
    EXPECT_EQ(result.out, c.out) << Describe(c.args);
    EXPECT_EQ(result.err, "") << Describe(c.args);
    EXPECT_EQ(result.code, 0) << Describe(c.args);
  }
  // The object creates the key and holds it open while the child runs. With neither values nor
  // sub-keys the output is a single newline, without even the key's name, and this still counts as
  // success.
  TestKey empty(L"Software\\RegToolEmpty");
  const RunResult result = RunReg({"query", "HKLM\\Software\\RegToolEmpty"});
  EXPECT_EQ(result.out, "\n");
  EXPECT_EQ(result.code, 0);
}

TEST(RegQuery, RecursiveListingCountsTheMatches) {
  MakeSampleTree();
  // The total of 14 fits the nine values of the top key, x, y and the three sub-keys, with the top
  // key itself not counted. When a value is named the total covers the value alone, so finding y
  // gives 1. A recursive search that finds nothing succeeds with exit code 0, whereas a plain
  // query for a missing value is an error.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"query", kSampleArg, "/s"},
       "\n" + kSampleName +
           "\n"
           "    (Default)    REG_SZ    root default\n"
           "    Bin    REG_BINARY    01ABFF\n"
           "    Dword    REG_DWORD    0x2a\n"
           "    Empty    REG_SZ    \n"
           "    Expand    REG_EXPAND_SZ    %TEMP%\\x\n"
           "    Multi    REG_MULTI_SZ    one\\0two\n"
           "    None    REG_NONE    0001\n"
           "    Qword    REG_QWORD    0x1122334455667788\n"
           "    Text    REG_SZ    hello world\n"
           "\n" +
           kSampleName +
           "\\Alpha\n"
           "    x    REG_DWORD    0x1\n"
           "\n" +
           kSampleName +
           "\\Beta\n"
           "\n" +
           kSampleName +
           "\\Beta\\Gamma\n"
           "    y    REG_SZ    deep 日本\n"
           "\n"
           "End of search: 14 match(es) found.\n"},
      // With a value named, only the keys that hold it appear.
      {{"query", kSampleArg, "/s", "/v", "y"},
       "\n" + kSampleName +
           "\\Beta\\Gamma\n"
           "    y    REG_SZ    deep 日本\n"
           "\n"
           "End of search: 1 match(es) found.\n"},
      {{"query", kSampleArg, "/v", "nowhere", "/s"}, "\nEnd of search: 0 match(es) found.\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunReg(c.args);
    EXPECT_EQ(result.out, c.out) << Describe(c.args);
    EXPECT_EQ(result.err, "") << Describe(c.args);
    EXPECT_EQ(result.code, 0) << Describe(c.args);
  }
}

// ---------------------------------------------------------------------------
// Errors

const std::string kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

// Builds the message that ends with a pointer to the usage text. An empty operation, used when
// none was given or it is unknown, yields "REG /?", and "QUERY" yields "REG QUERY /?".
std::string SyntaxError(const std::string& operation) {
  return "ERROR: Invalid syntax.\nType \"REG " + (operation.empty() ? "" : operation + " ") + "/?\" for usage.\n";
}

// Each failure must write only to standard error and exit with 1. The tree is made once for all
// cases, since a refused command may not change it, and the checks after the loop confirm that.
TEST(RegErrors, MessagesAndExitCodes) {
  MakeSampleTree();
  // The cases with bad options or data for a value share this key, so a single check after the
  // loop shows that none of them created it.
  const std::string badData = "HKLM\\Software\\RegToolBad";
  const std::string numberError =
      "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\nType \"REG ADD /?\" for usage.\n";
  const std::string hexError =
      "ERROR: Invalid syntax. Specify valid hexadecimal data for '/d'.\nType \"REG ADD /?\" for usage.\n";
  // The numeric cases sit just past the limits: 4294967296 is 2^32, one more than a DWORD holds,
  // and both QWORD cases are 2^64, once in hexadecimal and once in decimal. "abc" has an odd
  // number of hex digits. The separator is refused when the type is not REG_MULTI_SZ, as with the
  // default type here, and when it is longer than one character. A root such as HKLM cannot be
  // deleted even with /f.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"query", "HKLM\\Software\\RegToolMissing"}, kNotFound},
      {{"query", kSampleArg, "/v", "Missing"}, kNotFound},
      {{"query", "HKLM\\Software\\RegToolMissing", "/s"}, kNotFound},
      {{"delete", kSampleArg, "/v", "Missing", "/f"}, kNotFound},
      {{"delete", "HKLM\\Software\\RegToolMissing", "/f"}, kNotFound},
      {{"export", "HKLM\\Software\\RegToolMissing", "/tmp/never-written.reg"}, kNotFound},
      {{"import", "/nonexistent/file.reg"},
       "ERROR: Error opening the file. There may be a disk or file system error.\n"},
      {{"query", "HKXX\\Software"}, "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n"},
      {{"query", "Software\\RegToolTest"}, "ERROR: Invalid key name.\nType \"REG QUERY /?\" for usage.\n"},
      {{"add", "HKLM\\Software\\\\Twice"}, "ERROR: Invalid key name.\nType \"REG ADD /?\" for usage.\n"},
      {{"delete", "HKLM", "/f"}, "ERROR: Invalid key name.\nType \"REG DELETE /?\" for usage.\n"},
      {{}, SyntaxError("")},
      {{"frobnicate", kSampleArg}, SyntaxError("")},
      {{"query"}, SyntaxError("QUERY")},
      {{"query", kSampleArg, "/v"}, SyntaxError("QUERY")},
      {{"query", kSampleArg, "/v", "a", "/ve"}, SyntaxError("QUERY")},
      {{"query", kSampleArg, "/s", "/s"}, SyntaxError("QUERY")},
      {{"query", kSampleArg, "/x"}, SyntaxError("QUERY")},
      {{"query", kSampleArg, "extra"}, SyntaxError("QUERY")},
      {{"delete", kSampleArg, "/v", "Text", "/va"}, SyntaxError("DELETE")},
      {{"export", kSampleArg}, SyntaxError("EXPORT")},
      {{"import"}, SyntaxError("IMPORT")},
      {{"add", badData, "/v", "n", "/s", "#", "/d", "a#b"}, SyntaxError("ADD")},
      {{"add", badData, "/v", "n", "/t", "REG_MULTI_SZ", "/s", "##", "/d", "a##b"}, SyntaxError("ADD")},
      {{"add", badData, "/v", "n", "/t", "REG_DWORD", "/d", "12z"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_DWORD", "/d", "0x"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_QWORD", "/d", "0x10000000000000000"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_QWORD", "/d", "18446744073709551616"}, numberError},
      {{"add", badData, "/v", "n", "/t", "REG_BINARY", "/d", "abc"}, hexError},
      {{"add", badData, "/v", "n", "/t", "REG_BINARY", "/d", "0g"}, hexError},
      {{"add", badData, "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
       "ERROR: Invalid syntax. Empty items are not allowed in REG_MULTI_SZ data.\nType \"REG ADD /?\" for usage.\n"},
      {{"add", badData, "/v", "n", "/t", "REG_FOO", "/d", "1"},
       "ERROR: Invalid value type \"REG_FOO\".\nType \"REG ADD /?\" for usage.\n"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunReg(c.args);
    EXPECT_EQ(result.err, c.err) << Describe(c.args);
    EXPECT_EQ(result.out, "") << Describe(c.args);
    EXPECT_EQ(result.code, 1) << Describe(c.args);
  }
  // Bad data is refused before the key is made.
  EXPECT_FALSE(KeyExists(L"Software\\RegToolBad"));
  // Export has to find the key before it creates the file, or a mistyped name would leave an empty
  // file behind.
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-written.reg"));
  // The failed deletions left the tree alone.
  EXPECT_TRUE(ReadStored(kSampleKey, L"Text").has_value());
}

TEST(RegUsage, HelpForTheToolAndEachOperation) {
  // Asking for help succeeds and goes to standard output, even though the operations are missing
  // arguments that they otherwise require. The name of the operation is accepted in either case.
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"/?"}, "REG Operation [Parameter List]"},
      {{"query", "/?"}, "REG QUERY KeyName [/v ValueName | /ve] [/s]"},
      {{"QUERY", "/?"}, "REG QUERY KeyName [/v ValueName | /ve] [/s]"},
      {{"add", "/?"}, "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]"},
      {{"delete", "/?"}, "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]"},
      {{"export", "/?"}, "REG EXPORT KeyName FileName [/y]"},
      {{"import", "/?"}, "REG IMPORT FileName"},
  };
  for (const auto& c : cases) {
    const RunResult result = RunReg(c.args);
    // Compares only the first line, so the rest of the help text can be reworded freely. If there
    // is no newline, find returns npos and the whole output is compared.
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.firstLine) << Describe(c.args);
    EXPECT_EQ(result.err, "") << Describe(c.args);
    EXPECT_EQ(result.code, 0) << Describe(c.args);
  }
}

// ---------------------------------------------------------------------------
// reg add

const std::string kCompleted = "The operation completed successfully.\n";
// A refusal goes to standard output with exit code 0, so a script cannot tell it from success by
// the code; only this text differs.
const std::string kCancelled = "The operation was cancelled by the user.\n";

TEST(RegAdd, StoresTheDataOfEachType) {
  const std::string key = "HKCU\\Software\\RegToolAdd";
  // All cases add to one key without /f, so each needs a name of its own: a repeated name would
  // bring up the overwrite prompt and spoil the expected output. The run after the loop passes /f
  // because the /ve case has already set the default value. Without /d the data is an empty
  // string, an empty list, zero or no bytes, depending on the type. The last case shows that a
  // word after an option is its argument even if it starts with a slash.
  const struct {
    std::vector<std::string> options;
    std::wstring name;
    StoredValue stored;
  } cases[] = {
      {{"/v", "s", "/d", "hello"}, L"s", {REG_SZ, Sz(L"hello")}},
      {{"/v", "nothing"}, L"nothing", {REG_SZ, Sz(L"")}},
      {{"/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%PATH%;x"}, L"e", {REG_EXPAND_SZ, Sz(L"%PATH%;x")}},
      {{"/v", "m", "/t", "REG_MULTI_SZ", "/d", "one\\0two"}, L"m", {REG_MULTI_SZ, Multi(L"one\0two\0", 9)}},
      {{"/v", "m2", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b c#"}, L"m2", {REG_MULTI_SZ, Multi(L"a\0b c\0", 7)}},
      {{"/v", "m3", "/t", "REG_MULTI_SZ"}, L"m3", {REG_MULTI_SZ, Multi(L"", 1)}},
      {{"/v", "d", "/t", "REG_DWORD", "/d", "4294967295"}, L"d", {REG_DWORD, Dword(0xFFFFFFFFu)}},
      {{"/v", "d2", "/t", "reg_dword", "/d", "0x1A"}, L"d2", {REG_DWORD, Dword(26)}},
      {{"/v", "d3", "/t", "REG_DWORD"}, L"d3", {REG_DWORD, Dword(0)}},
      {{"/v", "q", "/t", "REG_QWORD", "/d", "0x123456789abcdef0"}, L"q", {REG_QWORD, Qword(0x123456789abcdef0ull)}},
      {{"/v", "q2", "/t", "REG_QWORD", "/d", "18446744073709551615"}, L"q2", {REG_QWORD, Qword(~0ull)}},
      {{"/v", "b", "/t", "REG_BINARY", "/d", "00fF10"}, L"b", {REG_BINARY, {0x00, 0xFF, 0x10}}},
      {{"/v", "b2", "/t", "REG_BINARY"}, L"b2", {REG_BINARY, {}}},
      {{"/v", "n", "/t", "REG_NONE", "/d", "0102"}, L"n", {REG_NONE, {0x01, 0x02}}},
      {{"/ve", "/d", "by /ve"}, L"", {REG_SZ, Sz(L"by /ve")}},
      {{"/v", "日本", "/d", "é 𝄞"}, L"日本", {REG_SZ, Sz(L"é 𝄞")}},
      {{"/v", "/slash", "/d", "/f"}, L"/slash", {REG_SZ, Sz(L"/f")}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add", key};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = RunReg(args);
    EXPECT_EQ(result.out, kCompleted) << Describe(args);
    EXPECT_EQ(result.err, "") << Describe(args);
    EXPECT_EQ(result.code, 0) << Describe(args);
    // The value is read back in this process after the child has exited, so the test also proves
    // that the data reached the hive files. An absent value gives nullopt and fails the
    // comparison.
    EXPECT_EQ(ReadStored(L"Software\\RegToolAdd", c.name, HKEY_CURRENT_USER), c.stored) << Describe(args);
  }
  // /d without a name sets the default value too.
  EXPECT_EQ(RunReg({"add", key, "/d", "plain", "/f"}).code, 0);
  EXPECT_EQ(ReadStored(L"Software\\RegToolAdd", L"", HKEY_CURRENT_USER), (StoredValue{REG_SZ, Sz(L"plain")}));
}

TEST(RegAdd, MakesTheKeyAndItsParents) {
  const RunResult result = RunReg({"add", "HKLM\\Software\\RegToolNew\\Deeper\\Deepest"});
  EXPECT_EQ(result.out, kCompleted);
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(KeyExists(L"Software\\RegToolNew\\Deeper\\Deepest"));
  // Adding an existing key asks nothing and changes nothing.
  EXPECT_EQ(RunReg({"add", "HKLM\\Software\\RegToolNew"}).out, kCompleted);
  // Deeper must survive: adding a key that is already there opens it and leaves its sub-keys in
  // place.
  EXPECT_TRUE(KeyExists(L"Software\\RegToolNew\\Deeper"));
}

TEST(RegAdd, AsksBeforeOverwritingUnlessForced) {
  const std::string prompt = "Value Text exists, overwrite(Yes/No)? ";
  // The child's input is not echoed, so whatever it prints after a prompt follows on the same
  // line. In the case with three prompts, "maybe" and the empty line are both unknown answers and
  // each brings the question again, until "yes" ends it. The answer ending in \r\n must work like
  // one with a plain newline.
  const struct {
    std::vector<std::string> options;
    std::string input;
    std::string out;
    std::wstring expected;
  } cases[] = {
      {{"/v", "Text"}, "yes\n", prompt + kCompleted, L"new"},
      {{"/v", "Text"}, "Y\r\n", prompt + kCompleted, L"new"},
      {{"/v", "Text"}, "no\n", prompt + kCancelled, L"hello world"},
      {{"/v", "Text"}, "N\n", prompt + kCancelled, L"hello world"},
      // reg.exe asks again until it gets an answer it knows.
      {{"/v", "Text"}, "maybe\n\nyes\n", prompt + prompt + prompt + kCompleted, L"new"},
      // With no answer at all nothing is changed.
      {{"/v", "Text"}, "", prompt + kCancelled, L"hello world"},
      {{"/v", "Text", "/f"}, "", kCompleted, L"new"},
  };
  for (const auto& c : cases) {
    // Puts "hello world" back, since an earlier case may have stored "new". Without this a refused
    // overwrite could not be told from an accepted one.
    MakeSampleTree();
    std::vector<std::string> args = {"add", kSampleArg, "/d", "new"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = RunReg(args, Answering(c.input));
    EXPECT_EQ(result.out, c.out) << Describe(args) << " answering " << c.input;
    EXPECT_EQ(result.code, 0) << Describe(args);
    EXPECT_EQ(ReadStored(kSampleKey, L"Text"), (StoredValue{REG_SZ, Sz(c.expected)})) << Describe(args);
  }
  // The default value has an empty name, so the prompt shows "(Default)" in its place. The loop
  // above changes only Text, which leaves the default as the sample tree set it.
  const RunResult result = RunReg({"add", kSampleArg, "/ve", "/d", "x"}, Answering("n\n"));
  EXPECT_EQ(result.out, "Value (Default) exists, overwrite(Yes/No)? " + kCancelled);
  EXPECT_EQ(ReadStored(kSampleKey, L""), (StoredValue{REG_SZ, Sz(L"root default")}));
}

// ---------------------------------------------------------------------------
// reg delete

TEST(RegDelete, ValuesAndKeysWithAndWithoutPrompts) {
  const std::wstring base = kSampleKey;
  const std::string beta = kSampleName + "\\Beta";
  // Names one thing to look for after the command. A null value means the key, while an empty
  // string means the key's default value, so the two must not be confused.
  struct Expectation {
    std::wstring key;
    const wchar_t* value;  // null: the key itself
    bool present;
  };
  // Most cases pair the target with a neighbour that must be untouched, to catch a deletion that
  // goes too far. Deleting "text" removes Text, because value names ignore case, yet the prompt
  // repeats the spelling that was typed. /va removes the values of the named key alone, so Alpha
  // keeps its x. Missing input counts as a refusal.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    Expectation first, second;
  } cases[] = {
      {{"delete", kSampleArg, "/v", "Text", "/f"},
       "",
       kCompleted,
       {base, L"Text", false},
       {base, L"Dword", true}},
      {{"delete", kSampleArg, "/v", "text"},
       "y\n",
       "Delete the registry value text (Yes/No)? " + kCompleted,
       {base, L"Text", false},
       {base, L"Dword", true}},
      {{"delete", kSampleArg, "/v", "Text"},
       "no\n",
       "Delete the registry value Text (Yes/No)? " + kCancelled,
       {base, L"Text", true},
       {base, L"Dword", true}},
      {{"delete", kSampleArg, "/ve"},
       "yes\n",
       "Delete the registry value (Default) (Yes/No)? " + kCompleted,
       {base, L"", false},
       {base, L"Text", true}},
      {{"delete", kSampleArg, "/va", "/f"}, "", kCompleted, {base, L"Text", false}, {base + L"\\Alpha", L"x", true}},
      {{"delete", kSampleArg, "/va"},
       "n\n",
       "Delete all values under the registry key " + kSampleName + " (Yes/No)? " + kCancelled,
       {base, L"Text", true},
       {base, L"Bin", true}},
      {{"delete", beta},
       "yes\n",
       "Permanently delete the registry key " + beta + " (Yes/No)? " + kCompleted,
       {base + L"\\Beta", nullptr, false},
       {base + L"\\Alpha", nullptr, true}},
      {{"delete", beta},
       "",
       "Permanently delete the registry key " + beta + " (Yes/No)? " + kCancelled,
       {base + L"\\Beta\\Gamma", L"y", true},
       {base, L"Text", true}},
      {{"delete", kSampleArg, "/f"}, "", kCompleted, {base, nullptr, false}, {L"Software", nullptr, true}},
  };
  for (const auto& c : cases) {
    // Rebuilds what the previous case deleted, so that each case starts from the full tree and the
    // order of the cases does not matter.
    MakeSampleTree();
    const RunResult result = RunReg(c.args, Answering(c.input));
    EXPECT_EQ(result.out, c.out) << Describe(c.args);
    EXPECT_EQ(result.err, "") << Describe(c.args);
    EXPECT_EQ(result.code, 0) << Describe(c.args);
    for (const Expectation& e : {c.first, c.second}) {
      const bool present = e.value ? ReadStored(e.key, e.value).has_value() : KeyExists(e.key);
      // Narrows the key name one character at a time, which is enough for the ASCII names in this
      // table.
      EXPECT_EQ(present, e.present) << Describe(c.args) << ": " << std::string(e.key.begin(), e.key.end());
    }
  }
  // The whole tree goes, and nothing of it comes back with a new key of the same name.
  MakeSampleTree();
  // Stops the test if the deletion fails, because the checks that follow would then be looking at
  // the old tree.
  ASSERT_EQ(RunReg({"delete", kSampleArg, "/f"}).code, 0);
  TestKey again(kSampleKey);
  EXPECT_FALSE(KeyExists(base + L"\\Beta\\Gamma"));
  EXPECT_FALSE(ReadStored(base, L"Text").has_value());
}

// ---------------------------------------------------------------------------
// reg export and import

// A tree that uses every form of the file: escapes, each hex( type, a line
// long enough to wrap, text that needs surrogate pairs, names beyond ASCII.
void MakeExportTree() {
  // The value names are set in the order in which the export must list them, but key b is created
  // before A and must come after it, which shows that sub-keys are sorted and not listed by
  // creation.
  const std::wstring base = L"Software\\RegToolExport";
  std::vector<BYTE> counting;
  for (int i = 0; i < 48; ++i) counting.push_back(static_cast<BYTE>(i));
  // Lines holds a newline, which cannot stand inside a quoted string and so forces the hex form.
  // Odd uses a type number without a name of its own. Multi has six wchar_t including the closing
  // NUL, but seven UTF-16 units, or 14 bytes, in the file because one character takes a surrogate
  // pair.
  TestKey(base)
      .Set(L"", REG_SZ, Sz(L"top"))
      .Set(L"Bin", REG_BINARY, counting)
      .Set(L"Dw", REG_DWORD, Dword(42))
      .Set(L"Exp", REG_EXPAND_SZ, Sz(L"%A%\\é"))
      .Set(L"Lines", REG_SZ, Sz(L"a\nb"))
      .Set(L"Multi", REG_MULTI_SZ, Multi(L"a\0日𝄞\0", 6))
      .Set(L"None", REG_NONE, {})
      .Set(L"Odd", 0x20, {0x01})
      .Set(L"Q", REG_QWORD, Qword(0x0102030405060708ull))
      .Set(L"Quote \"q\"", REG_SZ, Sz(L"C:\\dir\\ and \"x\""));
  TestKey(base + L"\\b");
  TestKey(base + L"\\A").Set(L"日本", REG_SZ, Sz(L"é"));
  TestKey(base + L"\\A\\é");
}

// The 48 bytes of Bin are split 22, 25 and 1: the first line has less room because of the value's
// name, and continued lines are indented by two spaces. Type numbers in hex( ) are hexadecimal, so
// REG_QWORD, 11, appears as b. A dword is written as a number of eight digits, while a QWORD is
// its bytes with the lowest first. Text in hex form is UTF-16LE with its NUL. Each key's block
// ends with an empty line, including the last.
const char kExportedTree[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolExport]\r\n"
    "@=\"top\"\r\n"
    "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
    "  2f\r\n"
    "\"Dw\"=dword:0000002a\r\n"
    "\"Exp\"=hex(2):25,00,41,00,25,00,5c,00,e9,00,00,00\r\n"
    "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,e5,65,34,d8,1e,dd,00,00,00,00\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Odd\"=hex(20):01\r\n"
    "\"Q\"=hex(b):08,07,06,05,04,03,02,01\r\n"
    "\"Quote \\\"q\\\"\"=\"C:\\\\dir\\\\ and \\\"x\\\"\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolExport\\A]\r\n"
    "\"日本\"=\"é\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolExport\\A\\é]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolExport\\b]\r\n"
    "\r\n";

TEST(RegExport, WritesTheRegeditFormat) {
  MakeExportTree();
  const std::string file = platform::testing::MakeTestDirectory("export") + "/tree.reg";
  const RunResult result = RunReg({"export", "hklm\\Software\\RegToolExport", file});
  EXPECT_EQ(result.out, kCompleted);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.code, 0);
  // Comparing raw bytes also covers the BOM and the \r\n line ends, which a comparison of decoded
  // text could miss.
  EXPECT_EQ(ReadFileBytes(file), Utf16LeWithBom(kExportedTree));
}

TEST(RegExport, ImportIntoAFreshMachineGivesTheSameFile) {
  MakeExportTree();
  MakeSampleTree();
  const std::string dir = platform::testing::MakeTestDirectory("roundtrip");
  const std::string otherRoot = platform::testing::MakeTestDirectory("other-root");
  // The export tree covers the escapes and wrapped lines, and the sample tree adds ordinary values
  // and nested keys. Both are imported into the same second root, where they do not overlap.
  const struct {
    const char* key;
    const char* file;
  } trees[] = {
      {"HKLM\\Software\\RegToolExport", "/export.reg"},
      {kSampleArg, "/sample.reg"},
  };
  for (const auto& tree : trees) {
    const std::string first = dir + "/first" + tree.file;
    const std::string second = dir + "/second" + tree.file;
    std::filesystem::create_directories(dir + "/first");
    std::filesystem::create_directories(dir + "/second");
    // Later steps read this file, so the test stops here if it was not written.
    ASSERT_EQ(RunReg({"export", tree.key, first}).code, 0) << tree.key;

    // Import runs against the second root, which has never held the tree. Importing into the first
    // root would prove nothing, as the data is already there.
    const RunResult imported = RunReg({"import", first}, InRoot(otherRoot));
    // reg.exe reports a finished import on standard error.
    EXPECT_EQ(imported.err, kCompleted) << tree.key;
    EXPECT_EQ(imported.out, "") << tree.key;
    EXPECT_EQ(imported.code, 0) << tree.key;

    ASSERT_EQ(RunReg({"export", tree.key, second}, InRoot(otherRoot)).code, 0) << tree.key;
    // The second export comes from the imported data alone, so a value lost, changed or given
    // another type on the way makes the files differ.
    EXPECT_EQ(ReadFileBytes(second), ReadFileBytes(first)) << tree.key;
  }
  // The fresh machine holds the data itself, not only a file that matches.
  const RunResult query = RunReg({"query", "HKLM\\Software\\RegToolExport\\A", "/v", "日本"}, InRoot(otherRoot));
  EXPECT_EQ(query.out, "\nHKEY_LOCAL_MACHINE\\Software\\RegToolExport\\A\n    日本    REG_SZ    é\n\n");
}

TEST(RegExport, AsksBeforeReplacingAFileUnlessY) {
  MakeSampleTree();
  const std::string file = platform::testing::MakeTestDirectory("overwrite") + "/out.reg";
  const std::string prompt = "File " + file + " already exists. Overwrite (Yes/No)? ";
  const struct {
    std::vector<std::string> options;
    std::string input;
    std::string out;
    bool replaced;
  } cases[] = {
      {{}, "yes\n", prompt + kCompleted, true},
      {{}, "no\n", prompt + kCancelled, false},
      {{}, "", prompt + kCancelled, false},
      {{"/y"}, "", kCompleted, true},
  };
  for (const auto& c : cases) {
    // Resets the file before each case, so the prompt always has something to ask about and "old"
    // afterwards can only mean that it was not replaced.
    WriteFileBytes(file, "old");
    std::vector<std::string> args = {"export", kSampleArg, file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = RunReg(args, Answering(c.input));
    EXPECT_EQ(result.out, c.out) << Describe(args);
    EXPECT_EQ(result.code, 0) << Describe(args);
    // Checks only whether the file was replaced; the format of what is written is covered by
    // WritesTheRegeditFormat.
    EXPECT_EQ(ReadFileBytes(file) != "old", c.replaced) << Describe(args);
  }
}

TEST(RegExport, FileNamesAreLinuxOrWindowsPaths) {
  MakeSampleTree();
  const std::string dir = platform::testing::MakeTestDirectory("paths");
  std::filesystem::create_directories(dir + "/sub");
  // The mapping is made in this process but used by the child, so it has to reach other processes
  // of the same machine root. Without it the two Q: arguments could not resolve to the test
  // directory.
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', dir));
  // The argument is what the tool is given and the last field is where the file must appear. The
  // drive cases cover both letter cases and both kinds of slash.
  const struct {
    std::string argument;
    std::string cwd;
    std::string written;
  } cases[] = {
      {dir + "/absolute.reg", "", dir + "/absolute.reg"},
      {"relative.reg", dir, dir + "/relative.reg"},
      {"Q:\\sub\\windows.reg", "", dir + "/sub/windows.reg"},
      {"q:/forward.reg", "", dir + "/forward.reg"},
  };
  for (const auto& c : cases) {
    const RunResult exported = RunReg({"export", kSampleArg, c.argument}, InDirectory(c.cwd));
    EXPECT_EQ(exported.code, 0) << c.argument << ": " << exported.err;
    EXPECT_TRUE(std::filesystem::exists(c.written)) << c.argument;
    // Removes the tree so that the value checked below can only come from the imported file. The
    // import also puts the tree back, which the next case needs for its export.
    ASSERT_EQ(RunReg({"delete", kSampleArg, "/f"}).code, 0);
    const RunResult imported = RunReg({"import", c.argument}, InDirectory(c.cwd));
    EXPECT_EQ(imported.code, 0) << c.argument << ": " << imported.err;
    EXPECT_EQ(ReadStored(std::wstring(kSampleKey) + L"\\Beta\\Gamma", L"y"),
              (StoredValue{REG_SZ, Sz(L"deep 日本")}))
        << c.argument;
  }
}

// The file mixes the forms an import must accept: a leading minus that deletes a key, "=-" that
// deletes a value even when it does not exist, comments with or without indentation, and hex data
// continued after spaces or a tab. A key may follow a value without an empty line between them.
// The value under the last, deleted key is skipped without an error and must not bring the key
// into being.
const char kChangesFile[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; a comment, then a key deleted with all below it\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\RegToolTest\\Beta]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolTest]\n"
    "\"Text\"=-\n"
    "@=-\n"
    "\"Never there\"=-\n"
    "\"Long\"=hex:00,01,02,\\\n"
    "  03,04,\\\n"
    "\t05\n"
    "\"Exp\"=hex(2):25,00,41,00,25,00,e9,00,00,00\n"
    "  ; an indented comment\n"
    "\"New \\\"one\\\"\"=\"C:\\\\x\"\n"
    "\"Count\"=dword:0000ABCD\n"
    "[HKEY_LOCAL_MACHINE\\Software\\RegToolTest\\Fresh\\日本]\n"
    "\"é\"=hex(7):61,00,00,00,00,00\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\RegToolNothing]\n"
    "\"ignored\"=\"under a deleted key\"\n";

TEST(RegImport, AppliesDeletionsAndContinuedLinesInEachEncoding) {
  const std::wstring base = kSampleKey;
  // The same text is given in three encodings, told apart by the BOM or by its absence, and must
  // have the same effect in each. It uses plain newlines, where an exported file has \r\n.
  const struct {
    const char* encoding;
    std::string bytes;
  } files[] = {
      {"UTF-16LE", Utf16LeWithBom(kChangesFile)},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + std::string(kChangesFile)},
      {"UTF-8", kChangesFile},
  };
  const std::string file = platform::testing::MakeTestDirectory("import") + "/changes.reg";
  for (const auto& f : files) {
    MakeSampleTree();
    WriteFileBytes(file, f.bytes);
    const RunResult result = RunReg({"import", file});
    EXPECT_EQ(result.err, kCompleted) << f.encoding;
    EXPECT_EQ(result.code, 0) << f.encoding;

    EXPECT_FALSE(KeyExists(base + L"\\Beta")) << f.encoding;
    EXPECT_TRUE(KeyExists(base + L"\\Alpha")) << f.encoding;
    EXPECT_FALSE(ReadStored(base, L"Text").has_value()) << f.encoding;
    EXPECT_FALSE(ReadStored(base, L"").has_value()) << f.encoding;
    EXPECT_EQ(ReadStored(base, L"Dword"), (StoredValue{REG_DWORD, Dword(42)})) << f.encoding;
    EXPECT_EQ(ReadStored(base, L"Long"), (StoredValue{REG_BINARY, {0, 1, 2, 3, 4, 5}})) << f.encoding;
    EXPECT_EQ(ReadStored(base, L"Exp"), (StoredValue{REG_EXPAND_SZ, Sz(L"%A%é")})) << f.encoding;
    EXPECT_EQ(ReadStored(base, L"New \"one\""), (StoredValue{REG_SZ, Sz(L"C:\\x")})) << f.encoding;
    EXPECT_EQ(ReadStored(base, L"Count"), (StoredValue{REG_DWORD, Dword(0xABCD)})) << f.encoding;
    // The six bytes 61,00,00,00,00,00 are three UTF-16 units: "a", the NUL that ends it and the
    // NUL that ends the list. They are stored as three wchar_t, so the data changes size on its
    // way in.
    EXPECT_EQ(ReadStored(base + L"\\Fresh\\日本", L"é"), (StoredValue{REG_MULTI_SZ, Multi(L"a\0", 3)}))
        << f.encoding;
    // Deleting a key that does not exist is not an error, and the value line below it must not
    // create it.
    EXPECT_FALSE(KeyExists(L"Software\\RegToolNothing")) << f.encoding;
  }
}

TEST(RegImport, ReadsRegedit4TextAsUtf8) {
  const std::string file = platform::testing::MakeTestDirectory("regedit4") + "/old.reg";
  // In this older format the text in hex(2) and hex(7) is made of single bytes and not UTF-16
  // units. Here c3,a9 is the UTF-8 form of é and e6,97,a5 that of 日, so 25,41,25,c3,a9,00 reads as
  // "%A%é" with its NUL.
  WriteFileBytes(file,
                 "REGEDIT4\r\n"
                 "\r\n"
                 "[HKEY_CURRENT_USER\\Software\\RegToolOld]\r\n"
                 "\"Name\"=\"日本\"\r\n"
                 "\"Exp\"=hex(2):25,41,25,c3,a9,00\r\n"
                 "\"Multi\"=hex(7):61,00,e6,97,a5,00,00\r\n"
                 "\"Bin\"=hex:c3,a9\r\n");
  const RunResult result = RunReg({"import", file});
  EXPECT_EQ(result.err, kCompleted);
  EXPECT_EQ(result.code, 0);
  const std::wstring key = L"Software\\RegToolOld";
  EXPECT_EQ(ReadStored(key, L"Name", HKEY_CURRENT_USER), (StoredValue{REG_SZ, Sz(L"日本")}));
  EXPECT_EQ(ReadStored(key, L"Exp", HKEY_CURRENT_USER), (StoredValue{REG_EXPAND_SZ, Sz(L"%A%é")}));
  // Seven bytes become five wchar_t: "a", NUL, "日", NUL and the NUL that closes the list, which
  // comes from the literal's own terminator.
  EXPECT_EQ(ReadStored(key, L"Multi", HKEY_CURRENT_USER), (StoredValue{REG_MULTI_SZ, Multi(L"a\0日\0", 5)}));
  // Binary data is bytes whatever the file's version.
  EXPECT_EQ(ReadStored(key, L"Bin", HKEY_CURRENT_USER), (StoredValue{REG_BINARY, {0xC3, 0xA9}}));
}

TEST(RegImport, RefusesAMalformedFileNamingTheLineAndChangesNothing) {
  // Each file starts with a good key, which must not be made when a later
  // line is bad: the whole file is read before anything is applied.
  const std::string good =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\RegToolPartial]\n"
      "\"ok\"=\"yes\"\n";
  const struct {
    std::string content;
    int line;
  } cases[] = {
      {"Windows Registry Editor Version 4.00\n[HKEY_LOCAL_MACHINE\\Software\\RegToolPartial]\n", 1},
      {"", 1},
      {"Windows Registry Editor Version 5.00\n\n\"a\"=\"b\"\n[HKEY_LOCAL_MACHINE\\Software\\RegToolPartial]\n", 3},
      {good + "junk\n", 5},
      {good + "\"a\"=\"unterminated\n", 5},
      {good + "\"a\"=\"bad \\q escape\"\n", 5},
      {good + "\"a\"=\"b\" trailing\n", 5},
      {good + "\"a\" \"b\"\n", 5},
      {good + "\"a\"=dword:123456789\n", 5},
      {good + "\"a\"=dword:\n", 5},
      {good + "\"a\"=hex:01,zz\n", 5},
      {good + "\"a\"=hex:01,,02\n", 5},
      {good + "\"a\"=hex:,\n", 5},
      {good + "\"a\"=hex(x):01\n", 5},
      {good + "\"a\"=hex(2)01\n", 5},
      {good + "\"a\"=text\n", 5},
      {good + "\n\"a\"=hex:01,\\\n  02,\\\n  zz\n", 6},
      {good + "\"a\"=hex:01,\\\n", 5},
      {good + "\"a\"=hex:01,\\", 5},
      {good + "\"a\"=hex:01,\\\n\n\"b\"=\"c\"\n", 5},
      {good + "[HKEY_LOCAL_MACHINE\\Software\\Unclosed\n", 5},
      {good + "[HKEY_NOWHERE\\Software]\n", 5},
      {good + "[HKEY_LOCAL_MACHINE\\Software\\\\Twice]\n", 5},
      {good + "[-HKEY_LOCAL_MACHINE]\n", 5},
      {good + "\"a\"=\"b\"\n\"bad \xC3\x28 byte\"=\"c\"\n", 6},
  };
  const std::string file = platform::testing::MakeTestDirectory("malformed") + "/bad.reg";
  for (const auto& c : cases) {
    WriteFileBytes(file, c.content);
    const RunResult result = RunReg({"import", file});
    // Only the file name and line number are fixed by the test. The explanation after the second
    // colon may be worded freely.
    const std::string prefix = "ERROR: Cannot import " + file + ": line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << c.content << "\n" << result.err;
    EXPECT_EQ(result.err.back(), '\n') << c.content;
    EXPECT_EQ(result.code, 1) << c.content;
    // None of the cases may create this key, and nothing here removes it, so one import that
    // wrongly applied its first lines would make the cases after it fail as well. Look at the
    // first failure reported.
    EXPECT_FALSE(KeyExists(L"Software\\RegToolPartial")) << c.content;
  }
}

}  // namespace
