/*
 * Checks FormatMessageW, LocalFree and Win32ErrorMessage against tables of patterns, codes and
 * expected results. Most cases go through Format, which lets the call allocate its buffer, copies
 * the outcome into a Result and frees the buffer; FormatString and FormatSystem only choose the
 * source flags for it. Tests that need unusual flags or a buffer of their own call FormatMessageW
 * directly. The one state the cases share is the thread's last error, so it is set to a known
 * value before a call whose error is checked.
 */
#include "platform/messages.h"

#include "platform/errors.h"
#include "platform/testing/DiagnosticCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Packs a string pointer into an argument element, as an insert without a type expects. Only the
// address is stored, so the string must outlive the call; the literals used here do.
DWORD_PTR Text(const wchar_t* text) { return reinterpret_cast<DWORD_PTR>(text); }
// Widens with the sign, so -5 becomes 0xFFFFFFFFFFFFFFFB. The 32-bit types then find -5 in the low
// half and the 64-bit types find it in the whole element.
DWORD_PTR Signed(int64_t value) { return static_cast<DWORD_PTR>(value); }

// What one call left behind, copied so that it stays valid after the buffer is freed. A missing
// buffer and an empty text both give an empty string here; the allocated flag tells them apart.
struct Result {
  DWORD length;
  DWORD error;
  bool allocated;
  std::wstring text;
};

// Formats into a buffer the call allocates, as most callers do. The last
// error starts at a value no path sets, so a stale one shows.
Result Format(DWORD flags, LPCVOID source, const std::vector<DWORD_PTR>& arguments, DWORD messageId = 0,
              DWORD languageId = 0) {
  LPWSTR text = reinterpret_cast<LPWSTR>(0x1);  // must come back null on failure
  SetLastError(0xDEAD);
  // An empty list becomes a null array, so a pattern that reads an insert without arguments fails
  // instead of reading past the end. The cast only satisfies the signature: with
  // FORMAT_MESSAGE_ARGUMENT_ARRAY the pointer is read as a DWORD_PTR array.
  va_list* insertArray =
      arguments.empty() ? nullptr : reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments.data()));
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter carries the address of the pointer to
  // fill, hence the cast of &text. Size 0 asks for no minimum allocation.
  const DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, messageId, languageId,
                                      reinterpret_cast<LPWSTR>(&text), 0, insertArray);
  // Braced initializers run from left to right, so the last error is read before the string is
  // built, and the text is copied before LocalFree releases it.
  Result result{length, GetLastError(), text != nullptr, text != nullptr ? std::wstring(text) : std::wstring()};
  EXPECT_EQ(LocalFree(text), nullptr);
  return result;
}

// The argument array flag is set even when the list is empty; patterns without inserts then simply
// receive a null array.
Result FormatString(const wchar_t* pattern, const std::vector<DWORD_PTR>& arguments, DWORD extraFlags = 0) {
  return Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | extraFlags, pattern, arguments);
}

// Ignores inserts by default because no arguments are passed: a system text containing %1 would
// otherwise have nothing to fill it with.
Result FormatSystem(DWORD code, DWORD extraFlags = FORMAT_MESSAGE_IGNORE_INSERTS, DWORD languageId = 0) {
  return Format(FORMAT_MESSAGE_FROM_SYSTEM | extraFlags, nullptr, {}, code, languageId);
}

using platform::testing::DiagnosticCapture;

// The size prefix decides how much of an element is read. For -7, !lu! takes the low 32 bits,
// 4294967296 - 7 = 4294967289; for 0x12345FFFF, !hd! takes the low 16 bits, 0xFFFF, which is -1.
// In the last case %10 must be read with both digits to select the tenth element.
TEST(FormatMessageW, InsertsWithTypesWidthsAndPrecisions) {
  const struct {
    const wchar_t* pattern;
    std::vector<DWORD_PTR> arguments;
    const wchar_t* expected;
  } cases[] = {
      {L"%1 and %2", {Text(L"this"), Text(L"that")}, L"this and that"},
      {L"%2%1", {Text(L"a"), Text(L"b")}, L"ba"},
      {L"%1!s!|%1", {Text(L"twice")}, L"twice|twice"},
      {L"[%1!10s!][%1!-6s!][%1!.2s!]", {Text(L"abc")}, L"[       abc][abc   ][ab]"},
      {L"%1", {Text(L"\u00e9t\u00e9 \U0001F600")}, L"\u00e9t\u00e9 \U0001F600"},
      {L"%1", {Text(nullptr)}, L"(null)"},
      {L"%1!c!%2!lc!", {L'Z', L'\u00e9'}, L"Z\u00e9"},
      {L"%1!d! %1!i!", {Signed(-5)}, L"-5 -5"},
      {L"%1!u!", {0xFFFFFFFFu}, L"4294967295"},
      {L"%1!u!", {0x100000005ULL}, L"5"},  // no size: 32 bits
      {L"%1!ld! %1!lu!", {Signed(-7)}, L"-7 4294967289"},  // l is 32 bits, as long is on Windows
      {L"%1!hd!", {0x12345FFFFULL}, L"-1"},
      {L"%1!I64d!", {Signed(-1234567890123LL)}, L"-1234567890123"},
      {L"%1!I64u!", {0xFFFFFFFFFFFFFFFFULL}, L"18446744073709551615"},
      {L"%1!lld! %1!Id!", {Signed(-9000000000LL)}, L"-9000000000 -9000000000"},
      {L"%1!x! %1!X! %1!08X! %1!#x! %1!o!", {255}, L"ff FF 000000FF 0xff 377"},
      {L"[%1!5d!][%1!-5d!][%1!.3d!][%1!+d!][%1!05d!]", {42}, L"[   42][42   ][042][+42][00042]"},
      {L"%10!d!", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, L"10"},
  };
  // The returned length is compared as well as the text, since a wrong count would not show in a
  // string built up to the NUL.
  for (const auto& c : cases) {
    const Result result = FormatString(c.pattern, c.arguments);
    EXPECT_EQ(result.text, c.expected) << c.pattern;
    EXPECT_EQ(result.length, std::wstring(c.expected).size()) << c.pattern;
  }
}

// In "%.%!% x" three escapes follow each other and give a point, an exclamation mark and a space.
// A single % at the very end, as in "50%", stays as it is.
TEST(FormatMessageW, Escapes) {
  const struct {
    const wchar_t* pattern;
    const wchar_t* expected;
  } cases[] = {
      {L"100%% done", L"100% done"},
      {L"%.%!% x", L".! x"},
      {L"line%nnext", L"line\r\nnext"},
      {L"a%rb%tc", L"a\rb\tc"},
      {L"stop%0 here %1", L"stop"},
      {L"x%q", L"xq"},
      {L"50%", L"50%"},
      {L"kept\r\nbreaks\n", L"kept\r\nbreaks\n"},  // width 0 keeps the pattern's line breaks
  };
  // No arguments are given, so the %1 behind %0 also shows that the pattern is not evaluated past
  // the end mark: reading that insert would make the call fail.
  for (const auto& c : cases) {
    const Result result = FormatString(c.pattern, {});
    EXPECT_EQ(result.text, c.expected) << c.pattern;
  }
}

// CR LF counts as one break and gives one space, while a lone LF or a lone CR gives one each. The
// %n escape still yields CR LF.
TEST(FormatMessageW, MaxWidthMaskTurnsLineBreaksIntoSpacesButKeepsHardOnes) {
  const Result result = FormatString(L"a\r\nb\nc\rd%ne", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK);
  EXPECT_EQ(result.text, L"a b c d\r\ne");
  // The closing CR LF of a system text is a line break like the others, so the result ends in a
  // space.
  EXPECT_EQ(FormatSystem(ERROR_ACCESS_DENIED, FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK).text,
            L"Access is denied. ");
}

// Only inserts are left alone, type included; the other escapes still work. In "100%%%n" the first
// two signs give one % and the rest gives CR LF.
TEST(FormatMessageW, IgnoreInsertsCopiesThemAsTheyStand) {
  const Result result =
      Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, L"%1 of %2!d! is 100%%%n", {});
  EXPECT_EQ(result.text, L"%1 of %2!d! is 100%\r\n");
  // Inserts are not read even when arguments are passed.
  const std::vector<DWORD_PTR> arguments = {Text(L"x")};
  EXPECT_EQ(FormatString(L"%1", arguments, FORMAT_MESSAGE_IGNORE_INSERTS).text, L"%1");
}

TEST(FormatMessageW, FailuresSetTheLastErrorAndAllocateNothing) {
  // The value 1 is no usable address, so a case that wrongly followed it as a text pointer would
  // most likely crash instead of returning an error.
  const DWORD_PTR one[] = {1};
  const struct {
    const char* what;
    // The low byte holds the line width. 80 is neither 0 nor FORMAT_MESSAGE_MAX_WIDTH_MASK, which
    // makes the line wrapping case an unsupported form.
    DWORD flags;
    const wchar_t* pattern;
    va_list* arguments;
    // Malformed calls expect ERROR_INVALID_PARAMETER; well-formed requests that this layer does
    // not offer expect ERROR_NOT_SUPPORTED.
    DWORD error;
    bool diagnostic;  // an unsupported form is reported, never silent
  } cases[] = {
      {"insert without arguments", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1", nullptr,
       ERROR_INVALID_PARAMETER, false},
      {"unclosed type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!d", nullptr,
       ERROR_INVALID_PARAMETER, false},
      {"unknown type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!q!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_INVALID_PARAMETER, false},
      {"empty type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_INVALID_PARAMETER, false},
      {"text behind the type", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!dx!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_INVALID_PARAMETER, false},
      {"huge width", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!999999999d!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_INVALID_PARAMETER, false},
      {"no source", FORMAT_MESSAGE_FROM_STRING, nullptr, nullptr, ERROR_INVALID_PARAMETER, false},
      {"two sources", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, L"x", nullptr,
       ERROR_INVALID_PARAMETER, false},
      {"no source flag", 0, L"x", nullptr, ERROR_INVALID_PARAMETER, false},
      {"va_list inserts", FORMAT_MESSAGE_FROM_STRING, L"%1",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_NOT_SUPPORTED, true},
      {"width from an insert", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!*d!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_NOT_SUPPORTED, true},
      {"narrow text", FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1!hs!",
       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(one)), ERROR_NOT_SUPPORTED, true},
      {"line wrapping", FORMAT_MESSAGE_FROM_STRING | 80, L"x", nullptr, ERROR_NOT_SUPPORTED, true},
      {"module source", FORMAT_MESSAGE_FROM_STRING | 0x800, L"x", nullptr, ERROR_NOT_SUPPORTED, true},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so that the number of lines checked below belongs to this call
    // alone.
    DiagnosticCapture diagnostics;
    LPWSTR text = reinterpret_cast<LPWSTR>(0x1);
    SetLastError(0xDEAD);
    EXPECT_EQ(FormatMessageW(c.flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, c.pattern, 0, 0,
                             reinterpret_cast<LPWSTR>(&text), 0, c.arguments),
              0u)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
    // An ASSERT rather than an EXPECT, because the next check reads the first line and must not
    // run when there is none.
    ASSERT_EQ(diagnostics.Lines().size(), c.diagnostic ? 1u : 0u) << c.what;
    if (c.diagnostic) {
      EXPECT_NE(diagnostics.Lines()[0].find("FormatMessageW"), std::string::npos) << c.what;
    }
  }
}

// "hello world" has 11 characters and needs 12 with its NUL. The returned length leaves the NUL
// out, the size passed in counts it.
TEST(FormatMessageW, CallersBufferMustHoldTheTextAndItsTerminator) {
  const DWORD_PTR arguments[] = {Text(L"world")};
  va_list* insertArray = reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments));
  const DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  const std::wstring expected = L"hello world";

  wchar_t exact[12];
  // Ties the literal 12 to the expected text, so that changing one without the other fails here
  // first.
  ASSERT_EQ(sizeof exact / sizeof exact[0], expected.size() + 1);
  EXPECT_EQ(FormatMessageW(flags, L"hello %1", 0, 0, exact, 12, insertArray), expected.size());
  EXPECT_EQ(std::wstring(exact), expected);

  // 11 has room for the text but not for the terminator, 1 only for a terminator, and 0 for
  // nothing.
  for (const DWORD size : {DWORD(11), DWORD(1), DWORD(0)}) {
    // The array keeps its full 12 elements whatever size is announced, so a call that ignored the
    // size would fail the checks without overrunning the stack.
    wchar_t small[12];
    std::fill(std::begin(small), std::end(small), L'#');
    SetLastError(0xDEAD);
    EXPECT_EQ(FormatMessageW(flags, L"hello %1", 0, 0, small, size, insertArray), 0u) << size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << size;
    EXPECT_EQ(small[0], L'#') << "nothing written on failure";
  }

  // A null buffer with a size above 0 is a wrong parameter, not a buffer that is too small.
  SetLastError(0xDEAD);
  EXPECT_EQ(FormatMessageW(flags, L"x", 0, 0, nullptr, 10, insertArray), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// For an allocated buffer the size is a minimum in characters: 4096 makes index 4095 the last
// valid element, although the text itself needs only 3.
TEST(FormatMessageW, AllocatedBufferHonoursTheMinimumSizeAndEmptyTextIsNoFailure) {
  LPWSTR text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, L"ab", 0, 0,
                                      reinterpret_cast<LPWSTR>(&text), 4096, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::wstring(text), L"ab");
  text[4095] = L'x';  // the minimum size is really there (checked under the address sanitizer)
  EXPECT_EQ(LocalFree(text), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  // Length 0 is also what a failure returns. The last error ERROR_SUCCESS and the allocated buffer
  // are what mark an empty text as a success.
  const Result empty = FormatString(L"", {});
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(empty.allocated);
  EXPECT_EQ(FormatString(L"%0ignored", {}).error, static_cast<DWORD>(ERROR_SUCCESS));
}

// The lookups ignore inserts, so the %1 and %2 in the text of ERROR_MR_MID_NOT_FOUND are expected
// unchanged.
TEST(FormatMessageW, SystemMessagesEndInCrLf) {
  const struct {
    DWORD code;
    const wchar_t* text;
  } cases[] = {
      {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
      {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
      {ERROR_NOT_SUPPORTED, L"The request is not supported.\r\n"},
      {ERROR_MR_MID_NOT_FOUND,
       L"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
      {WSAECONNRESET, L"An existing connection was forcibly closed by the remote host.\r\n"},
      {WSANO_DATA, L"The requested name is valid, but no data of the requested type was found.\r\n"},
  };
  for (const auto& c : cases) {
    const Result result = FormatSystem(c.code);
    EXPECT_EQ(result.text, c.text) << c.code;
    EXPECT_EQ(result.length, std::wstring(c.text).size()) << c.code;
  }

  // A system text with an insert, filled from the argument array.
  const std::vector<DWORD_PTR> arguments = {Text(L"tool.exe")};
  // Replacing the ignore flag with the argument array makes the same lookup fill the insert.
  const Result filled = Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, arguments,
                               ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(filled.text, L"tool.exe is not a valid Win32 application.\r\n");
}

// The low ten bits of a language id are the primary language and the bits above them the
// sublanguage. 0x0409 and 0x0809 share primary language 9, English, and are both accepted; 0x0407
// has primary language 7 and is refused.
TEST(FormatMessageW, SystemMessageLookupFailures) {
  const struct {
    DWORD code;
    DWORD languageId;
    DWORD error;  // ERROR_SUCCESS: found
  } cases[] = {
      {ERROR_ACCESS_DENIED, 0x0000, ERROR_SUCCESS},  // neutral
      {ERROR_ACCESS_DENIED, 0x0400, ERROR_SUCCESS},  // neutral, default sublanguage
      {ERROR_ACCESS_DENIED, 0x0409, ERROR_SUCCESS},  // English (United States)
      {ERROR_ACCESS_DENIED, 0x0809, ERROR_SUCCESS},  // English (United Kingdom)
      {ERROR_ACCESS_DENIED, 0x0407, ERROR_RESOURCE_LANG_NOT_FOUND},  // German
      {12345, 0, ERROR_MR_MID_NOT_FOUND},
      {0xFFFFFFFFu, 0, ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const Result result = FormatSystem(c.code, FORMAT_MESSAGE_IGNORE_INSERTS, c.languageId);
    // The found cases all ask for ERROR_ACCESS_DENIED, so one expected text serves them; a new
    // case with another code needs its own text.
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(result.text, L"Access is denied.\r\n") << c.languageId;
    } else {
      EXPECT_EQ(result.length, 0u) << c.code;
      EXPECT_EQ(result.error, c.error) << c.code;
      EXPECT_FALSE(result.allocated) << c.code;
    }
  }
}

// Only the closing CR LF is removed. The text of ERROR_UNRECOGNIZED_VOLUME keeps the break between
// its two sentences.
TEST(Win32ErrorMessage, SystemTextWithoutTheClosingLineEnd) {
  const struct {
    DWORD code;
    const wchar_t* text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
      {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
      {ERROR_UNRECOGNIZED_VOLUME,
       L"The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
       L"drivers are loaded and that the volume is not corrupted."},
      {12345, L""},
  };
  for (const auto& c : cases) {
    // A value that differs from the lookup's own results. For the unknown code 12345 the check
    // also shows that the failed lookup does not leak its error to the caller.
    SetLastError(1234);
    EXPECT_EQ(platform::Win32ErrorMessage(c.code), c.text) << c.code;
    EXPECT_EQ(GetLastError(), 1234u) << "the caller's last error is kept";
  }
}

}  // namespace
