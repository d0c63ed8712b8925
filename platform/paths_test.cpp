/*
 * Checks the drive map, the escaping of names and the path translations by writing real
 * drives.conf files and real directories, then comparing what the platform functions return. The
 * DriveMap tests work on the map file directly, the Names tests on single components without
 * touching the disk, and the Paths fixture maps Q: to a fresh directory before each of its tests.
 * Most tests are tables of cases run in a loop. They share process state: the machine root, the
 * current directory and the last error, so code that checks an error clears it first, and the two
 * scoped helpers put the root and the directory back.
 */
#include "platform/paths.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/testing/AsciiText.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using platform::testing::Widen;

using Map = std::vector<std::pair<wchar_t, std::string>>;

// Turns the mappings into pairs, which compare and print without further code, since DriveMapping
// declares no equality. The order is kept, so each comparison with a Map checks the letter order
// as well.
Map MapOf(const std::vector<platform::DriveMapping>& drives) {
  Map map;
  for (const platform::DriveMapping& drive : drives) map.emplace_back(drive.letter, drive.linuxRoot);
  return map;
}

// Asked afresh on each call and not stored, because a ScopedMachineRoot inside a test moves the
// root and the file with it.
std::string MapFilePath() { return platform::MachineRootFile(platform::kDriveMapFile); }

// Writes drives.conf in place (same inode), as a person editing it would.
void WriteMapFile(const std::string& text) { platform::testing::WriteFileBytes(MapFilePath(), text); }

std::string ReadMapFile() { return platform::testing::ReadFileBytes(MapFilePath()); }

// Lists a directory in the order readdir gives, which is unspecified, so callers must not rely on
// it. A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      // Copied into a string because the next readdir may overwrite the entry.
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

using platform::testing::DiagnosticCapture;

// Runs the scope in another current directory.
class ScopedCurrentDirectory {
 public:
  // Remembers the old directory before changing to the new one. The current directory belongs to
  // the whole process, so no other thread may depend on it while this object lives. A failed chdir
  // is recorded as a test failure, but the test goes on.
  explicit ScopedCurrentDirectory(const std::string& path) {
    // With a null buffer getcwd allocates one of the right size, which has to be freed here; null
    // means it failed, and then `/` is the directory to return to.
    char* old = getcwd(nullptr, 0);
    previous_ = old ? old : "/";
    std::free(old);
    EXPECT_EQ(chdir(path.c_str()), 0) << path;
  }
  ~ScopedCurrentDirectory() { EXPECT_EQ(chdir(previous_.c_str()), 0); }
  // A copy would change the directory back a second time, possibly after another scope has moved
  // it.
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::string previous_;
};


// The Windows form of an ASCII Linux path on the default C: drive.
std::wstring OnDriveC(const std::string& linuxPath) {
  // Only the separators are turned, so this holds for paths without characters that need an
  // escape: `/tmp/x` becomes `C:\tmp\x`.
  std::wstring path = L"C:" + Widen(linuxPath);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

// Replaces each occurrence and goes on searching behind the inserted text, so a replacement that
// contains the searched text is not expanded again. The searched text must not be empty: it would
// match at each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------

TEST(DriveMap, ParsesTheFileFormat) {
  struct Case {
    const char* what;
    const char* text;  // null: no drives.conf at all
    Map expected;
    // How many lines the parse must report. The malformed row expects 7, one for each of its
    // lines: no colon, two letters, a digit, no white space after the colon, a relative directory,
    // and twice no directory at all. None of them disturbs the default C:.
    size_t diagnostics;
  } cases[] = {
      {"no file", nullptr, {{L'C', "/"}}, 0},
      {"empty file", "", {{L'C', "/"}}, 0},
      {"comments and blank lines", "# Q: /nope\n\n   \n  # D: /x\n", {{L'C', "/"}}, 0},
      {"letter order, either case", "z: /z\nD: /d\n", {{L'C', "/"}, {L'D', "/d"}, {L'Z', "/z"}}, 0},
      {"C: remapped", "C: /srv/c\n", {{L'C', "/srv/c"}}, 0},
      {"rest of the line verbatim", "  Q:\t  /srv/with  space \r\n", {{L'C', "/"}, {L'Q', "/srv/with  space "}}, 0},
      {"later line holds", "D: /one\nD: /two\n", {{L'C', "/"}, {L'D', "/two"}}, 0},
      {"normalised", "D: //srv/./a/../b/\nE: /..\n", {{L'C', "/"}, {L'D', "/srv/b"}, {L'E', "/"}}, 0},
      {"no final line end", "D: /d", {{L'C', "/"}, {L'D', "/d"}}, 0},
      {"malformed lines", "D /x\nDD: /x\n1: /x\nE:/x\nF: relative\nG:\nC: \n", {{L'C', "/"}}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null text means the file must be absent. The result of unlink is not checked, as there may
    // be no file to remove.
    if (c.text)
      WriteMapFile(c.text);
    else
      unlink(MapFilePath().c_str());
    // Opened before the map is asked for, because the diagnostics come from the parse and a cached
    // map is not parsed again.
    DiagnosticCapture capture;
    EXPECT_EQ(MapOf(platform::GetDriveMap()), c.expected);
    EXPECT_EQ(capture.Lines().size(), c.diagnostics);
  }
}

// Each row fills the cache, changes the file in one way and asks again. Between them the rows
// cover a new size, a new time alone, a new inode and a missing file.
TEST(DriveMap, CacheFollowsChangesToTheFile) {
  enum Change { kInPlace, kInPlaceSameSizeNewTime, kRenamedOver, kRemoved };
  struct Case {
    const char* what;
    Change change;
    const char* text;
    Map expected;
  } cases[] = {
      {"rewritten in place", kInPlace, "D: /after/longer\n", {{L'C', "/"}, {L'D', "/after/longer"}}},
      {"same size, new time", kInPlaceSameSizeNewTime, "D: /BEFORE\n", {{L'C', "/"}, {L'D', "/BEFORE"}}},
      {"replaced by rename", kRenamedOver, "D: /after\n", {{L'C', "/"}, {L'D', "/after"}}},
      {"removed", kRemoved, "", {{L'C', "/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteMapFile("D: /before\n");
    // This call puts `/before` into the cache. Without it the second call would be a first read
    // and would prove nothing about noticing a change.
    ASSERT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/before"}}));
    switch (c.change) {
      case kInPlace:
        WriteMapFile(c.text);
        break;
      // `D: /before` and `D: /BEFORE` with their line ends are 11 bytes each, so the size cannot
      // give the change away.
      case kInPlaceSameSizeNewTime: {
        struct stat before;
        ASSERT_EQ(stat(MapFilePath().c_str(), &before), 0);
        WriteMapFile(c.text);
        // Same inode and size: only the time stamp tells the versions apart.
        const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
        // Sets the time ten seconds past the earlier one, because two writes in quick succession
        // can carry the same time stamp.
        ASSERT_EQ(utimensat(AT_FDCWD, MapFilePath().c_str(), times, 0), 0);
        break;
      }
      case kRenamedOver: {
        const std::string other = MapFilePath() + ".new";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename below puts it in place.
        std::ofstream(other, std::ios::binary) << c.text;
        ASSERT_EQ(rename(other.c_str(), MapFilePath().c_str()), 0);
        break;
      }
      case kRemoved:
        ASSERT_EQ(unlink(MapFilePath().c_str()), 0);
        break;
    }
    EXPECT_EQ(MapOf(platform::GetDriveMap()), c.expected);
  }

  // Another machine root is another map, even with a file of the same shape.
  WriteMapFile("D: /first\n");
  ASSERT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/first"}}));
  {
    // Moves the machine root until the block ends. Both files are 10 bytes long, so a matching
    // size must not let the cached map of one root answer for the other.
    platform::testing::ScopedMachineRoot other;
    WriteMapFile("D: /other\n");
    EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/other"}}));
  }
  // The first root is back with its file unchanged, and its own map must come back with it.
  EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/first"}}));
}

// A scope keeps its thread on the map its first call read, path
// translations included, until the outermost scope ends; other threads see
// the file as it is, and so does the thread itself after its own change.
TEST(DriveMap, AScopeKeepsItsThreadsMapUntilItsOutermostEnd) {
  WriteMapFile("D: /before\n");
  std::string linuxPath;
  std::wstring windowsPath;
  {
    platform::DriveMapScope outer;
    // The first use of the map inside the scope; the map read here is the one the thread keeps.
    ASSERT_TRUE(platform::WindowsPathToLinux(L"D:\\x", linuxPath));
    EXPECT_EQ(linuxPath, "/before/x");
    // Written straight to the file and not through SetDriveMapping, so the scope must hide it from
    // this thread.
    WriteMapFile("D: /after/longer\n");
    {
      platform::DriveMapScope inner;
      EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/before"}}));
    }
    // The inner scope's end leaves the outer one's map in place.
    ASSERT_TRUE(platform::WindowsPathToLinux(L"D:\\x", linuxPath));
    EXPECT_EQ(linuxPath, "/before/x");
    ASSERT_TRUE(platform::LinuxPathToWindows("/before/y", windowsPath));
    EXPECT_EQ(windowsPath, L"D:\\y");
    Map elsewhere;
    // The thread runs while the outer scope is still alive, which shows that the scope binds only
    // its own thread. Joining at once makes it valid to read the result on the next line.
    std::thread([&] { elsewhere = MapOf(platform::GetDriveMap()); }).join();
    EXPECT_EQ(elsewhere, (Map{{L'C', "/"}, {L'D', "/after/longer"}}));
    ASSERT_TRUE(platform::SetDriveMapping(L'E', "/e"));
    // The change starts from the file and not from the held map, so D: now shows the directory
    // written behind the scope's back as well as the new E:.
    EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/after/longer"}, {L'E', "/e"}}));
  }
  WriteMapFile("D: /last\n");
  ASSERT_TRUE(platform::WindowsPathToLinux(L"D:\\x", linuxPath));
  EXPECT_EQ(linuxPath, "/last/x");
}

TEST(DriveMap, UnreadableFileLeavesTheDefaultAndSaysSoOnce) {
  ASSERT_EQ(mkdir(MapFilePath().c_str(), 0755), 0);  // a directory can't be read as text
  DiagnosticCapture capture;
  // Three calls but one diagnostic line: the failed read has to be remembered like a good one, or
  // each translation would repeat the message.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}}));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_NE(capture.Lines()[0].find(platform::kDriveMapFile), std::string::npos);
}

TEST(DriveMap, SetAndRemoveRewriteOnlyTheirLetter) {
  WriteMapFile("# keep me\nD: /d\nq: /old\nQ: /older\n");

  ASSERT_TRUE(platform::SetDriveMapping(L'q', "/new//dir/./"));
  // Both the `q:` and the `Q:` line give way to a single upper-case line, and the directory is
  // stored normalised: `/new//dir/./` becomes `/new/dir`.
  EXPECT_EQ(ReadMapFile(), "# keep me\nD: /d\nQ: /new/dir\n");
  EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'D', "/d"}, {L'Q', "/new/dir"}}));

  ASSERT_TRUE(platform::SetDriveMapping(L'E', "/with space"));
  ASSERT_TRUE(platform::RemoveDriveMapping(L'd'));
  // The file keeps the order in which lines were added, so E: stands after Q: here, while the map
  // below is in letter order.
  EXPECT_EQ(ReadMapFile(), "# keep me\nQ: /new/dir\nE: /with space\n");
  EXPECT_EQ(MapOf(platform::GetDriveMap()), (Map{{L'C', "/"}, {L'E', "/with space"}, {L'Q', "/new/dir"}}));

  // Cleared first, so that an error left by an earlier call cannot satisfy the check.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(platform::RemoveDriveMapping(L'D'));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // C: can be moved, and removing its line brings the default back.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', "/srv"));
  // The front entry is C: because the map is in letter order and nothing here maps A: or B:.
  EXPECT_EQ(platform::GetDriveMap().front().linuxRoot, "/srv");
  ASSERT_TRUE(platform::RemoveDriveMapping(L'C'));
  EXPECT_EQ(platform::GetDriveMap().front().linuxRoot, "/");

  // Back-to-back changes of the same size, likely within one time stamp
  // tick and perhaps on a reused inode, are each seen at once.
  for (const char* root : {"/same-1", "/same-2", "/same-3", "/same-4"}) {
    ASSERT_TRUE(platform::SetDriveMapping(L'E', root));
    // Index 1 is E:, as the map holds C:, E: and Q: at this point.
    EXPECT_EQ(platform::GetDriveMap()[1].linuxRoot, root);
  }

  // Every rewrite went through a temporary file that was renamed away.
  EXPECT_EQ(DirectoryEntries(platform::MachineRootPath()), std::vector<std::string>{"drives.conf"});
}

TEST(DriveMap, RefusesWhatTheFileCannotHold) {
  WriteMapFile("D: /d\n");
  // The root `/a` followed by a line end and `B: /b` shows the danger: stored as it stands, it
  // would add a mapping for B:. The root with a NUL is built with its length, 4, because a plain
  // literal would stop at the NUL.
  struct Case {
    wchar_t letter;
    std::string root;
    DWORD error;
  } cases[] = {
      {L'1', "/x", ERROR_INVALID_DRIVE},
      {L'\u00c9', "/x", ERROR_INVALID_DRIVE},
      {L':', "/x", ERROR_INVALID_DRIVE},
      {L'Q', "relative/dir", ERROR_INVALID_PARAMETER},
      {L'Q', "", ERROR_INVALID_PARAMETER},
      {L'Q', "/a\nB: /b", ERROR_INVALID_PARAMETER},
      {L'Q', "/a\r", ERROR_INVALID_PARAMETER},
      {L'Q', std::string("/a\0b", 4), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(platform::SetDriveMapping(c.letter, c.root));
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(platform::RemoveDriveMapping(L'?'));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DRIVE));
  // A refused call must leave the file byte for byte as it was.
  EXPECT_EQ(ReadMapFile(), "D: /d\n");
}

// Eight writers each change their own letter 25 times while two readers keep asking for the map.
// Each change rewrites the whole file, so two writers that overlapped without a lock would lose
// one another's lines.
TEST(DriveMap, ConcurrentChangesAllSurviveAndReadersSeeWholeMaps) {
  const std::wstring letters = L"DEFGHIJK";
  constexpr int kRounds = 25;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const std::vector<platform::DriveMapping> map = platform::GetDriveMap();
        // C: is never written here, so a map that is empty or does not start with it was read
        // half-made.
        if (map.empty() || map.front().letter != L'C') ++badReads;
        // A letter whose writer has not got to it yet is simply not in the map and counts as no
        // error; one that is there must have a directory beginning with `/root-`, which is 6
        // characters.
        for (const platform::DriveMapping& drive : map)
          if (drive.letter != L'C' && drive.linuxRoot.compare(0, 6, "/root-") != 0) ++badReads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (wchar_t letter : letters) {
    // The letter is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([letter] {
      for (int round = 0; round < kRounds; ++round)
        EXPECT_TRUE(platform::SetDriveMapping(letter, "/root-" + std::to_string(round)));
    });
  }
  // The writers are joined first, so the readers stay busy during all the writes. Only then is the
  // flag set, without which joining the readers would never return.
  for (std::thread& writer : writers) writer.join();
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(badReads.load(), 0);
  Map expected{{L'C', "/"}};
  // Rounds run from 0 to 24, so each letter must end at `/root-24`. The letters are listed in
  // ascending order and so match the map's order.
  for (wchar_t letter : letters) expected.emplace_back(letter, "/root-" + std::to_string(kRounds - 1));
  EXPECT_EQ(MapOf(platform::GetDriveMap()), expected);
}

// ---------------------------------------------------------------------------

TEST(Names, EscapesBothWays) {
  // Each row is checked in both directions. A colon, 0x3A, becomes U+F03A, and a stray byte 0xFF
  // becomes U+F2FF. The overlong rows matter most: C0 AF would decode to a slash, so both bytes
  // must be escaped one by one instead. In a cut sequence such as E6 97 `z`, the two bytes are
  // escaped and the `z` stays.
  struct Case {
    const char* what;
    std::string linuxName;
    std::wstring windowsName;
  } cases[] = {
      {"plain", "Readme.txt", L"Readme.txt"},
      {"case kept", "README.TXT", L"README.TXT"},
      {"colon", "a:b", L"a\uF03Ab"},
      {"every escaped sign", "\\:*?\"<>|", L"\uF05C\uF03A\uF02A\uF03F\uF022\uF03C\uF03E\uF07C"},
      {"control characters", "\x01\t\n\x1f", L"\uF001\uF009\uF00A\uF01F"},
      {"DEL and printable signs pass", "\x7f#%&'.~ ", L"\x7f#%&'.~ "},
      {"two-byte UTF-8", "caf\xc3\xa9", L"caf\u00e9"},
      {"three-byte UTF-8", "\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", L"\U0001F600"},
      {"stray byte", "a\xff" "b", L"a\uF2FFb"},
      {"truncated sequence", "a\xc3", L"a\uF2C3"},
      {"cut short before ASCII", "\xe6\x97z", L"\uF2E6\uF297z"},
      {"overlong slash", "\xc0\xaf", L"\uF2C0\uF2AF"},
      {"three-byte overlong", "\xe0\x80\xaf", L"\uF2E0\uF280\uF2AF"},
      {"four-byte overlong", "\xf0\x80\x80\xaf", L"\uF2F0\uF280\uF280\uF2AF"},
      {"encoded surrogate", "\xed\xa0\x80", L"\uF2ED\uF2A0\uF280"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", L"\uF2F4\uF290\uF280\uF280"},
      {"Latin-1 text", "caf\xe9", L"caf\uF2E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::LinuxNameToWindows(c.linuxName), c.windowsName);
    EXPECT_EQ(platform::WindowsNameToLinux(c.windowsName), c.linuxName);
  }
}

// Only codes that the escaping really produces are undone. U+F041 would stand for the letter `A`,
// which needs no escape, and U+F241 for the byte 0x41, which is valid UTF-8 on its own; both stay
// characters and are encoded in three bytes.
TEST(Names, PrivateUseCharactersOutsideTheEscapesStayThemselves) {
  struct Case {
    const char* what;
    std::wstring windowsName;
    std::string linuxName;
  } cases[] = {
      // U+F000 + NUL and U+F000 + '/' are not escapes: they must never turn
      // into bytes that end or split a Linux path.
      {"escape of NUL", L"\uF000", "\xef\x80\x80"},
      {"escape of slash", L"\uF02F", "\xef\x80\xaf"},
      {"escape of a plain letter", L"\uF041", "\xef\x81\x81"},
      {"byte escape of ASCII", L"\uF241", "\xef\x89\x81"},
      {"above the byte escapes", L"\uF300", "\xef\x8c\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::WindowsNameToLinux(c.windowsName), c.linuxName);
    EXPECT_EQ(platform::LinuxNameToWindows(c.linuxName), c.windowsName);
  }
  // A Linux name that already holds an escape character passes it through.
  EXPECT_EQ(platform::LinuxNameToWindows("a\xef\x80\xba" "b"), L"a\uF03Ab");
  // Values that are no character become U+FFFD rather than invalid UTF-8.
  EXPECT_EQ(platform::WindowsNameToLinux(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  // 0x110000 is one past the last Unicode character and fits because wchar_t has 32 bits on Linux.
  // EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(platform::WindowsNameToLinux(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

// Judges a character within one component, so both separators count as invalid. The private-use
// escapes pass, as they are valid characters.
bool IsValidWindowsNameCharacter(wchar_t c) {
  // Unsigned, so that a negative wchar_t becomes a huge value and fails the upper limit.
  const auto code = static_cast<uint32_t>(c);
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  return std::wstring(L"\\/:*?\"<>|").find(c) == std::wstring::npos;
}

TEST(Names, EveryByteAndBytePairRoundTrips) {
  // Every one- and two-byte Linux name: that covers each escape, each stray
  // byte and each way a multi-byte sequence can be cut or start badly.
  for (int first = 1; first < 256; ++first) {
    if (first == '/') continue;
    for (int second = 0; second < 256; ++second) {
      if (second == '/') continue;
      std::string name(1, static_cast<char>(first));
      if (second) name += static_cast<char>(second);
      const std::wstring windows = platform::LinuxNameToWindows(name);
      for (wchar_t c : windows) ASSERT_TRUE(IsValidWindowsNameCharacter(c)) << first << " " << second;
      ASSERT_EQ(platform::WindowsNameToLinux(windows), name) << first << " " << second;
    }
  }
}

// ---------------------------------------------------------------------------

// Each test has Q: mapped to a fresh directory below its machine root.
class Paths : public ::testing::Test {
 protected:
  // Runs before each Paths test; a fatal failure here keeps the test body from running.
  void SetUp() override {
    q_ = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', q_));
  }

  // "{Q}" in an expectation stands for Q:'s Linux directory.
  std::string Expand(const std::string& text) const { return Replace(text, "{Q}", q_); }

  // Must be absolute and normalised, because the expectations compare it literally with translated
  // paths and append `/` and a name to it.
  std::string q_;
};

TEST_F(Paths, WindowsPathsTranslateToLinux) {
  // An error of 0 marks a row that must succeed. `Q:\a\..\..\..\b` shows the clamping: the first
  // `..` removes `a`, the next two stay at the root, and `b` lands directly below it. `a\..` gives
  // `.` and not an empty string, which would name nothing. In `1:\x` the digit is no drive letter,
  // so the colon is just a forbidden character.
  struct Case {
    std::wstring windows;
    std::string linuxPath;  // expected on success
    DWORD error;
  } cases[] = {
      {L"Q:\\", "{Q}", 0},
      {L"q:", "{Q}", 0},
      {L"Q:\\a\\b.txt", "{Q}/a/b.txt", 0},
      {L"Q:/a/b/", "{Q}/a/b", 0},
      {L"Q:\\\\a//\\b\\\\", "{Q}/a/b", 0},
      {L"\\\\?\\Q:\\a", "{Q}/a", 0},
      {L"\\\\?\\q:", "{Q}", 0},
      {L"Q:\\a\\.\\b\\..", "{Q}/a", 0},
      {L"Q:\\..", "{Q}", 0},
      {L"Q:\\..\\x", "{Q}/x", 0},
      {L"Q:\\a\\..\\..\\..\\b", "{Q}/b", 0},
      {L"\\\\?\\Q:\\..\\..\\etc", "{Q}/etc", 0},
      {L"Q:\\...\\.x\\x.", "{Q}/.../.x/x.", 0},
      {L"Q:\\trailing \\dot.", "{Q}/trailing /dot.", 0},
      {L"Q:\\a\uF03Ab\\\uF05C", "{Q}/a:b/\\", 0},
      {L"Q:\\caf\u00e9\\\u65e5\u672c", "{Q}/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", 0},
      {L"Q:\\raw\uF2FF", "{Q}/raw\xff", 0},
      {L"Q:\\Readme\\README", "{Q}/Readme/README", 0},
      {L"C:\\etc\\hosts", "/etc/hosts", 0},
      {L"c:\\..", "/", 0},
      {L"a\\b", "a/b", 0},
      {L"a/./b/../c/", "a/c", 0},
      {L".", ".", 0},
      {L"a\\..", ".", 0},
      {L"", "", ERROR_PATH_NOT_FOUND},
      {L"R:\\x", "", ERROR_PATH_NOT_FOUND},
      {L"r:", "", ERROR_PATH_NOT_FOUND},
      {L"Q:\\*.txt", "", ERROR_INVALID_NAME},
      {L"Q:\\a?", "", ERROR_INVALID_NAME},
      {L"Q:\\a:stream", "", ERROR_INVALID_NAME},
      {L"Q:\\a|b", "", ERROR_INVALID_NAME},
      {L"Q:\\\"a\"", "", ERROR_INVALID_NAME},
      {L"Q:\\a<b>", "", ERROR_INVALID_NAME},
      {L"Q:\\a\x01", "", ERROR_INVALID_NAME},
      {std::wstring(L"Q:\\a\0b", 6), "", ERROR_INVALID_NAME},
      {L"Q:\\a" + std::wstring(1, static_cast<wchar_t>(0xDC00)), "", ERROR_INVALID_NAME},
      {L"1:\\x", "", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.windows));
    // A recognisable value, to show that a failed call leaves the caller's string alone.
    std::string result = "untouched";
    SetLastError(ERROR_SUCCESS);
    const bool ok = platform::WindowsPathToLinux(c.windows, result);
    if (c.error == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(result, Expand(c.linuxPath));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(result, "untouched");
    }
  }
}

TEST_F(Paths, NetworkAndDevicePathsAreRefusedAloud) {
  // Forward slashes count as much as backslashes, and `\\.\Q:\x` is refused although Q: is mapped,
  // since the device prefix decides before the drive does.
  const std::wstring cases[] = {
      L"\\\\server\\share\\file",
      L"//server/share",
      L"\\\\.\\pipe\\name",
      L"\\\\.\\Q:\\x",
      L"\\\\?\\UNC\\server\\share",
      L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
      L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
      L"\\\\",
  };
  for (const std::wstring& path : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    // A new capture for each path, so the check below means one line per refusal and not one in
    // total.
    DiagnosticCapture capture;
    std::string result;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(platform::WindowsPathToLinux(path, result));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].find("WindowsPathToLinux"), std::string::npos);
  }
}

TEST_F(Paths, CurrentDirectoryAnchorsPathsWithoutADrive) {
  ASSERT_EQ(mkdir((q_ + "/sub").c_str(), 0755), 0);
  ScopedCurrentDirectory inQ(q_ + "/sub");
  // With the current directory at `{Q}/sub`, `a\..\..\x` first cancels `a`; the second `..` climbs
  // above the start, so the path is taken from `{Q}/sub` and ends at `{Q}/x`. In `..\..\..\..\etc`
  // the first step reaches Q:'s root and the other three stay there.
  struct Case {
    std::wstring windows;
    std::string linuxPath;
  } cases[] = {
      {L"\\x", "{Q}/x"},         // the root of the current directory's drive
      {L"/", "{Q}"},
      {L"\\..\\..\\x", "{Q}/x"},
      {L"q:y", "{Q}/sub/y"},     // the current directory, which is on Q:
      {L"Q:..\\..\\y", "{Q}/y"},
      {L"C:y", "/y"},            // not the current drive: from its root
      {L"a\\b", "a/b"},          // relative stays relative
      {L"a\\..\\..\\x", "{Q}/x"},  // but never climbs out of the drive
      {L"..\\..\\..\\..\\etc", "{Q}/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.windows));
    std::string result;
    EXPECT_TRUE(platform::WindowsPathToLinux(c.windows, result));
    EXPECT_EQ(result, Expand(c.linuxPath));
  }
}

TEST_F(Paths, CurrentDirectoryOnNoDrive) {
  // With C: moved into Q:, the directory holding the machine root is on no
  // drive: a path that needs the current drive has none to use.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', q_ + "/c"));
  ScopedCurrentDirectory outside(platform::MachineRootPath());
  // Both forms need the current drive: `\x` for its root, and `..\x` because it climbs above its
  // start.
  for (const std::wstring& path : {std::wstring(L"\\x"), std::wstring(L"..\\x")}) {
    SCOPED_TRACE(testing::PrintToString(path));
    std::string result;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(platform::WindowsPathToLinux(path, result));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  }
  std::string result;
  // A path that names its drive still works: the current directory is not on C:, so `y` is taken
  // from C:'s root. That directory was never created, as the translation is lexical.
  EXPECT_TRUE(platform::WindowsPathToLinux(L"C:y", result));
  EXPECT_EQ(result, q_ + "/c/y");
}

TEST_F(Paths, LinuxPathsTranslateToWindows) {
  // R: and S: share one root on purpose, to show that the first in map order wins a tie.
  ASSERT_TRUE(platform::SetDriveMapping(L'R', q_ + "/inner"));
  ASSERT_TRUE(platform::SetDriveMapping(L'S', q_ + "/inner"));
  struct Case {
    std::string linuxPath;
    std::wstring windows;  // expected on success
    DWORD error;
  } cases[] = {
      {"{Q}", L"Q:\\", 0},
      {"{Q}/", L"Q:\\", 0},
      {"{Q}/a/b.txt", L"Q:\\a\\b.txt", 0},
      {"{Q}//a/./b/../c/", L"Q:\\a\\c", 0},
      {"{Q}/x/../..", L"", 0},  // the parent of Q:'s directory, on C:
      {"{Q}/a:b/c*d", L"Q:\\a\uF03Ab\\c\uF02Ad", 0},
      {"{Q}/caf\xc3\xa9/\xff", L"Q:\\caf\u00e9\\\uF2FF", 0},
      {"{Q}/inner", L"R:\\", 0},  // the longest root wins; R: before S:
      {"{Q}/inner/x", L"R:\\x", 0},
      {"{Q}/innerx", L"Q:\\innerx", 0},  // whole components only
      {"/", L"C:\\", 0},
      {"/etc/hosts", L"C:\\etc\\hosts", 0},
      {"/..", L"C:\\", 0},
      {"", L"", ERROR_INVALID_PARAMETER},
      {"relative/path", L"", ERROR_INVALID_PARAMETER},
      {std::string("/a\0b", 4), L"", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    const std::string linuxPath = Expand(c.linuxPath);
    SCOPED_TRACE(linuxPath);
    std::wstring result = L"untouched";
    SetLastError(ERROR_SUCCESS);
    const bool ok = platform::LinuxPathToWindows(linuxPath, result);
    if (c.error == 0) {
      EXPECT_TRUE(ok);
      // Only the row with an empty expectation needs this: its path climbs to the directory above
      // Q:'s root, whose name is known only at run time and which only C: covers.
      const std::string parent = q_.substr(0, q_.rfind('/'));
      EXPECT_EQ(result, c.windows.empty() ? OnDriveC(parent) : c.windows);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(result, L"untouched");
    }
  }

  // A path outside every drive.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', q_ + "/c"));
  std::wstring result;
  SetLastError(ERROR_SUCCESS);
  // C: no longer stands for `/`, and the other drives lie below `{Q}`, so nothing covers `/etc`.
  EXPECT_FALSE(platform::LinuxPathToWindows("/etc", result));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Paths, RealFilesRoundTripThroughTheirWindowsPaths) {
  const std::string names[] = {
      "plain.txt", "Readme", "README", "readme", "a:b", "q?*\"<>|\\", "tab\there", "caf\xc3\xa9",
      "\xe6\x97\xa5\xe6\x9c\xac", "latin1-\xe9", "\xff\xfe", "trailing. ", ".hidden",
  };
  // Each file holds its own name as its content, so that reading it later proves which file was
  // opened. The names that differ only in case need a case-sensitive file system.
  for (const std::string& name : names) std::ofstream(q_ + "/" + name) << name;

  std::set<std::wstring> windowsPaths;
  // The names come from the directory and not from the table, as they would in a real listing.
  for (const std::string& entry : DirectoryEntries(q_)) {
    SCOPED_TRACE(entry);
    std::wstring windows;
    ASSERT_TRUE(platform::LinuxPathToWindows(q_ + "/" + entry, windows));
    // Skips the three characters of `Q:\`, whose colon would otherwise count as invalid.
    for (wchar_t c : windows.substr(3)) EXPECT_TRUE(c == L'\\' || IsValidWindowsNameCharacter(c));
    windowsPaths.insert(windows);
    std::string back;
    ASSERT_TRUE(platform::WindowsPathToLinux(windows, back));
    EXPECT_EQ(back, q_ + "/" + entry);
    std::ifstream in(back);
    std::string content;
    // Reading up to a NUL takes the whole content, as none of the names holds one.
    std::getline(in, content, '\0');
    EXPECT_EQ(content, entry);
  }
  // Names that differ only in case are still three files.
  EXPECT_EQ(windowsPaths.size(), std::size(names));
}

}  // namespace
