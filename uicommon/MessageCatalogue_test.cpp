#include "uicommon/MessageCatalogue.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/MachineIdentity.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PeImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A text of the module in the default languages; "<no module>" without one.
wxString Text(UINT id, const wxArrayString* languages = nullptr) {
  const wchar_t* text = GetOemString(id, languages);
  return text != nullptr ? wxString(text) : wxString("<no module>");
}

// --- The shipped module -------------------------------------------------------------
//
// Expected texts are made from what the module holds for the numbers of the
// catalogue's table, so the tests hold whatever the words are.

class MessageCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(IsOemModuleLoaded()) << "no oem.dll beside the test program"; }

  testing_support::ScopedBranding branding_;
};

// Codes at the start and end of each run of the table, with the numbers the
// table gives them, written as the service's patterns where it uses them.
struct KnownCode {
  uint32_t pattern;
  UINT message;
  UINT description;
};

const KnownCode kKnownCodes[] = {
    {0, 1382, 1383},           {17, 1416, 1417},          {18, 1737, 1738},          {19, 1780, 1781},
    {20, 8004, 8005},          {0xFFFFFFFF, 1418, 1419},  {0xFFFFFFFE, 1420, 1421},  {0xFFFFFFFD, 1550, 1551},
    {0xFFFFFFF0, 1524, 1525},  {0xFFFFFFEE, 1552, 1553},  {0xFFFFFFEF, 1554, 1555},  {0xFFFFFFED, 1522, 1523},
    {0xFFFFFFE0, 1496, 1497},  {0xFFFFFFDF, 1756, 1757},  {0xFFFFFFDC, 1845, 1846},  {0xFFFFFFD9, 1898, 1899},
    {0xFFFFFFD8, 1896, 1897},  {0xFFFFFFD7, 20007, 20008}, {0xFFFFFFD2, 20025, 20026}, {0xFFFFFF01, 1488, 1489},
    {0xFFFFFF04, 1494, 1495},  {0x80000000, 1422, 1423},  {0x80000005, 1432, 1433},  {0x80000006, 1754, 1755},
    {0x8000000F, 1434, 1435},  {0x80000017, 1450, 1451},  {0x8000001D, 20116, 20117}, {0xF0000001, 1452, 1453},
    {0xF0000008, 1466, 1467},  {0xFF000000, 1476, 1477},  {0xFF000005, 1486, 1487},  {0xFFF00001, 1468, 1469},
    {0xFFF00003, 1472, 1473},  {0xFFF00004, 20023, 20024},
    // The two whose description is numbered below the message.
    {0xFFFFFFD0, 20229, 20228},  // -48
    {0xFFFFFFCF, 20243, 20242},  // -49
};

TEST_F(MessageCatalogueTest, KnownCodesHaveTheirTwoTexts) {
  const std::vector<UINT> ids = MessageCatalogueTextIds();
  const std::set<UINT> loaded(ids.begin(), ids.end());
  for (const KnownCode& known : kKnownCodes) {
    const int32_t code = static_cast<int32_t>(known.pattern);
    SCOPED_TRACE(code);
    const wxString message = FormatOemString(known.message, Text(kOemProductNameInMessages));
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(GetResultMessage(code), message);
    const wxString description = Text(known.description);
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(GetResultDescription(code), FormatMessageText(description, Text(kOemDescriptionInsert)));
    EXPECT_EQ(GetResultDescription(code, nullptr, true), FormatMessageText(description, wxString()));
    EXPECT_EQ(loaded.count(known.message), 1u);
    EXPECT_EQ(loaded.count(known.description), 1u);
  }
}

TEST_F(MessageCatalogueTest, UnknownCodesShowTheirPattern) {
  const struct {
    uint32_t pattern;
    const char* description;
  } cases[] = {
      {0xFFFFFFD1, "0xffffffd1"},  // -47, between the newest codes
      {21, "0x00000015"},
      {0x7FFFFFFF, "0x7fffffff"},
      {0xFFFFFFCE, "0xffffffce"},  // -50
      {0xFFFFFF05, "0xffffff05"},  // -251
      {0xFFFFFF00, "0xffffff00"},  // -256
      {0x80000007, "0x80000007"},
      {0x8000000E, "0x8000000e"},
      {0x8000001E, "0x8000001e"},
      {0xF0000000, "0xf0000000"},
      {0xF0000009, "0xf0000009"},
      {0xFF000006, "0xff000006"},
      {0xFFF00000, "0xfff00000"},
      {0xFFF00005, "0xfff00005"},
  };
  for (const auto& c : cases) {
    const int32_t code = static_cast<int32_t>(c.pattern);
    SCOPED_TRACE(c.description);
    EXPECT_EQ(GetResultMessage(code), Text(kOemUnknownResultMessage));
    EXPECT_EQ(GetResultDescription(code), c.description);
    EXPECT_EQ(GetResultDescription(code, nullptr, true), c.description);
    EXPECT_EQ(GetResultDescriptionInEnglish(code), c.description);
  }
}

TEST_F(MessageCatalogueTest, EveryCodeHasTextsOfItsOwn) {
  // 113 codes, each with a message and a description number no other code
  // has, and the six texts around them.
  const std::vector<UINT> ids = MessageCatalogueTextIds();
  const std::set<UINT> distinct(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 2u * 113u + 6u);
  EXPECT_EQ(distinct.size(), ids.size());
  for (const UINT id : {kOemProductNameInMessages, kOemHelpLinkBase, kOemSupportInfoFormat, kOemHelpLinkFormat,
                        kOemDescriptionInsert, kOemUnknownResultMessage}) {
    EXPECT_EQ(distinct.count(id), 1u) << id;
  }
}

// --- A module of the test's own ------------------------------------------------------
//
// Texts with inserts where they show what each function inserts, and a
// description that only the third of the module's languages has.

constexpr WORD kEnglishUs = 0x0409;
constexpr WORD kGerman = 0x0407;
constexpr WORD kItalian = 0x0410;
constexpr WORD kFrench = 0x040C;

constexpr UINT kProductKeyName = 1847;
constexpr UINT kOkMessage = 1382;          // code 0
constexpr UINT kOkDescription = 1383;
constexpr int32_t kFrenchOnlyCode = 5;     // its description only in French
constexpr UINT kFrenchOnlyMessage = 1392;
constexpr UINT kFrenchOnlyDescription = 1393;
constexpr int32_t kUndescribedCode = 6;    // its description in no language
constexpr int64_t kVersion = 0x0004000203F90003LL;  // 4.2.1017.3

struct ModuleText {
  UINT id;
  WORD language;
  std::u16string text;
};

// The string-table blocks of the texts, 16 entries each, one per block and
// language.
std::vector<platform::testing::ResourceItem> StringTables(const std::vector<ModuleText>& texts) {
  std::map<std::pair<UINT, WORD>, std::vector<std::u16string>> blocks;
  for (const ModuleText& text : texts) {
    std::vector<std::u16string>& block = blocks[{text.id / 16 + 1, text.language}];
    block.resize(16);
    block[text.id % 16] = text.text;
  }
  std::vector<platform::testing::ResourceItem> items;
  for (const auto& [key, entries] : blocks) {
    std::string bytes;
    for (const std::u16string& entry : entries) {
      bytes.push_back(static_cast<char>(entry.size() & 0xFF));
      bytes.push_back(static_cast<char>(entry.size() >> 8));
      for (const char16_t unit : entry) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
      }
    }
    items.push_back({kOemStringTableType, static_cast<WORD>(key.first), key.second, bytes});
  }
  return items;
}

std::string TestModule() {
  std::vector<platform::testing::ResourceItem> items = StringTables({
      {kOemProductPrefix, kEnglishUs, u"nb"},
      {kProductKeyName, kEnglishUs, u"%1"},
      {kOemProductNameInMessages, kEnglishUs, u"Prod"},
      {kOemHelpLinkBase, kEnglishUs, u"https://help.example/r"},
      {kOemSupportInfoFormat, kEnglishUs, u"%1|%2|%3"},
      {kOemHelpLinkFormat, kEnglishUs, u"%1?en=%2&info=%3&text=%4&lang=%5"},
      {kOemDescriptionInsert, kEnglishUs, u"More"},
      {kOemUnknownResultMessage, kEnglishUs, u"Unknown %1 result"},
      {kOkMessage, kEnglishUs, u"Message of %1"},
      {kOkDescription, kEnglishUs, u"Described %1."},
      {kFrenchOnlyMessage, kEnglishUs, u"Five"},
      // The first two languages have the block, but not the description.
      {kFrenchOnlyMessage, kGerman, u"F\u00fcnf"},
      {kFrenchOnlyMessage, kItalian, u"Cinque"},
      {kFrenchOnlyMessage, kFrench, u"Cinq"},
      {kFrenchOnlyDescription, kFrench, u"D\u00e9crit %1"},
  });
  std::string version(8, '\0');
  for (int byte = 0; byte < 8; ++byte) version[byte] = static_cast<char>((kVersion >> (8 * byte)) & 0xFF);
  items.push_back({kOemInt64Type, static_cast<WORD>(kOemProductVersion), 0, version});
  return platform::testing::BuildImage(items);
}

wxArrayString Languages(std::initializer_list<const char*> tags) {
  wxArrayString list;
  for (const char* tag : tags) list.Add(tag);
  return list;
}

// The test's module as the program's branding, its languages in the order
// German, Italian, French, and the account settings the support text reads.
class CraftedCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string directory = platform::testing::MakeTestDirectory("branding");
    platform::testing::WriteFileBytes(directory + "/oem.dll", TestModule());
    LoadOemResources(false, wxString(platform::testing::WindowsPathOf(directory)) + L"\\program");
    ASSERT_TRUE(IsOemModuleLoaded());
    LoadBrandingSettings();
    GetOemResources()->LanguageTags() = Languages({"de-DE", "it-IT", "fr-FR"});
    InitAccountSettings();
  }
  void TearDown() override {
    ReleaseAccountSettings();
    UnloadOemResources();
  }
};

TEST_F(CraftedCatalogueTest, TextsGetTheirInserts) {
  EXPECT_EQ(GetResultMessage(0), "Message of Prod");
  EXPECT_EQ(GetResultDescription(0), "Described More.");
  EXPECT_EQ(GetResultDescription(0, nullptr, true), "Described .");
  // The English text's insert stays empty.
  EXPECT_EQ(GetResultDescriptionInEnglish(0), "Described .");
  // A code the catalogue doesn't know: string 1557 exactly as it is.
  EXPECT_EQ(GetResultMessage(-47), "Unknown %1 result");

  const wxArrayString french = Languages({"fr-FR"});
  const wxArrayString others = Languages({"de-DE", "it-IT"});
  EXPECT_EQ(GetResultDescription(kFrenchOnlyCode, &french, false), wxString(L"D\u00e9crit More"));
  EXPECT_EQ(GetResultDescription(kFrenchOnlyCode, &others, false), "");
  EXPECT_EQ(GetResultDescriptionInEnglish(kFrenchOnlyCode), "");
}

TEST_F(CraftedCatalogueTest, SupportInfoNamesVersionUserAndMachine) {
  SetAccountUserName("alice");
  const wxString machine = GetMachineId();
  ASSERT_EQ(machine.length(), 40u);
  // The module has no partner id: the name is used as it is.
  EXPECT_EQ(BuildSupportInfo(), "4.2.1017.3|" + Sha1HexOfString("alice") + "|" + machine);
  SetPartnerId(12);
  EXPECT_EQ(BuildSupportInfo(), "4.2.1017.3|" + Sha1HexOfString("12 alice") + "|" + machine);
  EXPECT_EQ(Sha1HexOfString("12 alice").length(), 40u);
}

TEST_F(CraftedCatalogueTest, HelpLinkTakesTheFirstLanguageThatDescribes) {
  SetAccountUserName("alice");
  const wxString support = BuildSupportInfo();
  const wxString base = "https://help.example/r";
  const struct {
    const char* what;
    int32_t code;
    wxArrayString languages;
    wxString expected;
  } cases[] = {
      {"only the third language describes it", kFrenchOnlyCode, Languages({"de-DE", "it-IT", "fr-FR"}),
       base + "?en=&info=" + support + wxString(L"&text=D\u00e9crit More&lang=fr-FR")},
      {"no language describes it: the last one stays", kUndescribedCode, Languages({"de-DE", "it-IT", "fr-FR"}),
       base + "?en=&info=" + support + "&text=&lang=fr-FR"},
      {"English alone", 0, Languages({"en-US"}),
       base + "?en=Described .&info=" + support + "&text=Described More.&lang=en-US"},
      {"an unknown code: the first language gives its pattern", -47, Languages({"de-DE", "it-IT", "fr-FR"}),
       base + "?en=0xffffffd1&info=" + support + "&text=0xffffffd1&lang=de-DE"},
      {"no languages", kFrenchOnlyCode, wxArrayString(), base + "?en=&info=" + support + "&text=&lang="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GetOemResources()->LanguageTags() = c.languages;
    EXPECT_EQ(BuildResultHelpUrl(c.code), c.expected);
  }
}

// --- First use from two threads -------------------------------------------------------

TEST(MessageCatalogueConcurrency, TwoFirstCallersBuildItOnce) {
  // A process of its own, so that this is the catalogue's first use.
  platform::testing::RunChildTest("MessageCatalogueChild.DISABLED_FirstUseFromTwoThreads", {},
                                  "the catalogue's first use in a child");
}

TEST(MessageCatalogueChild, DISABLED_FirstUseFromTwoThreads) {
  testing_support::ScopedBranding branding;
  ASSERT_TRUE(IsOemModuleLoaded());
  ASSERT_EQ(message_catalogue_detail::CatalogueBuildCount(), 0);
  const wxString expected = FormatOemString(20229, Text(kOemProductNameInMessages));
  ASSERT_FALSE(expected.empty());

  // Both threads wait until both run, then ask at the same moment.
  std::atomic<int> ready{0};
  wxString results[2];
  auto ask = [&](int index) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    results[index] = GetResultMessage(-48);
  };
  std::thread first(ask, 0);
  std::thread second(ask, 1);
  first.join();
  second.join();

  EXPECT_EQ(message_catalogue_detail::CatalogueBuildCount(), 1);
  EXPECT_EQ(results[0], expected);
  EXPECT_EQ(results[1], expected);
}

}  // namespace
