/*
 * Checks the volume functions against a live drive map and live Linux mounts. The fixture maps Q:
 * to a fresh folder beside the C: that is already there, and a test may mount a tmpfs inside it,
 * skipping itself when the process may not mount. Answers then get cross-checked: a GUID path from
 * one function is fed to the searches, the device query, the information call and the native
 * links, which must agree. The helpers turn a failure into an empty string or list and leave the
 * last error for the caller, so it has to be read before the next call into the layer. The final
 * test drops the fixture and looks at the layer's own state folders.
 */
#include "platform/volumes.h"

#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/shares.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The NUL-separated names of a double-NUL list.
std::vector<std::wstring> SplitList(const wchar_t* list) {
  std::vector<std::wstring> names;
  // Each step jumps over a name and its NUL: for "C:\" NUL "Q:\" NUL NUL, p stands at 0, 4 and
  // then 8, where the second closing NUL ends the loop. An empty list is one NUL and gives no
  // names.
  for (const wchar_t* p = list; *p; p += std::wcslen(p) + 1) names.emplace_back(p);
  return names;
}

// Gives an empty string on failure. The 64 characters leave room for a GUID path, which takes 49
// and a NUL.
std::wstring VolumeNameOf(const wchar_t* mountPoint) {
  wchar_t name[64] = {};
  if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, 64)) return std::wstring();
  return name;
}

// Asks for the size with a null buffer first, then fetches. The buffer is zero-filled and one
// character longer than asked for, so SplitList finds its end even when the size came back as 0. A
// failed fetch gives an empty list.
std::vector<std::wstring> PathNamesOf(const std::wstring& volume) {
  DWORD needed = 0;
  GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &needed);
  std::vector<wchar_t> buffer(needed + 1, L'\0');
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), needed, &needed)) return {};
  return SplitList(buffer.data());
}

// The target comes as a double-NUL list, and building a string from the pointer keeps the first
// entry. A failure gives an empty string, with the reason still in GetLastError.
std::wstring DeviceOf(const wchar_t* name) {
  wchar_t device[MAX_PATH] = {};
  if (QueryDosDeviceW(name, device, MAX_PATH) == 0) return std::wstring();
  return device;
}

// Q: mapped to a fresh folder; optionally a tmpfs mounted inside it, which
// the fixture unmounts again before its machine root goes.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test below that expects volume 2, or a mask with just two bits, relies on Q: being the
    // second drive of the map after C:.
    root_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  }

  // False (and the reason) when this process may not mount.
  bool MountInner(std::string& why) {
    inner_ = root_ + "/inner";
    mount_ = std::make_unique<platform::testing::ScopedTmpfsMount>(inner_);
    // The reason is fetched whether or not the mount worked; callers use it as the skip message
    // when the result is false.
    why = mount_->Why();
    return mount_->Mounted();
  }

  // The Linux directory behind Q:, without a trailing slash, so tests append "/name" to reach what
  // Windows paths call Q:\name.
  std::string root_;
  // Empty until MountInner sets it.
  std::string inner_;
  // Held by pointer because most tests mount nothing, and so that a test can end the mount early
  // with reset().
  std::unique_ptr<platform::testing::ScopedTmpfsMount> mount_;
};

TEST_F(VolumesTest, DrivesOfTheMapAreListedInLetterOrder) {
  const DWORD mask = GetLogicalDrives();
  // Bit n stands for the letter n places after A, so C is bit 2 and Q is bit 16, together 0x10004.
  // The equality also rules out any further drive.
  EXPECT_EQ(mask, (1u << 2) | (1u << 16));  // C: and Q:

  const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
  EXPECT_EQ(needed, 9u);  // "C:\" NUL "Q:\" NUL NUL
  wchar_t small[4];
  // Four characters would hold "C:\" and its NUL, but the list is given whole or not at all: the
  // answer is the full size again, 4 + 4 + 1 = 9.
  EXPECT_EQ(GetLogicalDriveStringsW(4, small), 9u);
  wchar_t buffer[16];
  // On success the count leaves out the closing NUL, hence 8 where the size request said 9.
  EXPECT_EQ(GetLogicalDriveStringsW(16, buffer), 8u);
  EXPECT_EQ(SplitList(buffer), (std::vector<std::wstring>{L"C:\\", L"Q:\\"}));
}

TEST_F(VolumesTest, DosDevicesNameTheDrivesVolumesInMapOrder) {
  struct Case {
    const wchar_t* name;
    const wchar_t* device;  // empty: unknown
  } cases[] = {
      {L"C:", L"\\Device\\HarddiskVolume1"},
      {L"Q:", L"\\Device\\HarddiskVolume2"},
      {L"q:", L"\\Device\\HarddiskVolume2"},
      {L"R:", L""},
      {L"Volume{00000000-0000-0000-0000-000000000000}", L""},
  };
  // The error is checked on the unknown names alone, directly after DeviceOf, since a success says
  // nothing about the last error.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    EXPECT_EQ(DeviceOf(c.name), c.device);
    if (!*c.device) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
  }
  // The GUID name of a volume leads to its device too.
  const std::wstring guidPath = VolumeNameOf(L"Q:\\");
  ASSERT_FALSE(guidPath.empty());
  // The 49 characters lose four in front and one behind, which leaves 44: "Volume{", 36 characters
  // of GUID and the closing brace.
  const std::wstring guidName = guidPath.substr(4, guidPath.size() - 5);  // no \\?\ and no trailing backslash
  EXPECT_EQ(DeviceOf(guidName.c_str()), L"\\Device\\HarddiskVolume2");

  // Eight characters can't hold the 23 of the device name.
  wchar_t tiny[8];
  EXPECT_EQ(QueryDosDeviceW(L"Q:", tiny, 8), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  wchar_t exact[26];  // 23 characters and two NULs
  // The count passed is an exact fit, 23 + 2 = 25, and must be accepted. Here the returned length
  // includes both NULs, unlike the one from GetLogicalDriveStringsW.
  EXPECT_EQ(QueryDosDeviceW(L"Q:", exact, 25), 25u);
  EXPECT_EQ(exact[23], L'\0');
  EXPECT_EQ(exact[24], L'\0');
  // Windows lists every DOS device for a null name; this layer refuses, and the refusal must be
  // distinguishable from an unknown name.
  EXPECT_EQ(QueryDosDeviceW(nullptr, exact, 25), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(VolumesTest, VolumeSearchAndPathNamesAgree) {
  std::vector<std::wstring> found;
  wchar_t name[64];
  HANDLE search = FindFirstVolumeW(name, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // FindFirstVolumeW has already delivered a name, so the body runs before the first
  // FindNextVolumeW.
  do {
    found.emplace_back(name);
  } while (FindNextVolumeW(search, name, 64));
  // Read before the close, which may set an error of its own. It proves that the search ran to its
  // end and did not stop on some other failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindVolumeClose(search));
  // The first close ended the handle, so a second one has to be refused.
  EXPECT_FALSE(FindVolumeClose(search));

  // A lower bound, because C: holds whatever else is mounted on the machine, and each such
  // directory mount adds a volume after the drives.
  ASSERT_GE(found.size(), 2u);
  for (const std::wstring& volume : found) {
    // 11 characters of prefix, 36 of GUID, the brace and the backslash make 49.
    EXPECT_EQ(volume.size(), 49u);
    EXPECT_EQ(volume.compare(0, 11, L"\\\\?\\Volume{"), 0);
    EXPECT_EQ(volume.back(), L'\\');
  }
  // Numbered in map order: C: then Q:.
  EXPECT_EQ(found[0], VolumeNameOf(L"C:\\"));
  EXPECT_EQ(found[1], VolumeNameOf(L"Q:\\"));
  EXPECT_NE(found[0], found[1]);
  // C: covers this directory as well, but a path name is a drive root or a folder mount path, so
  // the ordinary folder path through C: must not appear.
  EXPECT_EQ(PathNamesOf(found[1]), std::vector<std::wstring>{L"Q:\\"});

  // The size protocol: too small says how much is needed.
  DWORD needed = 0;
  wchar_t small[2];
  // Two characters are too few for the three of the drive root and the two NULs.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(found[1].c_str(), small, 2, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 5u);  // "Q:\" NUL NUL

  // A buffer too small for a name leaves the search where it was.
  search = FindFirstVolumeW(name, 10);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  // No handle came back, so there is nothing to close on this path.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  struct Bad {
    const wchar_t* name;
    DWORD error;
  } bad[] = {
      {L"Q:\\", ERROR_INVALID_NAME},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_FILE_NOT_FOUND},
  };
  // A name that isn't a GUID path and a well-formed GUID that no volume has fail differently. The
  // buffer is too small as well, so the name's error must win over ERROR_MORE_DATA.
  for (const Bad& b : bad) {
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(b.name, small, 2, &needed));
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST_F(VolumesTest, MountPointQueriesAndVolumeInformation) {
  // An ordinary folder in the drive, to tell "exists but no volume is mounted here" from "does not
  // exist".
  std::filesystem::create_directories(root_ + "/plain");
  struct Case {
    const wchar_t* mountPoint;
    DWORD error;
  } cases[] = {
      {L"Q:", ERROR_INVALID_NAME},
      {L"Q:\\plain\\", ERROR_NOT_A_REPARSE_POINT},
      {L"Q:\\absent\\", ERROR_FILE_NOT_FOUND},
  };
  // The first row fails for its missing trailing backslash alone; the same drive with the
  // backslash succeeds below.
  for (const Case& c : cases) {
    wchar_t name[64];
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(c.mountPoint, name, 64));
    EXPECT_EQ(GetLastError(), c.error);
  }

  const std::wstring volume = VolumeNameOf(L"Q:\\");
  ASSERT_FALSE(volume.empty());
  // The label starts as "x", so finding it empty afterwards shows that the call wrote it.
  wchar_t label[MAX_PATH] = L"x", fileSystem[MAX_PATH] = {};
  DWORD serial = 0, component = 0, flags = 0;
  // The drive root and the GUID path name the same volume and must give identical answers.
  for (const std::wstring& root : {std::wstring(L"Q:\\"), volume}) {
    ASSERT_TRUE(GetVolumeInformationW(root.c_str(), label, MAX_PATH, &serial, &component, &flags, fileSystem,
                                      MAX_PATH));
    EXPECT_STREQ(label, L"");
    EXPECT_EQ(component, 255u);
    EXPECT_EQ(flags, static_cast<DWORD>(FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                                        FILE_SUPPORTS_REPARSE_POINTS));
    // The serial is the GUID's first group.
    EXPECT_EQ(serial, std::wcstoul(volume.substr(11, 8).c_str(), nullptr, 16));
  }
  // The expected name comes from the kernel's own answer for the same directory, as the test can't
  // know what it runs on. A type not in this chain is left unchecked.
  struct statfs fs;
  ASSERT_EQ(::statfs(root_.c_str(), &fs), 0);
  // ext2, ext3 and ext4 share this magic number, so just the common "ext" is compared.
  if (static_cast<uint32_t>(fs.f_type) == 0xEF53u) {
    EXPECT_EQ(std::wstring(fileSystem).compare(0, 3, L"ext"), 0);
  } else if (static_cast<uint32_t>(fs.f_type) == 0x01021994u) {
    EXPECT_STREQ(fileSystem, L"tmpfs");
  } else if (static_cast<uint32_t>(fs.f_type) == 0x794C7630u) {
    EXPECT_STREQ(fileSystem, L"overlay");
  }

  wchar_t tiny[2];
  // The null label buffer and null number pointers are allowed, which leaves the two-character
  // type name as the cause of the failure.
  EXPECT_FALSE(GetVolumeInformationW(L"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, tiny, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  struct Bad {
    const wchar_t* root;
    DWORD error;
  } bad[] = {
      {L"Q:", ERROR_INVALID_NAME},
      {L"Q:\\plain\\", ERROR_DIR_NOT_ROOT},
  };
  // With every output null, the error can come from the root path alone. GetVolumeInformationW
  // insists on the trailing backslash and on a directory that is a volume's root.
  for (const Bad& b : bad) {
    EXPECT_FALSE(GetVolumeInformationW(b.root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST_F(VolumesTest, DriveTypes) {
  // M: is in the map but its directory doesn't exist, whereas R: is not in the map; both must look
  // the same to the caller.
  ASSERT_TRUE(platform::SetDriveMapping(L'M', root_ + "/missing"));
  std::filesystem::create_directories(root_ + "/plain");
  struct Case {
    const wchar_t* root;
    UINT type;
  } cases[] = {
      {L"Q:\\", DRIVE_FIXED},
      {L"Q:", DRIVE_FIXED},
      {L"R:\\", DRIVE_NO_ROOT_DIR},
      {L"M:\\", DRIVE_NO_ROOT_DIR},
      {L"Q:\\plain\\", DRIVE_NO_ROOT_DIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    EXPECT_EQ(GetDriveTypeW(c.root), c.type);
  }
}

TEST_F(VolumesTest, AMountInsideADriveIsAFolderMountedVolume) {
  std::string why;
  if (!MountInner(why)) GTEST_SKIP() << why;
  // Made after the mount, so that it lies in the tmpfs; a folder made earlier would be hidden
  // beneath it.
  std::filesystem::create_directories(inner_ + "/sub");
  // The link leads to the mounted directory, yet paths through it must still count as lying on
  // Q:'s own volume.
  ASSERT_EQ(::symlink(inner_.c_str(), (root_ + "/junction").c_str()), 0);

  const std::wstring inner = VolumeNameOf(L"Q:\\inner\\");
  ASSERT_FALSE(inner.empty());
  EXPECT_NE(inner, VolumeNameOf(L"Q:\\"));

  // Listed among the volumes, numbered after the drives.
  bool listed = false;
  wchar_t name[64];
  HANDLE search = FindFirstVolumeW(name, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    // The flag is carried along without leaving the loop, as `name` is overwritten at each step.
    listed = listed || inner == name;
  } while (FindNextVolumeW(search, name, 64));
  FindVolumeClose(search);
  EXPECT_TRUE(listed);
  const std::wstring guidName = inner.substr(4, inner.size() - 5);
  const std::wstring device = DeviceOf(guidName.c_str());
  ASSERT_EQ(device.compare(0, 22, L"\\Device\\HarddiskVolume"), 0);
  // The 22 characters before the number are the fixed prefix. C: and Q: take 1 and 2, and the
  // exact number depends on the machine's other mounts, so "greater than 2" is all that can be
  // asked.
  EXPECT_GT(std::wcstoul(device.c_str() + 22, nullptr, 10), 2u);

  // Its path names: no drive root, its folder path on Q: among them (the
  // drive C:, the whole Linux tree, holds it too).
  const std::vector<std::wstring> paths = PathNamesOf(inner);
  ASSERT_FALSE(paths.empty());
  EXPECT_NE(std::find(paths.begin(), paths.end(), L"Q:\\inner\\"), paths.end());
  // A drive root such as "C:\" has exactly three characters, so anything longer is a folder path.
  for (const std::wstring& path : paths) EXPECT_GT(path.size(), 3u);

  struct Case {
    const wchar_t* path;
    const wchar_t* volumePath;
  } cases[] = {
      {L"Q:\\inner\\sub\\file.txt", L"Q:\\inner\\"},
      {L"Q:\\inner", L"Q:\\inner\\"},
      {L"Q:\\inner\\", L"Q:\\inner\\"},
      {L"Q:\\innermost\\x", L"Q:\\"},
      {L"Q:\\junction\\sub", L"Q:\\"},  // a junction is a link, not a mount
      {L"Q:\\", L"Q:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    wchar_t volumePath[MAX_PATH] = {};
    ASSERT_TRUE(GetVolumePathNameW(c.path, volumePath, MAX_PATH));
    EXPECT_STREQ(volumePath, c.volumePath);
  }
  // Four characters would just hold "Q:\" and its NUL. The call must fail for lack of room and not
  // fall back to the shorter, wrong volume path.
  wchar_t small[4];
  EXPECT_FALSE(GetVolumePathNameW(L"Q:\\inner\\sub", small, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  wchar_t fileSystem[32] = {};
  ASSERT_TRUE(GetVolumeInformationW(L"Q:\\inner\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 32));
  EXPECT_STREQ(fileSystem, L"tmpfs");
  EXPECT_EQ(GetDriveTypeW(L"Q:\\inner\\"), DRIVE_FIXED);
  // The symbolic link carries the reparse attribute too, so that attribute alone doesn't tell a
  // mounted folder from a junction.
  EXPECT_EQ(GetFileAttributesW(L"Q:\\junction"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
}

// The names a mount-point search lists, or the error that ended it at once.
std::vector<std::wstring> MountPointsOf(const std::wstring& volume, DWORD& error) {
  std::vector<std::wstring> names;
  wchar_t name[MAX_PATH];
  HANDLE search = FindFirstVolumeMountPointW(volume.c_str(), name, MAX_PATH);
  if (search == INVALID_HANDLE_VALUE) {
    // The caller's `error` is set on both ways out: here when the search can't start or has
    // nothing to list, below when it ends.
    error = GetLastError();
    return names;
  }
  do {
    names.emplace_back(name);
  } while (FindNextVolumeMountPointW(search, name, MAX_PATH));
  // Taken before the close so that the close can't replace it; a full listing ends with
  // ERROR_NO_MORE_FILES.
  error = GetLastError();
  EXPECT_TRUE(FindVolumeMountPointClose(search));
  return names;
}

// The table is kept between lookups; a mount or an unmount, and a change
// of the drive map, show at the very next one.
TEST_F(VolumesTest, MountsAndDriveChangesShowAtTheNextLookup) {
  // The folder exists from the start, so the answers below change because of the mount and not
  // because a directory appeared.
  std::filesystem::create_directories(root_ + "/inner");
  const auto volumePathOf = [](const wchar_t* path) {
    wchar_t volume[MAX_PATH] = {};
    return GetVolumePathNameW(path, volume, MAX_PATH) ? std::wstring(volume) : std::wstring();
  };
  EXPECT_EQ(volumePathOf(L"Q:\\inner\\file.txt"), L"Q:\\");
  std::string why;
  if (!MountInner(why)) GTEST_SKIP() << why;
  EXPECT_EQ(volumePathOf(L"Q:\\inner\\file.txt"), L"Q:\\inner\\");
  // Dropping the object unmounts the tmpfs, and the plain folder underneath belongs to Q:'s volume
  // again.
  mount_.reset();
  EXPECT_EQ(volumePathOf(L"Q:\\inner\\file.txt"), L"Q:\\");

  const std::string other = platform::testing::MakeTestDirectory("r");
  // This lookup comes before the mapping on purpose: it gives the layer a chance to keep an answer
  // that the next line makes stale.
  EXPECT_EQ(GetDriveTypeW(L"R:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  ASSERT_TRUE(platform::SetDriveMapping(L'R', other));
  EXPECT_EQ(GetDriveTypeW(L"R:\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(volumePathOf(L"R:\\x"), L"R:\\");
}

// A scope keeps its thread on the table its first call read, until the
// outermost scope ends; other threads see a change at once.
TEST_F(VolumesTest, ALookupScopeKeepsItsThreadsTableUntilItsOutermostEnd) {
  const std::string other = platform::testing::MakeTestDirectory("r");
  {
    platform::VolumeLookupScope outer;
    // The scope reads its table at the first lookup, not when it is built. Without this call the
    // next lookup could come after the mapping and the test would show nothing.
    EXPECT_NE(DeviceOf(L"Q:"), L"");
    EXPECT_EQ(DeviceOf(L"R:"), L"");
    // The change itself takes effect at once; inside the scope this thread merely goes on seeing
    // the earlier table.
    ASSERT_TRUE(platform::SetDriveMapping(L'R', other));
    {
      platform::VolumeLookupScope inner;
      EXPECT_EQ(DeviceOf(L"R:"), L"");
    }
    // The inner scope's end leaves the outer one's table in place.
    EXPECT_EQ(DeviceOf(L"R:"), L"");
    EXPECT_EQ(GetDriveTypeW(L"R:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    std::wstring seenElsewhere;
    // The lookup runs on a thread that has no scope and therefore sees R:. The join comes before
    // the result is read, so the two threads don't race on the string.
    std::thread([&] { seenElsewhere = DeviceOf(L"R:"); }).join();
    EXPECT_NE(seenElsewhere, L"");
  }
  EXPECT_NE(DeviceOf(L"R:"), L"");
  EXPECT_EQ(GetDriveTypeW(L"R:\\"), static_cast<UINT>(DRIVE_FIXED));
}

TEST_F(VolumesTest, MountPointSearchListsTheFoldersMountedOnAVolume) {
  // C: apart from Q:, so that only Q: holds the test's mounts.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', platform::testing::MakeTestDirectory("c")));
  const std::wstring q = VolumeNameOf(L"Q:\\");
  DWORD error = 0;
  // With nothing mounted the search fails at its start, with the same error that ends a full one.
  EXPECT_TRUE(MountPointsOf(q, error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));

  std::string why;
  if (!MountInner(why)) GTEST_SKIP() << why;
  // A local object goes before the fixture's members, so this mount is undone before the one that
  // holds it; the other way round, the outer one would be busy.
  platform::testing::ScopedTmpfsMount deeper(inner_ + "/deeper");
  ASSERT_TRUE(deeper.Mounted()) << deeper.Why();
  const std::wstring inner = VolumeNameOf(L"Q:\\inner\\");
  ASSERT_FALSE(inner.empty());

  // Each mount is listed on the volume that holds its folder, relative to it.
  EXPECT_EQ(MountPointsOf(q, error), std::vector<std::wstring>{L"inner\\"});
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(MountPointsOf(inner, error), std::vector<std::wstring>{L"deeper\\"});
  EXPECT_TRUE(MountPointsOf(VolumeNameOf(L"C:\\"), error).empty());

  // "inner\" needs six characters and a NUL.
  wchar_t small[4];
  EXPECT_EQ(FindFirstVolumeMountPointW(q.c_str(), small, 4), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  struct Bad {
    const wchar_t* root;
    DWORD error;
  } bad[] = {
      {L"Q:\\", ERROR_INVALID_NAME},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_FILE_NOT_FOUND},
  };
  // A drive root is refused although it names a volume: this search takes GUID paths alone.
  for (const Bad& b : bad) {
    wchar_t name[MAX_PATH];
    EXPECT_EQ(FindFirstVolumeMountPointW(b.root, name, MAX_PATH), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), b.error);
  }
  // The two kinds of search don't close each other.
  wchar_t name[MAX_PATH];
  HANDLE search = FindFirstVolumeMountPointW(q.c_str(), name, MAX_PATH);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // The wrong close must fail and leave the search open, or the right close below would fail.
  EXPECT_FALSE(FindVolumeClose(search));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FindVolumeMountPointClose(search));
}

TEST_F(VolumesTest, GuidPathsStandForTheVolumesDirectory) {
  std::string why;
  if (!MountInner(why)) GTEST_SKIP() << why;
  std::filesystem::create_directories(root_ + "/plain");
  const std::wstring q = VolumeNameOf(L"Q:\\");
  const std::wstring inner = VolumeNameOf(L"Q:\\inner\\");
  ASSERT_FALSE(q.empty());
  ASSERT_FALSE(inner.empty());

  EXPECT_EQ(VolumeNameOf((q + L"inner\\").c_str()), inner);
  EXPECT_EQ(VolumeNameOf((q + L"..\\..\\").c_str()), q);  // `..` stops at the volume's root
  EXPECT_EQ(GetDriveTypeW((q + L"inner\\").c_str()), DRIVE_FIXED);
  // Without its final backslash the GUID path is still accepted by GetDriveTypeW.
  EXPECT_EQ(GetDriveTypeW(q.substr(0, q.size() - 1).c_str()), DRIVE_FIXED);
  wchar_t fileSystem[32] = {};
  ASSERT_TRUE(GetVolumeInformationW((q + L"inner\\").c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 32));
  EXPECT_STREQ(fileSystem, L"tmpfs");
  wchar_t name[64];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW((q + L"plain\\").c_str(), name, 64));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW((q + L"absent\\").c_str(), name, 64));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(GetVolumeInformationW((q + L"plain\\").c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_ROOT));

  // The answer keeps the spelling it was asked in: below Q:'s GUID path it is that path plus
  // "inner\", while below the inner volume's own GUID path it is that path alone. The UNC rows
  // need no server, being settled from the text, and forward slashes come back as backslashes.
  struct Case {
    std::wstring path;
    std::wstring volumePath;  // empty: fails with `error`
    DWORD error;
  } cases[] = {
      {q + L"inner\\sub\\file.txt", q + L"inner\\", 0},
      {q + L"inner", q + L"inner\\", 0},
      {q + L"plain\\x", q, 0},
      {q, q, 0},
      {inner + L"sub", inner, 0},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x", L"", ERROR_FILE_NOT_FOUND},
      {q + L"a*b", L"", ERROR_INVALID_NAME},
      {L"\\\\server\\share\\dir\\f", L"\\\\server\\share\\", 0},
      {L"\\\\server\\share", L"\\\\server\\share\\", 0},
      {L"//server/share/dir", L"\\\\server\\share\\", 0},
      {L"\\\\server", L"", ERROR_INVALID_NAME},
      {L"\\\\server\\", L"", ERROR_INVALID_NAME},
      {L"\\\\", L"", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    wchar_t volumePath[MAX_PATH] = {};
    // An empty expected path marks a row that must fail, and `error` has a meaning in those rows
    // alone.
    if (c.volumePath.empty()) {
      EXPECT_FALSE(GetVolumePathNameW(c.path.c_str(), volumePath, MAX_PATH));
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(GetVolumePathNameW(c.path.c_str(), volumePath, MAX_PATH));
      EXPECT_EQ(std::wstring(volumePath), c.volumePath);
    }
  }
}

TEST_F(VolumesTest, AFolderMountPointIsAReparsePoint) {
  std::string why;
  if (!MountInner(why)) GTEST_SKIP() << why;
  std::filesystem::create_directories(root_ + "/plain");
  std::filesystem::create_directories(inner_ + "/sub");
  const std::wstring inner = VolumeNameOf(L"Q:\\inner\\");
  ASSERT_FALSE(inner.empty());

  struct Case {
    const wchar_t* path;
    DWORD attributes;
  } cases[] = {
      {L"Q:\\inner", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"Q:\\inner\\", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"Q:\\inner\\sub", FILE_ATTRIBUTE_DIRECTORY},
      {L"Q:\\plain", FILE_ATTRIBUTE_DIRECTORY},
      {L"Q:\\", FILE_ATTRIBUTE_DIRECTORY},  // a drive's root is none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes);
    // Both attribute functions must agree, so each row is checked through the two of them.
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(c.path, GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, c.attributes);
  }

  // A listing shows it so, with the junction tag; "." inside it does not.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"Q:\\*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  bool seen = false;
  do {
    // `continue` in a do-while goes on to the condition, so the search still moves to the next
    // entry.
    if (std::wstring(found.cFileName) != L"inner") continue;
    seen = true;
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    // In find data this field holds the reparse tag whenever the reparse attribute is set.
    EXPECT_EQ(found.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  EXPECT_TRUE(seen);
  find = FindFirstFileW(L"Q:\\inner\\*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The first entry is the root of the mounted volume seen from inside, so it is a plain directory
  // even though Q:\inner is a reparse point.
  EXPECT_STREQ(found.cFileName, L".");
  EXPECT_EQ(found.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  FindClose(find);

  // Its reparse data names the mounted volume, as the mount manager writes it.
  HANDLE handle = CreateFileW(L"Q:\\inner", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The largest size that reparse data can have, so the request can't fail for lack of room.
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  CloseHandle(handle);
  REPARSE_DATA_BUFFER header;
  // Copied out because a byte buffer can't simply be read as a structure. The names lie beyond the
  // fixed part and are taken from the buffer itself.
  std::memcpy(&header, buffer.data(), sizeof header);
  EXPECT_EQ(header.ReparseTag, IO_REPARSE_TAG_MOUNT_POINT);
  const auto& names = header.MountPointReparseBuffer;
  // The 8 bytes are the four 16-bit offsets and lengths of the two names. The name offsets count
  // in bytes from the point after them.
  const unsigned char* pathArea = buffer.data() + REPARSE_DATA_BUFFER_HEADER_SIZE + 8;
  std::wstring substitute(names.SubstituteNameLength / sizeof(WCHAR), L'\0');
  std::memcpy(&substitute[0], pathArea + names.SubstituteNameOffset, names.SubstituteNameLength);
  EXPECT_EQ(substitute, L"\\??\\" + inner.substr(4));
  EXPECT_EQ(names.PrintNameLength, 0u);
}

TEST_F(VolumesTest, GuidsAreStableAcrossProcessesAndFollowTheDirectory) {
  const std::wstring here = VolumeNameOf(L"Q:\\");
  ASSERT_FALSE(here.empty());

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child computes the GUID itself and sends it through the pipe. It leaves with _exit, so
  // that it doesn't run the fixture's teardown or the rest of the tests on files the parent still
  // uses.
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::wstring there = VolumeNameOf(L"Q:\\");
    const std::string bytes(there.begin(), there.end());  // ASCII only
    const ssize_t wrote = ::write(pipeFds[1], bytes.data(), bytes.size());
    ::_exit(wrote == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string fromChild;
  char chunk[128];
  // read returns 0 once no write end is open, which is why the parent closes its own copy first;
  // otherwise this loop would wait for ever.
  ssize_t got;
  while ((got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) fromChild.append(chunk, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A failure in the child would send no bytes, and the empty string would differ from the
  // parent's GUID.
  EXPECT_EQ(std::wstring(fromChild.begin(), fromChild.end()), here);

  // Another directory is another volume; the same one again, the same GUID.
  const std::string other = platform::testing::MakeTestDirectory("other");
  // The drive letter stays and the directory changes, which shows that the GUID follows the Linux
  // path and not the letter.
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', other));
  EXPECT_NE(VolumeNameOf(L"Q:\\"), here);
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  EXPECT_EQ(VolumeNameOf(L"Q:\\"), here);
}

// ---------------------------------------------------------------------------
// Native links.

struct NativeName {
  // Holds the text together with the two native structures that point at it. `attributes` points
  // to `string` and `string` into `text`, so the object must outlive the call and stay where it
  // was built: a copy would still point into its source.
  std::wstring text;
  UNICODE_STRING string;
  OBJECT_ATTRIBUTES attributes;
  explicit NativeName(const wchar_t* name) : text(name) {
    string.Buffer = &text[0];
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    // Zeroing also leaves the root directory handle null, as the layer supports no other value.
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &string;
    attributes.Attributes = 0x40;  // case-insensitive
  }
};

TEST_F(VolumesTest, NativeLinksLeadFromDrivesToDevices) {
  struct Case {
    const wchar_t* name;
    NTSTATUS status;
    const wchar_t* target;
  } cases[] = {
      {L"\\??\\Q:", STATUS_SUCCESS, L"\\Device\\HarddiskVolume2"},
      {L"\\DosDevices\\C:", STATUS_SUCCESS, L"\\Device\\HarddiskVolume1"},
      {L"\\dosdevices\\q:", STATUS_SUCCESS, L"\\Device\\HarddiskVolume2"},
      {L"\\??\\R:", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {L"\\Device\\HarddiskVolume1", STATUS_OBJECT_TYPE_MISMATCH, nullptr},
      {L"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    NativeName name(c.name);
    HANDLE link = nullptr;
    EXPECT_EQ(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &name.attributes), c.status);
    // Rows that must fail have no target and no handle to query or close.
    if (c.status != STATUS_SUCCESS) continue;
    wchar_t buffer[64];
    // MaximumLength is the whole array in bytes, 64 characters of four bytes each, or 256.
    UNICODE_STRING target{0, sizeof buffer, buffer};
    ULONG length = 0;
    ASSERT_EQ(NtQuerySymbolicLinkObject(link, &target, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(target.Buffer, target.Length / sizeof(WCHAR)), c.target);
    // The returned length counts the NUL and target.Length does not: for 23 characters that is 96
    // bytes against 92.
    EXPECT_EQ(length, (std::wcslen(c.target) + 1) * sizeof(WCHAR));

    // Eight bytes hold two characters. The query must fail, yet still report the same size as the
    // successful one.
    UNICODE_STRING small{0, 8, buffer};
    ULONG needed = 0;
    EXPECT_EQ(NtQuerySymbolicLinkObject(link, &small, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, length);
    EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(link), STATUS_INVALID_HANDLE);
  }
  // A volume's GUID name is a link to its device as well.
  const std::wstring volume = VolumeNameOf(L"Q:\\");
  const std::wstring native = L"\\??\\" + volume.substr(4, volume.size() - 5);
  NativeName name(native.c_str());
  HANDLE link = nullptr;
  ASSERT_EQ(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &name.attributes), STATUS_SUCCESS);
  wchar_t buffer[64];
  UNICODE_STRING target{0, sizeof buffer, buffer};
  // The returned length is optional, and null is accepted.
  ASSERT_EQ(NtQuerySymbolicLinkObject(link, &target, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(target.Buffer, target.Length / sizeof(WCHAR)), L"\\Device\\HarddiskVolume2");
  EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
}

TEST_F(VolumesTest, SystemModulesExportTheVolumeEntryPoints) {
  struct Case {
    const wchar_t* module;
    const char* name;
  } cases[] = {
      {L"ntdll.dll", "NtOpenSymbolicLinkObject"},
      {L"ntdll.dll", "NtQuerySymbolicLinkObject"},
      {L"ntdll.dll", "NtClose"},
      {L"kernel32.dll", "GetVolumePathNamesForVolumeNameW"},
  };
  // These names are also reached by module and name at run time, so each must be in the export
  // table; which function it leads to is not checked.
  for (const Case& c : cases) EXPECT_NE(platform::FindSystemExport(c.module, c.name), nullptr) << c.name;
}

// --- Paths no backup takes ----------------------------------------------------

bool Lists(const std::vector<std::wstring>& paths, const std::wstring& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST_F(VolumesTest, PseudoFileSystemsStartWithTheKernelsFolders) {
  const std::vector<std::wstring> paths = platform::GetPseudoFileSystemPaths();
  // Stops the test before the next line steps four elements into a shorter list.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(std::vector<std::wstring>(paths.begin(), paths.begin() + 4),
            (std::vector<std::wstring>{L"C:\\proc", L"C:\\sys", L"C:\\dev", L"C:\\run"}));
  // /proc is named both as a fixed folder and, as a rule, by the mount table, so this catches a
  // path that is added from both sources.
  for (const std::wstring& path : paths) EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
}

TEST_F(VolumesTest, PseudoFileSystemsMountedInADriveAreListed) {
  // The space matters: mountinfo writes it as the escape \040, which has to be decoded for the
  // path to match.
  platform::testing::ScopedFileSystemMount proc(root_ + "/kernel state/proc", "proc");
  if (!proc.Mounted()) GTEST_SKIP() << proc.Why();
  // sysfs may be refused where proc is allowed, so it is checked further down just if it mounted.
  platform::testing::ScopedFileSystemMount sys(root_ + "/kernel state/sys", "sysfs");
  platform::testing::ScopedTmpfsMount files(root_ + "/files");
  ASSERT_TRUE(files.Mounted()) << files.Why();
  // A proc that a tmpfs covers again holds files once more.
  platform::testing::ScopedFileSystemMount covered(root_ + "/covered", "proc");
  ASSERT_TRUE(covered.Mounted()) << covered.Why();
  // Mounted on the same folder as the proc, so it is what a reader finds there. Being declared
  // later, it is also unmounted first.
  platform::testing::ScopedTmpfsMount cover(root_ + "/covered");
  ASSERT_TRUE(cover.Mounted()) << cover.Why();

  const std::vector<std::wstring> paths = platform::GetPseudoFileSystemPaths();
  EXPECT_TRUE(Lists(paths, L"Q:\\kernel state\\proc"));
  if (sys.Mounted()) {
    EXPECT_TRUE(Lists(paths, L"Q:\\kernel state\\sys"));
  }
  EXPECT_FALSE(Lists(paths, L"Q:\\files"));
  EXPECT_FALSE(Lists(paths, L"Q:\\covered"));
}

TEST_F(VolumesTest, PseudoFileSystemsOnNoDriveAreLeftOut) {
  ASSERT_TRUE(platform::SetDriveMapping(L'C', platform::testing::MakeTestDirectory("c")));
  // C: now leads to an empty folder, so neither the fixed folders nor the machine's pseudo mounts
  // have a Windows path.
  EXPECT_EQ(platform::GetPseudoFileSystemPaths(), std::vector<std::wstring>{});
  // A drive on /proc itself: its root, and whatever else is mounted there.
  ASSERT_TRUE(platform::SetDriveMapping(L'P', "/proc"));
  const std::vector<std::wstring> paths = platform::GetPseudoFileSystemPaths();
  ASSERT_FALSE(paths.empty());
  // The mount point is the drive's root itself, so its path is the bare root with its backslash.
  EXPECT_EQ(paths[0], L"P:\\");
  for (const std::wstring& path : paths) EXPECT_EQ(path.compare(0, 3, L"P:\\"), 0) << path;
}

// Works without the fixture, since the state folders belong to the machine root and not to a
// mapped drive.
TEST(PlatformStatePaths, NameWhereTheLayerKeepsItsState) {
  REQUIRE_ROOT();
  // State made through the layer itself: a hive, the machine's data-protection
  // key, a key container and the place of a share's mount.
  {
    // The block closes the key again before the state folders are looked at.
    platform::ScopedRegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\StatePaths", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.Out(), nullptr),
              ERROR_SUCCESS);
  }
  BYTE secret[] = {1, 2, 3};
  DATA_BLOB in = {sizeof secret, secret};
  DATA_BLOB sealed = {};
  // The machine flag makes the layer need its machine key, which is what puts something in the
  // "protect" folder. The sealed result isn't used; its memory belongs to the caller and goes back
  // through LocalFree.
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &sealed));
  LocalFree(sealed.pbData);
  HCRYPTPROV provider = 0;
  // CRYPT_NEWKEYSET creates the container and fails if it already exists, so this needs a machine
  // root without one of that name.
  ASSERT_TRUE(CryptAcquireContextW(&provider, L"StatePaths", nullptr, PROV_RSA_FULL,
                                   CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
  CryptReleaseContext(provider, 0);
  std::string share;
  // Asks just for the place where the share would be mounted; nothing gets mounted, and "run" is
  // therefore not expected to hold anything.
  ASSERT_TRUE(platform::ShareMountPoint(L"\\\\server\\share", share));

  const std::string root = platform::MachineRootPath();
  // The order counts, because the list is compared with the returned paths by index.
  const struct {
    const char* relative;
    bool madeAbove;  // the calls above stored something there
  } expected[] = {
      {"registry", true}, {"run", false}, {"protect", true}, {"crypto", true}, {"protected.conf", false},
  };
  const std::vector<std::wstring> paths = platform::GetPlatformStatePaths();
  // Checked with ASSERT because the loop uses the same index for both lists.
  ASSERT_EQ(paths.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(expected[i].relative);
    const std::string linuxPath = root + "/" + expected[i].relative;
    EXPECT_EQ(paths[i], platform::testing::WindowsPathOf(linuxPath));
    if (expected[i].madeAbove) {
      // is_empty throws for a path that doesn't exist, so a missing folder fails the test as an
      // empty one does.
      EXPECT_FALSE(std::filesystem::is_empty(linuxPath));
    }
  }
  // The 5 is the length of "/run/", which makes this a prefix check on the share's mount place.
  EXPECT_EQ(share.compare(0, root.size() + 5, root + "/run/"), 0) << share;

  // Only what a drive covers.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', platform::testing::MakeTestDirectory("c")));
  // Q: leads to one state folder itself, so that one shows as the drive's root, and the others,
  // covered by no drive, drop out.
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', root + "/crypto"));
  EXPECT_EQ(platform::GetPlatformStatePaths(), std::vector<std::wstring>{L"Q:\\"});
}

}  // namespace
