/*
 * Exercises the module and resource functions along two paths: against the built branding module,
 * whose contents are known, and against small PE images that BuildImage makes and WriteImage
 * stores under the machine root. A test loads a file as a data file, looks up or enumerates
 * resources, and compares the bytes or the last error with a table of cases. ScopedModule frees
 * handles when the test leaves its scope, including through a failed ASSERT, while tests that
 * check freeing itself hold raw handles. The damage tests start from an intact image, change or
 * cut its bytes, and expect a refusal with one diagnostic line, or else a module whose resources
 * can be read in full.
 */
#include "platform/resources.h"

#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/paths.h"
#include "platform/testing/AsciiText.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PeImage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::testing::Narrow;

using platform::testing::BuildImage;
using platform::testing::DiagnosticCapture;
using platform::testing::Get32;
using platform::testing::Id;
using platform::testing::ImageLayout;
using platform::testing::kHeadersSize;
using platform::testing::Name;
using platform::testing::Put16;
using platform::testing::Put32;
using platform::testing::ReadFileBytes;
using platform::testing::ResourceItem;
using platform::testing::WindowsPathOf;
using platform::testing::WriteFileBytes;

// --- Files and modules -------------------------------------------------------


// A data-file module freed at the end of the scope.
class ScopedModule {
 public:
  // Takes over the handle. Null is accepted, so a failed load can be wrapped first and asserted on
  // through get() afterwards.
  explicit ScopedModule(HMODULE module) : module_(module) {}
  // Runs on early returns too, so an ASSERT that ends a test halfway doesn't leave the module's
  // bytes allocated. A null handle is skipped because there is nothing to release.
  ~ScopedModule() {
    if (module_) FreeLibrary(module_);
  }
  // A copy would hold the same handle, and the second destructor would free a module that is
  // already gone.
  ScopedModule(const ScopedModule&) = delete;
  ScopedModule& operator=(const ScopedModule&) = delete;
  // Lends the handle without giving up ownership: callers must not pass it to FreeLibrary, or the
  // destructor would free it a second time.
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// The caller owns the result and must free it, usually by wrapping it in a ScopedModule. Null
// means the load failed and the last error says why.
HMODULE LoadDataFile(const std::wstring& path) { return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE); }

// The load functions take Windows paths, so the Linux path in OEM_DLL_PATH is converted here. The
// damage tests read the same file directly through ReadFileBytes and use the macro unconverted.
std::wstring OemDllPath() { return WindowsPathOf(OEM_DLL_PATH); }

// --- Test images ----------------------------------------------------------------

// A test image written to a file of the machine root, as its Windows path.
std::wstring WriteImage(const std::string& name, const std::string& bytes) {
  // The directory comes back as a Linux path, which WriteFileBytes needs. The conversion to a
  // Windows path comes last, for the callers that pass the result to the load functions.
  const std::string path = platform::testing::MakeTestDirectory("modules") + "/" + name;
  WriteFileBytes(path, bytes);
  return WindowsPathOf(path);
}

// Copies the resource out, so the result stays usable after the module is freed. A resource that
// can't be loaded gives an empty string, the same as a resource of size 0, so tests assert on the
// HRSRC first where the difference matters.
std::string Bytes(const HMODULE module, HRSRC resource) {
  // Passes a null handle straight on from LoadResource to LockResource, so one check of the final
  // pointer covers both steps.
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  return data ? std::string(data, SizeofResource(module, resource)) : std::string();
}

// The id's two bytes in memory order, so 0x0407 becomes 07 04 on a little-endian machine. The
// length is given explicitly because ids such as 0x0000 and 0x0007 contain zero bytes, which would
// end a C string early.
std::string LanguageData(WORD language) { return std::string(reinterpret_cast<const char*>(&language), 2); }

// The text at `index` of a string-table block: 16 entries, each a 16-bit
// length and that many UTF-16 units.
std::u16string BlockEntry(const std::string& block, unsigned index) {
  // Entries have no index table, so reaching entry n means stepping over the n entries before it.
  // With lengths 0, 2 and 5, entry 2 starts at byte 2 + (2 + 4) = 8.
  size_t at = 0;
  // The loop has no end condition of its own. It ends because each turn moves at least two bytes
  // on, until the index is met or the bounds check below stops it.
  for (unsigned i = 0;; ++i) {
    if (at + 2 > block.size()) return u"<past the block>";
    // The casts to uint8_t prevent sign extension: where char is signed, a byte such as 0xA8 would
    // turn negative and spoil the combined length.
    const size_t length = static_cast<uint8_t>(block[at]) | (static_cast<uint8_t>(block[at + 1]) << 8);
    if (i == index) {
      std::u16string text(length, u'\0');
      // Checked before the copy, so a block cut off inside a text gives the marker text and no
      // read past its end.
      if (at + 2 + 2 * length > block.size()) return u"<past the block>";
      // The length counts 16-bit units, hence the factor 2. The text is kept as char16_t because
      // wchar_t is 32 bits wide on Linux and couldn't take these bytes directly.
      std::memcpy(&text[0], block.data() + at + 2, 2 * length);
      return text;
    }
    at += 2 + 2 * length;
  }
}

// Enumeration callback: param carries the address of the caller's vector, which must outlive the
// enumeration. Returning TRUE asks for the next language, so the vector ends up in the
// enumerator's order.
BOOL CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

// Keys as texts: "#n" for a number, else the name.
std::wstring KeyText(LPCWSTR key) {
  // A number is a pointer value below 0x10000 and must not be dereferenced, so it is told apart
  // first: MAKEINTRESOURCEW(7) gives "#7", while a real pointer is read as a text.
  return IS_INTRESOURCE(key) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(key)) : std::wstring(key);
}

// The name text is valid during the call only, so KeyText's copy is what goes into the vector
// behind param, not the pointer.
BOOL CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(KeyText(name));
  return TRUE;
}

// --- The built branding module ------------------------------------------------------

TEST(ResourcesOemModule, TypedValuesHaveTheirSizesAndBytes) {
  // The typed values below are stored as raw little-endian bytes. Their expected strings carry
  // explicit lengths because they contain zero bytes: \x64\x00\x00\x00 is the 32-bit value 100,
  // and without the 4 it would shrink to one byte.
  ScopedModule module(LoadDataFile(OemDllPath()));
  ASSERT_NE(module.get(), nullptr) << GetLastError();
  const struct {
    WORD type;
    WORD id;
    std::string bytes;
  } cases[] = {
      {50, 5105, std::string("\x01\x00", 2)},
      {50, 5104, std::string("\x00\x00", 2)},
      {51, 4000, std::string("\xA8\x5F\x1F\x00", 4)},
      {53, 6000, std::string("\x01\x00\x00\x00", 4)},
      {53, 6001, std::string("\x64\x00\x00\x00", 4)},
      // 4.2.1017.3: the 64-bit value 0x0004000203F90003, little-endian.
      {54, 7002, std::string("\x03\x00\xF9\x03\x02\x00\x04\x00", 8)},
      // {2abf3a0f-ef69-4fba-a621-b4a2756aacaa} in memory order.
      {55, 13003, std::string("\x0F\x3A\xBF\x2A\x69\xEF\xBA\x4F\xA6\x21\xB4\xA2\x75\x6A\xAC\xAA", 16)},
  };
  for (const auto& c : cases) {
    // Adds the type and id to the message of a failing case. The table shares one set of
    // assertions, so the source line alone wouldn't tell which row failed.
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.id));
    const HRSRC resource = FindResourceExW(module.get(), MAKEINTRESOURCEW(c.type), MAKEINTRESOURCEW(c.id), 0);
    ASSERT_NE(resource, nullptr) << GetLastError();
    EXPECT_EQ(Bytes(module.get(), resource), c.bytes);
    // FindResourceW takes the name before the type, the reverse of FindResourceExW. Both must
    // return the same handle, since the short form means language 0.
    EXPECT_EQ(FindResourceW(module.get(), MAKEINTRESOURCEW(c.id), MAKEINTRESOURCEW(c.type)), resource);
  }
}

// Texts are stored sixteen to a block, and a block is the unit that has a name and a language.
// Each case therefore finds the block in the wanted language first and then the entry inside it.
TEST(ResourcesOemModule, StringBlocksHoldTheTextsOfEachLanguage) {
  ScopedModule module(LoadDataFile(OemDllPath()));
  ASSERT_NE(module.get(), nullptr) << GetLastError();
  const struct {
    unsigned id;
    WORD language;
    std::u16string text;
  } cases[] = {
      {1004, 0x0409, u"nb"},  // block 63, index 12
      {1001, 0x0409, u"Nimbus Backup"},
      {1847, 0x0409, u"%1"},
      {20254, 0x0409, u"nimbusbackup.example"},
      {1027, 0x0407, u"Gesicherte Computer (%1)"},
      {20098, 0x0407, u"< &Zur\u00FCck"},
      {1027, 0x041A, u"Sigurnosne kopije ra\u010Dunala (%1)"},
      {1004, 0x0407, u""},  // only English has the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " in " + std::to_string(c.language));
    // Block numbers start at 1: id 1027 lies in block 1027 / 16 + 1 = 65 at index 1027 % 16 = 3,
    // and id 20254 in block 1266 at index 14.
    const HRSRC block = FindResourceExW(module.get(), RT_STRING, MAKEINTRESOURCEW(c.id / 16 + 1), c.language);
    ASSERT_NE(block, nullptr) << GetLastError();
    // A text missing in one language is an entry of length 0 inside a block that exists. That is
    // why id 1004 in 0x0407 passes the null check above and then compares equal to an empty text.
    EXPECT_TRUE(BlockEntry(Bytes(module.get(), block), c.id % 16) == c.text);
  }
}

TEST(ResourcesOemModule, EnumeratesNamesAndLanguages) {
  ScopedModule module(LoadDataFile(OemDllPath()));
  ASSERT_NE(module.get(), nullptr) << GetLastError();

  const struct {
    WORD type;
    std::vector<std::wstring> names;
  } cases[] = {
      {55, {L"#13000", L"#13001", L"#13002", L"#13003"}},
      {54, {L"#7002"}},
      {16, {L"#1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> names;
    // The address of the local vector travels through the LONG_PTR parameter, and CollectName
    // casts it back to the same type. The two casts must stay in step, since the compiler can't
    // check them.
    ASSERT_TRUE(EnumResourceNamesW(module.get(), MAKEINTRESOURCEW(c.type), &CollectName, reinterpret_cast<LONG_PTR>(&names)));
    EXPECT_EQ(names, c.names) << c.type;
  }
  std::vector<std::wstring> blocks;
  ASSERT_TRUE(EnumResourceNamesW(module.get(), RT_STRING, &CollectName, reinterpret_cast<LONG_PTR>(&blocks)));
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), L"#63"), blocks.end());
  // Compares the numbers behind the '#', because as texts "#100" would sort before "#63". This
  // relies on the string blocks having numbers for names: std::stoi throws on a name without
  // digits.
  EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end(), [](const std::wstring& a, const std::wstring& b) {
    return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
  }));

  std::vector<WORD> languages;
  // Looks at block 65, which holds id 1027, one of the ids with German and Croatian texts in the
  // test above.
  ASSERT_TRUE(EnumResourceLanguagesW(module.get(), RT_STRING, MAKEINTRESOURCEW(1027 / 16 + 1), &CollectLanguage,
                                     reinterpret_cast<LONG_PTR>(&languages)));
  // The order is part of the check: languages must come in ascending id order, 0x0407 before
  // 0x0409 before 0x041A.
  EXPECT_EQ(languages, (std::vector<WORD>{0x0407, 0x0409, 0x041A}));
}

TEST(ResourcesOemModule, VersionInformationIsTheVersionResource) {
  const std::wstring path = OemDllPath();
  // Starts at a value other than 0, so the check below shows that the call really wrote the 0.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // 92 bytes are the smallest resource with fixed information: 6 bytes of lengths and type, 32 of
  // key with its NUL, 2 of padding to offset 40, then the 52-byte fixed block. Passing this check
  // keeps the reads at offsets 40 to 55 inside the data.
  ASSERT_GT(size, 92u) << GetLastError();
  EXPECT_EQ(handle, 0u);
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, &data[0]));

  // VS_VERSIONINFO: its length, the key, then the fixed file information
  // (signature 0xFEEF04BD) at the next 32-bit boundary.
  EXPECT_EQ(Get32(data, 0) & 0xFFFF, size);
  // The key starts after three 16-bit fields, at byte 6. Its 15 units are taken without the NUL.
  const std::u16string key(reinterpret_cast<const char16_t*>(data.data() + 6), 15);
  EXPECT_TRUE(key == u"VS_VERSION_INFO");
  EXPECT_EQ(Get32(data, 40), 0xFEEF04BDu);
  // The file version lies 8 bytes into the fixed block, after the signature and the structure
  // version: offset 40 + 8 = 48 for the high half and 52 for the low half. Each half packs two
  // 16-bit numbers, so 0x03F90003 is 0x03F9 = 1017 and 3.
  EXPECT_EQ(Get32(data, 48), 0x00040002u);  // 4.2
  EXPECT_EQ(Get32(data, 52), 0x03F90003u);  // 1017.3

  // A short buffer gets the first bytes, as on Windows.
  std::string shortCopy(10, '\0');
  // Succeeds although the resource is longer than 10 bytes: a short buffer means a shorter copy,
  // not an error.
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, 10, &shortCopy[0]));
  EXPECT_EQ(shortCopy, data.substr(0, 10));
}

TEST(ResourcesOemModule, VersionInformationFailures) {
  DiagnosticCapture diagnostics;
  // A valid PE file whose one resource has type 10, so the load works and the lookup of the
  // version type is what fails.
  const std::wstring noVersion = WriteImage("plain.dll", BuildImage({{Id(10), Id(1), 0, "x"}}));
  const struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {WindowsPathOf(platform::testing::MakeTestDirectory("none")) + L"\\missing.dll", ERROR_FILE_NOT_FOUND},
      {WindowsPathOf(std::filesystem::canonical("/proc/self/exe")), ERROR_BAD_EXE_FORMAT},  // an ELF program
      {noVersion, ERROR_RESOURCE_TYPE_NOT_FOUND},
  };
  // The size query and the copy must report the same error for the same file. A missing file is
  // ERROR_FILE_NOT_FOUND here, whereas LoadLibraryExW reports ERROR_MOD_NOT_FOUND for one.
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    DWORD handle = 7;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    char buffer[16];
    EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof buffer, buffer));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The file is the intact branding module, so the null buffer alone causes this failure.
  EXPECT_FALSE(GetFileVersionInfoW(OemDllPath().c_str(), 0, 16, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Lookup rules ------------------------------------------------------------------------

TEST(ResourcesLookup, LanguageOrderOfFindResourceExW) {
  // Each resource's data is its own language id, so the answer shows which
  // language was taken.
  const struct {
    // Resources are told apart by this number, and each row gives one of them a different set of
    // languages to choose from.
    WORD name;
    std::vector<WORD> languages;
  } resources[] = {
      {1, {0x0407, 0x0807, 0x0409, 0x041A}},
      {2, {0x0407, 0x0007}},
      {3, {0x0000}},
      {4, {0x0409, 0x0000}},
      {5, {0x041A, 0x0407}},
      {6, {0x0409, 0x007F}},
      {7, {0x0409, 0x0400}},
  };
  std::vector<ResourceItem> items;
  for (const auto& r : resources) {
    // Makes one item per language, all under type 6, so resource 1 yields four items that differ
    // in language and data alone.
    for (WORD language : r.languages) items.push_back({Id(6), Id(r.name), language, LanguageData(language)});
  }
  ScopedModule module(LoadDataFile(WriteImage("languages.dll", BuildImage(items))));
  ASSERT_NE(module.get(), nullptr) << GetLastError();

  // Can't be 0, because 0x0000 is a language a lookup may rightly return, as for resource 3. The
  // value -1 lies outside the range of WORD, which is why the found field is an int.
  constexpr int kNone = -1;
  const struct {
    WORD name;
    WORD request;
    int found;
  } cases[] = {
      {1, 0x0407, 0x0407},  // exact
      {1, 0x0807, 0x0807},
      {1, 0x0C07, 0x0407},  // de-AT: the lowest German
      {1, 0x081A, 0x041A},  // Serbian (Latin) is of Croatian's family
      {1, 0x040C, kNone},   // French: never another language
      {1, 0x0000, 0x0409},  // no language asked: English
      {1, 0x007F, 0x0409},  // the invariant language likewise
      {1, 0x0400, 0x0409},  // the user's default language likewise
      {1, 0x1000, kNone},   // an unknown locale: no match, the caller tries its next
      {2, 0x0C07, 0x0007},  // the language's neutral entry before its sublanguages
      {3, 0x0000, 0x0000},
      {3, 0x0409, kNone},  // a specific language never takes the neutral entry
      {4, 0x0000, 0x0000},  // neutral before English
      {4, 0x007F, 0x0000},
      {5, 0x0000, 0x0407},  // nothing better: the lowest language
      {6, 0x0000, 0x007F},  // invariant before English
      {7, 0x0000, 0x0400},  // any neutral sublanguage
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name) + " asked in " + std::to_string(c.request));
    // The low 10 bits of an id are its primary language and the rest its sublanguage. 0x0C07
    // splits into primary 0x07 and sublanguage 3, so 0x0407 and 0x0807 are relatives and the lower
    // one wins. 0x1000 has primary 0 and sublanguage 4, so it needs an exact match.
    const HRSRC resource = FindResourceExW(module.get(), RT_STRING, MAKEINTRESOURCEW(c.name), c.request);
    if (c.found == kNone) {
      EXPECT_EQ(resource, nullptr);
      // The type and the name exist in each of these cases, so the error must name the language as
      // the missing part.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
      continue;
    }
    ASSERT_NE(resource, nullptr) << GetLastError();
    // Comparing the data, not just the handle, shows which language was chosen, because each item
    // contains its own id.
    EXPECT_EQ(Bytes(module.get(), resource), LanguageData(static_cast<WORD>(c.found)));
  }
}

TEST(ResourcesLookup, TextNamesIgnoreCaseAndNumberTextsNameNumbers) {
  // The number 7 is listed before the text name under type 10 on purpose: the enumeration at the
  // end must still return the text first.
  const std::vector<ResourceItem> items = {
      {Name(L"X509"), Name(L"CACERTS"), 0, "pem"},
      {Id(10), Id(7), 0, "seven"},
      {Id(10), Name(L"Z\u00C4HLER"), 0, "umlaut"},
  };
  ScopedModule module(LoadDataFile(WriteImage("names.dll", BuildImage(items))));
  ASSERT_NE(module.get(), nullptr) << GetLastError();

  // Type and name are plain pointers because a row may hold a number, a text or a "#n" text, and
  // the lookup has to tell them apart itself.
  const struct {
    LPCWSTR type;
    LPCWSTR name;
    const char* data;  // null: not found
    DWORD error;
  } cases[] = {
      {L"X509", L"CACERTS", "pem", 0},
      {L"x509", L"CaCerts", "pem", 0},
      {RT_RCDATA, MAKEINTRESOURCEW(7), "seven", 0},
      {L"#10", L"#7", "seven", 0},
      {RT_RCDATA, L"z\u00E4hler", "umlaut", 0},
      {L"X509", L"OTHER", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {L"X5090", L"CACERTS", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"#10", L"#70000", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},  // too big for a number: a text
      {RT_RCDATA, MAKEINTRESOURCEW(8), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(KeyText(c.type)) + " " + Narrow(KeyText(c.name)));
    // "#10" and RT_RCDATA must reach the same type. "#70000" exceeds 65535 and must not wrap to
    // 70000 - 65536 = 4464; it is looked up as a text, and no resource has that name.
    const HRSRC resource = FindResourceExW(module.get(), c.type, c.name, 0);
    if (!c.data) {
      EXPECT_EQ(resource, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(resource, nullptr) << GetLastError();
    EXPECT_EQ(Bytes(module.get(), resource), c.data);
  }

  std::vector<std::wstring> names;
  ASSERT_TRUE(EnumResourceNamesW(module.get(), RT_RCDATA, &CollectName, reinterpret_cast<LONG_PTR>(&names)));
  // The name comes back in the stored upper case, whichever spelling a lookup used.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Z\u00C4HLER", L"#7"}));
}

// Enumeration callback that counts its calls through param and asks to stop right away. A count
// above 1 would mean that the enumerator ignored the FALSE.
BOOL StopAtFirst(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR param) {
  ++*reinterpret_cast<int*>(param);
  return FALSE;
}

TEST(ResourcesLookup, FailuresSetTheirErrors) {
  // Two languages for one resource, so that the stop test further down has a second call it could
  // wrongly make.
  const std::vector<ResourceItem> items = {{Id(10), Id(1), 0x0409, "a"}, {Id(10), Id(1), 0x0407, "b"}};
  ScopedModule module(LoadDataFile(WriteImage("one.dll", BuildImage(items))));
  // Same contents as the first module. A handle from this one would therefore look plausible
  // there, and has to be refused for belonging to another load.
  ScopedModule other(LoadDataFile(WriteImage("other.dll", BuildImage(items))));
  ScopedModule empty(LoadDataFile(WriteImage("empty.dll", BuildImage({}))));
  ASSERT_NE(module.get(), nullptr);
  ASSERT_NE(other.get(), nullptr);
  ASSERT_NE(empty.get(), nullptr) << "a PE file without resources is still a module";
  // Kept as a raw handle because it is freed at once while its value is still needed below. A
  // ScopedModule would free it again at the end.
  const HMODULE freed = LoadDataFile(WriteImage("freed.dll", BuildImage(items)));
  ASSERT_TRUE(FreeLibrary(freed));

  const struct {
    const char* what;
    // Null stands for the program itself, which is a module without PE resources and not an
    // invalid handle.
    HMODULE module;
    WORD type;
    WORD name;
    WORD language;
    DWORD error;
  } cases[] = {
      {"missing type", module.get(), 11, 1, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"missing name", module.get(), 10, 2, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"missing language", module.get(), 10, 1, 0x040C, ERROR_RESOURCE_LANG_NOT_FOUND},
      {"no resources", empty.get(), 10, 1, 0, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"the program", nullptr, 10, 1, 0, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"a system module", LoadLibraryW(L"kernel32.dll"), 10, 1, 0, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"a freed module", freed, 10, 1, 0, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the error first. Neighbouring rows expect the same code, so a call that forgot to set
    // it could otherwise pass on the value left by the row before.
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(c.module, MAKEINTRESOURCEW(c.type), MAKEINTRESOURCEW(c.name), c.language), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // A resource handle belongs to its module only.
  const HRSRC foreign = FindResourceExW(other.get(), RT_RCDATA, MAKEINTRESOURCEW(1), 0x0409);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(LoadResource(module.get(), foreign), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A size of 0 could also be an empty resource, so the last error is what marks the failure.
  EXPECT_EQ(SizeofResource(module.get(), foreign), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A callback that says stop ends the enumeration at once.
  int calls = 0;
  EXPECT_FALSE(EnumResourceLanguagesW(module.get(), RT_RCDATA, MAKEINTRESOURCEW(1), &StopAtFirst,
                                      reinterpret_cast<LONG_PTR>(&calls)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_ENUM_USER_STOP));
  // The resource has two languages, so without the stop the count would be 2.
  EXPECT_EQ(calls, 1);
  std::vector<WORD> languages;
  // A missing name also makes the enumerator return FALSE. The last error separates this case from
  // a callback that stopped the enumeration.
  EXPECT_FALSE(EnumResourceLanguagesW(module.get(), RT_RCDATA, MAKEINTRESOURCEW(9), &CollectLanguage,
                                      reinterpret_cast<LONG_PTR>(&languages)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST(ResourcesLookup, ReadsPe32AndPe32PlusImages) {
  // The optional header of PE32+ is longer before its data directories, which start at offset 112
  // and not at 96 as in PE32. A reader that used one layout for both would miss the resource
  // directory of the other.
  for (const bool pe32 : {true, false}) {
    SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
    ScopedModule module(LoadDataFile(WriteImage("image.dll", BuildImage({{Id(54), Id(7002), 0, "12345678"}}, nullptr, pe32))));
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    EXPECT_EQ(Bytes(module.get(), FindResourceExW(module.get(), MAKEINTRESOURCEW(54), MAKEINTRESOURCEW(7002), 0)),
              "12345678");
  }
}

// --- Modules -------------------------------------------------------------------------------

TEST(ResourcesModules, DataFileLoadsByFlags) {
  DiagnosticCapture diagnostics;
  const std::wstring oem = OemDllPath();
  const struct {
    // Some rows combine flags. One data-file flag is enough to load, but a flag outside that group
    // refuses the load even beside a valid one.
    DWORD flags;
    DWORD error;  // 0: loads
  } cases[] = {
      {LOAD_LIBRARY_AS_DATAFILE, 0},
      {LOAD_LIBRARY_AS_IMAGE_RESOURCE, 0},
      {LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, 0},
      {LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, 0},
      {LOAD_LIBRARY_AS_DATAFILE | 0x8, ERROR_NOT_SUPPORTED},  // an altered search path
      {0, ERROR_NOT_SUPPORTED},                              // running its code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ScopedModule module(LoadLibraryExW(oem.c_str(), nullptr, c.flags));
    if (c.error == 0) {
      ASSERT_NE(module.get(), nullptr) << GetLastError();
      // A lookup shows that the handle gives access to resources under each accepted flag, not
      // merely that it isn't null.
      EXPECT_NE(FindResourceExW(module.get(), MAKEINTRESOURCEW(54), MAKEINTRESOURCEW(7002), 0), nullptr);
    } else {
      EXPECT_EQ(module.get(), nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST(ResourcesModules, DataFileLoadFailures) {
  // An existing directory serves three rows: a missing file in it, a path through missing
  // subdirectories, and the directory itself, which exists but can't be read as a file and so
  // gives a different error.
  const std::string directory = platform::testing::MakeTestDirectory("dir");
  const std::wstring oem = OemDllPath();
  const struct {
    std::wstring path;
    // Must be null to be accepted: the last row pairs a valid path with a non-null value, so this
    // argument alone causes the refusal.
    HANDLE file;
    DWORD error;
  } cases[] = {
      {WindowsPathOf(directory) + L"\\missing.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {WindowsPathOf(directory) + L"\\no\\such\\dir.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {WindowsPathOf(directory), nullptr, ERROR_ACCESS_DENIED},
      {L"", nullptr, ERROR_INVALID_PARAMETER},
      {oem, reinterpret_cast<HANDLE>(1), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(LoadLibraryExW(c.path.c_str(), c.file, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // Each load is its own module; freeing one leaves the other usable.
  const HMODULE first = LoadDataFile(oem);
  ScopedModule second(LoadDataFile(oem));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second.get(), nullptr);
  EXPECT_NE(first, second.get());
  EXPECT_TRUE(FreeLibrary(first));
  // The second free must be recognised as stale. No load happens between the two calls, so the old
  // value can't have been given to a new module.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Reads through the surviving module after the other was freed, which would fail if the two
  // loads shared their bytes.
  EXPECT_NE(FindResourceExW(second.get(), MAKEINTRESOURCEW(54), MAKEINTRESOURCEW(7002), 0), nullptr);
  EXPECT_EQ(GetProcAddress(second.get(), "GetTickCount"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The kind of module decides before the buffer does: even with no buffer the answer is
  // ERROR_MOD_NOT_FOUND, not an error about the size.
  EXPECT_EQ(GetModuleFileNameW(second.get(), nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(ResourcesModules, SystemModulesAndTheirExports) {
  const HMODULE kernel = LoadLibraryW(L"KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  // Case and a missing ".dll" make no difference, and the handle must be the same value each time,
  // so callers may compare handles.
  EXPECT_EQ(LoadLibraryW(L"kernel32"), kernel);
  EXPECT_EQ(GetModuleHandleW(L"Kernel32.dll"), kernel);
  EXPECT_EQ(LoadLibraryExW(L"kernel32.dll", nullptr, 0), kernel);
  EXPECT_EQ(GetProcAddress(kernel, "GetNativeSystemInfo"), platform::FindSystemExport(L"kernel32", "GetNativeSystemInfo"));
  // Needed beside the comparison above, which two null pointers would also satisfy.
  EXPECT_NE(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  std::vector<wchar_t> path(512);
  const DWORD length = GetModuleFileNameW(kernel, path.data(), static_cast<DWORD>(path.size()));
  ASSERT_GT(length, 0u);
  const std::wstring text(path.data(), length);
  // 22 is the length of the expected ending: 10 characters for "\system32\" and 12 for
  // "kernel32.dll". What stands before it is left open. The name is in lower case although the
  // module was loaded as "KERNEL32.DLL".
  EXPECT_EQ(text.substr(text.size() - 22), L"\\system32\\kernel32.dll");

  // System modules stay for the process: freeing never invalidates them.
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_NE(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);

  const struct {
    const wchar_t* name;
  } others[] = {{L"oem.dll"}, {L"winhttp.dll"}, {L"C:\\Windows\\kernel32.dll"}};
  // The last row shows that a full path doesn't stand for the layer's module, even when its file
  // name matches one.
  for (const auto& c : others) {
    EXPECT_EQ(LoadLibraryW(c.name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  EXPECT_EQ(GetModuleHandleW(L"oem.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Its address is what matters: a place certain to lie inside the test program, for the lookup by
// address below.
void FunctionOfTheProgram() {}

TEST(ResourcesModules, TheProgramAndItsLibrariesByAddress) {
  const HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  HMODULE found = nullptr;
  // With the address flag the name parameter holds an address, hence the cast. The code address
  // must lead to the same handle as GetModuleHandleW(nullptr).
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&FunctionOfTheProgram), &found));
  EXPECT_EQ(found, program);

  std::vector<wchar_t> buffer(4096);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  ASSERT_GT(length, 0u);
  std::string linuxPath;
  // Converted back to a Linux path so that it can be compared with the program's real path, which
  // canonical() resolves through the /proc link.
  ASSERT_TRUE(platform::WindowsPathToLinux(std::wstring(buffer.data(), length), linuxPath));
  EXPECT_EQ(linuxPath, std::filesystem::canonical("/proc/self/exe").string());
  // Null and the explicit handle must give the same length. The call also fills the buffer again,
  // and programPath is taken from that.
  EXPECT_EQ(GetModuleFileNameW(program, buffer.data(), static_cast<DWORD>(buffer.size())), length);
  // Copied because the buffer is reused for the library's path, while the small-buffer check below
  // still needs the program's.
  const std::wstring programPath(buffer.data(), length);

  // A shared library: the object that holds the address, by its own path.
  HMODULE library = nullptr;
  // Works because sqlite3 is linked as a shared library. Linked statically, the function would lie
  // in the program and the check that follows would fail.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&sqlite3_libversion), &library));
  EXPECT_NE(library, program);
  length = GetModuleFileNameW(library, buffer.data(), static_cast<DWORD>(buffer.size()));
  ASSERT_GT(length, 0u);
  ASSERT_TRUE(platform::WindowsPathToLinux(std::wstring(buffer.data(), length), linuxPath));
  EXPECT_NE(linuxPath.find("libsqlite3"), std::string::npos) << linuxPath;
  EXPECT_TRUE(FreeLibrary(library)) << "ELF objects stay loaded; freeing them is harmless";

  // Too small a buffer: cut and terminated, the size returned.
  wchar_t small[4];
  // A buffer of 4 takes 3 characters and the NUL. The result is the buffer size, not the 3
  // characters written, so a caller must check for result == size before trusting the length.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small), programPath.substr(0, 3));

  // An address in no object, and flags the layer does not know.
  auto heap = std::make_unique<int>(0);
  // Preset to a real handle, so that the null check below shows that a failed call clears the
  // output.
  found = program;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(heap.get()), &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(GetModuleHandleExW(0x8, nullptr, &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// --- Damaged files ---------------------------------------------------------------------------

// Loading must fail cleanly, with ERROR_BAD_EXE_FORMAT and one diagnostic
// line naming the file and holding `fault`.
void ExpectRefused(const std::string& bytes, const std::string& fault, DiagnosticCapture& diagnostics) {
  const std::wstring path = WriteImage("damaged.dll", bytes);
  // Clears the error left by an earlier refusal. These loads run in long loops that expect one and
  // the same code, so a stale value would hide a load that set none.
  SetLastError(0);
  const HMODULE module = LoadDataFile(path);
  EXPECT_EQ(module, nullptr);
  // Reached when a damaged file was accepted, which the test has already reported. Freeing it
  // keeps a leak from adding noise to that failure.
  if (module) FreeLibrary(module);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  // Takes the lines out before the assertions. The check for exactly one line counts this load's
  // output, so lines of an earlier call must not remain in the capture.
  const std::vector<std::string> lines = diagnostics.Take();
  // A failed ASSERT in a helper returns from the helper alone, not from the test. Loops that
  // should stop must check for the failure themselves. It also protects the use of lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Narrow(path)), std::string::npos) << lines[0];
  // An empty fault matches any line, since find("") gives 0. The truncation test uses that,
  // because the reported fault varies with the length.
  EXPECT_NE(lines[0].find(fault), std::string::npos) << lines[0];
}

TEST(ResourcesDamagedFiles, EveryTruncationIsRefused) {
  DiagnosticCapture diagnostics;
  const std::string oem = ReadFileBytes(OEM_DLL_PATH);
  // Makes sure there is section data to cut; otherwise the sweep below would have nothing to test.
  ASSERT_GT(oem.size(), kHeadersSize);
  // Every length through the headers, then a sweep through the sections.
  std::vector<size_t> lengths;
  // Starts at 0, an empty file, and includes the length at which the headers are whole but no
  // section data follows.
  for (size_t length = 0; length <= kHeadersSize; ++length) lengths.push_back(length);
  // Steps of 97 keep the number of loads small. The step is odd, so the cuts don't stay on one
  // alignment.
  for (size_t length = kHeadersSize + 1; length < oem.size(); length += 97) lengths.push_back(length);
  // The sweep may step over the closest cut, one byte short. It is refused because the module's
  // section data reaches to the end of the file.
  lengths.push_back(oem.size() - 1);
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    ExpectRefused(oem.substr(0, length), "", diagnostics);
    // Ends the loop at the first bad length, since a fault in the reader would probably repeat for
    // hundreds of lengths.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(ResourcesDamagedFiles, CorruptHeadersAndDirectoriesAreRefused) {
  DiagnosticCapture diagnostics;
  ImageLayout layout;
  const std::string image = BuildImage(
      {{Id(6), Id(63), 0x0409, "strings"}, {Id(10), Name(L"CACERTS"), 0, "pem"}, {Id(54), Id(7002), 0, "12345678"}},
      &layout);
  // The unchanged image must load, or the refusals below could come from something other than the
  // damage. The temporary frees the module at the end of this statement.
  ASSERT_NE(ScopedModule(LoadDataFile(WriteImage("intact.dll", image))).get(), nullptr) << "the intact image loads";

  // Offsets in the table are field positions of the PE format: pe + 6 is the section count and pe
  // + 20 the optional header's size, both counted from the signature.
  const size_t pe = layout.peOffset;
  // The test image is PE32+, so the directories start at 108 + 4 = 112, and 16 bytes further, at
  // the third entry of 8 bytes, lies the resource directory's address. Setting the header size to
  // 112 leaves no room for them.
  const size_t optional = layout.optionalOffset;
  // In a section header, offset 16 is the size of the data in the file and offset 20 its position.
  // The two rows that change them push one or the other beyond the end.
  const size_t section = layout.sectionOffset;
  // Offsets inside the resource tree count from here, not from the start of the file, so r is
  // added when a field is patched but not to the values written into it.
  const size_t r = layout.resourceOffset;
  // The top bit of an entry field chooses its meaning. In the first field it marks a name text
  // instead of a number, in the second a subdirectory instead of data.
  const uint32_t high = 0x80000000u;
  // The name entry of type 10 (the second type), which has a text name.
  const uint32_t secondTypeDirectory = Get32(image, r + layout.secondTypeEntry + 4) & ~high;
  // A directory begins with a 16-byte header, and its entries follow at once, so this is the first
  // entry of that type's directory.
  const uint32_t textNameEntry = secondTypeDirectory + 16;
  const uint32_t textName = Get32(image, r + textNameEntry) & ~high;

  const struct {
    const char* what;
    size_t offset;
    // 2 or 4 bytes, matching the size of the field. Writing 4 bytes into a 16-bit field would
    // damage its neighbour too and blur which check refused the file.
    int width;
    uint32_t value;
    // Part of the expected diagnostic line. It proves that the intended check refused the file and
    // not another one that happened to come first.
    const char* fault;
  } cases[] = {
      {"no MZ", 0, 2, 0x5A4E, "no MZ signature"},
      {"PE header past the end", 0x3C, 4, 0xFFFFFFF0u, "PE header offset"},
      {"no PE signature", pe, 4, 0x00004550 + 1, "no PE signature"},
      {"too many sections", pe + 6, 2, 97, "sections"},
      {"optional header past the end", pe + 20, 2, 0xFFFF, "optional header runs past"},
      {"optional header too small", pe + 20, 2, 1, "too small"},
      {"unknown magic", optional, 2, 0x0107, "magic"},
      {"directories beyond the optional header", pe + 20, 2, 112, "do not fit"},
      {"section data past the end", section + 20, 4, 0x7FFFFFF0u, "past the end of the file"},
      {"section size past the end", section + 16, 4, 0x10000000u, "past the end of the file"},
      {"resource directory in no section", optional + 108 + 4 + 16, 4, 0x9000, "in no section"},
      {"too many root entries", r + 14, 2, 0xFFFF, "entries of the resource directory"},
      {"type directory past the data", r + layout.typeEntry + 4, 4, high | 0x7FFFFFF0u, "lies past the resource data"},
      {"data where a type's directory belongs", r + layout.typeEntry + 4, 4, layout.dataEntry, "where a directory belongs"},
      {"a directory where a language's data belongs", r + layout.languageEntry + 4, 4, high | layout.nameDirectory,
       "instead of data"},
      {"a language entry with a name", r + layout.languageEntry, 4, high | textName, "carries a name"},
      {"data entry past the data", r + layout.languageEntry + 4, 4, 0x7FFFFFF0u, "data entry at"},
      {"data outside every section", r + layout.dataEntry, 4, 0x00500000u, "outside the file's section data"},
      {"data running past its section", r + layout.dataEntry + 4, 4, 0x00100000u, "outside the file's section data"},
      {"name text past the data", r + textNameEntry, 4, high | 0x7FFFFFF0u, "resource name at"},
      {"name text longer than the data", r + textName, 2, 0xFFFF, "runs past the resource data"},
      // Loops and shared subtrees: the walk reaches a directory a second time.
      {"type entry back to the root", r + layout.typeEntry + 4, 4, high | 0, "reached twice"},
      {"name entry back to its own directory", r + layout.nameEntry + 4, 4, high | layout.nameDirectory,
       "reached twice"},
      {"two types sharing one subtree", r + layout.secondTypeEntry + 4, 4, high | layout.nameDirectory,
       "reached twice"},
      {"language entry back to the root", r + layout.languageEntry + 4, 4, high | 0, "instead of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the intact image, so it holds exactly one fault.
    std::string damaged = image;
    if (c.width == 2) {
      Put16(damaged, c.offset, c.value);
    } else {
      Put32(damaged, c.offset, c.value);
    }
    ExpectRefused(damaged, c.fault, diagnostics);
  }
}

// Whatever a few damaged bytes do, the reader either refuses the file or
// gives resources that lie wholly inside it; reading every byte of every
// resource proves it under the address sanitizer.
TEST(ResourcesDamagedFiles, RandomDamageNeverReadsOutsideTheFile) {
  DiagnosticCapture diagnostics;
  const std::string oem = ReadFileBytes(OEM_DLL_PATH);
  // The rounds that target the front of the file use this range for their positions, so the file
  // must be longer than it.
  ASSERT_GT(oem.size(), kHeadersSize + 0x1000);
  // A fixed seed makes the same damage on each run, so a failing round can be repeated. A rebuilt
  // branding module changes the results, as the same positions then hit other bytes.
  std::mt19937 random(20240611);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 600; ++round) {
    std::string damaged = oem;
    // Mostly the headers and the resource directories, sometimes anywhere.
    const size_t span = round % 3 == 0 ? oem.size() : kHeadersSize + 0x1000;
    // One to four bytes per round. Few changes leave some files loadable, which the reading part
    // below needs.
    const int changes = 1 + static_cast<int>(random() % 4);
    // A drawn byte may equal the one it replaces, and two changes may hit the same position, so a
    // round can end up with less damage than its count.
    for (int i = 0; i < changes; ++i) damaged[random() % span] = static_cast<char>(random());
    const HMODULE module = LoadDataFile(WriteImage("random.dll", damaged));
    if (!module) {
      // Refusals have one error whatever was damaged. Another code would mean the load failed for
      // a different reason, such as the file not being found.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
      ++refused;
      continue;
    }
    ++loaded;
    // Every resource of the module's own types (damage may rename some).
    unsigned sum = 0;
    for (const WORD type : {6, 16, 50, 51, 53, 54, 55}) {
      // The result is ignored on purpose: damage may have removed or renamed the type, and a
      // failed enumeration is an acceptable outcome here.
      EnumResourceNamesW(
          module, MAKEINTRESOURCEW(type),
          [](HMODULE m, LPCWSTR t, LPWSTR name, LONG_PTR p) -> BOOL {
            // The callbacks are plain function pointers, so the lambdas can't capture and the
            // address of sum is handed down through both levels as the parameter. The nested call
            // runs inside the outer callback, while the name text is still valid.
            EnumResourceLanguagesW(
                m, t, name,
                [](HMODULE m2, LPCWSTR t2, LPCWSTR n2, WORD language, LONG_PTR p2) -> BOOL {
                  const HRSRC resource = FindResourceExW(m2, t2, n2, language);
                  const uint8_t* data = static_cast<const uint8_t*>(LockResource(LoadResource(m2, resource)));
                  const DWORD size = SizeofResource(m2, resource);
                  // Touches each byte up to the reported size, so a size or position beyond the
                  // file's copy shows as a bad read. The null check skips a resource that couldn't
                  // be loaded, and the unsigned sum may wrap without harm.
                  for (DWORD i = 0; data && i < size; ++i) *reinterpret_cast<unsigned*>(p2) += data[i];
                  return TRUE;
                },
                p);
            return TRUE;
          },
          reinterpret_cast<LONG_PTR>(&sum));
    }
    EXPECT_TRUE(FreeLibrary(module));
  }
  // Both outcomes must occur. If no file loaded, the resource reading was not exercised; if none
  // was refused, the damage was too mild to test the checks.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
