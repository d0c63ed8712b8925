/*
 * Checks the command line calls and the priority class against the running test process. Split
 * turns one line into a vector of words, so that the splitting tests compare plain values and
 * leave the freeing to it. The round trip test reads the kernel's argument vector itself and
 * expects GetCommandLineW followed by CommandLineToArgvW to give the same words.
 */
#include "platform/process.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/security.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace process_tests {

// Copies the words out before LocalFree, as the pointers and the texts share one block. A null
// result gives an empty vector, which no case expects. The array has to end with a null pointer at
// argv[argc].
std::vector<std::wstring> Split(const wchar_t* line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  std::vector<std::wstring> words;
  if (argv == nullptr) return words;
  for (int i = 0; i < argc; ++i) words.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  LocalFree(argv);
  return words;
}

TEST(CommandLineToArgvW, SplitsAsTheRuntimeDoes) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> words;
  };
  const Case cases[] = {
      {L"prog", {L"prog"}},
      {L"prog /d", {L"prog", L"/d"}},
      {L"  prog  a   b ", {L"", L"prog", L"a", L"b"}},  // a leading blank is an empty program name
      {L"\"C:\\Program Files\\nb\\nbbackup.exe\" /D", {L"C:\\Program Files\\nb\\nbbackup.exe", L"/D"}},
      {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
      {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},           // 3 backslashes and a quote
      {L"prog \"a\\\\\" b", {L"prog", L"a\\", L"b"}},       // 2 backslashes and the closing quote
      {L"prog a\\b\\\\c", {L"prog", L"a\\b\\\\c"}},         // backslashes before no quote stay
      {L"prog \"a\"\"b\" c", {L"prog", L"a\"b", L"c"}},     // "" inside quotes
      {L"prog \"\"", {L"prog", L""}},
      {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},           // the program name knows no escapes
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.words) << platform::EncodeUtf8(c.line);
}

TEST(CommandLineToArgvW, EmptyLineIsTheProgramAlone) {
  const std::vector<std::wstring> words = Split(L"");
  ASSERT_EQ(words.size(), 1u);
  EXPECT_NE(words[0].find(L"platform_tests"), std::wstring::npos) << platform::EncodeUtf8(words[0]);
}

TEST(GetCommandLineW, GivesBackTheArgumentVector) {
  std::string bytes;
  ASSERT_TRUE(platform::ReadWholeFile("/proc/self/cmdline", bytes));
  std::vector<std::wstring> expected;
  size_t start = 0;
  while (start < bytes.size()) {
    // Each argument ends with a NUL, so an empty one still counts: "a\0\0" gives "a" with end 1,
    // then an empty word with start and end 2.
    const size_t end = bytes.find('\0', start);
    expected.push_back(platform::DecodeUtf8(bytes.substr(start, end - start)));
    start = end + 1;
  }
  // ctest passes the test's name, which holds no blank; the runtime's rules
  // still have to bring every word back.
  EXPECT_EQ(Split(GetCommandLineW()), expected);
}

TEST(SetPriorityClass, BelowNormalLowersEveryThread) {
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  // Nothing raises the class again, so the process stays below normal after this test.
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  // 0x1234 is none of the six class values.
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x1234));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace process_tests
}  // namespace
