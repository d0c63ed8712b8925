/*
 * Runs the loaders of colours, aliases, icons, bitmaps and localized files against small branding
 * modules built in memory, then against the shipped one. A test that needs a module holds a scoped
 * branding object for as long as it makes its checks, because the loaders find the module through
 * global state. Icon images are solid colours, so the centre pixel tells which image was chosen
 * and the icon's size tells how it was scaled. The last tests use a fixture that adds the options
 * section, since the language preference also reads the user's interface language.
 */
#include "uicommon/OemUiResources.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "platform/langid.h"
#include "platform/locale.h"
#include "platform/testing/Files.h"
#include "uicommon/testing/TestBranding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::testing::ResourceItem;
using testing_support::Append;
using testing_support::PixelAt;
using testing_support::Resource;
using testing_support::ScopedTestBranding;

// Pixels are packed as 0xRRGGBB, the form PixelAt results are compared in.
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kGreen = 0x00FF00;

// The bytes are in stored order, blue first: 0x10, 0x20, 0x30 must come back as red 0x30, green
// 0x20, blue 0x10.
ResourceItem Colour(int id, const std::string& bytes) { return Resource(kOemColourType, id, bytes); }
// Takes the number being replaced, not the one stored: Alias(2000, ...) creates resource 12000,
// where GetOemIdAlias(2000) looks. The bytes are the replacement number, low byte first.
ResourceItem Alias(int id, const std::string& bytes) { return Resource(kOemAliasType, id + kOemAliasOffset, bytes); }

// The colour in the middle of an icon, or 1 for a null icon (no colour of
// the tests).
uint32_t CentreColour(const wxIcon& icon) {
  // Must come before the conversion, which needs a valid icon.
  if (!icon.IsOk()) return 1;
  wxBitmap bitmap;
  bitmap.CopyFromIcon(icon);
  const wxImage image = bitmap.ConvertToImage();
  // The middle of a solid image keeps its colour when the loader rescales it, so exact comparison
  // works at any requested size.
  return PixelAt(image, image.GetWidth() / 2, image.GetHeight() / 2);
}

TEST(OemUiResources, NothingWithoutAModule) {
  // The precondition of the whole test: with a module left loaded, the null results below would
  // prove nothing.
  ASSERT_FALSE(IsOemModuleLoaded());
  EXPECT_FALSE(LoadOemIcon(2000).IsOk());
  EXPECT_FALSE(LoadOemIcon(2000, 16, 16, true).IsOk());
  // The bundle adds an icon just when it loaded, so two failed sizes leave it empty rather than
  // holding null icons.
  EXPECT_TRUE(LoadOemIconBundle(2000).IsEmpty());
  EXPECT_FALSE(LoadOemBitmap(3000).IsOk());
  EXPECT_FALSE(LoadOemColour(4000).IsOk());
  EXPECT_EQ(GetOemIdAlias(2000), -1);
  EXPECT_EQ(GetOemLocalizedFilePath("help.chm"), "");
  EXPECT_TRUE(GetOemLanguages().empty());
}

TEST(OemUiResources, ColoursAndAliases) {
  // '\xFF' is a character literal because the integer 0xFF would be a narrowing error in a braced
  // string where char is signed.
  const ScopedTestBranding branding({
      Colour(4000, {0x10, 0x20, 0x30, 0x00}),
      Colour(4001, {0x01, 0x02, 0x03, '\xFF'}),
      Colour(4002, {0x10, 0x20, 0x30}),
      Colour(4003, {0x10, 0x20, 0x30, 0x00, 0x00}),
      Alias(2000, {0x34, 0x12}),
      Alias(2001, {0x34, 0x12, 0x00, 0x00}),
      Alias(2002, {0x34}),
  });
  const struct {
    int id;
    bool valid;
    unsigned char red, green, blue;
  } colours[] = {
      {4000, true, 0x30, 0x20, 0x10},
      {4001, true, 0x03, 0x02, 0x01},  // the fourth byte is ignored
      {4002, false, 0, 0, 0},          // 3 bytes
      {4003, false, 0, 0, 0},          // 5 bytes
      {4004, false, 0, 0, 0},          // missing
  };
  for (const auto& c : colours) {
    SCOPED_TRACE(c.id);
    const wxColour colour = LoadOemColour(c.id);
    // An assertion, so that a wrong validity ends the test before the channels of an invalid
    // colour are read.
    ASSERT_EQ(colour.IsOk(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(colour.Red(), c.red);
    EXPECT_EQ(colour.Green(), c.green);
    EXPECT_EQ(colour.Blue(), c.blue);
  }

  // 60000 is a valid number itself, but 60000 + 10000 = 70000 exceeds 65535. With -5 it is the
  // reverse: 9995 would be valid, so the id has to be checked on its own.
  const struct {
    int id;
    int alias;
  } aliases[] = {
      {2000, 0x1234},
      {2001, -1},  // 4 bytes
      {2002, -1},  // 1 byte
      {2003, -1},  // missing
      {60000, -1},  // its alias number is past 16 bits
      {-5, -1},
  };
  for (const auto& c : aliases) EXPECT_EQ(GetOemIdAlias(c.id), c.alias) << c.id;
}

// Icon groups of red, blue and green images (4 bits, colour count 16 unless
// a case says otherwise) and the size each way of loading chooses.
TEST(OemUiResources, IconSizeChoice) {
  using testing_support::IconGroup;
  using testing_support::kGroupIconType;
  using testing_support::kIconType;
  using testing_support::SolidIconImage;
  // Group entries list width, height, colour count, bits and icon number. The alias bytes for 2500
  // (0x09C4) are 0xC4 and 0x09; the casts are needed because 0xC4 does not fit a signed char in a
  // braced list.
  std::vector<ResourceItem> items = {
      Resource(kIconType, 1, SolidIconImage(16, kRed)),
      Resource(kIconType, 2, SolidIconImage(32, kBlue)),
      Resource(kIconType, 3, SolidIconImage(48, kGreen)),
      Resource(kGroupIconType, 100, IconGroup({{16, 16, 16, 4, 1}, {32, 32, 16, 4, 2}, {48, 48, 16, 4, 3}})),
      // Only the 32 entry has a colour count.
      Resource(kGroupIconType, 101, IconGroup({{16, 16, 0, 4, 1}, {32, 32, 16, 4, 2}})),
      // The same with a byte too many.
      Resource(kGroupIconType, 102, IconGroup({{16, 16, 0, 4, 1}, {32, 32, 16, 4, 2}}) + std::string(1, '\0')),
      // No entry with a colour count.
      Resource(kGroupIconType, 103, IconGroup({{16, 16, 0, 32, 1}, {32, 32, 0, 32, 2}})),
      // An entry naming a missing image.
      Resource(kGroupIconType, 104, IconGroup({{16, 16, 16, 4, 9}})),
      // Equal sizes: the deeper image wins for the system's loader.
      Resource(kGroupIconType, 105, IconGroup({{32, 32, 16, 4, 2}, {32, 32, 16, 8, 3}})),
      // 2500 stands in for 2000.
      Resource(kGroupIconType, 2500, IconGroup({{16, 16, 16, 4, 3}})),
      Alias(2000, {static_cast<char>(2500 & 0xFF), static_cast<char>(2500 >> 8)}),
  };
  const ScopedTestBranding branding(items);
  // For 24 the widths 16 and 32 are both 8 away, so the best-size search keeps the first, red,
  // while the system's rule takes 32, blue. Group 102 is 35 bytes instead of 6 + 2 * 14 = 34: the
  // best-size search rejects it, and red shows the fallback ran, as a successful search would skip
  // the 16 entry and give blue. Group 105 ties at 32 x 32, and 8 bits beat 4, giving the green 48
  // image shrunk to 32. The last id would become 100 if cut to 16 bits, and that group exists.
  const struct {
    const char* name;
    int id, width, height;
    bool best;
    uint32_t colour;
    int side;  // 0: the null icon
  } cases[] = {
      {"best size, a tie between 16 and 32: the earlier", 100, 24, 24, true, kRed, 24},
      {"best size, nearest 48", 100, 44, 44, true, kGreen, 44},
      {"system loader: the smallest that covers 24", 100, 24, 24, false, kBlue, 24},
      {"system loader: exact", 100, 16, 16, false, kRed, 16},
      {"system loader: nothing covers 64, the largest", 100, 64, 64, false, kGreen, 64},
      {"default size", 100, -1, -1, false, kBlue, 32},
      {"best size skips entries without colour count", 101, 16, 16, true, kBlue, 16},
      {"the system loader does not", 101, 16, 16, false, kRed, 16},
      {"a group of the wrong length falls back to the system loader", 102, 16, 16, true, kRed, 16},
      {"no colour counts: the system loader at the size", 103, 16, 16, true, kRed, 16},
      {"no colour counts, no size: the default icon", 103, -1, -1, true, kBlue, 32},
      {"a missing image", 104, 16, 16, true, 1, 0},
      {"a missing image, system loader", 104, 16, 16, false, 1, 0},
      {"equal sizes: the deeper", 105, 32, 32, false, kGreen, 32},
      {"a missing group", 999, 16, 16, true, 1, 0},
      {"through the alias", 2000, 16, 16, false, kGreen, 16},
      {"a number past 16 bits", 0x10000 + 100, 16, 16, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wxIcon icon = LoadOemIcon(c.id, c.width, c.height, c.best);
    ASSERT_EQ(icon.IsOk(), c.side != 0);
    // Also valid for null icons: their rows expect the colour 1 that CentreColour returns for
    // them.
    EXPECT_EQ(CentreColour(icon), c.colour);
    if (c.side != 0) {
      EXPECT_EQ(icon.GetSize(), wxSize(c.side, c.side));
    }
  }

  const wxIconBundle bundle = LoadOemIconBundle(101);
  ASSERT_EQ(bundle.GetIconCount(), 2u);
  // FALLBACK_NONE makes the bundle return an icon of exactly this size or none, so a missing size
  // cannot be hidden by the other one.
  EXPECT_EQ(CentreColour(bundle.GetIcon(wxSize(16, 16), wxIconBundle::FALLBACK_NONE)), kRed);
  EXPECT_EQ(CentreColour(bundle.GetIcon(wxSize(32, 32), wxIconBundle::FALLBACK_NONE)), kBlue);
  // The group itself is readable, but its one entry names an image that does not exist, so both
  // sizes fail.
  EXPECT_TRUE(LoadOemIconBundle(104).IsEmpty());
}

TEST(OemUiResources, PngIconImages) {
  using testing_support::IconGroup;
  const ScopedTestBranding branding({
      Resource(testing_support::kIconType, 1, testing_support::SolidPng(64, 64, kGreen)),
      Resource(testing_support::kGroupIconType, 100, IconGroup({{64, 64, 0, 32, 1}})),
  });
  // The 64 entry covers 32 and is shrunk. Its colour count is 0, so the best-size search would
  // have skipped it and ended up in this same loader.
  const wxIcon icon = LoadOemIcon(100, 32, 32, false);
  ASSERT_TRUE(icon.IsOk());
  EXPECT_EQ(icon.GetSize(), wxSize(32, 32));
  EXPECT_EQ(CentreColour(icon), kGreen);
}

TEST(OemUiResources, Bitmaps) {
  testing_support::DibPicture picture;
  picture.icon = false;
  picture.width = 5;
  picture.height = 3;
  picture.bitCount = 24;
  // One value per pixel, 5 * 3 = 15. A 24-bit row of 5 pixels takes 15 bytes and is padded to 16,
  // so the reader has to honour row padding.
  picture.pixels.assign(15, 0x336699);
  testing_support::DibPicture mono;
  mono.icon = false;
  mono.width = 9;
  mono.height = 2;
  mono.bitCount = 1;
  mono.palette = {0x000000, 0xFFFFFF};
  // Palette indexes for 9 * 2 pixels. Nine 1-bit pixels spill into a second byte of the row.
  mono.pixels = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  // Resource 3001 has 20 bytes, less than the 40 of a BITMAPINFOHEADER. The alias bytes spell 3000
  // (0x0BB8), low byte first.
  const ScopedTestBranding branding({
      Resource(testing_support::kBitmapType, 3004, testing_support::BuildDib(mono)),
      Resource(testing_support::kBitmapType, 3000, testing_support::BuildDib(picture)),
      Resource(testing_support::kBitmapType, 3001, std::string(20, '\0')),
      Alias(3002, {static_cast<char>(3000 & 0xFF), static_cast<char>(3000 >> 8)}),
  });
  for (const int id : {3000, 3002}) {
    SCOPED_TRACE(id);
    const wxBitmap bitmap = LoadOemBitmap(id);
    ASSERT_TRUE(bitmap.IsOk());
    EXPECT_EQ(bitmap.GetSize(), wxSize(5, 3));
    // The last column and row, where a wrong row length would show first.
    EXPECT_EQ(PixelAt(bitmap.ConvertToImage(), 4, 2), 0x336699u);
  }
  EXPECT_FALSE(LoadOemBitmap(3001).IsOk());  // damaged
  EXPECT_FALSE(LoadOemBitmap(3003).IsOk());  // missing
  const wxBitmap monochrome = LoadOemBitmap(3004);
  ASSERT_TRUE(monochrome.IsOk());
  // A 1-bit source keeps depth 1; other depths become bitmaps of the screen's depth.
  EXPECT_EQ(monochrome.GetDepth(), 1);
  EXPECT_EQ(monochrome.GetSize(), wxSize(9, 2));
}

// The shipped module: every icon the library loads, at both sizes.
TEST(OemUiResources, TheShippedIcons) {
  const testing_support::ScopedBranding branding;
  ASSERT_TRUE(IsOemModuleLoaded());
  std::vector<wxImage> frames;
  for (const int id : {2000, 2200, 2201, 2202, 2203, 2204, 2205, 2206, 2207, 2300, 2301}) {
    SCOPED_TRACE(id);
    for (const int side : {kSmallIconSize, kLargeIconSize}) {
      const wxIcon icon = LoadOemIcon(id, side, side, false);
      ASSERT_TRUE(icon.IsOk()) << side;
      EXPECT_EQ(icon.GetSize(), wxSize(side, side));
    }
    const wxIconBundle bundle = LoadOemIconBundle(id);
    EXPECT_EQ(bundle.GetIconCount(), 2u);
    // Numbers 2200 to 2207 are the spinner's frames, kept at 16 x 16 for the comparison below.
    if (id >= 2200 && id <= 2207) {
      wxBitmap bitmap;
      bitmap.CopyFromIcon(LoadOemIcon(id, 16, 16, false));
      frames.push_back(bitmap.ConvertToImage());
    }
  }
  // The spinner ends at the first missing number.
  EXPECT_FALSE(LoadOemIcon(2208, 16, 16, false).IsOk());
  // Eight different frames, none a copy of another.
  for (size_t i = 0; i < frames.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a frame with itself.
    for (size_t j = i + 1; j < frames.size(); ++j) {
      // wxImage stores three bytes per pixel, so a 16 x 16 frame has 768. The explicit length
      // keeps zero bytes from ending the strings early.
      const size_t bytes = static_cast<size_t>(frames[i].GetWidth()) * frames[i].GetHeight() * 3;
      EXPECT_NE(std::string(reinterpret_cast<const char*>(frames[i].GetData()), bytes),
                std::string(reinterpret_cast<const char*>(frames[j].GetData()), bytes))
          << "frames " << i << " and " << j;
    }
  }
}

TEST(OemUiResources, LocalizedFilePath) {
  // No check reads the colour; the test needs just a loaded module and its folder.
  const ScopedTestBranding branding({Colour(4000, {0, 0, 0, 0})});
  const std::string directory = branding.Directory();
  // Files are created through the host's path, while the function answers with the Windows form of
  // the same folder.
  const wxString windowsDirectory = wxString(platform::testing::WindowsPathOf(directory));
  std::filesystem::create_directories(directory + "/de");
  std::filesystem::create_directories(directory + "/fr");
  platform::testing::WriteFileBytes(directory + "/help.chm", "plain");
  platform::testing::WriteFileBytes(directory + "/de/help.chm", "german");
  // Present in the de folder alone, so a search without tags must not find it.
  platform::testing::WriteFileBytes(directory + "/de/only.chm", "german");

  auto list = [](std::initializer_list<const char*> tags) {
    wxArrayString result;
    for (const char* tag : tags) result.Add(tag);
    return result;
  };
  const struct {
    const char* name;
    wxArrayString tags;
    const char* file;
    wxString expected;
  } cases[] = {
      {"no tags: the module folder", list({}), "help.chm", windowsDirectory + "\\help.chm"},
      {"no tags, no file", list({}), "only.chm", ""},
      {"the first language that has it", list({"fr", "de-DE", "de", ""}), "help.chm", windowsDirectory + "\\de\\help.chm"},
      {"the empty tag: the module folder, separator doubled", list({"fr", "", "de"}), "help.chm",
       windowsDirectory + "\\\\help.chm"},
      {"tags without the empty one never try the module folder", list({"fr", "hr"}), "help.chm", ""},
      {"in no folder", list({"fr", "de", ""}), "missing.chm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the module's own list through the reference, so no case sees the tags of the one
    // before. There is no de-DE folder, which makes that case move on to de.
    GetOemResources()->LanguageTags() = c.tags;
    EXPECT_EQ(GetOemLocalizedFilePath(c.file), c.expected);
  }
}

// The shipped module and the options section, as a program has them at
// start; the thread's interface languages are cleared again afterwards.
class LanguagePreferenceTest : public ::testing::Test {
 protected:
  // SetOemLanguagePreference reads the option mui, so the section has to exist before a test calls
  // it.
  void SetUp() override { InitOptionsSettings(); }
  void TearDown() override {
    ReleaseOptionsSettings();
    // The list belongs to the thread and outlives the fixture; left set, it would break a later
    // check that expects it empty.
    static_cast<void>(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr));
  }

  // Returns void because the ASSERT macros need it. A failure leaves this helper but not the
  // calling test.
  static void SetUserMui(const wxString& mui) {
    RegistryKey key(GetUserRegistryPath() + "\\options");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue("mui", mui));
    // Fresh sections read the registry afresh.
    ReleaseOptionsSettings();
    InitOptionsSettings();
  }

  // Built before SetUp and destroyed after TearDown, so the module outlives the options section.
  testing_support::ScopedBranding m_branding;
};

TEST_F(LanguagePreferenceTest, ASecondCallKeepsTheEarlierLanguageIdsFirst) {
  SetOemLanguagePreference("de-DE");
  const wxArrayString first = GetOemLanguages();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "de-DE");
  for (const char* tag : {"de", "", "en", "en-US"}) EXPECT_NE(first.Index(tag), wxNOT_FOUND) << tag;
  // A copy, since the second call appends to the module's own list.
  const std::vector<LANGID> firstIds = GetOemResources()->LanguageIds();
  ASSERT_FALSE(firstIds.empty());
  EXPECT_EQ(firstIds[0], 0x0407);

  SetOemLanguagePreference("hr-HR");
  const wxArrayString second = GetOemLanguages();
  EXPECT_EQ(second[0], "hr-HR");
  // Tags are replaced by each call, unlike the ids, which accumulate.
  EXPECT_EQ(second.Index("de-DE"), wxNOT_FOUND);
  const std::vector<LANGID>& ids = GetOemResources()->LanguageIds();
  // Also guards the next two lines, which step firstIds.size() places into ids.
  ASSERT_GT(ids.size(), firstIds.size());
  EXPECT_TRUE(std::equal(firstIds.begin(), firstIds.end(), ids.begin()));
  // Searches just the appended part: the id of hr-HR has to come after all the earlier ones.
  EXPECT_NE(std::find(ids.begin() + static_cast<ptrdiff_t>(firstIds.size()), ids.end(), 0x041A), ids.end());
  // Sorting a copy brings equal ids side by side, where adjacent_find can see them.
  std::vector<LANGID> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id listed twice";
}

TEST_F(LanguagePreferenceTest, TheChosenInterfaceLanguageGoesToTheThread) {
  SetOemLanguagePreference("");
  // With no interface language chosen, the function returns before it touches the thread.
  EXPECT_TRUE(platform::GetThreadUILanguages().empty());

  SetUserMui("de-DE");
  SetOemLanguagePreference("");
  // The language argument is empty here, so the first tag comes from the user's option.
  EXPECT_EQ(GetOemLanguages()[0], "de-DE");
  EXPECT_EQ(platform::GetThreadUILanguages(), std::vector<std::wstring>{L"de-DE"});
}

}  // namespace
