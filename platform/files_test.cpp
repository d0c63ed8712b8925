/*
 * Runs the Win32-style file calls (searches, opens, reads, locks, reparse points, permissions)
 * through drive Q: and compares what they report with what plain Linux calls see in the same
 * directory. The fixture maps Q: to a directory before a test body starts, so a test typically
 * lays out entries with the Linux-side helpers, acts through a Q: path, then checks the return
 * value, GetLastError and the resulting Linux state. Many tests are tables walked by one loop, and
 * in some the rows build on the state the earlier rows left, so row order can matter. GetLastError
 * has to be read right after the call it belongs to, since a later call may replace it. Some tests
 * fork a child to act as a second process or as another user, and some skip themselves where root,
 * a mount or a second file system is not to be had.
 */
#include "platform/files.h"
#include "platform/files_shared.h"

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"
#include "platform/testing/ScopedUmask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Q: mapped to a fresh folder of the test's machine root.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::testing::MakeTestDirectory("q");
    // A fatal failure in SetUp keeps the test body from running, so no test acts on a Q: that was
    // never mapped.
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', root_));
  }

  // Joins by plain text, so the argument uses forward slashes ("sub/inner") and Linux spelling,
  // unlike the Q: paths given to the calls under test.
  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }

  // Bypasses the layer, so neither share modes nor name escaping apply. The parent directory has
  // to exist already, because ofstream makes no directories. Writing over an existing file
  // truncates it and keeps its mode bits and its inode.
  void WriteLinux(const std::string& relative, const std::string& content) const {
    std::ofstream out(Linux(relative), std::ios::binary | std::ios::trunc);
    out << content;
  }

  // A file that can't be opened reads as an empty string, just like an empty file; where the
  // difference matters, ExistsLinux tells them apart. Being plain Linux input, it also works while
  // a handle holds the file with share mode 0.
  std::string ReadLinux(const std::string& relative) const {
    std::ifstream in(Linux(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // lstat looks at the name itself, so a dangling link counts as existing and a link is not judged
  // by its target.
  bool ExistsLinux(const std::string& relative) const {
    struct stat st;
    return ::lstat(Linux(relative).c_str(), &st) == 0;
  }

  // Linux path of the directory behind Q:. It is kept without regard to Windows spelling, and some
  // tests use it raw, as a link target or as the prefix to look for under /proc/self/fd.
  std::string root_;
};

// Closes a handle when the test ends, whatever its assertions did.
struct ScopedHandle {
  // Public and assignable on purpose: a test that closes the handle early stores
  // INVALID_HANDLE_VALUE here, so that the destructor does not close the same value a second time.
  HANDLE handle;
  explicit ScopedHandle(HANDLE h) : handle(h) {}
  ~ScopedHandle() {
    // Both failure values are skipped, because CreateFileW reports failure with
    // INVALID_HANDLE_VALUE while other Win32 calls, such as CreateEventW, use null.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  }
  // A copy would be a second owner, and the handle would be closed twice.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool Valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

// Joins the two halves into one count of 100-nanosecond ticks, so times can be compared and added
// to as plain integers. The cast comes before the shift because shifting a 32-bit value by 32 is
// undefined.
uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The inverse of Ticks: the first cast keeps the low 32 bits, the shift brings down the high ones.
// FileTimeOf(0) gives the zero time that SetFileTime takes as "leave this time alone".
FILETIME FileTimeOf(uint64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Ticks of 100 nanoseconds from 1601-01-01, where FILETIME starts, to 1970-01-01, where Unix time
// starts: 11644473600 seconds times 10000000. A Unix second s is therefore kUnixEpochTicks + s *
// 10000000.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Runs a whole search and returns the names in the order they were listed. The optional error is
// the code that ended it: that of FindFirstFileW when nothing could be listed (the result is then
// empty), else that of the last FindNextFileW, which is ERROR_NO_MORE_FILES for a listing read to
// its end.
std::vector<std::wstring> FindAll(const std::wstring& pattern, DWORD* error = nullptr) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  do {
    // Copies the name out, since the next FindNextFileW fills the same record again.
    names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  // Read before FindClose, which could otherwise replace the code that ended the loop.
  if (error) *error = GetLastError();
  FindClose(find);
  return names;
}

// ---------------------------------------------------------------------------

TEST_F(FilesTest, AttributesOfEachKindOfEntry) {
  // One entry for each way an attribute arises: no write bit for read-only, a leading dot for
  // hidden, a directory, links, and a FIFO, which is neither file nor directory and reports as a
  // system entry.
  WriteLinux("plain.txt", "abc");
  WriteLinux("locked.txt", "x");
  ASSERT_EQ(::chmod(Linux("locked.txt").c_str(), 0444), 0);
  WriteLinux(".profile", "");
  ASSERT_EQ(::mkdir(Linux("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Linux(".cache").c_str(), 0755), 0);
  // A link reports the directory attribute according to what it leads to: folder-link has it,
  // file-link does not, and dangling, which leads nowhere, shows the reparse attribute alone. None
  // of the links takes over the archive attribute of a target file.
  ASSERT_EQ(::symlink("plain.txt", Linux("file-link").c_str()), 0);
  ASSERT_EQ(::symlink(Linux("folder").c_str(), Linux("folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Linux("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(Linux("queue").c_str(), 0644), 0);

  struct Case {
    const wchar_t* path;
    DWORD attributes;
  } cases[] = {
      {L"Q:\\plain.txt", FILE_ATTRIBUTE_ARCHIVE},
      {L"Q:\\locked.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
      {L"Q:\\.profile", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
      {L"Q:\\folder", FILE_ATTRIBUTE_DIRECTORY},
      {L"Q:\\folder\\", FILE_ATTRIBUTE_DIRECTORY},
      {L"Q:\\.cache", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {L"Q:\\file-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {L"Q:\\folder-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {L"Q:\\dangling", FILE_ATTRIBUTE_REPARSE_POINT},
      {L"Q:\\queue", FILE_ATTRIBUTE_SYSTEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "path " << std::wstring(c.path).size());
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The same attributes have to come out of both queries, so a change to one route that misses
    // the other shows up here.
    ASSERT_TRUE(GetFileAttributesExW(c.path, GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, c.attributes);
  }
}

// Callers tell "the last name is missing" from "the way to it is missing" by the error code. An
// absent last component is ERROR_FILE_NOT_FOUND; a missing folder, a plain file used as a folder,
// or a drive with no mapping is ERROR_PATH_NOT_FOUND. A character no Windows name may hold is
// ERROR_INVALID_NAME, whether or not anything exists there.
TEST_F(FilesTest, MissingFileAndMissingDirectoryAreTold) {
  WriteLinux("file", "x");
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  struct Case {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"Q:\\absent", ERROR_FILE_NOT_FOUND},
      {L"Q:\\dir\\absent", ERROR_FILE_NOT_FOUND},
      {L"Q:\\nodir\\absent", ERROR_PATH_NOT_FOUND},
      {L"Q:\\file\\below", ERROR_PATH_NOT_FOUND},
      {L"Z:\\anything", ERROR_PATH_NOT_FOUND},
      {L"Q:\\bad|name", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // Cleared so that the first check can't pass on the code left by the row before, which is
    // often the same one.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_FALSE(GetFileAttributesExW(c.path, GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(FilesTest, SizesAndTimesComeFromTheFileSystem) {
  WriteLinux("data", std::string(5000, 'z'));
  // 2001-09-09 01:46:40 UTC and a quarter second, for access; a day later
  // for the last write.
  const struct timespec times[2] = {{1000000000, 250000000}, {1000086400, 123456700}};
  // The first element sets the access time, the second the modification time. Both are given
  // nonzero fractions so that the sub-second part of the conversion is tested as well.
  ASSERT_EQ(::utimensat(AT_FDCWD, Linux("data").c_str(), times, 0), 0);

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(L"Q:\\data", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5000u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  // Seconds become ticks by 10000000 and nanoseconds by dividing by 100, so the 250000000 ns of
  // the access time are 2500000 ticks.
  EXPECT_EQ(Ticks(data.ftLastAccessTime), kUnixEpochTicks + 1000000000ULL * 10000000ULL + 2500000ULL);
  // 123456700 ns is a whole number of ticks, 1234567, so the expectation does not depend on how a
  // remainder would be rounded.
  EXPECT_EQ(Ticks(data.ftLastWriteTime), kUnixEpochTicks + 1000086400ULL * 10000000ULL + 1234567ULL);

  struct statx sx;
  ASSERT_EQ(::statx(AT_FDCWD, Linux("data").c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
  // Not every file system records a birth time. The expected creation time is the birth time where
  // statx reports one, else the inode's change time, which is what the layer has to fall back to.
  const struct statx_timestamp created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  EXPECT_EQ(Ticks(data.ftCreationTime),
            kUnixEpochTicks + static_cast<uint64_t>(created.tv_sec) * 10000000ULL + created.tv_nsec / 100);

  // The same through a handle.
  ScopedHandle file(CreateFileW(L"Q:\\data", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // Nothing is read through this handle, so the access time set above is still in place when it is
  // compared.
  ASSERT_TRUE(file.Valid());
  FILETIME creation, access, write;
  ASSERT_TRUE(GetFileTime(file.handle, &creation, &access, &write));
  EXPECT_EQ(Ticks(creation), Ticks(data.ftCreationTime));
  EXPECT_EQ(Ticks(access), Ticks(data.ftLastAccessTime));
  EXPECT_EQ(Ticks(write), Ticks(data.ftLastWriteTime));
}

TEST_F(FilesTest, SetFileTimeChangesAccessAndWriteButRefusesACreationTime) {
  WriteLinux("data", "x");
  // Sharing reading but not writing is enough for the read-only handle opened later, while this
  // one stays open.
  ScopedHandle file(CreateFileW(L"Q:\\data", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.Valid());
  const FILETIME access = FileTimeOf(kUnixEpochTicks + 1234567890ULL * 10000000ULL);
  // The extra 5000 ticks are 500000 ns, which the check of tv_nsec below expects back.
  const FILETIME write = FileTimeOf(kUnixEpochTicks + 1300000000ULL * 10000000ULL + 5000ULL);
  ASSERT_TRUE(SetFileTime(file.handle, nullptr, &access, &write));
  struct stat st;
  ASSERT_EQ(::stat(Linux("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000);

  // Leaving a time as it is (zero) is fine; the file's own creation time
  // is too; another creation time is not, and nothing changes then.
  FILETIME creation, ignored1, ignored2;
  ASSERT_TRUE(GetFileTime(file.handle, &creation, &ignored1, &ignored2));
  const FILETIME zero = FileTimeOf(0);
  EXPECT_TRUE(SetFileTime(file.handle, &creation, &zero, &zero));
  // One second away from the file's own creation time, so it can't be taken for the same value.
  const FILETIME other = FileTimeOf(Ticks(creation) + 10000000ULL);
  const FILETIME laterWrite = FileTimeOf(Ticks(write) + 10000000ULL);
  // The refused call carries a new write time too. The stat that follows still finds 1300000000,
  // which shows that the creation time is checked before any time is written.
  EXPECT_FALSE(SetFileTime(file.handle, &other, nullptr, &laterWrite));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  ASSERT_EQ(::stat(Linux("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);

  // A read-only handle may not change times.
  ScopedHandle reader(CreateFileW(L"Q:\\data", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  // Both handles are open at once: the first shares reading, and this one has to share writing
  // because the first holds write access.
  ASSERT_TRUE(reader.Valid());
  EXPECT_FALSE(SetFileTime(reader.handle, nullptr, &access, &write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// ---------------------------------------------------------------------------
// Searches.

TEST_F(FilesTest, FindPatternsMatchWithoutCase) {
  // The listing is of a subdirectory, not of Q:'s root, because a drive root lists no dots and the
  // table expects "." and "..".
  std::filesystem::create_directories(Linux("sub/inner"));
  // The names separate patterns that look alike. "name?x*" needs exactly one character between
  // "name" and "x", so it takes name1x2 but not namexfoo, where "?" uses up the x and "f" is left
  // to meet "x". "nam?x*" takes namexfoo and nameXbar, with "?" as the e, but not name1x2. "*x*x*"
  // needs two x's, which no name has. "gamma.*" fails as written and matches gamma only on the
  // second try, with ".*" cut off.
  for (const char* name : {"alpha.txt", "Beta.TXT", "gamma", "namexfoo", "nameXbar", "name1x2", "nam", ".hidden"})
    WriteLinux(std::string("sub/") + name, "");

  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> names;  // "." and ".." in order, then the rest in any order
  } cases[] = {
      {L"Q:\\sub\\*", {L".", L"..", L".hidden", L"Beta.TXT", L"alpha.txt", L"gamma", L"inner", L"nam", L"name1x2",
                       L"nameXbar", L"namexfoo"}},
      {L"Q:\\sub\\*.*", {L".", L"..", L".hidden", L"Beta.TXT", L"alpha.txt", L"gamma", L"inner", L"nam",
                         L"name1x2", L"nameXbar", L"namexfoo"}},
      {L"Q:\\sub\\*.txt", {L"Beta.TXT", L"alpha.txt"}},
      {L"Q:\\sub\\name?x*", {L"name1x2"}},
      {L"Q:\\sub\\nam?x*", {L"nameXbar", L"namexfoo"}},
      {L"Q:\\sub\\name?x?", {L"name1x2"}},
      {L"Q:\\sub\\NAM", {}},  // an exact name keeps its case
      {L"Q:\\sub\\nam", {L"nam"}},
      {L"Q:\\sub\\?", {L"."}},
      {L"Q:\\sub\\G*A", {L"gamma"}},
      {L"Q:\\sub\\*x*x*", {}},
      // A trailing ".*" also takes the names without an extension.
      {L"Q:\\sub\\nam*.*", {L"nam", L"name1x2", L"nameXbar", L"namexfoo"}},
      {L"Q:\\sub\\gamma.*", {L"gamma"}},
      {L"Q:\\sub\\alpha.*", {L"alpha.txt"}},
      {L"Q:\\sub\\alpha.t*", {L"alpha.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern #" << (&c - cases));
    DWORD error = 0;
    std::vector<std::wstring> found = FindAll(c.pattern, &error);
    std::vector<std::wstring> expected = c.names;
    // An empty list stands for a search that fails at the first call, which happens both for a
    // wildcard that matches nothing and for an exact name in the wrong case.
    if (expected.empty()) {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      continue;
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
    // The dots come first, in order.
    size_t dots = 0;
    while (dots < expected.size() && (expected[dots] == L"." || expected[dots] == L"..")) ++dots;
    // Fatal, because the next loop indexes found up to dots.
    ASSERT_GE(found.size(), dots);
    for (size_t i = 0; i < dots; ++i) EXPECT_EQ(found[i], expected[i]);
    // Directory order is up to the file system, so the names after the dots are sorted on both
    // sides before comparing. The dots are left out of the sort, or their required place at the
    // front would no longer be tested.
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(dots), found.end());
    std::sort(expected.begin() + static_cast<std::ptrdiff_t>(dots), expected.end());
    EXPECT_EQ(found, expected);
  }
}

// Covers the fields of the find record beyond the name. The link to the directory has to come back
// as a mount point with the directory attribute, the link to the file as a symbolic link without
// it; the tag travels in dwReserved0.
TEST_F(FilesTest, FindGivesAttributesAndNoDotsAtADriveRoot) {
  WriteLinux("file", "12345");
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Linux("dir").c_str(), Linux("junction").c_str()), 0);
  ASSERT_EQ(::symlink("file", Linux("link").c_str()), 0);
  struct Expected {
    const wchar_t* name;
    DWORD attributes;
    DWORD size;
    DWORD tag;
  } expected[] = {
      {L"dir", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
      {L"file", FILE_ATTRIBUTE_ARCHIVE, 5, 0},
      {L"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_MOUNT_POINT},
      {L"link", FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
  };
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"Q:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<WIN32_FIND_DATAW> all;
  do {
    // Each record is copied whole, as the loop reuses the one buffer.
    all.push_back(data);
  } while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  // Equal counts prove that no dots were listed, since they would make two more records, and they
  // also keep expected[i] in range below.
  ASSERT_EQ(all.size(), std::size(expected));
  // Puts the records in the order of the expected table, which is sorted by name.
  std::sort(all.begin(), all.end(),
            [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) { return std::wcscmp(a.cFileName, b.cFileName) < 0; });
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_STREQ(all[i].cFileName, expected[i].name);
    EXPECT_EQ(all[i].dwFileAttributes, expected[i].attributes);
    EXPECT_EQ(all[i].nFileSizeLow, expected[i].size);
    EXPECT_EQ(all[i].dwReserved0, expected[i].tag);
  }
}

TEST_F(FilesTest, FindListsNoDotsAtADriveRootReachedAnotherWay) {
  // A drive root can be reached by paths that do not look like one: through a link, through
  // another drive whose tree contains it, or where the map itself names a link. The dots must
  // depend on which directory it is, not on how the path is spelled.
  std::filesystem::create_directories(Linux("sub/inner"));
  std::filesystem::create_directories(Linux("other"));
  std::filesystem::create_directories(Linux("linked"));
  ASSERT_EQ(::symlink(root_.c_str(), Linux("to root").c_str()), 0);
  ASSERT_EQ(::symlink("linked", Linux("to linked").c_str()), 0);
  ASSERT_TRUE(platform::SetDriveMapping(L'R', Linux("sub")));
  ASSERT_TRUE(platform::SetDriveMapping(L'S', Linux("to linked")));  // a drive on a link
  // Counts the two names together, so a normal directory gives 2 and a drive root 0. A listing
  // with just one of them would give 1 and fail either way.
  const auto hasDots = [](const std::vector<std::wstring>& names) {
    return std::count(names.begin(), names.end(), L".") + std::count(names.begin(), names.end(), L"..");
  };
  struct Case {
    const wchar_t* pattern;
    long dots;
  } cases[] = {
      {L"Q:\\*", 0},
      {L"Q:\\to root\\*", 0},  // Q:'s root through a link
      {L"Q:\\sub\\*", 0},      // R:'s root through Q:
      {L"R:\\*", 0},
      {L"Q:\\linked\\*", 0},  // S:'s root, which the map names through a link
      {L"R:\\inner\\*", 2},
      {L"Q:\\other\\*", 2},
      {L"Q:\\to root\\other\\*", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern #" << (&c - cases));
    // Q:\linked is empty and a drive root, so its search has nothing at all to list and fails;
    // FindAll then returns no names and the count is 0 as expected.
    const std::vector<std::wstring> names = FindAll(c.pattern);
    EXPECT_EQ(hasDots(names), c.dots);
    if (c.dots == 2) {
      // Fatal, so that names[0] and names[1] exist when they are read.
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[0], L".");
      EXPECT_EQ(names[1], L"..");
    }
  }
}

TEST_F(FilesTest, FindFailuresAndHandleKinds) {
  WriteLinux("file", "");
  // A wildcard error tells where the search got stuck: with the folder readable but nothing
  // matching it is ERROR_FILE_NOT_FOUND, and with the folder missing, or a plain file in its
  // place, ERROR_PATH_NOT_FOUND. Exact names follow the same split.
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  } cases[] = {
      {L"Q:\\none*", ERROR_FILE_NOT_FOUND},
      {L"Q:\\missing\\*", ERROR_PATH_NOT_FOUND},
      {L"Q:\\file\\*", ERROR_PATH_NOT_FOUND},
      {L"Q:\\missing\\exact", ERROR_PATH_NOT_FOUND},
      {L"Q:\\exact", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(c.pattern, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A search handle is no file handle and the reverse.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"Q:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  // The handle is live but of another kind, and the lookup is by kind, so it is refused with the
  // same code as a handle that does not exist.
  EXPECT_FALSE(GetFileSizeEx(find, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // FindClose has to check the kind before it closes anything. The CloseHandle on the next line
  // succeeds only if the event survived this call.
  EXPECT_FALSE(FindClose(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, NamesCrossTheEscapingBothWays) {
  // Characters no Windows name may hold, a byte that is no UTF-8, and two
  // names that differ only in case.
  WriteLinux("a:b", "colon");
  // The lone byte 0xff is not valid UTF-8, so it has no character to map to and needs an escape of
  // its own.
  WriteLinux(std::string("raw\xff"), "byte");
  WriteLinux("Case", "upper");
  WriteLinux("case", "lower");

  const std::vector<std::wstring> expected = {L"Case", L"a\uF03Ab", L"case", std::wstring(L"raw") + L'\uF2FF'};
  std::vector<std::wstring> found = FindAll(L"Q:\\*");
  // Both lists are sorted because the directory may return its entries in any order.
  std::sort(found.begin(), found.end());
  std::vector<std::wstring> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);

  struct Case {
    std::wstring windowsName;
    std::string content;
  } cases[] = {
      {L"a\uF03Ab", "colon"},
      {std::wstring(L"raw") + L'\uF2FF', "byte"},
      {L"Case", "upper"},
      {L"case", "lower"},
  };
  // Opens each file by its Windows name and compares the content, which shows that a name from a
  // listing leads back to the same file. Case and case hold different text, so opening the wrong
  // one of the two would be noticed.
  for (const Case& c : cases) {
    ScopedHandle file(CreateFileW((L"Q:\\" + c.windowsName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.Valid());
    char buffer[32];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), c.content);
  }

  // Made through the layer, an escaped name is the real character on Linux.
  ScopedHandle made(CreateFileW(L"Q:\\what\uF03F", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(made.Valid());
  // The escape U+F03F was turned back into the plain question mark, 0x3F, so Linux programs see an
  // ordinary name.
  EXPECT_TRUE(ExistsLinux("what?"));
}

// ---------------------------------------------------------------------------
// Opening files.

TEST_F(FilesTest, CreateDispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool succeeds;
    // Checked on success as well: CREATE_ALWAYS and OPEN_ALWAYS succeed over an existing file and
    // still report ERROR_ALREADY_EXISTS, which is how callers learn whether the file was there.
    DWORD lastError;
    const char* contentAfter;  // null: no file
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    ::unlink(Linux("f").c_str());
    if (c.exists) WriteLinux("f", "old");
    // An arbitrary code that no row expects. A successful open has to set ERROR_SUCCESS itself;
    // one that left the old value alone would fail the check.
    SetLastError(12345);
    ScopedHandle file(
        CreateFileW(L"Q:\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(file.Valid(), c.succeeds);
    // Still the code of the open, because Valid only compares values and calls nothing.
    EXPECT_EQ(GetLastError(), c.lastError);
    if (c.contentAfter) {
      // The file is still held with share mode 0, but plain Linux input does not go through the
      // layer's share check.
      EXPECT_EQ(ReadLinux("f"), c.contentAfter);
    } else {
      EXPECT_FALSE(ExistsLinux("f"));
    }
  }
  // A missing folder on the way is a missing path.
  EXPECT_EQ(CreateFileW(L"Q:\\nodir\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, CreateNewNeverFollowsALinkAtTheLastComponent) {
  WriteLinux("target", "kept");
  ASSERT_EQ(::symlink(Linux("target").c_str(), Linux("to-file").c_str()), 0);
  // The dangling link is the harder case: an open that follows it would find nothing there and
  // create the file at the link's target.
  ASSERT_EQ(::symlink(Linux("would-be-made").c_str(), Linux("dangling").c_str()), 0);
  for (const wchar_t* name : {L"Q:\\to-file", L"Q:\\dangling"}) {
    SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
    EXPECT_EQ(CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  }
  EXPECT_EQ(ReadLinux("target"), "kept");
  // A wrong return code alone would not show this: the target must not have been made as a side
  // effect.
  EXPECT_FALSE(ExistsLinux("would-be-made"));
}

TEST_F(FilesTest, ShareModesDecideWhetherASecondOpenConflicts) {
  WriteLinux("f", "content");
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_READ_ATTRIBUTES, D = DELETE;
  const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // Two opens get along when each one's access is covered by what the other shares, and the test
  // runs both ways. In {W, SR, R, SR} the first allows the reading the second wants, but the
  // second does not share the writing the first already holds, so it is refused. Attribute-only
  // access takes no part, hence the two rows with A and share mode 0.
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR, false},       // the first denies writers
      {R, SR | SW, W, SR, true},
      {R, SR | SW, W, SR | SW, true},
      {W, SR, R, SR, false},       // the second denies the first's writing
      {W, SR, R, SR | SW, true},
      {R, 0, R, SR | SW | SD, false},
      {R, 0, A, 0, true},          // attribute access never conflicts
      {A, 0, R | W, 0, true},
      {R, SR, D, SR | SW | SD, false},
      {R, SR | SD, D, SR | SW | SD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    // Both handles live for one row. They close at the end of the loop body, second before first,
    // so a row never meets the handles of the row before.
    ScopedHandle first(CreateFileW(L"Q:\\f", c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(first.Valid());
    ScopedHandle second(CreateFileW(L"Q:\\f", c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(second.Valid(), c.secondOpens);
    if (!c.secondOpens) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
  // Once the handles are closed, nothing is left in the way.
  ScopedHandle alone(CreateFileW(L"Q:\\f", R | W, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(alone.Valid());
}

TEST_F(FilesTest, ARefusedTruncatingOpenLeavesTheData) {
  WriteLinux("f", "precious");
  ScopedHandle first(CreateFileW(L"Q:\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(first.Valid());
  // Both dispositions would empty the file, so the share check has to come before the truncation.
  // If the file were opened with truncation at once, the refusal would arrive after the data was
  // gone.
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    ScopedHandle second(CreateFileW(L"Q:\\f", GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, 0, nullptr));
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(ReadLinux("f"), "precious");
}

TEST_F(FilesTest, DeleteAndMoveRespectDeleteSharing) {
  WriteLinux("f", "x");
  {
    // The handle shares reading but not deleting, and both removing and renaming count as deleting
    // the name.
    ScopedHandle open(CreateFileW(L"Q:\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open.Valid());
    EXPECT_FALSE(DeleteFileW(L"Q:\\f"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileExW(L"Q:\\f", L"Q:\\g", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(ExistsLinux("f"));
  }
  {
    // With delete sharing the name may be moved and then removed while the handle is still open,
    // so both calls are made inside its scope.
    ScopedHandle open(
        CreateFileW(L"Q:\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open.Valid());
    EXPECT_TRUE(MoveFileExW(L"Q:\\f", L"Q:\\g", 0));
    EXPECT_TRUE(DeleteFileW(L"Q:\\g"));
  }
  EXPECT_FALSE(ExistsLinux("g"));
}

TEST_F(FilesTest, DirectoriesAndLinksOpenOnlyAsAsked) {
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  WriteLinux("target", "through the link");
  ASSERT_EQ(::symlink("target", Linux("link").c_str()), 0);

  EXPECT_EQ(CreateFileW(L"Q:\\dir", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is refused with ERROR_ACCESS_DENIED, not as a
  // missing file.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  {
    ScopedHandle dir(CreateFileW(L"Q:\\dir", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(dir.Valid());
    FILETIME write;
    // Shows that the directory handle is usable, not just that the open returned something.
    EXPECT_TRUE(GetFileTime(dir.handle, nullptr, nullptr, &write));
  }
  {
    // Followed: the target's data.
    ScopedHandle file(CreateFileW(L"Q:\\link", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    ASSERT_TRUE(file.Valid());
    char buffer[64];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "through the link");
  }
  {
    // The link itself: its own times, no data.
    ScopedHandle link(CreateFileW(L"Q:\\link", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(link.Valid());
    const struct timespec times[2] = {{1111111111, 0}, {1222222222, 0}};
    // AT_SYMLINK_NOFOLLOW stamps the link and leaves its target alone. The handle then reports
    // 1222222222, so it refers to the link and not to the file behind it.
    ASSERT_EQ(::utimensat(AT_FDCWD, Linux("link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    FILETIME write;
    ASSERT_TRUE(GetFileTime(link.handle, nullptr, nullptr, &write));
    EXPECT_EQ(Ticks(write), kUnixEpochTicks + 1222222222ULL * 10000000ULL);
    char buffer[8];
    DWORD got = 0;
    // The handle was opened for attributes alone, so reading data through it is a matter of
    // missing rights.
    EXPECT_FALSE(ReadFile(link.handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(FilesTest, UnsupportedRequestsFailClearly) {
  WriteLinux("f", "x");
  // What the layer does not implement has to be refused with ERROR_NOT_SUPPORTED. Ignoring such a
  // flag would let the caller believe it had taken effect.
  struct Case {
    DWORD access, flags;
  } cases[] = {
      {GENERIC_READ, FILE_FLAG_OVERLAPPED},
      {GENERIC_READ, 0x04000000u},  // delete on close
      {GENERIC_READ, FILE_ATTRIBUTE_HIDDEN},
      {0x10000000u, 0},  // GENERIC_ALL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateFileW(L"Q:\\f", c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, c.flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  }
  ScopedHandle file(CreateFileW(L"Q:\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.Valid());
  char buffer[4];
  DWORD got = 0;
  // Serves as a non-null pointer and nothing more: the four bytes are no real OVERLAPPED, and the
  // call is expected to refuse it without using what it points to.
  OVERLAPPED* overlapped = reinterpret_cast<OVERLAPPED*>(buffer);
  EXPECT_FALSE(ReadFile(file.handle, buffer, sizeof buffer, &got, overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A file handle is in the handle table but has nothing to wait for.
  EXPECT_EQ(WaitForSingleObject(file.handle, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(FilesTest, TimesChangeThroughAttributeOnlyAndLinkHandles) {
  WriteLinux("file", "x");
  ASSERT_EQ(::symlink("file", Linux("link").c_str()), 0);
  // A known starting time for the file, so that "unchanged" can be checked against an exact value.
  const struct timespec original[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Linux("file").c_str(), original, 0), 0);
  const FILETIME write = FileTimeOf(kUnixEpochTicks + 1400000000ULL * 10000000ULL);
  // The row order matters. The link's row comes first and expects the file to hold its starting
  // time; the second row then moves the file's time.
  struct Case {
    const wchar_t* path;
    DWORD flags;
    const char* changed;    // the entry whose time moves
    const char* unchanged;  // and the one that keeps it
  } cases[] = {
      {L"Q:\\link", FILE_FLAG_OPEN_REPARSE_POINT, "link", "file"},
      {L"Q:\\file", 0, "file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    // FILE_WRITE_ATTRIBUTES alone has to be enough for SetFileTime, with no right to the data.
    ScopedHandle handle(CreateFileW(c.path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, c.flags,
                                    nullptr));
    ASSERT_TRUE(handle.Valid());
    ASSERT_TRUE(SetFileTime(handle.handle, nullptr, nullptr, &write));
    struct stat st;
    // lstat, so that for the link the link's own time is read and not that of the file it leads
    // to.
    ASSERT_EQ(::lstat(Linux(c.changed).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    if (c.unchanged) {
      ASSERT_EQ(::lstat(Linux(c.unchanged).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    }
  }
}

// A blocking open of a FIFO for reading waits on Linux until some process opens it for writing, so
// a layer that opened it that way would hang here.
TEST_F(FilesTest, AFifoOpensWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(Linux("queue").c_str(), 0644), 0);
  ScopedHandle fifo(CreateFileW(L"Q:\\queue", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(fifo.Valid());
  char buffer[8];
  // Starts at 1, so that the 0 checked below must have been written by ReadFile.
  DWORD got = 1;
  EXPECT_TRUE(ReadFile(fifo.handle, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(got, 0u);  // no writer: the end at once
}

TEST_F(FilesTest, ClosedFileHandlesAreRefused) {
  // Kept as a raw handle because the test closes it by hand, twice, and a ScopedHandle would add a
  // third close.
  HANDLE file = CreateFileW(L"Q:\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // The second close has to fail and leave the handle table alone, not close something else.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD wrote = 0;
  EXPECT_FALSE(WriteFile(file, "x", 1, &wrote, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Closing released the share entry: an exclusive open works again.
  ScopedHandle again(CreateFileW(L"Q:\\f", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(again.Valid());
}

// ---------------------------------------------------------------------------
// Reading and writing.

TEST_F(FilesTest, ReadWriteSeekSizeAndTruncate) {
  ScopedHandle file(CreateFileW(L"Q:\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file.Valid());
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file.handle, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);

  LARGE_INTEGER size, position, distance;
  ASSERT_TRUE(GetFileSizeEx(file.handle, &size));
  EXPECT_EQ(size.QuadPart, 11);

  // Each row starts where the one before left the position. Of 11 bytes: 11, then 11-5=6, then 8;
  // the next three would land at -1 and are refused, so it stays at 8. Going to 20, past the end,
  // is allowed; method 7 is unknown and changes nothing; the last row leaves the position at 6 for
  // the read that follows.
  struct Seek {
    LONGLONG distance;
    DWORD method;
    bool ok;
    LONGLONG position;  // after the call, whether it succeeded or not
  } seeks[] = {
      {0, FILE_CURRENT, true, 11}, {-5, FILE_END, true, 6},      {2, FILE_CURRENT, true, 8},
      {-9, FILE_CURRENT, false, 8}, {-12, FILE_END, false, 8},   {-1, FILE_BEGIN, false, 8},
      {20, FILE_BEGIN, true, 20},  {0, 7, false, 20},            {6, FILE_BEGIN, true, 6},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(testing::Message() << "seek #" << (&s - seeks));
    distance.QuadPart = s.distance;
    EXPECT_EQ(SetFilePointerEx(file.handle, distance, &position, s.method) != FALSE, s.ok);
    if (!s.ok) {
      // The valid methods FILE_BEGIN, FILE_CURRENT and FILE_END are 0 to 2, so a larger one is a
      // bad argument, while a valid method that leads below zero is ERROR_NEGATIVE_SEEK.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(s.method > 2 ? ERROR_INVALID_PARAMETER : ERROR_NEGATIVE_SEEK));
    }
    // Moving by 0 from the current position reads it without changing it. That is needed after a
    // failed seek, where the position output can't be relied on.
    distance.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(file.handle, distance, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, s.position);
  }

  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &done, nullptr));
  // From position 6 only the five bytes of "world" are left, so the 16-byte read comes back short.
  EXPECT_EQ(std::string(buffer, done), "world");
  ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 0u);  // the end of the file is no error

  distance.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file.handle, distance, nullptr, FILE_BEGIN));
  // The file is cut at the current position, which is why the seek to 5 has to come first.
  ASSERT_TRUE(SetEndOfFile(file.handle));
  ASSERT_TRUE(GetFileSizeEx(file.handle, &size));
  EXPECT_EQ(size.QuadPart, 5);
  // Growing with SetEndOfFile too.
  distance.QuadPart = 4096;
  ASSERT_TRUE(SetFilePointerEx(file.handle, distance, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.handle));
  ASSERT_TRUE(FlushFileBuffers(file.handle));
  // The file grew from 5 to 4096 bytes, and the 4091 new ones read as zeros.
  EXPECT_EQ(ReadLinux("f"), std::string("hello") + std::string(4091, '\0'));
}

// Growing a file reserves its space, as on Windows: a volume without the
// room refuses the new end at once (not the writes that come later), and
// the file keeps its size.
TEST_F(FilesTest, GrowingAFileBeyondTheFreeSpaceIsRefusedAtOnce) {
  // Declared before the file handle, so the handle is destroyed first and no longer holds the
  // little volume when the mount object goes.
  platform::testing::ScopedTmpfsMount small(Linux("small"), "1m");
  // Mounting needs rights the test run may not have; the reason is shown with the skip.
  if (!small.Mounted()) GTEST_SKIP() << small.Why();
  ScopedHandle file(CreateFileW(L"Q:\\small\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file.Valid());
  LARGE_INTEGER distance, size;
  // 64 KiB fit on the 1 MiB volume and the 8 MiB asked for later do not. The first growth shows
  // that the call works here, so the later failure is due to the missing room.
  distance.QuadPart = 64 * 1024;
  ASSERT_TRUE(SetFilePointerEx(file.handle, distance, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.handle));
  distance.QuadPart = 8 * 1024 * 1024;
  ASSERT_TRUE(SetFilePointerEx(file.handle, distance, nullptr, FILE_BEGIN));
  // Merely setting a larger size would succeed on Linux, since the file would just be sparse. The
  // refusal shows that the space is really reserved.
  EXPECT_FALSE(SetEndOfFile(file.handle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  ASSERT_TRUE(GetFileSizeEx(file.handle, &size));
  EXPECT_EQ(size.QuadPart, 64 * 1024);
}

// A delete-on-close file has no name while it is open (the file system
// here has unnamed temporary files), keeps its data for its handle, can be
// linked into place through /proc/self/fd, and is gone with its handle. A
// name another open denies delete sharing for is left alone.
TEST_F(FilesTest, DeleteOnCloseFilesLoseTheirNameAndTheirData) {
  WriteLinux("reserved", "");
  HANDLE raw = CreateFileW(L"Q:\\reserved", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  ScopedHandle file(raw);
  // The name disappears at the open already, not when the handle is closed.
  EXPECT_FALSE(ExistsLinux("reserved"));
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file.handle, "kept data", 9, &done, nullptr));
  LARGE_INTEGER distance;
  distance.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(file.handle, distance, nullptr, FILE_BEGIN));
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "kept data");

  // Each open descriptor of the process that names an unnamed file here.
  auto openUnder = [this] {
    // Counts the descriptors whose link under /proc/self/fd starts with Q:'s directory. The kernel
    // still shows a path there for a file without a name, so an unnamed file is found too. The
    // descriptor that the iteration itself opens points into /proc and is not counted.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The error_code form does not throw when a descriptor is gone by the time its link is read,
      // as can happen to the iterator's own.
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      // rfind with position 0 can match only at the start, so this is a "starts with" test.
      if (!error && target.rfind(root_ + "/", 0) == 0) ++count;
    }
    return count;
  };
  // Exactly one: the open holds a single descriptor, and none of the files written by the helpers
  // is still open.
  EXPECT_EQ(openUnder(), 1u);
  // Linked through its descriptor, as a writer that keeps it does.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind(root_ + "/", 0) != 0) continue;
    // AT_SYMLINK_FOLLOW goes through the /proc link to the open file itself and gives that a name.
    // Without it the call would try to link the /proc entry.
    ASSERT_EQ(::linkat(AT_FDCWD, entry.path().c_str(), AT_FDCWD, Linux("linked").c_str(), AT_SYMLINK_FOLLOW), 0);
    break;
  }
  EXPECT_EQ(ReadLinux("linked"), "kept data");
  // Removed again so that the directory is empty when that is checked below.
  ASSERT_EQ(::unlink(Linux("linked").c_str()), 0);
  CloseHandle(file.handle);
  // Closed by hand in order to look at the descriptors afterwards, so the destructor must find
  // nothing to close.
  file.handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(openUnder(), 0u);
  // Also shows that no helper file was left behind under another name.
  EXPECT_TRUE(std::filesystem::is_empty(root_));

  WriteLinux("held", "x");
  ScopedHandle holder(CreateFileW(L"Q:\\held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.Valid());
  EXPECT_EQ(CreateFileW(L"Q:\\held", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // CREATE_ALWAYS would have emptied the file, so the share check must come before both the
  // truncation and the removal of the name.
  EXPECT_EQ(ReadLinux("held"), "x");
  // Delete-on-close needs write access to a file.
  EXPECT_EQ(CreateFileW(L"Q:\\held", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(FilesTest, AccessRightsLimitWhatAHandleMayDo) {
  WriteLinux("f", "data");
  ScopedHandle reader(CreateFileW(L"Q:\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
  ScopedHandle writer(CreateFileW(L"Q:\\f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
  ASSERT_TRUE(reader.Valid());
  ASSERT_TRUE(writer.Valid());
  char buffer[8];
  DWORD done = 0;
  // The four calls run while the table is being filled, in the order written, because a braced
  // list is evaluated from left to right. The loop only looks at the stored results, and by then
  // GetLastError belongs to the last call, so the codes are not checked here.
  struct Case {
    const char* what;
    BOOL result;
  } cases[] = {
      {"write through a reader", WriteFile(reader.handle, "x", 1, &done, nullptr)},
      {"truncate through a reader", SetEndOfFile(reader.handle)},
      {"flush through a reader", FlushFileBuffers(reader.handle)},
      {"read through a writer", ReadFile(writer.handle, buffer, sizeof buffer, &done, nullptr)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.result) << c.what;
  // The results alone would not show a write or a truncation that took effect and still reported
  // failure.
  EXPECT_EQ(ReadLinux("f"), "data");
}

// ---------------------------------------------------------------------------
// Moving, deleting, directories.

TEST_F(FilesTest, MoveFileOutcomes) {
  struct Case {
    const char* what;
    bool targetIsFile, targetIsDir;
    DWORD flags;
    bool ok;
    DWORD error;
  } cases[] = {
      {"to a new name", false, false, 0, true, 0},
      {"onto a file", true, false, 0, false, ERROR_ALREADY_EXISTS},
      {"onto a file, replacing", true, false, MOVEFILE_REPLACE_EXISTING, true, 0},
      {"onto a folder, replacing", false, true, MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
      {"write-through", false, false, MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the last row left as the target, file or folder, and the source is written
    // anew because a successful row has moved it away.
    std::filesystem::remove_all(Linux("to"));
    WriteLinux("from", "moved");
    if (c.targetIsFile) WriteLinux("to", "old");
    if (c.targetIsDir) {
      ASSERT_EQ(::mkdir(Linux("to").c_str(), 0755), 0);
    }
    EXPECT_EQ(MoveFileExW(L"Q:\\from", L"Q:\\to", c.flags) != FALSE, c.ok);
    if (c.ok) {
      EXPECT_EQ(ReadLinux("to"), "moved");
      EXPECT_FALSE(ExistsLinux("from"));
    } else {
      EXPECT_EQ(GetLastError(), c.error);
      // A refused move must leave the source in place with its content.
      EXPECT_EQ(ReadLinux("from"), "moved");
    }
  }
  struct Failure {
    const wchar_t* from;
    const wchar_t* to;
    DWORD error;
  } failures[] = {
      {L"Q:\\absent", L"Q:\\x", ERROR_FILE_NOT_FOUND},
      {L"Q:\\nodir\\absent", L"Q:\\x", ERROR_PATH_NOT_FOUND},
      {L"Q:\\from", L"Q:\\nodir\\x", ERROR_PATH_NOT_FOUND},
  };
  // Needed for the third failure, where the source exists and only the target's folder is missing:
  // the error then has to speak of the path to the target.
  WriteLinux("from", "x");
  for (const Failure& f : failures) {
    EXPECT_FALSE(MoveFileExW(f.from, f.to, 0));
    EXPECT_EQ(GetLastError(), f.error);
  }
  // Refused outright, since a caller would otherwise take the move as scheduled.
  EXPECT_FALSE(MoveFileExW(L"Q:\\from", L"Q:\\x", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A change of case only is a rename of the one file.
  EXPECT_TRUE(MoveFileExW(L"Q:\\from", L"Q:\\FROM", 0));
  // Linux keeps names that differ in case apart, so the old spelling has to be gone and the new
  // one there.
  EXPECT_TRUE(ExistsLinux("FROM"));
  EXPECT_FALSE(ExistsLinux("from"));
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWhenAllowed) {
  const char* shm = "/dev/shm";
  struct stat here, there;
  // Two paths are on different file systems when their st_dev differ, and that is what makes a
  // plain rename between them impossible. With the same device the test would prove nothing, so it
  // skips.
  if (::stat(root_.c_str(), &here) != 0 || ::stat(shm, &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  char pattern[] = "/dev/shm/files-test-XXXXXX";
  // mkdtemp writes the name it chose into the array, so the array must be writable and is copied
  // only after the call.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  ASSERT_TRUE(platform::SetDriveMapping(L'R', other));

  WriteLinux("file", "across");
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Linux("file").c_str(), times, 0), 0);
  EXPECT_FALSE(MoveFileExW(L"Q:\\file", L"R:\\file", 0));
  // Without MOVEFILE_COPY_ALLOWED the caller is told about the two devices and no copy is made
  // silently.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(ExistsLinux("file"));

  EXPECT_TRUE(MoveFileExW(L"Q:\\file", L"R:\\file", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(ExistsLinux("file"));
  std::ifstream in(other + "/file");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "across");
  struct stat moved;
  ASSERT_EQ(::stat((other + "/file").c_str(), &moved), 0);
  // A move keeps the write time, so the copy made in its place has to carry it over.
  EXPECT_EQ(moved.st_mtim.tv_sec, 1100000000);

  // Not over an existing file unless asked, and never a folder.
  WriteLinux("again", "second");
  EXPECT_FALSE(MoveFileExW(L"Q:\\again", L"R:\\file", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(L"Q:\\again", L"R:\\file", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  // Only files are copied across. A folder gets the same error as a move without the flag,
  // although the flag is given.
  EXPECT_FALSE(MoveFileExW(L"Q:\\dir", L"R:\\dir", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  // This directory lies on the other file system, outside Q:'s root, so the test removes it
  // itself.
  std::filesystem::remove_all(other);
}

TEST_F(FilesTest, DeleteCreateAndRemoveDirectoryErrors) {
  WriteLinux("file", "x");
  WriteLinux("locked", "x");
  // The read-only attribute comes from the missing write bits. Linux itself would allow the
  // removal, as that depends on the folder's permissions, so the layer has to refuse it as Windows
  // does.
  ASSERT_EQ(::chmod(Linux("locked").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Linux("full").c_str(), 0755), 0);
  WriteLinux("full/inside", "x");
  ASSERT_EQ(::symlink(Linux("full").c_str(), Linux("junction").c_str()), 0);
  ASSERT_EQ(::symlink("file", Linux("link").c_str()), 0);

  // Picks the call for a row, so that the three functions can share one table and one tree.
  enum Op { kDelete, kCreateDir, kRemoveDir };
  // The rows share the tree and run in order: "new" is made by one row and removed by the last.
  // The junction leads to a folder that is not empty, so removing it succeeds only if the link
  // itself is what gets removed.
  struct Case {
    Op op;
    const wchar_t* path;
    bool ok;
    DWORD error;
  } cases[] = {
      {kDelete, L"Q:\\absent", false, ERROR_FILE_NOT_FOUND},
      {kDelete, L"Q:\\nodir\\absent", false, ERROR_PATH_NOT_FOUND},
      {kDelete, L"Q:\\dir", false, ERROR_ACCESS_DENIED},
      {kDelete, L"Q:\\locked", false, ERROR_ACCESS_DENIED},
      {kDelete, L"Q:\\link", true, 0},  // the link, not its target
      {kCreateDir, L"Q:\\dir", false, ERROR_ALREADY_EXISTS},
      {kCreateDir, L"Q:\\file", false, ERROR_ALREADY_EXISTS},
      {kCreateDir, L"Q:\\nodir\\new", false, ERROR_PATH_NOT_FOUND},
      {kCreateDir, L"Q:\\new", true, 0},
      {kRemoveDir, L"Q:\\", false, ERROR_ACCESS_DENIED},
      {kRemoveDir, L"Q:\\full", false, ERROR_DIR_NOT_EMPTY},
      {kRemoveDir, L"Q:\\file", false, ERROR_DIRECTORY},
      {kRemoveDir, L"Q:\\absent", false, ERROR_FILE_NOT_FOUND},
      {kRemoveDir, L"Q:\\junction", true, 0},  // the link, not the folder it names
      {kRemoveDir, L"Q:\\new", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    BOOL result = FALSE;
    switch (c.op) {
      case kDelete: result = DeleteFileW(c.path); break;
      case kCreateDir: result = CreateDirectoryW(c.path, nullptr); break;
      case kRemoveDir: result = RemoveDirectoryW(c.path); break;
    }
    EXPECT_EQ(result != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // What the links led to is still there, the file and the filled folder alike, while the links
  // themselves are gone.
  EXPECT_TRUE(ExistsLinux("file"));
  EXPECT_TRUE(ExistsLinux("full/inside"));
  EXPECT_FALSE(ExistsLinux("link"));
  EXPECT_FALSE(ExistsLinux("junction"));
  EXPECT_FALSE(ExistsLinux("new"));
}

// ---------------------------------------------------------------------------
// Path queries.

// Works in a directory for the test's length, then returns to where it was.
class ScopedWorkingDirectory {
 public:
  // The working directory belongs to the whole process. The old one is read before the change, so
  // objects of this kind nest: an inner one returns to the outer one's directory when its block
  // ends.
  explicit ScopedWorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDirectory() {
    // The form with an error_code does not throw. An exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

TEST_F(FilesTest, PathQueriesFollowTheBufferProtocol) {
  WriteLinux("file.txt", "");
  ScopedWorkingDirectory cwd(root_);
  struct Case {
    const wchar_t* input;
    const wchar_t* full;
    const wchar_t* filePart;  // null: none
  } cases[] = {
      {L"Q:\\a\\..\\b\\c.txt", L"Q:\\b\\c.txt", L"c.txt"},
      {L"Q:\\dir\\", L"Q:\\dir\\", nullptr},
      {L"rel\\x", L"Q:\\rel\\x", L"x"},
      {L"Q:\\", L"Q:\\", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    // The buffer protocol in three calls. With size 0 the result is the room needed, terminator
    // included; with one character too few it is the same number; with enough room it is the
    // length without the terminator. Q:\b\c.txt has 10 characters, so the results are 11, 11 and
    // 10. The paths need not exist for this call.
    const DWORD needed = GetFullPathNameW(c.input, 0, nullptr, nullptr);
    EXPECT_EQ(needed, std::wcslen(c.full) + 1);
    std::vector<wchar_t> small(needed - 1, L'#');
    EXPECT_EQ(GetFullPathNameW(c.input, needed - 1, small.data(), nullptr), needed);
    std::vector<wchar_t> buffer(needed);
    // Receives the start of the last component, or null when the path ends in a separator and so
    // has none.
    LPWSTR filePart = nullptr;
    EXPECT_EQ(GetFullPathNameW(c.input, needed, buffer.data(), &filePart), needed - 1);
    EXPECT_STREQ(buffer.data(), c.full);
    if (c.filePart)
      EXPECT_STREQ(filePart, c.filePart);
    else
      EXPECT_EQ(filePart, nullptr);
  }

  // The working directory is Q:'s root here.
  wchar_t current[MAX_PATH];
  // "Q:\" is three characters long. A buffer of three has no room for the terminator, so the
  // second call answers 4.
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, current), 3u);
  EXPECT_STREQ(current, L"Q:\\");
  EXPECT_EQ(GetCurrentDirectoryW(3, current), 4u);
  std::filesystem::create_directories(Linux("deeper/still"));
  {
    ScopedWorkingDirectory deeper(Linux("deeper/still"));
    // 15 is the length of Q:\deeper\still without the terminator.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, current), 15u);
    EXPECT_STREQ(current, L"Q:\\deeper\\still");
  }

  wchar_t longPath[MAX_PATH];
  // Q:\file.txt is 11 characters, and a buffer that is too small gets 12, the terminator included.
  EXPECT_EQ(GetLongPathNameW(L"Q:\\file.txt", longPath, MAX_PATH), 11u);
  EXPECT_STREQ(longPath, L"Q:\\file.txt");
  EXPECT_EQ(GetLongPathNameW(L"Q:\\file.txt", longPath, 5), 12u);
  // Unlike GetFullPathNameW, this call looks at the file system, so a missing file fails with 0
  // and the usual split between a missing file and a missing path.
  EXPECT_EQ(GetLongPathNameW(L"Q:\\absent", longPath, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetLongPathNameW(L"Q:\\nodir\\absent", longPath, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, FullPathsStayOnTheDriveTheyName) {
  // C: is the whole Linux tree, so Q:'s folder is on C: too; a path that
  // names C: stays on C: although Q:'s root lies deeper.
  std::wstring throughC = L"C:" + std::wstring(root_.begin(), root_.end());  // ASCII
  // Turns the Linux path of Q:'s root into its spelling below C:, so that the same folder has two
  // valid Windows names and the test can see which one comes back.
  std::replace(throughC.begin(), throughC.end(), L'/', L'\\');
  struct Case {
    std::wstring input;
    std::wstring full;
  } cases[] = {
      {throughC + L"\\a\\..\\b.txt", throughC + L"\\b.txt"},
      {throughC + L"\\dir\\", throughC + L"\\dir\\"},
      {L"\\\\?\\" + throughC + L"\\x", throughC + L"\\x"},
      {L"c:\\", L"C:\\"},
      {L"C:\\..", L"C:\\"},
      {L"q:\\x", L"Q:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input.begin(), c.input.end()));
    wchar_t buffer[MAX_PATH];
    ASSERT_NE(GetFullPathNameW(c.input.c_str(), MAX_PATH, buffer, nullptr), 0u);
    EXPECT_EQ(std::wstring(buffer), c.full);
  }
}

TEST_F(FilesTest, TempPathIsTmpdirAsAWindowsPath) {
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  const std::string tmp = platform::testing::MakeTestDirectory("tmp");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, buffer);
  // Uses the last two elements of the buffer, so this call with too little room can't disturb the
  // result at the front.
  const DWORD needed = GetTempPathW(2, buffer + MAX_PATH - 2);
  // The variable is put back before the first check, so a failing assertion can't leave the
  // changed TMPDIR to later tests.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::wstring expected;
  ASSERT_TRUE(platform::LinuxPathToWindows(tmp, expected));
  expected += L'\\';
  // With enough room the length leaves out the terminator; the call that was given too little
  // room, checked last, counts it in.
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(std::wstring(buffer), expected);
  EXPECT_EQ(needed, expected.size() + 1);
}

TEST_F(FilesTest, DiskFreeSpaceMatchesTheFileSystem) {
  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"Q:\\", &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  // Only orderings are checked, since the real numbers change while the test runs. The space
  // available to the caller may be less than the free space, because a file system can hold blocks
  // back.
  EXPECT_LE(free.QuadPart, total.QuadPart);
  EXPECT_LE(available.QuadPart, free.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"Q:\\absent\\", &available, &total, &free));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace

// ---------------------------------------------------------------------------
// Reparse points.

namespace {

// Opens the link itself and not its target, also when it leads to a directory. It asks for
// attributes and shares everything, so it gets in nobody's way. The caller owns the handle.
HANDLE OpenLink(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Offset and length are in bytes, as the reparse buffer stores them, so the length is divided to
// get the characters. The copy is bytewise because the path area has no guaranteed alignment.
std::wstring NameAt(const unsigned char* pathArea, USHORT offset, USHORT length) {
  std::wstring name(length / sizeof(WCHAR), L'\0');
  std::memcpy(&name[0], pathArea + offset, length);
  return name;
}

// A junction buffer for the substitute and print names, laid out as
// Windows callers build one.
std::vector<unsigned char> JunctionBuffer(const std::wstring& substitute, const std::wstring& print) {
  const size_t pathBytes = (substitute.size() + print.size() + 2) * sizeof(WCHAR);
  std::vector<unsigned char> buffer(REPARSE_DATA_BUFFER_HEADER_SIZE + 8 + pathBytes, 0);
  REPARSE_DATA_BUFFER header{};
  header.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  // Counts only what follows the common header: the 8 bytes of offsets and lengths plus the names.
  header.ReparseDataLength = static_cast<USHORT>(buffer.size() - REPARSE_DATA_BUFFER_HEADER_SIZE);
  header.MountPointReparseBuffer.SubstituteNameOffset = 0;
  header.MountPointReparseBuffer.SubstituteNameLength = static_cast<USHORT>(substitute.size() * sizeof(WCHAR));
  // The print name starts behind the substitute name and its terminator, 14 characters in for the
  // example above. The two lengths leave the terminators out.
  header.MountPointReparseBuffer.PrintNameOffset = static_cast<USHORT>((substitute.size() + 1) * sizeof(WCHAR));
  header.MountPointReparseBuffer.PrintNameLength = static_cast<USHORT>(print.size() * sizeof(WCHAR));
  // Copies the header and the four 16-bit fields but not the start of the path area that the
  // struct also declares; the names are written there separately.
  std::memcpy(buffer.data(), &header, REPARSE_DATA_BUFFER_HEADER_SIZE + 8);
  unsigned char* path = buffer.data() + REPARSE_DATA_BUFFER_HEADER_SIZE + 8;
  std::memcpy(path, substitute.data(), substitute.size() * sizeof(WCHAR));
  std::memcpy(path + (substitute.size() + 1) * sizeof(WCHAR), print.data(), print.size() * sizeof(WCHAR));
  return buffer;
}

}  // namespace

TEST_F(FilesTest, ReparsePointsReadBackAsJunctionsAndSymbolicLinks) {
  std::filesystem::create_directories(Linux("target dir"));
  WriteLinux("target file", "x");
  ASSERT_EQ(::symlink(Linux("target dir").c_str(), Linux("junction").c_str()), 0);
  // The target is a bare name, so the print name expected below can only come out right if it is
  // resolved against the link's own folder.
  ASSERT_EQ(::symlink("target file", Linux("symlink").c_str()), 0);  // relative to its folder

  struct Case {
    const wchar_t* link;
    DWORD tag;
    const wchar_t* print;
  } cases[] = {
      {L"Q:\\junction", IO_REPARSE_TAG_MOUNT_POINT, L"Q:\\target dir"},
      {L"Q:\\symlink", IO_REPARSE_TAG_SYMLINK, L"Q:\\target file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
    ScopedHandle link(OpenLink(c.link));
    ASSERT_TRUE(link.Valid());
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &returned, nullptr));
    REPARSE_DATA_BUFFER header;
    std::memcpy(&header, buffer.data(), sizeof header);
    EXPECT_EQ(header.ReparseTag, c.tag);
    EXPECT_EQ(returned, REPARSE_DATA_BUFFER_HEADER_SIZE + header.ReparseDataLength);
    const bool junction = c.tag == IO_REPARSE_TAG_MOUNT_POINT;
    const auto& names = header.MountPointReparseBuffer;  // the same first four fields in both forms
    // The symbolic link form has a 4-byte Flags field between the offsets and the names, so its
    // path area starts at 12 and not at 8.
    const unsigned char* pathArea = buffer.data() + REPARSE_DATA_BUFFER_HEADER_SIZE + (junction ? 8 : 12);
    if (!junction) {
      // Flags of 0 declares the names absolute. That fits the full path reported below, although
      // the Linux link itself is relative.
      EXPECT_EQ(header.SymbolicLinkReparseBuffer.Flags, 0u);
    }
    EXPECT_EQ(NameAt(pathArea, names.SubstituteNameOffset, names.SubstituteNameLength),
              std::wstring(L"\\??\\") + c.print);
    EXPECT_EQ(NameAt(pathArea, names.PrintNameOffset, names.PrintNameLength), c.print);

    // Too small for the header; too small for all of it.
    EXPECT_FALSE(DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), 4, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Room for the header and half of the four fields, filled with 0xEE so that a byte left
    // unwritten would differ from the full result.
    std::vector<unsigned char> small(REPARSE_DATA_BUFFER_HEADER_SIZE + 4, 0xEE);
    EXPECT_FALSE(DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, small.data(),
                                 static_cast<DWORD>(small.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // With ERROR_MORE_DATA the buffer still gets as much as fits: the start of the full answer,
    // with the count telling how many bytes are valid.
    EXPECT_EQ(returned, small.size());
    EXPECT_EQ(std::memcmp(small.data(), buffer.data(), small.size()), 0);
  }

  // A plain file is no reparse point.
  ScopedHandle file(OpenLink(L"Q:\\target file"));
  ASSERT_TRUE(file.Valid());
  unsigned char buffer[256];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_A_REPARSE_POINT));
  EXPECT_FALSE(DeviceIoControl(file.handle, 0x00090028u, nullptr, 0, buffer, sizeof buffer, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(FilesTest, SettingAJunctionMakesTheEmptyDirectoryALink) {
  std::filesystem::create_directories(Linux("target/inner"));
  std::filesystem::create_directories(Linux("mount"));
  {
    ScopedHandle dir(CreateFileW(L"Q:\\mount", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(dir.Valid());
    std::vector<unsigned char> buffer = JunctionBuffer(L"\\??\\Q:\\target", L"Q:\\target");
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(dir.handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                nullptr, 0, &returned, nullptr));
  }
  char target[PATH_MAX] = {};
  // readlink writes no terminator. The array starts out zeroed and its last byte is kept out of
  // the call, so the text always ends.
  ASSERT_GT(::readlink(Linux("mount").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), Linux("target"));
  // Looks at an entry through the new link, which shows that the link really leads to the target.
  EXPECT_EQ(GetFileAttributesW(L"Q:\\mount\\inner"), FILE_ATTRIBUTE_DIRECTORY);

  // A directory with something in it stays as it is.
  std::filesystem::create_directories(Linux("full/child"));
  // The handle opens without trouble; it is the request that has to be refused, since turning a
  // filled directory into a link would lose what is in it.
  ScopedHandle full(CreateFileW(L"Q:\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
  ASSERT_TRUE(full.Valid());
  std::vector<unsigned char> buffer = JunctionBuffer(L"\\??\\Q:\\target", L"Q:\\target");
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(full.handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                               nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(ExistsLinux("full/child"));
}

TEST_F(FilesTest, DamagedJunctionBuffersAreRefusedWithoutReadingPastThem) {
  std::filesystem::create_directories(Linux("mount"));
  ScopedHandle dir(CreateFileW(L"Q:\\mount", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr));
  ASSERT_TRUE(dir.Valid());
  const std::vector<unsigned char> good = JunctionBuffer(L"\\??\\Q:\\target", L"Q:\\target");
  struct Case {
    const char* what;
    // Byte positions in the buffer: 0 is the low half of the tag, 4 the data length, 8 and 10 the
    // offset and length of the substitute name, 12 the offset of the print name.
    size_t offset;        // where to poke a 16-bit value, or SIZE_MAX for none
    uint16_t value;
    size_t givenSize;     // the size passed; the buffer itself is exactly this long
    DWORD error;
  } cases[] = {
      {"header cut short", SIZE_MAX, 0, 6, ERROR_INVALID_REPARSE_DATA},
      {"data length beyond the buffer", 4, 0x4000, good.size(), ERROR_INVALID_REPARSE_DATA},
      {"buffer shorter than its data length", SIZE_MAX, 0, good.size() - 2, ERROR_INVALID_REPARSE_DATA},
      {"fields cut short", 4, 4, good.size(), ERROR_INVALID_REPARSE_DATA},
      {"substitute name past the end", 10, 0x2000, good.size(), ERROR_INVALID_REPARSE_DATA},
      {"print name offset past the end", 12, 0x7FF0, good.size(), ERROR_INVALID_REPARSE_DATA},
      {"length in half characters", 10, 6, good.size(), ERROR_INVALID_REPARSE_DATA},
      {"substitute name without its prefix", 8, 4 * sizeof(WCHAR), good.size(), ERROR_INVALID_REPARSE_DATA},
      {"another tag", 0, 0x000C, good.size(), ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cuts the buffer to the given size, so the vector ends where the call is told that it ends.
    std::vector<unsigned char> buffer(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(std::min(c.givenSize, good.size())));
    if (c.offset != SIZE_MAX) std::memcpy(buffer.data() + c.offset, &c.value, 2);
    // "another tag" pokes the low half of the tag: IO_REPARSE_TAG_SYMLINK.
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(dir.handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    struct stat st;
    ASSERT_EQ(::lstat(Linux("mount").c_str(), &st), 0);
    // After each refusal the directory must still be one. The rows all use the same handle, so
    // this is also what the next row relies on.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// ---------------------------------------------------------------------------
// Byte-range locks.

OVERLAPPED At(uint64_t offset) {
  // Splits the offset over the two fields the structure has for it and leaves the rest, the event
  // included, zero.
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// Never waits: a range that is taken fails at once with ERROR_LOCK_VIOLATION, so the tests can ask
// whether a lock would be granted. A granted lock is really held and needs an Unlock or the
// closing of the handle.
BOOL TryLock(HANDLE file, uint64_t offset, uint64_t length, bool exclusive = true) {
  OVERLAPPED overlapped = At(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0u);
  return LockFileEx(file, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped);
}

BOOL Unlock(HANDLE file, uint64_t offset, uint64_t length) {
  OVERLAPPED overlapped = At(offset);
  return UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped);
}

// All 64 bits set, the length callers use with offset 0 to mean the whole file however large it
// grows.
constexpr uint64_t kWholeFile = 0xFFFFFFFFFFFFFFFFull;

// The first open makes the file and later ones find it. Reading and writing are shared, so two
// handles can be open together and only the locks decide between them.
HANDLE OpenShared(const wchar_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Runs the body in a forked child (which opens its own handles) and returns
// its exit code: 0 when every check of the body held.
int InChild(const std::function<int()>& body) {
  // Output still in the buffers would be inherited by the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit ends the child at once, without the parent's exit handlers or the rest of the test run.
  // A failed assertion in the child would not reach the parent, so the body reports through its
  // return value.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives 128 plus the signal's number, which keeps a crash apart from
  // the small codes the bodies return; -1 means that the fork or the wait failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FilesTest, LocksConflictBetweenHandlesOfOneProcessAndOfTwo) {
  ScopedHandle first(OpenShared(L"Q:\\log"));
  ScopedHandle second(OpenShared(L"Q:\\log"));
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(second.Valid());
  ASSERT_TRUE(TryLock(first.handle, 100, 10));

  // The held range covers bytes 100 to 109. 95+6 ends at 100 and 109+100 starts at 109, so both
  // touch it by one byte, while 110+5 and 0+100 (bytes 0 to 99) just miss it. The shared request
  // is refused too, since the held lock is exclusive.
  struct Case {
    uint64_t offset, length;
    bool exclusive;
    bool granted;
  } cases[] = {
      {105, 1, true, false},
      {95, 6, true, false},
      {109, 100, false, false},
      {110, 5, true, true},  // right behind the held range
      {0, 100, false, true},  // right before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.offset << "+" << c.length);
    EXPECT_EQ(TryLock(second.handle, c.offset, c.length, c.exclusive) != FALSE, c.granted);
    if (c.granted) {
      // Given back at once, so that a granted row can't get in the way of a later one.
      EXPECT_TRUE(Unlock(second.handle, c.offset, c.length));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    }
  }

  // Another process sees the lock, and gets the range once it is free.
  const int blocked = InChild([] {
    HANDLE own = OpenShared(L"Q:\\log");
    if (own == INVALID_HANDLE_VALUE) return 10;
    // The codes tell which step failed. The range at 200 shows that only the locked bytes are
    // blocked; that lock goes when the child exits.
    if (TryLock(own, 104, 2)) return 11;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return 12;
    if (!TryLock(own, 200, 1)) return 13;
    return 0;
  });
  EXPECT_EQ(blocked, 0);
  ASSERT_TRUE(Unlock(first.handle, 100, 10));
  EXPECT_EQ(InChild([] {
              HANDLE own = OpenShared(L"Q:\\log");
              return own != INVALID_HANDLE_VALUE && TryLock(own, 104, 2) ? 0 : 1;
            }),
            0);

  // Closing a handle gives up its locks.
  ASSERT_TRUE(TryLock(first.handle, 0, 1));
  EXPECT_FALSE(TryLock(second.handle, 0, 1));
  CloseHandle(first.handle);
  first.handle = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(TryLock(second.handle, 0, 1));
}

TEST_F(FilesTest, AWaitingLockIsGrantedWhenTheOtherProcessUnlocks) {
  ScopedHandle holder(OpenShared(L"Q:\\log"));
  ASSERT_TRUE(holder.Valid());
  ASSERT_TRUE(TryLock(holder.handle, 0, kWholeFile));
  // Carries one byte from the child once it has opened its own handle, so the parent does not
  // unlock before the child has got that far.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    HANDLE own = OpenShared(L"Q:\\log");
    if (own == INVALID_HANDLE_VALUE) ::_exit(10);
    if (::write(ready[1], "r", 1) != 1) ::_exit(11);
    // The child has already signalled, so the parent may unlock before or while this call waits.
    // Both orders pass, because the lock can only be granted after the unlock.
    OVERLAPPED overlapped = At(7);
    // Waits: the holder's range covers every offset.
    if (!LockFileEx(own, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped)) ::_exit(12);
    // The holder wrote before it unlocked.
    char byte = 0;
    DWORD got = 0;
    // Reads at the child's own position 0, where the parent wrote its byte.
    if (!ReadFile(own, &byte, 1, &got, nullptr) || got != 1 || byte != 'u') ::_exit(13);
    ::_exit(0);
  }
  ::close(ready[1]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ::close(ready[0]);
  DWORD written = 0;
  // The write comes before the unlock. Whoever gets the lock next must see the data written under
  // it, and the child checks for exactly this byte.
  ASSERT_TRUE(WriteFile(holder.handle, "u", 1, &written, nullptr));
  ASSERT_TRUE(Unlock(holder.handle, 0, kWholeFile));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesTest, LockRangesAndArgumentsAsWindowsTakesThem) {
  ScopedHandle first(OpenShared(L"Q:\\log"));
  ScopedHandle second(OpenShared(L"Q:\\log"));
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(second.Valid());

  // The whole-file range reaches every offset, however far.
  ASSERT_TRUE(TryLock(first.handle, 0, kWholeFile));
  // Goes up to the largest signed 64-bit offset, to catch a whole-file range that was cut short
  // when it was turned into Linux terms.
  for (uint64_t offset : std::vector<uint64_t>{0, 1ull << 40, (1ull << 62) + 5, static_cast<uint64_t>(INT64_MAX)}) {
    EXPECT_FALSE(TryLock(second.handle, offset, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  }
  // The same handle can't take what it holds, and does not wait for itself.
  OVERLAPPED overlapped = At(10);
  // The flag to fail at once is left out on purpose. Waiting here would be waiting for oneself,
  // without end, so the call has to fail instead.
  EXPECT_FALSE(LockFileEx(first.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  // Unlocking needs the very range.
  EXPECT_FALSE(Unlock(first.handle, 0, 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_TRUE(Unlock(first.handle, 0, kWholeFile));
  EXPECT_FALSE(Unlock(first.handle, 0, kWholeFile));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));

  // Shared locks of two handles live side by side; an exclusive one doesn't.
  EXPECT_TRUE(TryLock(first.handle, 0, 10, false));
  // The two shared ranges, bytes 0 to 9 and 5 to 14, overlap.
  EXPECT_TRUE(TryLock(second.handle, 5, 10, false));
  // Expects success: the exclusive lock at 20 touches neither shared range.
  EXPECT_FALSE(TryLock(second.handle, 20, 1, true) == FALSE);
  // Byte 12 lies only in the shared range of the second handle, so the refusal comes from the
  // other handle's lock and not from the first one's own.
  EXPECT_FALSE(TryLock(first.handle, 12, 1, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));

  ScopedHandle readOnly(OpenShared(L"Q:\\log", GENERIC_READ));
  ScopedHandle attributesOnly(
      CreateFileW(L"Q:\\log", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                  nullptr));
  ASSERT_TRUE(readOnly.Valid());
  ASSERT_TRUE(attributesOnly.Valid());
  // Each row spoils one thing about an otherwise valid request. "own overlapping shared" asks for
  // bytes 6 and 7 while the same handle already holds 5 to 14 shared.
  struct Case {
    const char* what;
    HANDLE file;
    DWORD flags, reserved;
    uint64_t offset, length;
    bool withOverlapped;
    DWORD error;
  } cases[] = {
      {"no OVERLAPPED", second.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 100, 1, false, ERROR_INVALID_PARAMETER},
      {"reserved not 0", second.handle, LOCKFILE_EXCLUSIVE_LOCK, 1, 100, 1, true, ERROR_INVALID_PARAMETER},
      {"unknown flag", second.handle, 0x10, 0, 100, 1, true, ERROR_INVALID_PARAMETER},
      {"no bytes", second.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 100, 0, true, ERROR_NOT_SUPPORTED},
      {"offset 2^63", second.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1ull << 63, 1, true, ERROR_NOT_SUPPORTED},
      {"own overlapping shared", second.handle, 0, 0, 6, 2, true, ERROR_NOT_SUPPORTED},
      {"exclusive through read access", readOnly.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 300, 1, true,
       ERROR_NOT_SUPPORTED},
      {"no data access", attributesOnly.handle, 0, 0, 300, 1, true, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OVERLAPPED at = At(c.offset);
    // Failing at once is added to each row, so a request that is wrongly accepted as waiting makes
    // the check fail and does not hang the run.
    EXPECT_FALSE(LockFileEx(c.file, c.flags | LOCKFILE_FAIL_IMMEDIATELY, c.reserved, static_cast<DWORD>(c.length),
                            static_cast<DWORD>(c.length >> 32), c.withOverlapped ? &at : nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A shared lock through read access is fine.
  EXPECT_TRUE(TryLock(readOnly.handle, 400, 1, false));
}

// ---------------------------------------------------------------------------
// Security descriptors of new files and directories.

// A DACL of allowing entries, and a descriptor holding it.
class NewObjectSecurity {
 public:
  struct Entry {
    std::wstring sid;
    DWORD rights;
  };
  // Builds the chain a caller would: SIDs, access entries, ACL, descriptor, attributes. Each link
  // points to the one before, so the object has to outlive the calls that use Get. An empty list
  // gives a DACL that is present and allows nobody.
  explicit NewObjectSecurity(const std::vector<Entry>& entries) {
    std::vector<EXPLICIT_ACCESS_W> access;
    for (const Entry& entry : entries) {
      PSID sid = nullptr;
      EXPECT_TRUE(ConvertStringSidToSidW(entry.sid.c_str(), &sid));
      // Kept for the destructor, since the access entries only point to the SIDs.
      sids_.push_back(sid);
      EXPLICIT_ACCESS_W item = {};
      item.grfAccessPermissions = entry.rights;
      item.grfAccessMode = GRANT_ACCESS;
      item.grfInheritance = NO_INHERITANCE;
      item.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      // With TRUSTEE_IS_SID this field holds a SID and not a name, hence the cast.
      item.Trustee.ptstrName = static_cast<LPWSTR>(sid);
      access.push_back(item);
    }
    EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(access.size()), access.data(), nullptr, &acl_),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE));
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~NewObjectSecurity() {
    // The ACL and the SIDs were allocated by the API calls, whose contract is LocalFree.
    LocalFree(acl_);
    for (PSID sid : sids_) LocalFree(sid);
  }
  // attributes_ points to the object's own descriptor_, so a copy would point into the original,
  // and both would free the same memory.
  NewObjectSecurity(const NewObjectSecurity&) = delete;
  NewObjectSecurity& operator=(const NewObjectSecurity&) = delete;

  LPSECURITY_ATTRIBUTES Get() { return &attributes_; }
  // Lets a test bend a finished descriptor, for instance to take away its DACL or to give it an
  // owner.
  SECURITY_DESCRIPTOR& Descriptor() { return descriptor_; }

 private:
  std::vector<PSID> sids_;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// Returns the twelve permission bits, set-id bits included, of the name itself. A missing entry
// gives a value that no masked mode can equal.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// Sets the process's umask for the test's length.
TEST_F(FilesTest, ANewFileGetsExactlyTheBitsOfItsDacl) {
  // With no umask the mode found is the one the code asked for. Otherwise a bit that was wrongly
  // granted could be hidden by the mask.
  const platform::testing::ScopedUmask noMask(0);
  const std::wstring me = platform::CurrentUserSidString();
  const std::wstring group = platform::GroupSidString(static_cast<uint32_t>(::getegid()));
  // The rights become the rwx digit of whoever the SID names: reading and writing is 6,
  // GENERIC_ALL adds execute and gives 7, reading alone 4. S-1-1-0 is Everyone and sets the digit
  // for others, so that row gives 0604. The group's row uses the process's own group, which the
  // new file gets.
  struct Case {
    const char* name;
    std::vector<NewObjectSecurity::Entry> entries;
    mode_t mode;
  } cases[] = {
      {"owner-only", {{me, GENERIC_READ | GENERIC_WRITE}}, 0600},
      {"owner-all", {{me, GENERIC_ALL}}, 0700},
      {"owner-and-others", {{me, GENERIC_READ | GENERIC_WRITE}, {L"S-1-1-0", GENERIC_READ}}, 0604},
      {"owner-and-group", {{me, FILE_GENERIC_READ}, {group, FILE_GENERIC_READ}}, 0440},
      {"nobody", {}, 0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewObjectSecurity security(c.entries);
    const std::wstring name = L"Q:\\" + std::wstring(c.name, c.name + std::strlen(c.name));
    ScopedHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    ASSERT_TRUE(file.Valid());
    EXPECT_EQ(ModeOf(Linux(c.name)), c.mode);
    // The creator writes through its handle whatever the bits say.
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.handle, "data", 4, &written, nullptr));
  }

  // A directory likewise.
  NewObjectSecurity privateDirectory({{me, GENERIC_ALL}});
  ASSERT_TRUE(CreateDirectoryW(L"Q:\\private", privateDirectory.Get()));
  EXPECT_EQ(ModeOf(Linux("private")), 0700u);

  // An existing file keeps its bits (the descriptor is for creating), and a
  // descriptor without a DACL changes nothing.
  WriteLinux("existing", "x");
  ASSERT_EQ(::chmod(Linux("existing").c_str(), 0644), 0);
  NewObjectSecurity ownerOnly({{me, GENERIC_READ | GENERIC_WRITE}});
  ScopedHandle existing(
      CreateFileW(L"Q:\\existing", GENERIC_WRITE, 0, ownerOnly.Get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(existing.Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The descriptor asked for 0600, and the file that was already there keeps 0644.
  EXPECT_EQ(ModeOf(Linux("existing")), 0644u);
  NewObjectSecurity noDacl({});
  // Says that no DACL is present, which differs from a present but null DACL: here the file simply
  // gets the default mode, 0666 with the umask at 0.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&noDacl.Descriptor(), FALSE, nullptr, FALSE));
  ScopedHandle plain(
      CreateFileW(L"Q:\\plain", GENERIC_WRITE, 0, noDacl.Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(plain.Valid());
  EXPECT_EQ(ModeOf(Linux("plain")), 0666u);
}

TEST_F(FilesTest, AnOwnerOnlyDaclKeepsAPrivateGroupOut) {
  // ann's group has her number: her SID is also her group's.
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  // The child gives up root, so an ordinary user has to be able to pass through the machine root,
  // read the drive map and create a file in Q:'s directory.
  ASSERT_EQ(::chmod(platform::MachineRootPath().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(platform::MachineRootFile(platform::kDriveMapFile).c_str(), 0644), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  const int result = InChild([] {
    const uid_t ann = 1001;
    // The group is changed first, because after the user is given up the process no longer has the
    // right to change its group.
    if (::setresgid(ann, ann, ann) != 0 || ::setresuid(ann, ann, ann) != 0) return 10;
    NewObjectSecurity security({{platform::UserSidString(ann), GENERIC_READ | GENERIC_WRITE}});
    HANDLE file = CreateFileW(L"Q:\\ann-only", GENERIC_WRITE, 0, security.Get(), CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 11;
    CloseHandle(file);
    return 0;
  });
  ASSERT_EQ(result, 0);
  // The group bits stay empty even though the group's number equals the user's. Taking the one SID
  // for both would give 0660.
  EXPECT_EQ(ModeOf(Linux("ann-only")), 0600u);
}

TEST_F(FilesTest, ADescriptorThatCantBeExpressedMakesNothing) {
  const std::wstring me = platform::CurrentUserSidString();
  // S-1-5-32-544 is the built-in Administrators group. It is neither the file's owner nor its
  // group, so mode bits have no place for its entry, and leaving it out would change what the
  // descriptor says.
  NewObjectSecurity otherAccount({{me, GENERIC_ALL}, {L"S-1-5-32-544", GENERIC_READ}});
  NewObjectSecurity nullDacl({});
  // A DACL that is present but null means full access for everyone on Windows; it is refused and
  // not quietly treated like an absent one.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nullDacl.Descriptor(), TRUE, nullptr, FALSE));
  NewObjectSecurity withOwner({{me, GENERIC_ALL}});
  PSID owner = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(me.c_str(), &owner));
  withOwner.Descriptor().Owner = owner;
  struct Case {
    const char* what;
    NewObjectSecurity* security;
  } cases[] = {
      {"an account that owner, group and mode can't name", &otherAccount},
      {"a null DACL", &nullDacl},
      {"an owner", &withOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateFileW(L"Q:\\refused", GENERIC_WRITE, 0, c.security->Get(), CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // Nothing may be left behind: the descriptor has to be judged before the file is made, even
    // with CREATE_ALWAYS.
    EXPECT_FALSE(ExistsLinux("refused"));
    EXPECT_FALSE(CreateDirectoryW(L"Q:\\refused", c.security->Get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(ExistsLinux("refused"));
  }
  // Taken out of the descriptor before the SID is freed, so that no pointer to freed memory stays
  // behind.
  withOwner.Descriptor().Owner = nullptr;
  LocalFree(owner);

  SECURITY_DESCRIPTOR descriptor;
  EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

// ---------------------------------------------------------------------------
// Basic information through a handle.

namespace {

// Everything not given is zero, and zero means "leave as it is" for the times and for the
// attributes alike. A test therefore changes just what it names.
FILE_BASIC_INFO BasicInfo(DWORD attributes, uint64_t writeTicks = 0) {
  FILE_BASIC_INFO info = {};
  info.LastWriteTime.QuadPart = static_cast<LONGLONG>(writeTicks);
  info.FileAttributes = attributes;
  return info;
}

}  // namespace

TEST_F(FilesTest, BasicInfoKeepsReadOnlyInTheWriteBitsAndTheOtherAttributesNowhere) {
  WriteLinux("file", "x");
  WriteLinux(".hidden", "x");
  // Read-only clears the three write bits: 0666 becomes 0444 and 0764 becomes 0544. Taking it away
  // gives back the owner's write bit alone, so 0444 becomes 0644, and 0466 becomes 0666 because
  // the others had theirs already. Attributes of 0 touch nothing.
  struct Case {
    const char* name;
    mode_t before;
    DWORD attributes;
    mode_t after;
  } cases[] = {
      {"read-only takes every write bit", 0666, FILE_ATTRIBUTE_READONLY, 0444},
      {"read-only with the bits that aren't kept", 0764,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       0544},
      {"normal gives the owner its write bit back", 0444, FILE_ATTRIBUTE_NORMAL, 0644},
      {"not read-only leaves the other write bits", 0466, FILE_ATTRIBUTE_ARCHIVE, 0666},
      {"0 leaves the attributes", 0444, 0, 0444},
      {"set-id bits stay", 04755, FILE_ATTRIBUTE_READONLY, 04555},
  };
  for (const char* name : {"file", ".hidden"}) {
    const std::wstring path = std::wstring(L"Q:\\") + std::wstring(name, name + std::strlen(name));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      // Each row sets its own starting mode, so the rows do not depend on one another.
      ASSERT_EQ(::chmod(Linux(name).c_str(), c.before), 0);
      // Attribute access alone: the layer's path-only descriptor.
      ScopedHandle handle(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      ASSERT_TRUE(handle.Valid());
      FILE_BASIC_INFO info = BasicInfo(c.attributes);
      EXPECT_TRUE(SetFileInformationByHandle(handle.handle, FileBasicInfo, &info, sizeof info));
      EXPECT_EQ(ModeOf(Linux(name)), c.after);
      // Hidden follows the name alone, archive marks every regular file.
      const DWORD expected = FILE_ATTRIBUTE_ARCHIVE | ((c.after & S_IWUSR) ? 0u : FILE_ATTRIBUTE_READONLY) |
                             (name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0u);
      // Reads the attributes back through the path: of those that were asked for, only read-only
      // was stored, and the rest follow from the name and the kind of entry.
      EXPECT_EQ(GetFileAttributesW(path.c_str()), expected);
    }
  }
}

TEST_F(FilesTest, BasicInfoSetsTimesThroughTheHandle) {
  WriteLinux("file", "x");
  const struct timespec original[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Linux("file").c_str(), original, 0), 0);
  ASSERT_EQ(::chmod(Linux("file").c_str(), 0644), 0);
  ScopedHandle handle(CreateFileW(L"Q:\\file", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(handle.Valid());
  FILETIME creation, access, write;
  ASSERT_TRUE(GetFileTime(handle.handle, &creation, &access, &write));

  // The write time alone, with the file's own creation time.
  FILE_BASIC_INFO info = BasicInfo(0, kUnixEpochTicks + 1400000000ULL * 10000000ULL);
  info.CreationTime.QuadPart = static_cast<LONGLONG>(Ticks(creation));
  ASSERT_TRUE(SetFileInformationByHandle(handle.handle, FileBasicInfo, &info, sizeof info));
  struct stat st;
  ASSERT_EQ(::stat(Linux("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  FILETIME creationAfter;
  ASSERT_TRUE(GetFileTime(handle.handle, &creationAfter, nullptr, nullptr));
  EXPECT_EQ(Ticks(creationAfter), Ticks(creation));

  // What Linux can't keep fails before anything changes: neither the
  // write time nor the read-only mark given with it is applied.
  struct Refused {
    const char* name;
    // Spoils one field of a record that is otherwise valid.
    std::function<void(FILE_BASIC_INFO&)> change;
  } refused[] = {
      {"another creation time",
       [&](FILE_BASIC_INFO& i) { i.CreationTime.QuadPart = static_cast<LONGLONG>(Ticks(creation) + 10000000ULL); }},
      {"a change time", [](FILE_BASIC_INFO& i) { i.ChangeTime.QuadPart = 1; }},
      {"a negative time", [](FILE_BASIC_INFO& i) { i.LastAccessTime.QuadPart = -1; }},
      {"a compressed file", [](FILE_BASIC_INFO& i) { i.FileAttributes |= 0x800u; }},
      {"an encrypted file", [](FILE_BASIC_INFO& i) { i.FileAttributes |= 0x4000u; }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // Each request also carries a valid read-only mark and a new write time. If the code applied
    // those before it found the field it can't keep, the mode or the time checked below would have
    // moved.
    FILE_BASIC_INFO changed = BasicInfo(FILE_ATTRIBUTE_READONLY, kUnixEpochTicks + 1500000000ULL * 10000000ULL);
    r.change(changed);
    EXPECT_FALSE(SetFileInformationByHandle(handle.handle, FileBasicInfo, &changed, sizeof changed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(::stat(Linux("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(FilesTest, BasicInfoArgumentsAndHandles) {
  WriteLinux("file", "x");
  ASSERT_EQ(::chmod(Linux("file").c_str(), 0644), 0);
  FILE_BASIC_INFO info = BasicInfo(FILE_ATTRIBUTE_READONLY);
  ScopedHandle writer(CreateFileW(L"Q:\\file", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.Valid());
  EXPECT_FALSE(
      SetFileInformationByHandle(writer.handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(4), &info, sizeof info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // One byte short of the structure: the size is checked before any field is used.
  EXPECT_FALSE(SetFileInformationByHandle(writer.handle, FileBasicInfo, &info, sizeof info - 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  EXPECT_FALSE(SetFileInformationByHandle(writer.handle, FileBasicInfo, nullptr, sizeof info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Opens beside the writer although that one shares nothing, because attribute-only access takes
  // no part in the share check.
  ScopedHandle reader(CreateFileW(L"Q:\\file", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.Valid());
  EXPECT_FALSE(SetFileInformationByHandle(reader.handle, FileBasicInfo, &info, sizeof info));
  // The request itself is valid; what this handle lacks is the right to write attributes.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ModeOf(Linux("file")), 0644u);

  // A directory keeps its bits: read-only does not close it on Windows.
  ASSERT_EQ(::mkdir(Linux("dir").c_str(), 0755), 0);
  ScopedHandle dir(CreateFileW(L"Q:\\dir", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(dir.Valid());
  EXPECT_TRUE(SetFileInformationByHandle(dir.handle, FileBasicInfo, &info, sizeof info));
  EXPECT_EQ(ModeOf(Linux("dir")), 0755u);

  // A link itself has no bits to make read-only; without read-only nothing
  // is asked of it. Its target is never touched.
  ASSERT_EQ(::symlink("file", Linux("link").c_str()), 0);
  ScopedHandle link(CreateFileW(L"Q:\\link", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  ASSERT_TRUE(link.Valid());
  EXPECT_FALSE(SetFileInformationByHandle(link.handle, FileBasicInfo, &info, sizeof info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  FILE_BASIC_INFO normal = BasicInfo(FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(SetFileInformationByHandle(link.handle, FileBasicInfo, &normal, sizeof normal));
  EXPECT_EQ(ModeOf(Linux("file")), 0644u);
}

TEST_F(FilesTest, BasicInfoChangesTheFileOfTheHandleNotWhatTheNameHoldsNow) {
  WriteLinux("file", "x");
  WriteLinux("victim", "y");
  ASSERT_EQ(::chmod(Linux("file").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Linux("victim").c_str(), 0666), 0);
  ScopedHandle handle(CreateFileW(L"Q:\\file", FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(handle.Valid());
  // The name now holds a link to another file.
  ASSERT_EQ(::rename(Linux("file").c_str(), Linux("moved").c_str()), 0);
  // From here on, code that went back to the name would follow the link and change victim, while
  // the handle still refers to the file now called moved.
  ASSERT_EQ(::symlink("victim", Linux("file").c_str()), 0);
  FILE_BASIC_INFO info = BasicInfo(FILE_ATTRIBUTE_READONLY, kUnixEpochTicks + 1400000000ULL * 10000000ULL);
  ASSERT_TRUE(SetFileInformationByHandle(handle.handle, FileBasicInfo, &info, sizeof info));
  EXPECT_EQ(ModeOf(Linux("moved")), 0444u);
  EXPECT_EQ(ModeOf(Linux("victim")), 0666u);
  struct stat st;
  ASSERT_EQ(::stat(Linux("moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  ASSERT_EQ(::stat(Linux("victim").c_str(), &st), 0);
  // The victim's write time is that of its creation in this test, not the one sent through the
  // handle.
  EXPECT_NE(st.st_mtim.tv_sec, 1400000000);
}

namespace {

// Owns copies of the name and the record, so that entries can be sorted and compared after the
// listing is over.
struct ListedEntry {
  std::wstring name;
  WIN32_FILE_ATTRIBUTE_DATA data;
};

// The context is the vector that ListSorted passes in. The record is copied, so nothing depends on
// the pointers staying valid after the callback returns.
void CollectListed(void* context, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* data) {
  static_cast<std::vector<ListedEntry>*>(context)->push_back({name, *data});
}

// Sorts by name because the order of a directory is not defined, which lets the caller compare by
// index. Success goes out through result, since an empty vector is also what an empty directory
// gives.
std::vector<ListedEntry> ListSorted(LPCWSTR directory, DWORD flags, BOOL* result) {
  std::vector<ListedEntry> entries;
  *result = ListDirectoryW(directory, flags, CollectListed, &entries);
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

// The whole-directory read gives what FindFirstFileW gives, and with types
// only the same kinds without looking at the regular files.
TEST_F(FilesTest, ListDirectoryGivesEachEntryWithOrWithoutItsFileRecords) {
  ASSERT_EQ(::mkdir(Linux("top").c_str(), 0755), 0);
  WriteLinux("top/file", "12345");
  WriteLinux("top/.hidden", "1");
  ASSERT_EQ(::chmod(Linux("top/.hidden").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(Linux("top/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Linux("top/dir").c_str(), Linux("top/junction").c_str()), 0);
  ASSERT_EQ(::symlink("file", Linux("top/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Linux("top/fifo").c_str(), 0644), 0);
  const std::string longName(300, 'n');
  WriteLinux("top/" + longName, "x");

  // The two attribute columns differ only for .hidden: its read-only mark comes from the mode
  // bits, which the types-only listing does not look at for regular files. Hidden follows from the
  // name and stays in both.
  struct Expected {
    const wchar_t* name;
    DWORD full;
    DWORD typesOnly;
    DWORD size;
  } expected[] = {
      {L".hidden", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY,
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, 1},
      {L"dir", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY, 0},
      {L"fifo", FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM, 0},
      {L"file", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, 5},
      {L"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {L"link", FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT, 0},
  };
  for (const DWORD flags : {0u, LIST_DIRECTORY_TYPES_ONLY}) {
    SCOPED_TRACE(flags);
    BOOL result = FALSE;
    const std::vector<ListedEntry> entries = ListSorted(L"Q:\\top", flags, &result);
    ASSERT_TRUE(result);
    // The overlong name is skipped, as a search skips it.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, expected[i].name);
      // The archive attribute marks the regular files in this table. They are the entries whose
      // size and times are left at zero when only types are asked for; directories, links and the
      // FIFO are still looked at.
      const bool file = (expected[i].full & FILE_ATTRIBUTE_ARCHIVE) != 0;
      EXPECT_EQ(entries[i].data.dwFileAttributes, flags == 0 ? expected[i].full : expected[i].typesOnly);
      EXPECT_EQ(entries[i].data.nFileSizeLow, flags == 0 || !file ? expected[i].size : 0u);
      if (flags == 0 || !file) {
        EXPECT_NE(Ticks(entries[i].data.ftLastWriteTime), 0u) << entries[i].name;
      } else {
        EXPECT_EQ(Ticks(entries[i].data.ftLastWriteTime), 0u) << entries[i].name;
      }
    }
  }

  BOOL result = TRUE;
  // An empty directory is a success with no entries, and the dots are not passed on either.
  EXPECT_TRUE(ListSorted(L"Q:\\top\\dir", 0, &result).empty());
  EXPECT_TRUE(result);
  // The null context is fine because the call has to fail before it reports any entry;
  // CollectListed would otherwise write through it.
  EXPECT_FALSE(ListDirectoryW(L"Q:\\missing", 0, CollectListed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(ListDirectoryW(L"Q:\\top\\file", 0, CollectListed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(ListDirectoryW(L"Q:\\top", 0x2, CollectListed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---------------------------------------------------------------------------
// The permissions of whole trees

namespace {

// A tree as an installation finds it: entries of another user with loose
// permissions, a private file, a link to a file outside and one to a
// directory outside, whose contents the walk must not reach.
class TreePermissionsTest : public FilesTest {
 protected:
  // Plain numbers are enough for chown, so no such accounts have to exist. The two groups differ
  // so that a change of group can be seen.
  static constexpr uid_t kOtherUser = 4321;
  static constexpr gid_t kOtherGroup = 4322;
  static constexpr gid_t kProgramGroup = 4323;

  struct Expected {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };

  void SetUp() override {
    FilesTest::SetUp();
    // Comes after the base SetUp and before anything is built; a skip here ends SetUp and keeps
    // the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_TRUE(std::filesystem::create_directories(Linux("tree/sub")));
    ASSERT_TRUE(std::filesystem::create_directories(Linux("outside/dir")));
    for (const char* name : {"tree/sub/run", "tree/sub/text", "tree/private", "outside/file", "outside/dir/inner"})
      WriteLinux(name, "x");
    // Loose and tight modes are mixed so that each rule has something to do: a directory its group
    // can't enter, a file with execute bits, one without, and a private one.
    struct Start {
      const char* name;
      mode_t mode;
    } const starts[] = {
        {"tree", 0777},         {"tree/sub", 0707},     {"tree/sub/run", 0775}, {"tree/sub/text", 0666},
        {"tree/private", 0600}, {"outside/file", 0666}, {"outside/dir", 0777},  {"outside/dir/inner", 0666},
    };
    for (const Start& start : starts) {
      ASSERT_EQ(::chown(Linux(start.name).c_str(), kOtherUser, kOtherGroup), 0) << start.name;
      ASSERT_EQ(::chmod(Linux(start.name).c_str(), start.mode), 0) << start.name;
    }
    // The links are made after the loop, because chown and chmod follow links. Their targets lie
    // outside the tree, so a walk that went through one would change entries that are checked for
    // being untouched.
    std::filesystem::create_symlink(Linux("outside/file"), Linux("tree/sub/file-link"));
    std::filesystem::create_directory_symlink(Linux("outside/dir"), Linux("tree/dir-link"));
  }

  // Checks the entry itself with lstat: owner, group and all twelve mode bits, so a missing or
  // stray set-group-ID bit is noticed too.
  void ExpectEntries(const std::vector<Expected>& expected) const {
    for (const Expected& e : expected) {
      struct stat st;
      ASSERT_EQ(::lstat(Linux(e.name).c_str(), &st), 0) << e.name;
      EXPECT_EQ(st.st_uid, e.uid) << e.name;
      EXPECT_EQ(st.st_gid, e.gid) << e.name;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    }
  }

  // The links stay links, and nothing they lead to changes.
  void ExpectOutsideUntouched() const {
    // A link replaced by a copy of its target would pass the checks on the outside entries, so the
    // links themselves are checked first.
    for (const char* link : {"tree/sub/file-link", "tree/dir-link"}) {
      struct stat st;
      ASSERT_EQ(::lstat(Linux(link).c_str(), &st), 0) << link;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    ExpectEntries({
        {"outside/file", kOtherUser, kOtherGroup, 0666},
        {"outside/dir", kOtherUser, kOtherGroup, 0777},
        {"outside/dir/inner", kOtherUser, kOtherGroup, 0666},
    });
  }
};

TEST_F(TreePermissionsTest, ClosingATreeMakesItRootsAndWritableByRootAlone) {
  ASSERT_EQ(platform::CloseTreeToUsers(L"Q:\\tree"), static_cast<DWORD>(ERROR_SUCCESS));
  // The result does not build on the old permissions beyond one question, whether an execute bit
  // was set: run had 0775 and becomes 0755, text becomes 0644. The private file is no exception
  // and opens up from 0600 to 0644.
  ExpectEntries({
      {"tree", 0, 0, 0755},
      {"tree/sub", 0, 0, 0755},
      {"tree/sub/run", 0, 0, 0755},
      {"tree/sub/text", 0, 0, 0644},
      {"tree/private", 0, 0, 0644},
  });
  ExpectOutsideUntouched();
}

TEST_F(TreePermissionsTest, SharingATreeGivesItToTheGroupAndTakesItFromOtherUsers) {
  // Worked through for tree/sub: 0707 gains read and write for the group (0767), loses the bits of
  // others (0760), and as a directory gains group search and set-group-ID (02770). The file run
  // keeps its execute bits, so 0775 becomes 0770. The private file has no bits for group or others
  // and is passed over before its group is changed, so it keeps the old group too.
  const std::vector<Expected> shared = {
      {"tree", kOtherUser, kProgramGroup, 02770},
      {"tree/sub", kOtherUser, kProgramGroup, 02770},
      {"tree/sub/run", kOtherUser, kProgramGroup, 0770},
      {"tree/sub/text", kOtherUser, kProgramGroup, 0660},
      // Its owner's alone, and so it stays.
      {"tree/private", kOtherUser, kOtherGroup, 0600},
  };
  ASSERT_EQ(platform::ShareTreeWithGroup(L"Q:\\tree", kProgramGroup), static_cast<DWORD>(ERROR_SUCCESS));
  ExpectEntries(shared);
  ExpectOutsideUntouched();
  // Once more changes nothing.
  ASSERT_EQ(platform::ShareTreeWithGroup(L"Q:\\tree", kProgramGroup), static_cast<DWORD>(ERROR_SUCCESS));
  // The rule has to be stable: its own results, 02770, 0770 and 0660, map to themselves, so an
  // installation can be run again over the same tree.
  ExpectEntries(shared);
}

TEST_F(TreePermissionsTest, OnlyADirectoryIsATree) {
  // The path is examined with lstat, so a link counts as "not a directory" just like a file, and
  // both give ERROR_PATH_NOT_FOUND. A name with nothing behind it fails earlier, in lstat itself,
  // and gives ERROR_FILE_NOT_FOUND.
  struct Case {
    const wchar_t* path;
    DWORD error;
  } const cases[] = {
      {L"Q:\\tree\\sub\\text", ERROR_PATH_NOT_FOUND},
      // A link is never gone through, at the top either.
      {L"Q:\\tree\\dir-link", ERROR_PATH_NOT_FOUND},
      {L"Q:\\missing", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::CloseTreeToUsers(c.path), c.error) << c.path;
    EXPECT_EQ(platform::ShareTreeWithGroup(c.path, kProgramGroup), c.error) << c.path;
  }
  // The refusal has to come before the rule is applied to the top entry, so the file that was
  // named keeps its owner, group and mode.
  ExpectEntries({{"tree/sub/text", kOtherUser, kOtherGroup, 0666}});
  ExpectOutsideUntouched();
}

}  // namespace
