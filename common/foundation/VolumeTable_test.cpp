#include "common/foundation/VolumeTable.h"

#include "common/foundation/PlatformInfo.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedEntryPoint.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/volumes.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

void PrintTo(const DevicePath& devicePath, std::ostream* out) {
  *out << "{device \"" << devicePath.device << "\", path \"" << devicePath.path << "\"}";
}

namespace {

using platform::testing::MakeTestDirectory;
using platform::testing::ScopedTmpfsMount;
using testing_support::AsFarProc;
using testing_support::CapturingLog;
using testing_support::ScopedEntryPoint;

// The layer numbers its volumes in map order, then the mounts inside the
// drives (platform/volumes.h): with C: and Q: mapped, Q: is the second and a
// mount inside Q: the third.
const wxString kDriveC = "\\Device\\HarddiskVolume1";
const wxString kDriveQ = "\\Device\\HarddiskVolume2";
const wxString kInner = "\\Device\\HarddiskVolume3";

std::wstring VolumeGuidPathOf(const wchar_t* mountPath) {
  wchar_t name[64] = {};
  if (!GetVolumeNameForVolumeMountPointW(mountPath, name, 64)) return std::wstring();
  return name;
}

StringHashSet SetOf(std::initializer_list<const char*> texts) {
  StringHashSet set;
  for (const char* text : texts) set.insert(text);
  return set;
}

// C: and Q: each mapped to a fresh folder of their own, so that the table
// holds exactly what a test puts there; optionally a tmpfs mounted in Q:'s
// folder at Q:\inner\, unmounted again when the test ends, also when it
// fails.
class VolumeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::SetDriveMapping(L'C', MakeTestDirectory("c")));
    root_ = MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  }

  // False (and the reason) when this process may not mount.
  bool MountInner(std::string& why) {
    inner_ = root_ + "/inner";
    mount_ = std::make_unique<ScopedTmpfsMount>(inner_);
    why = mount_->Why();
    return mount_->Mounted();
  }

  std::string root_;
  std::string inner_;
  std::unique_ptr<ScopedTmpfsMount> mount_;
};

#define MOUNT_INNER_OR_SKIP()                 \
  do {                                        \
    std::string why;                          \
    if (!MountInner(why)) GTEST_SKIP() << why; \
  } while (0)

TEST_F(VolumeTableTest, RefreshListsTheDriveAndTheMountInsideIt) {
  MOUNT_INNER_OR_SKIP();
  RefreshVolumeTable();

  EXPECT_EQ(GetFixedMountPaths(), SetOf({"C:\\", "Q:\\", "Q:\\inner\\"}));
  EXPECT_TRUE(IsKnownDevice(kDriveQ));
  EXPECT_TRUE(IsKnownDevice(kInner));
  EXPECT_FALSE(IsKnownDevice("\\Device\\HarddiskVolume4"));
  EXPECT_EQ(GetMountPathForDevice(kDriveC), "C:\\");
  EXPECT_EQ(GetMountPathForDevice(kDriveQ), "Q:\\");
  EXPECT_EQ(GetMountPathForDevice(kInner), "Q:\\inner\\");
  EXPECT_EQ(GetMountPathForDevice("\\Device\\Nothing"), "");
  EXPECT_FALSE(IsRemovableOrNetworkPath("Q:\\inner\\x"));

  // The file system as the system reports it: the real Linux type.
  EXPECT_EQ(GetFileSystemName("Q:\\inner\\"), "tmpfs");
  EXPECT_FALSE(GetFileSystemName("Q:\\").empty());
  std::filesystem::create_directories(root_ + "/plain");
  EXPECT_EQ(GetFileSystemName("Q:\\plain\\"), "");
  EXPECT_EQ(GetFileSystemName("R:\\"), "");
  EXPECT_FALSE(HasNtfsVolume());

  // A rebuild follows the system: the mount gone, its entries go too.
  mount_.reset();
  RefreshVolumeTable();
  EXPECT_EQ(GetFixedMountPaths(), SetOf({"C:\\", "Q:\\"}));
  EXPECT_FALSE(IsKnownDevice(kInner));
}

TEST_F(VolumeTableTest, SplitAndJoinRoundTripOnTheDriveAndThroughTheMount) {
  MOUNT_INNER_OR_SKIP();
  RefreshVolumeTable();
  struct Case {
    const char* path;
    const wxString& device;
    const char* rest;
    const char* joined;
  } cases[] = {
      {"Q:", kDriveQ, "\\", "Q:\\"},
      {"Q:\\", kDriveQ, "\\", "Q:\\"},
      {"Q:\\Users\\ann", kDriveQ, "\\Users\\ann", "Q:\\Users\\ann"},
      {"Q:\\dir\\f.txt", kDriveQ, "\\dir\\f.txt", "Q:\\dir\\f.txt"},
      {"Q:\\innermost\\x", kDriveQ, "\\innermost\\x", "Q:\\innermost\\x"},
      {"Q:\\inner", kInner, "\\", "Q:\\inner\\"},
      {"Q:\\inner\\", kInner, "\\", "Q:\\inner\\"},
      {"Q:\\inner\\x.txt", kInner, "\\x.txt", "Q:\\inner\\x.txt"},
      {"Q:\\inner\\sub\\x.txt", kInner, "\\sub\\x.txt", "Q:\\inner\\sub\\x.txt"},
      {"C:\\Windows", kDriveC, "\\Windows", "C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const DevicePath split = SplitDevicePath(c.path);
    EXPECT_EQ(split, DevicePath(c.device, c.rest));
    EXPECT_EQ(JoinDevicePath(split), c.joined);
    EXPECT_EQ(SplitDevicePath(JoinDevicePath(split)), split);
  }

  // The NT side: a device path from the driver's log names the same file.
  const DevicePath fromNt = SplitNtPath(kInner + "\\sub\\x.txt");
  EXPECT_EQ(fromNt, DevicePath(kInner, "sub\\x.txt"));
  EXPECT_EQ(JoinDevicePath(fromNt), "Q:\\inner\\sub\\x.txt");
  EXPECT_EQ(JoinDevicePath(DevicePath(kDriveQ, "Users")), "Q:\\Users");
  EXPECT_EQ(JoinDevicePath(DevicePath(kDriveQ, "")), "Q:\\");
}

TEST(VolumeTable, JoinGoesThroughTheVolumesFirstListedMountPath) {
  // C: left at its default, the whole Linux tree: a mount inside Q:'s folder
  // then lies on C: as well, and C:'s folder path is listed first.
  const std::string root = MakeTestDirectory("q");
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', root));
  ScopedTmpfsMount mount(root + "/inner");
  if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
  RefreshVolumeTable();

  wxString throughC = "C:" + wxString(root + "/inner/x.txt");
  throughC.Replace("/", "\\");
  const DevicePath split = SplitDevicePath("Q:\\inner\\x.txt");
  EXPECT_EQ(split.path, "\\x.txt");
  EXPECT_FALSE(split.device.empty());
  EXPECT_EQ(JoinDevicePath(split), throughC);
  EXPECT_EQ(SplitDevicePath(throughC), split);
  EXPECT_EQ(GetFixedMountPaths().count("Q:\\inner\\"), 1u);
}

TEST_F(VolumeTableTest, UncAndVolumeGuidRootsAreTheirOwnDevices) {
  RefreshVolumeTable();
  struct Split {
    const char* path;
    const char* device;
    const char* rest;
  } splits[] = {
      {"\\\\server\\share\\dir\\f", "\\\\server\\share\\", "\\dir\\f"},
      {"\\\\server\\share", "\\\\server\\share\\", "\\"},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SplitDevicePath(c.path), DevicePath(c.device, c.rest));
  }

  // Exactly one backslash between such a root and the path. (The design's
  // plain concatenation gave \\server\share\\dir.)
  struct Join {
    const char* device;
    const char* path;
    const char* joined;
  } joins[] = {
      {"\\\\server\\share\\", "\\dir\\f", "\\\\server\\share\\dir\\f"},
      {"\\\\server\\share\\", "dir", "\\\\server\\share\\dir"},
      {"\\\\server\\share", "\\dir", "\\\\server\\share\\dir"},
      {"\\\\server\\share", "dir", "\\\\server\\share\\dir"},
      {"\\\\server\\share\\", "\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\", "", "\\\\server\\share\\"},
      {"\\Device\\Nothing", "\\x", ""},
      {"", "\\x", ""},
  };
  for (const Join& c : joins) {
    SCOPED_TRACE(testing::Message() << c.device << " + " << c.path);
    EXPECT_EQ(JoinDevicePath(DevicePath(c.device, c.path)), c.joined);
  }
  EXPECT_EQ(JoinDevicePath(SplitDevicePath("\\\\server\\share\\dir\\f")), "\\\\server\\share\\dir\\f");

  // A path through a volume's GUID path: the table keys drive roots, so the
  // GUID root stands for itself.
  const wxString guidPath = VolumeGuidPathOf(L"Q:\\");
  ASSERT_FALSE(guidPath.empty());
  const DevicePath split = SplitDevicePath(guidPath + "dir\\f");
  EXPECT_EQ(split, DevicePath(guidPath, "\\dir\\f"));
  EXPECT_EQ(JoinDevicePath(split), guidPath + "dir\\f");
}

TEST_F(VolumeTableTest, PathsOfVolumesNotInTheTable) {
  RefreshVolumeTable();
  // A drive mapped since the refresh: the system knows its volume, the
  // table does not.
  ASSERT_TRUE(platform::SetDriveMapping(L'P', MakeTestDirectory("p")));
  EXPECT_EQ(SplitDevicePath("P:\\x"), DevicePath("", "\\x"));
  EXPECT_EQ(SplitDevicePath("P:"), DevicePath("", "\\"));

  // A drive the system does not know: logged, and the empty device path.
  CapturingLog log;
  EXPECT_EQ(SplitDevicePath("R:\\x"), DevicePath());
  EXPECT_TRUE(log.Contains("Failed to determine volume for R:\\x: 3")) << log.Messages().size();

  wxString volumePath = "unchanged", rest = "unchanged";
  EXPECT_FALSE(SplitVolumePath("R:\\x", volumePath, rest));
}

TEST_F(VolumeTableTest, SplitVolumePathKeepsTheVolumePathsBackslash) {
  MOUNT_INNER_OR_SKIP();
  struct Case {
    const char* path;
    const char* volumePath;
    const char* rest;
  } cases[] = {
      {"Q:\\Users\\ann", "Q:\\", "\\Users\\ann"},
      {"Q:\\", "Q:\\", "\\"},
      {"Q:", "Q:\\", "\\"},
      {"Q:\\inner\\Data\\x", "Q:\\inner\\", "\\Data\\x"},
      {"Q:\\inner", "Q:\\inner\\", "\\"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\", "\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    wxString volumePath, rest;
    ASSERT_TRUE(SplitVolumePath(c.path, volumePath, rest));
    EXPECT_EQ(volumePath, c.volumePath);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(VolumeTable, SplitNtPathNeedsTheBackslashAfterTheDevice) {
  // Twenty drives, C: to V:, so that \Device\HarddiskVolume20 is one.
  for (wchar_t letter = L'C'; letter <= L'V'; ++letter)
    ASSERT_TRUE(platform::SetDriveMapping(letter, MakeTestDirectory(std::string(1, static_cast<char>(letter)))));
  RefreshVolumeTable();
  ASSERT_EQ(GetMountPathForDevice("\\Device\\HarddiskVolume20"), "V:\\");
  struct Case {
    const char* ntPath;
    const char* device;
    const char* path;
  } cases[] = {
      {"\\Device\\HarddiskVolume2\\a\\b", "\\Device\\HarddiskVolume2", "a\\b"},
      {"\\Device\\HarddiskVolume20\\a", "\\Device\\HarddiskVolume20", "a"},
      {"\\Device\\HarddiskVolume2\\", "\\Device\\HarddiskVolume2", ""},
      {"\\Device\\HarddiskVolume2", "", "\\Device\\HarddiskVolume2"},
      {"\\Device\\HarddiskVolume21\\a", "", "\\Device\\HarddiskVolume21\\a"},
      {"\\device\\harddiskvolume2\\a", "", "\\device\\harddiskvolume2\\a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ntPath);
    EXPECT_EQ(SplitNtPath(c.ntPath), DevicePath(c.device, c.path));
  }
  EXPECT_EQ(JoinDevicePath(SplitNtPath("\\Device\\HarddiskVolume20\\a")), "V:\\a");
}

TEST_F(VolumeTableTest, HarddiskVolume2NeverTakesHarddiskVolume20) {
  RefreshVolumeTable();
  ASSERT_TRUE(IsKnownDevice(kDriveQ));
  ASSERT_FALSE(IsKnownDevice("\\Device\\HarddiskVolume20"));
  EXPECT_EQ(SplitNtPath("\\Device\\HarddiskVolume20\\a"), DevicePath("", "\\Device\\HarddiskVolume20\\a"));
  EXPECT_EQ(SplitNtPath(kDriveQ + "\\a\\b"), DevicePath(kDriveQ, "a\\b"));
}

TEST_F(VolumeTableTest, RemovableAndNetworkPaths) {
  RefreshVolumeTable();
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"\\\\srv\\share", true},
      {"\\\\srv\\share\\x", true},
      {"\\\\srv", true},
      {"\\\\", true},
      {"\\\\?\\C:\\x", false},
      {"\\\\.\\pipe\\x", false},
      {"\\x", false},
      {"Q:\\x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsRemovableOrNetworkPath(c.path), c.expected);
  }
  EXPECT_FALSE(IsNotUncPath("\\\\srv\\share"));
  EXPECT_TRUE(IsNotUncPath("Q:\\x"));
  EXPECT_TRUE(IsNotUncPath("\\x"));
}

TEST_F(VolumeTableTest, ARemovableDriveIsNotFixed) {
  // The layer calls a drive removable when its mount lies below /media,
  // where desktops mount removable media. That is the host's /media, so
  // only in a mount namespace of this process: a tmpfs hides /media there,
  // and the stick is a tmpfs inside it.
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  if (!std::filesystem::exists("/media")) GTEST_SKIP() << "no /media";
  ScopedTmpfsMount media("/media");
  if (!media.Mounted()) GTEST_SKIP() << media.Why();
  ScopedTmpfsMount stick("/media/stick");
  ASSERT_TRUE(stick.Mounted()) << stick.Why();
  ASSERT_TRUE(platform::SetDriveMapping(L'E', "/media/stick"));
  ASSERT_EQ(GetDriveTypeW(L"E:\\"), DRIVE_REMOVABLE);
  RefreshVolumeTable();

  EXPECT_EQ(GetFixedMountPaths(), SetOf({"C:\\", "Q:\\"}));
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"E:\\x", true},
      {"E:\\", true},
      {"e:\\x", false},  // the table compares case-sensitively
      {"E:", false},
      {"Q:\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsRemovableOrNetworkPath(c.path), c.expected);
  }
  EXPECT_EQ(SplitDevicePath("E:\\x"), DevicePath("", "\\x"));
}

TEST_F(VolumeTableTest, LongPaths) {
  std::filesystem::create_directories(root_ + "/Program Files/sub");
  struct Case {
    const char* path;
    const char* longPath;
  } cases[] = {
      {"Q:\\Program Files", "Q:\\Program Files"},
      {"q:\\Program Files\\sub", "Q:\\Program Files\\sub"},
      {"q:\\", "Q:\\"},
      {"Q:\\missing", ""},
      {"Q:\\missing\\deeper", ""},
      {"R:\\x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetLongPath(c.path), c.longPath);
  }
}

TEST_F(VolumeTableTest, NormalizeDevicePathKeepsTheInputsForm) {
  MOUNT_INNER_OR_SKIP();
  std::filesystem::create_directories(root_ + "/dir");
  std::filesystem::create_directories(inner_ + "/sub");
  RefreshVolumeTable();
  struct Case {
    DevicePath input;
    DevicePath expected;
  } cases[] = {
      {{kDriveQ, "\\dir"}, {kDriveQ, "\\dir"}},
      {{kDriveQ, "dir"}, {kDriveQ, "dir"}},  // as split from an NT path
      {{kDriveQ, "\\"}, {kDriveQ, "\\"}},
      {{kInner, "\\sub"}, {kInner, "\\sub"}},
      {{kInner, "sub"}, {kInner, "sub"}},
      {{kDriveQ, "\\missing"}, {kDriveQ, "\\missing"}},  // no long form: a copy
      {{"\\Device\\Nothing", "\\x"}, {"\\Device\\Nothing", "\\x"}},
      {{"\\\\server\\share\\", "\\x"}, {"\\\\server\\share\\", "\\x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(NormalizeDevicePath(c.input), c.expected);
  }
}

TEST_F(VolumeTableTest, IsMountPointFindsFolderMountsOnly) {
  MOUNT_INNER_OR_SKIP();
  std::filesystem::create_directories(root_ + "/plain");
  ASSERT_EQ(::symlink(inner_.c_str(), (root_ + "/link").c_str()), 0);
  RefreshVolumeTable();
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"Q:\\inner", true},
      {"Q:\\inner\\", true},
      {"Q:\\", false},  // a drive root carries no reparse attribute
      {"Q:", false},
      {"Q:\\plain", false},
      {"Q:\\missing", false},
      {"Q:\\link", false},  // a junction to the mount is a reparse point, not a mount path
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsMountPoint(c.path), c.expected);
  }
  // A drive whose directory is reached through a link: its root reads as a
  // reparse point, and is still no mount point.
  ASSERT_TRUE(platform::SetDriveMapping(L'R', root_ + "/link"));
  RefreshVolumeTable();
  EXPECT_FALSE(IsMountPoint("R:\\"));
  EXPECT_FALSE(IsMountPoint("R:"));
  EXPECT_TRUE(IsMountPoint("Q:\\inner"));

  // Read as a junction, a mount point names its volume.
  wxString target;
  ASSERT_TRUE(ReadJunction("Q:\\inner", target));
  EXPECT_EQ(target, wxString(VolumeGuidPathOf(L"Q:\\inner\\")).Mid(4));
}

TEST_F(VolumeTableTest, JunctionsRoundTrip) {
  const std::string d = MakeTestDirectory("d");
  std::filesystem::create_directories(d + "/dir/marker");
  ASSERT_TRUE(platform::SetDriveMapping(L'D', d));
  std::filesystem::create_directories(root_ + "/existing");
  std::filesystem::create_directories(root_ + "/full/x");

  struct Case {
    const char* directory;
    const char* target;
    const char* readBack;
  } cases[] = {
      {"Q:\\root", "D:\\", "D:\\"},             // a drive root keeps its backslash
      {"Q:\\dir", "D:\\dir\\", "D:\\dir"},      // any other target loses it
      {"Q:\\plain", "D:\\dir", "D:\\dir"},
      {"Q:\\existing", "D:\\dir", "D:\\dir"},  // an empty directory that was there
      {"Q:\\dotted", "D:\\dir\\..\\dir\\.", "D:\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    ASSERT_TRUE(CreateJunction(c.directory, c.target)) << GetLastError();
    EXPECT_EQ(GetFileAttributesW(wxString(c.directory).wc_str()),
              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    wxString target;
    ASSERT_TRUE(ReadJunction(c.directory, target)) << GetLastError();
    EXPECT_EQ(target, c.readBack);
  }
  // The junction leads where it says.
  EXPECT_EQ(GetFileAttributesW(L"Q:\\dir\\marker"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  EXPECT_FALSE(CreateJunction("Q:\\full", "D:\\dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(CreateJunction("Q:\\missing\\deeper", "D:\\dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // Reading what is no junction fails, and says why.
  const std::string file = root_ + "/file.txt";
  std::filesystem::create_directories(root_ + "/plaindir");
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(::symlink(file.c_str(), (root_ + "/filelink").c_str()), 0);
  struct Bad {
    const char* directory;
    DWORD error;
  } bad[] = {
      {"Q:\\plaindir", ERROR_NOT_A_REPARSE_POINT},
      {"Q:\\filelink", ERROR_INVALID_PARAMETER},  // a file symbolic link, not a junction
      {"Q:\\absent", ERROR_FILE_NOT_FOUND},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.directory);
    wxString target = "unchanged";
    EXPECT_FALSE(ReadJunction(b.directory, target));
    EXPECT_EQ(GetLastError(), b.error);
  }
  wxString target = "unchanged";
  EXPECT_FALSE(ReadJunction("Q:\\plaindir", target));
  EXPECT_EQ(target, "");
}

TEST_F(VolumeTableTest, QuerySymbolicLinkTargetFollowsNativeLinks) {
  struct Case {
    const char* name;
    const wxString target;
  } cases[] = {
      {"\\??\\Q:", kDriveQ},
      {"\\DosDevices\\q:", kDriveQ},  // opened without regard to case
      {"\\GLOBAL??\\C:", kDriveC},
      {"\\Device\\HarddiskVolume2", kDriveQ},  // a device, no link: itself
      {"\\??\\R:", "\\??\\R:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuerySymbolicLinkTarget(c.name), c.target);
  }
  const std::wstring guidPath = VolumeGuidPathOf(L"Q:\\");
  ASSERT_FALSE(guidPath.empty());
  EXPECT_EQ(QuerySymbolicLinkTarget("\\??\\" + wxString(guidPath.substr(4, guidPath.size() - 5))), kDriveQ);

  // Without the native entry points every name stands for itself.
  ScopedEntryPoint absent("NtOpenSymbolicLinkObject", nullptr);
  EXPECT_EQ(QuerySymbolicLinkTarget("\\??\\Q:"), "\\??\\Q:");
}

// --- Failures while reading the mount point names ---------------------------

BOOL FailWithAccessDenied(LPCWSTR, LPWSTR, DWORD, PDWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL SizeThenFail(LPCWSTR, LPWSTR buffer, DWORD, PDWORD returnLength) {
  if (!buffer) {
    *returnLength = 10;
    SetLastError(ERROR_MORE_DATA);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return FALSE;
}

BOOL SucceedWithoutBuffer(LPCWSTR, LPWSTR, DWORD, PDWORD returnLength) {
  *returnLength = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The names, but with a reported length that stops inside the list: the
// walk ends there (Q:\ stays out).
BOOL ShortList(LPCWSTR, LPWSTR buffer, DWORD bufferLength, PDWORD returnLength) {
  static const wchar_t kList[] = L"C:\\\0Q:\\\0";
  const DWORD length = 4;  // "C:\" and its NUL
  if (!buffer || bufferLength < length) {
    *returnLength = length;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(kList, kList + length, buffer);
  *returnLength = length;
  return TRUE;
}

TEST_F(VolumeTableTest, MountNameFailuresAreLoggedAndTheVolumeSkipped) {
  const wxString guidC = VolumeGuidPathOf(L"C:\\");
  const wxString guidQ = VolumeGuidPathOf(L"Q:\\");
  ASSERT_FALSE(guidQ.empty());
  struct Case {
    BOOL (*standIn)(LPCWSTR, LPWSTR, DWORD, PDWORD);
    wxString line;  // for Q:'s volume
  } cases[] = {
      {&FailWithAccessDenied, "Failed to retrieve mount point names for volume " + guidQ + ": 00000005"},
      {&SizeThenFail, "Failed to retrieve mount point names for volume " + guidQ + ": 00000057 [2]"},
      {&SucceedWithoutBuffer, "Failed to retrieve mount point names for volume " + guidQ + ": 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CapturingLog log;
    {
      ScopedEntryPoint standIn("GetVolumePathNamesForVolumeNameW", AsFarProc(c.standIn));
      RefreshVolumeTable();
    }
    EXPECT_TRUE(GetFixedMountPaths().empty());
    // One line for each volume, in volume order: C:'s, then Q:'s.
    wxString lineForC = c.line;
    lineForC.Replace(guidQ, guidC);
    EXPECT_EQ(log.Messages(), (std::vector<wxString>{lineForC, c.line}));
  }

  // The walk stops at the reported length even when more names follow.
  CapturingLog log;
  {
    ScopedEntryPoint standIn("GetVolumePathNamesForVolumeNameW", AsFarProc(&ShortList));
    RefreshVolumeTable();
  }
  EXPECT_EQ(GetFixedMountPaths(), SetOf({"C:\\"}));
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(VolumeTableTest, Windows2000BuildsTheTableFromDrivesAndMountPoints) {
  MOUNT_INNER_OR_SKIP();
  RefreshVolumeTable();
  const StringHashSet xp = GetFixedMountPaths();
  const DevicePath xpSplit = SplitDevicePath("Q:\\inner\\x");

  platform::testing::WriteSystemConf("windows.version=5.0.2195\n");
  ASSERT_TRUE(IsWindows2000());
  RefreshVolumeTable();
  // The same table from the drive letters and the mount points of each
  // volume as from the volumes' path names.
  EXPECT_EQ(GetFixedMountPaths(), xp);
  EXPECT_EQ(SplitDevicePath("Q:\\inner\\x"), xpSplit);
  EXPECT_EQ(GetMountPathForDevice(kInner), "Q:\\inner\\");
  EXPECT_EQ(GetMountPathForDevice(kDriveQ), "Q:\\");

  // A mount inside a volume without a drive letter is named from that
  // volume's GUID path; a drive whose folder is missing counts as not fixed.
  ScopedTmpfsMount deeper(inner_ + "/deeper");
  ASSERT_TRUE(deeper.Mounted()) << deeper.Why();
  ASSERT_TRUE(platform::SetDriveMapping(L'M', root_ + "/missing"));
  // The fifth volume: C:, M:, Q: and Q:\inner\ come first.
  const wxString kDeeper = "\\Device\\HarddiskVolume5";
  const wxString innerGuid = VolumeGuidPathOf(L"Q:\\inner\\");
  ASSERT_FALSE(innerGuid.empty());
  RefreshVolumeTable();
  StringHashSet expected = SetOf({"C:\\", "Q:\\", "Q:\\inner\\"});
  expected.insert(innerGuid + "deeper\\");
  EXPECT_EQ(GetFixedMountPaths(), expected);
  EXPECT_EQ(GetMountPathForDevice(kDeeper), innerGuid + "deeper\\");
  EXPECT_EQ(JoinDevicePath(DevicePath(kDeeper, "\\x")), innerGuid + "deeper\\x");
  EXPECT_EQ(SplitDevicePath(innerGuid + "deeper\\x"), DevicePath(kDeeper, "\\x"));
  EXPECT_TRUE(IsRemovableOrNetworkPath("M:\\x"));

  // Windows XP and later: the drive-letter form, and M: skipped.
  platform::testing::WriteSystemConf("");
  ASSERT_FALSE(IsWindows2000());
  RefreshVolumeTable();
  EXPECT_EQ(GetFixedMountPaths(), SetOf({"C:\\", "Q:\\", "Q:\\inner\\", "Q:\\inner\\deeper\\"}));
  EXPECT_EQ(GetMountPathForDevice(kDeeper), "Q:\\inner\\deeper\\");
  EXPECT_FALSE(IsRemovableOrNetworkPath("M:\\x"));
}

TEST_F(VolumeTableTest, ReadersDuringRefreshesSeeAWholeTable) {
  MOUNT_INNER_OR_SKIP();
  RefreshVolumeTable();
  const StringHashSet whole = GetFixedMountPaths();
  ASSERT_EQ(whole, SetOf({"C:\\", "Q:\\", "Q:\\inner\\"}));

  std::atomic<bool> stop(false);
  std::atomic<int> reads(0), partial(0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const bool whole_ = GetFixedMountPaths() == whole &&
                            SplitDevicePath("Q:\\inner\\x") == DevicePath(kInner, "\\x") &&
                            JoinDevicePath(DevicePath(kDriveQ, "\\y")) == "Q:\\y" &&
                            SplitNtPath(kInner + "\\z") == DevicePath(kInner, "z") &&
                            NormalizeDevicePath(DevicePath(kInner, "\\")) == DevicePath(kInner, "\\") &&
                            GetMountPathForDevice(kDriveC) == "C:\\" && IsKnownDevice(kDriveQ) &&
                            IsMountPoint("Q:\\inner");
        if (!whole_) ++partial;
        ++reads;
      }
    });
  }
  // The lock is not fair: a refresh right after a refresh would keep the
  // readers out. Let some reads through between refreshes, so they keep
  // arriving while a rebuild holds the lock.
  const auto readsPass = [&reads] {
    const int seen = reads.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  readsPass();
  const int before = reads.load();
  for (int i = 0; i < 100; ++i) {
    RefreshVolumeTable();
    readsPass();
  }
  const int during = reads.load() - before;
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GE(during, 100);
}

}  // namespace
