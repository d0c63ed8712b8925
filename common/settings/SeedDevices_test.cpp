/*
 * Runs the seed device lookups and directory calls against Linux directories and small tmpfs
 * volumes mapped to drive letters. The fixture stores a fixed machine id and user name before each
 * of its tests, which lets the seed directory's name be worked out on the Linux side and compared
 * with the result. Those tests write files through Linux paths, call the code with Windows roots
 * and look at the outcome from either side. The status word test needs no drives and stands
 * outside the fixture.
 */
#include "common/settings/SeedDevices.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/paths.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(SeedDevicesTest, StatusWordsAreReadExactly) {
  // The cases with -1 are near misses in case, a trailing blank, no text and spelling; they show
  // that the whole word must match.
  const struct {
    const char* word;
    int32_t state;
  } cases[] = {
      {"pending", 0},  {"shipped", 1},   {"seeding", 2},  {"seeded", 3},    {"received", 4}, {"loading", 5},
      {"loaded", 6},   {"canceling", 7}, {"canceled", 8}, {"completed", 9}, {"error", 10},   {"Shipped", -1},
      {"shipped ", -1}, {"", -1},        {"cancelled", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSeedState(c.word), c.state) << c.word;
}

// Drives of the machine root's drive map, each a small tmpfs of its own
// (a volume that keeps hard links, as a seed device's must), or a plain
// directory where the test needs no volume of its own.
class SeedDeviceDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      RegistryKey root(GetMachineRegistryPath());
      ASSERT_TRUE(root.Create());
      MemoryBuffer id;
      // These two bytes give the "5eed" that SeedDirectory expects at the end of the directory
      // name.
      id.AppendData("\x5e\xed", 2);
      ASSERT_TRUE(root.SetBinaryValue("MachineId", id));
    }
    testing_support::InitServiceSettings();
    SetAccountUserName("alice");
  }
  void TearDown() override {
    mounts_.clear();
    testing_support::ReleaseServiceSettings();
  }

  // Maps the letter to a fresh tmpfs; the Linux directory.
  std::string MountDrive(wchar_t letter, const std::string& size = "1m") {
    const std::string directory = platform::testing::MakeTestDirectory(std::string("drive-") + char(letter));
    mounts_.push_back(std::make_unique<platform::testing::ScopedTmpfsMount>(directory, size));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(mounts_.back()->Mounted()) << mounts_.back()->Why();
    EXPECT_TRUE(platform::SetDriveMapping(letter, directory));
    RefreshVolumeTable();
    return directory;
  }
  std::string PlainDrive(wchar_t letter) {
    const std::string directory = platform::testing::MakeTestDirectory(std::string("plain-") + char(letter));
    EXPECT_TRUE(platform::SetDriveMapping(letter, directory));
    RefreshVolumeTable();
    return directory;
  }
  // Builds the expected path without GetSeedDirectoryName, so the two can be checked against each
  // other.
  static std::string SeedDirectory(const std::string& linuxRoot) {
    return linuxRoot + "/" + std::string(Sha1HexOfString(GetQualifiedUserName()).utf8_str()) + "-5eed";
  }

  testing_support::ScopedBranding branding_;
  // Held by pointer so that growth of the vector doesn't move a live mount.
  std::vector<std::unique_ptr<platform::testing::ScopedTmpfsMount>> mounts_;
};

TEST_F(SeedDeviceDrivesTest, TheDeviceIdFileHoldsTheIdAndOneLineFeed) {
  const std::string root = PlainDrive(L'S');
  // A null id means that all of the content but its last byte is expected. The two long cases sit
  // on either side of the limit: 4094 letters and a line feed are 4095 bytes and pass, one letter
  // more fills the 4096-byte buffer and is refused. The last case is one accented letter in two
  // UTF-8 bytes, neither of them an allowed character.
  const struct {
    std::string content;
    const char* id;
  } cases[] = {
      {"AB12 34\n", "AB12 34"},      {"AB12 34\r\n", ""},        {"AB12 34", ""},       {"\n", ""},
      {"x\n\n", ""},                 {"AB-12\n", ""},            {std::string(4094, 'z') + "\n", nullptr},
      {std::string(4095, 'z') + "\n", ""},                       {"\xc3\xa9\n", ""},
  };
  for (const auto& c : cases) {
    platform::testing::WriteFileBytes(root + "/seed-dev.id", c.content);
    const std::string expected = c.id ? c.id : c.content.substr(0, c.content.size() - 1);
    EXPECT_EQ(std::string(ReadSeedDeviceId("S:\\").utf8_str()), expected) << c.content.size();
  }
  fs::remove(root + "/seed-dev.id");
  EXPECT_EQ(ReadSeedDeviceId("S:\\"), "");
}

TEST_F(SeedDeviceDrivesTest, DrivesAreFoundByTheirIdsInRootOrder) {
  const std::string r = MountDrive(L'R');
  const std::string t = MountDrive(L'T');
  const std::string u = PlainDrive(L'U');
  platform::testing::WriteFileBytes(r + "/seed-dev.id", "TWIN\n");
  platform::testing::WriteFileBytes(t + "/seed-dev.id", "TWIN\n");
  platform::testing::WriteFileBytes(u + "/seed-dev.id", "ONE\n");
  const std::set<wxString> roots = DetectSeedDevices();
  // Only membership is checked, so further drives in the map do no harm.
  EXPECT_TRUE(roots.count("R:\\") && roots.count("T:\\") && roots.count("U:\\"));
  EXPECT_EQ(FindSeedDevice("TWIN"), "R:\\") << "the first in root order";
  EXPECT_EQ(FindSeedDevice("ONE"), "U:\\");
  EXPECT_EQ(FindSeedDevice("NONE"), "");
  const SeedDeviceMap devices = GetSeedDevices();
  // Three id files but two ids, so two entries.
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at("TWIN"), "T:\\") << "the last in root order";
  EXPECT_EQ(GetSeedDeviceId("T:\\"), "TWIN");
  // T: took over the shared id, so R: is no longer in the map.
  EXPECT_EQ(GetSeedDeviceId("R:\\", &devices), "");
  EXPECT_EQ(GetSeedDeviceId("U:\\", &devices), "ONE");
  // The file systems the store can be made on.
  EXPECT_EQ(GetFileSystemName("R:\\"), "tmpfs");
  EXPECT_TRUE(SupportsHardLinks("tmpfs"));
  EXPECT_TRUE(SupportsHardLinks("NTFS"));
  EXPECT_FALSE(SupportsHardLinks("vfat"));
  EXPECT_FALSE(SupportsHardLinks("exfat"));
  EXPECT_FALSE(SupportsHardLinks(""));
}

TEST_F(SeedDeviceDrivesTest, TheSeedDirectoryIsMadeStampedAndRemovedWithoutLeavingIt) {
  const std::string s = MountDrive(L'S');
  const std::string directory = SeedDirectory(s);
  EXPECT_EQ(GetSeedDirectoryName("S:\\"), platform::testing::WindowsPathOf(directory));
  EXPECT_TRUE(RemoveSeedDirectory("S:\\")) << "none there yet";
  EXPECT_FALSE(IsSeedDirectoryReady("S:\\"));
  ASSERT_TRUE(CreateSeedDirectory("S:\\"));
  ASSERT_TRUE(CreateSeedDirectory("S:\\")) << "an existing one is fine";
  EXPECT_FALSE(IsSeedDirectoryReady("S:\\")) << "no version stamp yet";
  ASSERT_TRUE(WriteSeedClientVersion("S:\\"));
  EXPECT_TRUE(IsSeedDirectoryReady("S:\\"));
  EXPECT_EQ(platform::testing::ReadFileBytes(directory + "/client.ver"),
            std::string(FormatProductVersion(".", false).utf8_str()) + "\n");

  // Data, a read-only file and links that lead out of the seed directory.
  const std::string outside = platform::testing::MakeTestDirectory("outside");
  platform::testing::WriteFileBytes(outside + "/precious", "keep");
  fs::create_directories(directory + "/dat/ab/cd");
  platform::testing::WriteFileBytes(directory + "/dat/ab/cd/f.0.h.dat", "data");
  platform::testing::WriteFileBytes(directory + "/dat/ab/readonly", "r");
  fs::permissions(directory + "/dat/ab/readonly", fs::perms::owner_read);
  // One link to a directory and one to a file, as the two are removed by different calls.
  fs::create_directory_symlink(outside, directory + "/dat/out");
  fs::create_symlink(outside + "/precious", directory + "/dat/ab/file-link");
  EXPECT_TRUE(RemoveSeedDirectory("S:\\"));
  // symlink_status looks at the entry itself, so a leftover link would count as existing even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory)));
  EXPECT_EQ(platform::testing::ReadFileBytes(outside + "/precious"), "keep");

  // A seed directory that is itself a link: the link goes, not what it names.
  fs::create_directory_symlink(outside, directory);
  // The link is taken off before any listing starts, which is why the file behind it survives.
  EXPECT_TRUE(RemoveSeedDirectory("S:\\"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory)));
  EXPECT_EQ(platform::testing::ReadFileBytes(outside + "/precious"), "keep");
}

TEST_F(SeedDeviceDrivesTest, TheTemporaryDirectoriesAreOnePerVolumeWithTheirIds) {
  const std::string r = MountDrive(L'R');
  const std::string s = MountDrive(L'S');
  ASSERT_TRUE(platform::SetDriveMapping(L'V', s));  // a second drive on the volume of S:
  RefreshVolumeTable();
  // S: and V: lead to the same Linux directory, so the call for V: finds the directory already
  // made.
  for (const char* root : {"R:\\", "S:\\", "V:\\"}) ASSERT_TRUE(CreateSeedDirectory(root));
  // Three devices go in and two come out: S: and V: share a volume, and the entry kept is the one
  // for S:, whose path sorts first.
  const TempDirList dirs = GetSeedTempDirs({{"ID-R", "R:\\"}, {"ID-S", "S:\\"}, {"ID-V", "V:\\"}});
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].directory, GetSeedDirectoryName("R:\\") + "\\Temp\\");
  EXPECT_EQ(dirs[0].seedDeviceId, "ID-R");
  EXPECT_EQ(dirs[1].seedDeviceId, "ID-S");
  EXPECT_TRUE(fs::is_directory(SeedDirectory(r) + "/Temp"));
  wxString device;
  // MakeTempFileName takes a pointer to a list it may change, so it gets a copy of the const
  // result.
  TempDirList list = dirs;
  const wxString name = MakeTempFileName("", false, -1, &list, &device);
  EXPECT_FALSE(name.empty());
  // Either volume may be chosen, so the expected id follows from the drive letter of the name.
  EXPECT_EQ(device, name.StartsWith("R:") ? "ID-R" : "ID-S");
}

}  // namespace
