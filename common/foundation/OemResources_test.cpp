/*
 * Checks the branding functions against small PE modules that the tests build in memory, and
 * against the real oem.dll. Helpers encode texts and numbers as resource bytes, BuildImage packs
 * them into a module, and ProgramBeside writes that as oem.dll into a test directory whose path
 * goes to LoadOemResources. The free functions then read from one process-wide instance, which a
 * second load doesn't replace, so a test must unload one module before it loads the next;
 * ScopedBranding ties the two calls to a scope. The last tests run the brandinfo program as a
 * child process and compare its exit code and output.
 */
#include "common/foundation/OemResources.h"

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PeImage.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::testing::BuildImage;
using platform::testing::ReadFileBytes;
using platform::testing::ResourceItem;
using platform::testing::ScopedEnvironment;
using platform::testing::WindowsPathOf;
using platform::testing::WriteFileBytes;

// --- Test modules ---------------------------------------------------------------
//
// Each test builds exactly the branding module it needs from a list of
// numbered resources.

// A string-table block: 16 entries of a 16-bit length and UTF-16 units.
std::string StringBlock(const std::map<unsigned, std::u16string>& texts) {
  // Entries have no index of their own: a reader finds entry n by stepping over the lengths before
  // it, so a missing index still needs its zero length. {{0, u"a"}, {1, u"b"}} gives 4 bytes for
  // each text and 2 for each of the other 14 entries, 36 in all.
  std::string block;
  for (unsigned index = 0; index < 16; ++index) {
    const auto found = texts.find(index);
    const std::u16string text = found == texts.end() ? u"" : found->second;
    // The length counts UTF-16 units, low byte first, so a surrogate pair counts as 2. A text must
    // stay below 65536 units to fit the two bytes.
    block.push_back(static_cast<char>(text.size() & 0xFF));
    block.push_back(static_cast<char>(text.size() >> 8));
    for (const char16_t unit : text) {
      block.push_back(static_cast<char>(unit & 0xFF));
      block.push_back(static_cast<char>(unit >> 8));
    }
  }
  return block;
}

// One string in one language, in a block of its own.
ResourceItem String(unsigned id, WORD language, const std::u16string& text) {
  // Blocks are numbered from 1 and hold 16 ids each: id 1004 goes to block 1004 / 16 + 1 = 63, at
  // index 1004 % 16 = 12.
  return {kOemStringTableType, static_cast<WORD>(id / 16 + 1), language, StringBlock({{id % 16, text}})};
}

// Takes ints because a value such as 0xFE in a braced list of signed chars would be a narrowing
// error.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A directory of its own holding `bytes` as oem.dll; returns the Windows
// path of a program in that directory, for which that file is the module
// beside it.
wxString ProgramBeside(const std::string& name, const std::string& bytes) {
  // Only oem.dll is written. The returned path ends in a program name for which no file is made,
  // since the lookup needs just its directory.
  const std::string directory = platform::testing::MakeTestDirectory(name);
  WriteFileBytes(directory + "/oem.dll", bytes);
  return wxString(WindowsPathOf(directory)) + L"\\program";
}

// The process-wide instance made from a test module, released at the end.
class ScopedBranding {
 public:
  // A failed load isn't reported here, as a constructor can't use ASSERT; the tests check
  // IsOemModuleLoaded() themselves where they depend on it.
  explicit ScopedBranding(const std::string& bytes, const std::string& name = "branding") {
    LoadOemResources(false, ProgramBeside(name, bytes));
  }
  ScopedBranding() { LoadOemResources(false); }  // oem.dll beside the test program
  // Runs even when an ASSERT leaves the test early. Without it the next load would keep this
  // instance, and later tests would read the wrong module.
  ~ScopedBranding() { UnloadOemResources(); }
  ScopedBranding(const ScopedBranding&) = delete;
  ScopedBranding& operator=(const ScopedBranding&) = delete;
};

// List({""}) holds one empty name, which selects the invariant language, while List({}) holds no
// name at all. The language cases need both.
wxArrayString List(std::initializer_list<const char*> names) {
  wxArrayString list;
  for (const char* name : names) list.Add(name);
  return list;
}

// Keeps null apart from an empty text: with a module loaded a missing id is expected to read as
// "", without one as null, and comparing through "<null>" makes a mix-up fail.
wxString Text(const wchar_t* text) { return text ? wxString(text) : wxString("<null>"); }

// A language id has the primary language in its low 10 bits and the sublanguage above them: 0x0409
// is primary 0x09 with sublanguage 1.
constexpr WORD kEnglish = 0x0409;
constexpr WORD kGerman = 0x0407;
// Four 16-bit parts, the highest first: 0x0004, 0x0002, 0x03F9 = 1017 and 0x0003.
constexpr int64_t kOemRcVersion = 0x0004000203F90003LL;  // 4.2.1017.3, as oem.rc has it

// --- Loading -------------------------------------------------------------------------

TEST(OemResourcesLoading, TheModuleBesideTheProgram) {
  {
    // The inner scope ends the instance before the checks at the end of the test, which look at
    // the state after unloading.
    ScopedBranding branding;
    ASSERT_TRUE(IsOemModuleLoaded()) << GetLastError();
    std::vector<wchar_t> program(4096);
    const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    // The expected path comes from the running test program: its file name is cut at the last
    // backslash and oem.dll put in its place.
    EXPECT_EQ(GetOemModulePath(), wxString(program.data(), length).BeforeLast(L'\\') + L"\\oem.dll");

    // A second load keeps the instance it has.
    OemResources* instance = GetOemResources();
    // The other module has "xx" at id 1004, so a load that replaced the instance would show both
    // in the pointer and in the prefix, which must still read "nb".
    LoadOemResources(false, ProgramBeside("other", BuildImage({String(1004, kEnglish, u"xx")})));
    EXPECT_EQ(GetOemResources(), instance);
    EXPECT_EQ(Text(GetOemString(kOemProductPrefix)), "nb");
  }
  EXPECT_FALSE(IsOemModuleLoaded());
  EXPECT_EQ(GetOemResources(), nullptr);
  EXPECT_EQ(GetOemModulePath(), "");
  EXPECT_EQ(GetOemString(kOemProductPrefix), nullptr);
}

// The prefix text is a condition of acceptance when the caller names its own module, and none for
// an oem.dll; the same bytes without a prefix are refused in one case and accepted in the other.
TEST(OemResourcesLoading, TheOwnModuleMustCarryThePrefix) {
  const std::string withPrefix = BuildImage({String(1004, kEnglish, u"nb"), String(1001, kEnglish, u"Product")});
  const std::string withoutPrefix = BuildImage({String(1001, kEnglish, u"Product")});
  // The prefix is a single NUL with length 1, so the entry exists but its text is empty. That must
  // count as no prefix.
  const std::string emptyPrefix =
      BuildImage({String(1004, kEnglish, std::u16string(u"\0", 1)), String(1001, kEnglish, u"Product")});
  const struct {
    const char* what;
    const std::string* bytes;
    bool useOwnModule;
    bool accepted;
  } cases[] = {
      {"own module with the prefix", &withPrefix, true, true},
      {"own module without the prefix", &withoutPrefix, true, false},
      {"own module whose prefix is empty", &emptyPrefix, true, false},
      {"oem.dll without the prefix", &withoutPrefix, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = platform::testing::MakeTestDirectory("own" + std::to_string(n++));
    WriteFileBytes(directory + "/module.dll", *c.bytes);
    // Both names get the same bytes, so a wrong choice of file shows in GetModulePath() and not as
    // a different module content.
    WriteFileBytes(directory + "/oem.dll", *c.bytes);
    const wxString file = wxString(WindowsPathOf(directory + "/module.dll"));

    // An object made directly still reports the path it tried when the module was refused; the
    // process-wide load below must drop the instance instead.
    OemResources resources(c.useOwnModule, file);
    EXPECT_EQ(resources.GetModule() != nullptr, c.accepted);
    EXPECT_EQ(resources.GetModulePath(),
              c.useOwnModule ? file : wxString(WindowsPathOf(directory)) + L"\\oem.dll");

    LoadOemResources(c.useOwnModule, file);
    EXPECT_EQ(IsOemModuleLoaded(), c.accepted);
    EXPECT_EQ(GetOemResources() != nullptr, c.accepted) << "a refused module leaves no instance";
    // Needed before the next case, whose load would otherwise keep this instance.
    UnloadOemResources();
  }
}

TEST(OemResourcesLoading, NoModuleGivesTheFailureValues) {
  // Half of a real module keeps valid headers at its start, so the truncated case gets further
  // into loading than the plain text does.
  const std::string oem = ReadFileBytes(OEM_DLL_PATH);
  const struct {
    const char* what;
    wxString program;
    DWORD error;
  } cases[] = {
      {"missing", wxString(WindowsPathOf(platform::testing::MakeTestDirectory("empty"))) + L"\\program",
       ERROR_MOD_NOT_FOUND},
      {"truncated", ProgramBeside("truncated", oem.substr(0, oem.size() / 2)), ERROR_BAD_EXE_FORMAT},
      {"not a module", ProgramBeside("text", "MZ but nothing else"), ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the last error so that a code left by the case before can't satisfy the check.
    SetLastError(0);
    LoadOemResources(false, c.program);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(IsOemModuleLoaded());
    EXPECT_EQ(GetOemModulePath(), "");
    // Without a module each accessor has its own failure value: null for a raw text, "" for a
    // formatted one, false for a flag, -1 for numbers and an empty buffer for data.
    EXPECT_EQ(GetOemString(kOemProductPrefix), nullptr);
    EXPECT_EQ(FormatOemString(kOemNamespaceDisplayName, wxString("x")), "");
    EXPECT_FALSE(GetOemBool(5105));
    EXPECT_EQ(GetOemInt32(kOemPartnerId), -1);
    EXPECT_EQ(GetOemInt64(kOemProductVersion), -1);
    EXPECT_EQ(GetOemData(kOemNamespaceClassId, MAKEINTRESOURCEW(kOemGuidType)).GetDataLen(), 0u);
    GUID guid;
    EXPECT_FALSE(GetOemGuid(kOemNamespaceClassId, &guid));
    EXPECT_EQ(GetOemGuidString(kOemNamespaceClassId, true), "");
    // The invariant language, with its empty name, is listed even when there is no module to read.
    EXPECT_EQ(GetOemStringLanguages(), std::set<wxString>{wxString()});
    DWORD size = 7;
    EXPECT_EQ(LoadOemResource(63, RT_STRING, &size, kEnglish), nullptr);
  }
}

// --- Texts ---------------------------------------------------------------------------------

TEST(OemResourcesStrings, AnIdIsAnEntryOfItsBlock) {
  // Each text names its own index: entry i is "t" followed by the letter 'a' + i, so index 12
  // reads "tm" and a block or index that is off by one shows at once.
  std::map<unsigned, std::u16string> block63;
  for (unsigned i = 0; i < 16; ++i) block63[i] = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + i));
  ScopedBranding branding(BuildImage({
      {kOemStringTableType, 63, kEnglish, StringBlock(block63)},
      {kOemStringTableType, 1, kEnglish, StringBlock({{15, u"fifteen"}})},
      {kOemStringTableType, 2, kEnglish, StringBlock({{0, u"sixteen"}})},
  }));
  ASSERT_TRUE(IsOemModuleLoaded());
  // Ids 15 and 16 sit on both sides of a block border: 15 is block 1, index 15, and 16 is block 2,
  // index 0. Id 14 has an entry of length 0 and id 1008 would need block 64, which isn't there;
  // both must read as "" and not as null.
  const struct {
    UINT id;
    const char* text;
  } cases[] = {
      {1004, "tm"},  // block 63, index 12
      {992, "ta"},   // the first of block 63
      {1007, "tp"},  // its last
      {1003, "tl"},  {1005, "tn"}, {15, "fifteen"}, {16, "sixteen"}, {14, ""}, {1008, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(GetOemString(c.id)), wxString::FromUTF8(c.text)) << c.id;
}

TEST(OemResourcesStrings, LanguagesAreTriedInOrder) {
  ScopedBranding branding;
  ASSERT_TRUE(IsOemModuleLoaded());
  const wxString german = wxString::FromUTF8("Gesicherte Computer (%1)");
  const wxString english = "Backed-up computers (%1)";
  const wxString croatian = wxString::FromUTF8("Sigurnosne kopije ra\xC4\x8Dunala (%1)");
  // The given list alone decides. A name that is unknown or lacks the text is passed over, and
  // when the list is used up the answer is "", with no step to English. Austrian German may take
  // the German block, but Serbian and Bosnian Croatian must not take hr-HR, although their ids
  // share its primary language.
  const struct {
    const char* what;
    wxArrayString list;
    UINT id;
    wxString text;
  } cases[] = {
      {"German", List({"de-DE"}), 1027, german},
      {"a language the module lacks, then German", List({"fr-FR", "de-DE"}), 1027, german},
      {"a name nobody knows, then German", List({"xx-YY", "de-DE"}), 1027, german},
      {"Austrian German takes German", List({"de-AT"}), 1027, german},
      {"English before German", List({"en-US", "de-DE"}), 1027, english},
      {"German lacks the prefix, and nothing follows", List({"de-DE"}), 1004, ""},
      {"German lacks the prefix, English has it", List({"de-DE", "en-US"}), 1004, "nb"},
      {"the invariant language", List({""}), 1027, english},
      {"an empty list", List({}), 1027, ""},
      {"Serbian (Latin) never takes Croatian", List({"sr-Latn-CS"}), 1027, ""},
      {"Serbian, then Croatian", List({"sr-Latn-CS", "hr-HR"}), 1027, croatian},
      {"Serbian, then German", List({"sr-Latn-CS", "de-DE"}), 1027, german},
      {"Croatian of Bosnia is not Croatian of Croatia", List({"hr-BA", "en-US"}), 1027, english},
      {"Croatian", List({"hr-HR"}), 1027, croatian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Text(GetOemString(c.id, &c.list)), c.text);
  }

  // The platform's own lookup would hand a Serbian reader the Croatian block;
  // the branding access must not.
  DWORD size = 0;
  // Id 1027 is in block 1027 / 16 + 1 = 65. Serbian 0x081A and Croatian 0x041A both have the
  // primary language 0x1A, through which FindResourceExW gets from one to the other;
  // LoadOemResource must match the exact id.
  EXPECT_NE(FindResourceExW(GetOemResources()->GetModule(), RT_STRING, MAKEINTRESOURCEW(65), 0x081A), nullptr);
  EXPECT_EQ(LoadOemResource(65, RT_STRING, &size, 0x081A), nullptr);
  EXPECT_NE(LoadOemResource(65, RT_STRING, &size, 0x041A), nullptr);

  // Without a list: the instance's languages, else the invariant language.
  EXPECT_EQ(Text(GetOemString(1027)), english);
  // LanguageIds() gives access to the instance's own list, so the assignment changes later
  // lookups. Serbian has no block here, and the search goes on to German.
  GetOemResources()->LanguageIds() = {0x081A, kGerman};
  EXPECT_EQ(Text(GetOemString(1027)), german);
}

TEST(OemResourcesStrings, EntriesAreReadToTheirLengthOrNul) {
  // Block 2 (ids 16 to 31) in English and German; block 3 only in German.
  std::string overlong = StringBlock({{0, u"a"}, {1, u"b"}});
  // Entry 0 takes bytes 0 to 3, two for its length and two for "a", so byte 4 is the low length
  // byte of entry 1. 255 units would need 510 bytes, far more than the 36 of the block.
  overlong[4] = static_cast<char>(0xFF);  // entry 1 claims 255 units, past the block's end
  ScopedBranding branding(BuildImage({
      {kOemStringTableType, 2, kEnglish,
       StringBlock({{0, std::u16string(u"\0", 1)}, {1, std::u16string(u"ab\0cd", 5)}, {2, u"\U0001F600!"},
                    {3, std::u16string(1, char16_t(0xD800)) + u"x"}})},
      {kOemStringTableType, 2, kGerman, StringBlock({{0, u"null"}, {1, u"eins"}, {4, u"vier"}})},
      {kOemStringTableType, 3, kEnglish, overlong},
      {kOemStringTableType, 3, kGerman, StringBlock({{0, u"Null"}, {1, u"Eins"}})},
  }));
  ASSERT_TRUE(IsOemModuleLoaded());
  const wxArrayString englishFirst = List({"en-US", "de-DE"});
  // The stored length separates a missing text from an empty one. Id 16 has length 1 with a NUL in
  // English and stays empty although German has "null"; id 20 has length 0 in English, so the
  // German "vier" is taken.
  const struct {
    UINT id;
    std::wstring text;
  } cases[] = {
      {16, L""},                  // a NUL alone is a text: the search ends with it
      {17, L"ab"},                // a text ends at its NUL
      {18, L"\U0001F600!"},       // a surrogate pair is one character
      {19, L"\uFFFDx"},           // a lone surrogate is no character
      {20, L"vier"},              // missing in English: German
      {32, L"a"},                 // before the damaged entry
      {33, L"Eins"},              // the entry that runs past its block is missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Text(GetOemString(c.id, &englishFirst)), wxString(c.text));
  }
}

TEST(OemResourcesStrings, FormattedTexts) {
  {
    // Scoped so that the real module is unloaded before the one with the faulty pattern is loaded
    // below.
    ScopedBranding branding;
    ASSERT_TRUE(IsOemModuleLoaded());
    EXPECT_EQ(FormatOemString(kOemNamespaceDisplayName, wxString("Nimbus Backup")), "Backed-up computers (Nimbus Backup)");
    EXPECT_EQ(FormatOemString(kOemProductKeyName, wxString(GetOemString(kOemProductPrefix))), "nb");
    const wxString report = FormatOemString(kOemCrashReportMessage, wxString("Nimbus Backup"), wxString("C:\\dump.dmp"),
                                            wxString("https://support"), wxString("Nimbus"));
    EXPECT_TRUE(report.StartsWith("Nimbus Backup stopped")) << report;
    // The path must stand on a line of its own, with CR LF on both sides.
    EXPECT_NE(report.Find("\r\nC:\\dump.dmp\r\n"), wxNOT_FOUND) << report;
    EXPECT_EQ(FormatOemString(1003), "Text 1003");
    EXPECT_EQ(FormatOemString(1011), "") << "a missing text";
  }
  // The pattern names two inserts. With one given the whole result is empty, and no half-filled
  // text comes back.
  ScopedBranding branding(BuildImage({String(100, kEnglish, u"needs %1 and %2")}), "faulty");
  EXPECT_EQ(FormatOemString(100, wxString("one")), "") << "a pattern asking for more inserts than given";
  EXPECT_EQ(FormatOemString(100, wxString("one"), wxString("two")), "needs one and two");
}

// --- Typed values -------------------------------------------------------------------------------

TEST(OemResourcesValues, SizesDecideTheValues) {
  // Type, id and size together decide whether a value is found. A flag has 2 bytes and is true
  // when either is non-zero, so {0, 1} counts as true, while {1, 0, 0, 0} has the wrong size and
  // reads as false.
  ScopedBranding branding(BuildImage({
      {kOemFlagType, 1, 0, Bytes({1, 0})},
      {kOemFlagType, 2, 0, Bytes({0, 0})},
      {kOemFlagType, 3, 0, Bytes({0, 1})},
      {kOemFlagType, 4, 0, Bytes({1, 0, 0, 0})},  // 4 bytes: no flag
      {kOemFlagType, 5, kGerman, Bytes({1, 0})},  // in one language: language 0 lets the lookup take it
      {kOemInt32Type, 10, 0, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {kOemInt32Type, 11, 0, Bytes({1, 0})},  // 2 bytes: no 32-bit value
      {kOemInt32Type, 12, 0, Bytes({0x78, 0x56, 0x34, 0x12})},
      {kOemInt64Type, 20, 0, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {kOemInt64Type, 21, 0, Bytes({1, 0, 0, 0})},
      {kOemGuidType, 30, 0, Bytes({0x0F, 0x3A, 0xBF, 0x2A, 0x69, 0xEF, 0xBA, 0x4F, 0xA6, 0x21, 0xB4, 0xA2, 0x75, 0x6A, 0xAC, 0xAA})},
      {kOemGuidType, 31, 0, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
  }));
  ASSERT_TRUE(IsOemModuleLoaded());

  const struct {
    UINT id;
    bool value;
  } flags[] = {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}, {9, false}, {10, false}};
  for (const auto& c : flags) EXPECT_EQ(GetOemBool(c.id), c.value) << c.id;

  // Numbers are stored low byte first: FE FF FF FF is 0xFFFFFFFE, which is -2. Id 4 exists as a
  // flag and has 4 bytes, yet it is no 32-bit value, because the type is part of the lookup.
  const struct {
    UINT id;
    int32_t value;
  } int32s[] = {{10, -2}, {11, -1}, {12, 0x12345678}, {4, -1}, {99, -1}};
  for (const auto& c : int32s) EXPECT_EQ(GetOemInt32(c.id), c.value) << c.id;

  EXPECT_EQ(GetOemInt64(20), 0x0102030405060708LL);
  EXPECT_EQ(GetOemInt64(21), -1);
  // Id 10 holds a 32-bit value, which must not be widened to answer a 64-bit request.
  EXPECT_EQ(GetOemInt64(10), -1);

  // The first three fields are stored low byte first and the last 8 bytes in order: 0F 3A BF 2A
  // becomes 0x2ABF3A0F, but A6 21 stays A6 21.
  GUID guid;
  ASSERT_TRUE(GetOemGuid(30, &guid));
  EXPECT_EQ(guid.Data1, 0x2abf3a0fu);
  EXPECT_EQ(guid.Data2, 0xef69);
  EXPECT_EQ(guid.Data3, 0x4fba);
  EXPECT_EQ(guid.Data4[0], 0xa6);
  EXPECT_EQ(guid.Data4[7], 0xaa);
  EXPECT_EQ(GetOemGuidString(30, true), "{2abf3a0f-ef69-4fba-a621-b4a2756aacaa}");
  EXPECT_EQ(GetOemGuidString(30, false), "2abf3a0f-ef69-4fba-a621-b4a2756aacaa");
  EXPECT_FALSE(GetOemGuid(31, &guid)) << "15 bytes";
  EXPECT_EQ(GetOemGuidString(31, true), "");
  EXPECT_EQ(GetOemGuidString(32, true), "");

  // Raw data has no size rule, so the 15 bytes that are refused as a GUID can still be read here
  // in full.
  const MemoryBuffer data = GetOemData(31, MAKEINTRESOURCEW(kOemGuidType));
  ASSERT_EQ(data.GetDataLen(), 15u);
  EXPECT_EQ(static_cast<const char*>(data.GetData())[14], 15);
  EXPECT_EQ(GetOemData(5, MAKEINTRESOURCEW(kOemFlagType)).GetDataLen(), 2u);
  EXPECT_EQ(GetOemData(6, MAKEINTRESOURCEW(kOemFlagType)).GetDataLen(), 0u);
}

TEST(OemResourcesValues, TheShippedModule) {
  // These values mirror the resource script of the real module, so a change of its partner id,
  // version, class id or flags has to be repeated here.
  ScopedBranding branding;
  ASSERT_TRUE(IsOemModuleLoaded());
  EXPECT_EQ(GetOemInt32(kOemPartnerId), 1);
  EXPECT_EQ(GetOemInt64(kOemProductVersion), kOemRcVersion);
  EXPECT_EQ(GetOemGuidString(kOemNamespaceClassId, true), "{2abf3a0f-ef69-4fba-a621-b4a2756aacaa}");
  EXPECT_TRUE(GetOemBool(5105));
  EXPECT_FALSE(GetOemBool(5104));
  EXPECT_EQ(GetOemInt32(kOemProductVersion), -1) << "a 64-bit value is no 32-bit one";
}

// --- Languages of the string tables ----------------------------------------------------------------

TEST(OemResourcesLanguages, EveryLanguageWithAStringBlockOnce) {
  // German has two blocks in the first case, 63 for id 1001 and 1266 for id 20254, but appears
  // once. The invariant language is expected even from a module without strings.
  const struct {
    const char* what;
    std::string module;
    std::set<wxString> languages;
  } cases[] = {
      {"English and German",
       BuildImage({String(1001, kEnglish, u"a"), String(1001, kGerman, u"b"), String(20254, kGerman, u"c")}),
       {"", "de-DE", "en-US"}},
      {"no strings", BuildImage({{kOemInt32Type, 6000, 0, Bytes({1, 0, 0, 0})}}), {""}},
      {"the shipped module", ReadFileBytes(OEM_DLL_PATH), {"", "de-DE", "en-US", "hr-HR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so each module is unloaded before the next one is loaded.
    ScopedBranding branding(c.module);
    ASSERT_TRUE(IsOemModuleLoaded());
    EXPECT_EQ(GetOemStringLanguages(), c.languages);
  }
}

// --- Branding state and the product version ----------------------------------------------------------

TEST(OemResourcesBranding, SettingsAreReadOnce) {
  {
    ScopedBranding branding;
    ASSERT_TRUE(IsOemModuleLoaded());
    EXPECT_EQ(GetProductVersion(), -1) << "nothing is read before LoadBrandingSettings";
    EXPECT_EQ(wxString(GetOemCodeName()), "");
    // The argument is the version to use when the module has none. This module has one, so the -1
    // is not taken.
    LoadBrandingSettings(-1);
    EXPECT_EQ(GetProductVersion(), kOemRcVersion);
    EXPECT_EQ(wxString(GetOemCodeName()), "nb");
    EXPECT_EQ(wxString(GetOemServerNameText()), "nimbusbackup.example");
    LoadBrandingSettings(0x0001000200030004LL);
    EXPECT_EQ(GetProductVersion(), kOemRcVersion) << "a second call changes nothing";
  }
  // Unloading ends the state; a new load reads afresh, with the version given.
  EXPECT_EQ(wxString(GetOemCodeName()), "");
  EXPECT_EQ(wxString(GetOemServerNameText()), "");
  EXPECT_EQ(GetProductVersion(), -1);
  ScopedBranding branding(BuildImage({String(1004, kEnglish, u"zz")}));
  LoadBrandingSettings(0x0001000200030004LL);
  EXPECT_EQ(GetProductVersion(), 0x0001000200030004LL);
  EXPECT_EQ(wxString(GetOemCodeName()), "zz");
  EXPECT_EQ(wxString(GetOemServerNameText()), "") << "the module has no server name text";
}

TEST(OemResourcesBranding, FormatProductVersion) {
  // A separator that isn't empty is used whatever useLocale says. An empty one gives the locale's
  // mark when useLocale is set, a comma for de_DE, and otherwise joins the parts with nothing
  // between them. The last case has the top bit set, and its parts must still print unsigned:
  // 0xFFFF as 65535 and 0xFFFE as 65534.
  const struct {
    int64_t version;
    const char* locale;
    const char* separator;
    bool useLocale;
    const char* text;
  } cases[] = {
      {0x0001000200030004LL, "en_US.UTF-8", ".", false, "1.2.3.4"},
      {0x0001000200030004LL, "de_DE.UTF-8", ".", true, "1.2.3.4"},  // a separator given wins
      {0x0001000200030004LL, "de_DE.UTF-8", "", true, "1,2,3,4"},
      {0x0001000200030004LL, "en_US.UTF-8", "", true, "1.2.3.4"},
      {0x0001000200030004LL, "de_DE.UTF-8", "", false, "1234"},
      {0x0001000200030004LL, "en_US.UTF-8", "_", false, "1_2_3_4"},
      {static_cast<int64_t>(0xFFFF00000001FFFEULL), "en_US.UTF-8", ".", false, "65535.0.1.65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, since the settings are read once per load. The module has no
    // version resource, which lets c.version take effect.
    ScopedBranding branding(BuildImage({String(1004, kEnglish, u"nb")}), "version");
    LoadBrandingSettings(c.version);
    // LC_ALL outranks the other locale variables, so it settles the numeric locale whatever the
    // test machine has set.
    ScopedEnvironment environment({{"LC_ALL", c.locale}, {"LC_NUMERIC", nullptr}, {"LANG", c.locale}});
    EXPECT_EQ(FormatProductVersion(c.separator, c.useLocale), c.text);
  }
}

// --- The brandinfo program --------------------------------------------------------------------------

struct ProgramRun {
  long exitCode;
  wxArrayString output;
  wxArrayString errors;
};

// The lines of a program's output, without their line ends.
wxArrayString LinesOf(const std::string& text) {
  // A line break ends a line and doesn't start another: "a\nb" and "a\nb\n" both give two lines,
  // and an empty text gives none. Empty lines in the middle are kept.
  wxArrayString lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.Add(wxString::FromUTF8(text.substr(pos, end - pos)));
    // After a last line without a break this is one past the end of the text, which the loop
    // condition also takes as the end.
    pos = end + 1;
  }
  return lines;
}

ProgramRun RunProgram(const std::string& program, const char* locale) {
  platform::testing::ProcessOptions options;
  options.environment = {{"LC_ALL", locale}};
  const platform::testing::ProcessResult result = platform::testing::RunProcess(program, {}, options);
  return ProgramRun{result.code, LinesOf(result.out), LinesOf(result.err)};
}

TEST(OemResourcesBrandinfo, PrintsTheShippedBranding) {
  const ProgramRun run = RunProgram(BRANDINFO_PATH, "de_DE.UTF-8");
  ASSERT_EQ(run.exitCode, 0) << wxJoin(run.errors, '\n');
  // The last two lines are the same version, once with periods and once with the commas of the
  // German locale the program runs in.
  const wxArrayString expected = List({"nb", "Nimbus Backup", "nb", "4.2.1017.3", "4,2,1017,3"});
  EXPECT_EQ(std::vector<wxString>(run.output.begin(), run.output.end()),
            std::vector<wxString>(expected.begin(), expected.end()));
  EXPECT_TRUE(run.errors.empty()) << wxJoin(run.errors, '\n');
}

TEST(OemResourcesBrandinfo, RefusesAMissingOrDamagedModule) {
  const std::string oem = ReadFileBytes(OEM_DLL_PATH);
  const struct {
    const char* what;
    // Only tested for null; the text itself isn't used. The file's content is the first `length`
    // bytes of the real module.
    const char* module;  // null: no oem.dll at all
    size_t length;
    DWORD error;
  } cases[] = {
      {"missing", nullptr, 0, ERROR_MOD_NOT_FOUND},
      {"truncated in the headers", "x", 200, ERROR_BAD_EXE_FORMAT},
      {"truncated in the resources", "x", oem.size() - 100, ERROR_BAD_EXE_FORMAT},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = platform::testing::MakeTestDirectory("brandinfo" + std::to_string(n++));
    const std::string program = directory + "/brandinfo";
    // The program looks for oem.dll in its own directory, so it is copied into one where the test
    // controls that file.
    std::filesystem::copy_file(BRANDINFO_PATH, program);
    if (c.module) WriteFileBytes(directory + "/oem.dll", oem.substr(0, c.length));

    const ProgramRun run = RunProgram(program, "en_US.UTF-8");
    // A refused module must give exit code 2, nothing on standard output, and an error text with
    // both the path tried and the system's message for the error.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.output.empty()) << wxJoin(run.output, '\n');
    const wxString errors = wxJoin(run.errors, '\n');
    EXPECT_NE(errors.Find("cannot load the branding module " + wxString(WindowsPathOf(directory)) +
                          "\\oem.dll"),
              wxNOT_FOUND)
        << errors;
    EXPECT_NE(errors.Find(wxString(platform::Win32ErrorMessage(c.error))), wxNOT_FOUND) << errors;
  }
}

}  // namespace
