// The monitor daemon as a process: its entry from the service key, its
// control device over the socket, and real changes in a watched tree.
#include "platform/change_watch.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filter_device.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/DeviceAccess.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/MountPoint.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace filter_daemon_tests {

constexpr const wchar_t* kDevice = L"\\\\.\\nbfilter";
constexpr const wchar_t* kServiceKey = L"System\\CurrentControlSet\\Services\\nbfilter";
// The status word of a daemon that has written nothing since the last
// rotation.
constexpr uint32_t kNothingWrittenStatus = 0x60000001u;

std::vector<unsigned char> Utf16Le(const std::string& text) {
  std::vector<unsigned char> out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

// The log's lines without their time field, the characters taken as ASCII.
std::vector<std::string> LogLines(const std::string& linuxPath) {
  std::ifstream in(linuxPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    const size_t bar = line.find('|');
    lines.push_back(bar == std::string::npos ? line : line.substr(bar + 1));
  }
  return lines;
}

void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

HANDLE OpenDevice() {
  return CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class FilterDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = platform::testing::MakeTestDirectory("volume");
    data_ = platform::testing::MakeTestDirectory("data");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', tree_));
    ASSERT_TRUE(platform::SetDriveMapping(L'L', data_));
    ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T", 0755));
    wchar_t target[256] = {};
    ASSERT_GT(QueryDosDeviceW(L"Q:", target, 256), 0u);
    volume_ = target;
  }

  void TearDown() override { StopDaemon(); }

  // Writes the service key and the rule files: the tree \T of Q: watched,
  // and the further rule lines given.
  void WriteServiceKey(bool withFilterFile = true, const std::string& moreRules = "") {
    std::string rules;
    for (wchar_t c : volume_) rules += static_cast<char>(c);
    rules += ":\\T\n" + moreRules;
    WriteFile(data_ + "/nb.flt", Utf16Le(rules));
    WriteFile(data_ + "/nb.blk", {});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD start = 3;
    ASSERT_EQ(RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start),
              ERROR_SUCCESS);
    SetString(key, L"OEM", L"nb");
    SetString(key, L"LogFile", L"\\??\\L:\\filter_raw.log");
    if (withFilterFile) SetString(key, L"FilterFile", L"\\??\\L:\\nb.flt");
    SetString(key, L"BlacklistFile", L"\\??\\L:\\nb.blk");
    RegCloseKey(key);
  }

  static void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Starts the daemon and waits until its device takes opens; false when
  // it ended first.
  bool StartDaemon(const std::vector<std::string>& arguments = {}) {
    platform::testing::ProcessOptions options;
    options.environment = {{"PLATFORM_ROOT", platform::MachineRootPath()}};
    daemon_ = platform::testing::ChildProcess(FILTER_DAEMON_PATH, arguments, options);
    if (!daemon_.Started()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const platform::testing::ChildExit exit = daemon_.Wait(std::chrono::milliseconds(0));
      exitCode_ = exit.Code();
      if (exit.Ended()) {
        daemon_ = platform::testing::ChildProcess();
        return false;
      }
      HANDLE device = OpenDevice();
      if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void StopDaemon() {
    if (daemon_.Started()) exitCode_ = daemon_.End().Code();
    daemon_ = platform::testing::ChildProcess();
  }

  // Opens the device, waiting while the daemon still serves an earlier
  // opener that just closed.
  HANDLE OpenWhenFree() {
    for (int i = 0; i < 500; ++i) {
      HANDLE device = OpenDevice();
      if (device != INVALID_HANDLE_VALUE || GetLastError() != ERROR_BUSY) return device;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return INVALID_HANDLE_VALUE;
  }

  // Rotates the log to L:\<name>; the previous name, or "" on failure.
  std::string Rotate(const std::string& name) {
    HANDLE device = OpenWhenFree();
    if (device == INVALID_HANDLE_VALUE) return "";
    const std::vector<unsigned char> input = Utf16Le("\\??\\L:\\" + name);
    std::vector<unsigned char> output(8192, 0);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, IOCTL_FILTER_SET_LOG_FILE, const_cast<unsigned char*>(input.data()),
                                    static_cast<DWORD>(input.size()), output.data(), 8192, &returned, nullptr);
    CloseHandle(device);
    if (!ok) return "";
    std::string previous;
    for (size_t i = 0; i + 1 < returned && output[i] != 0; i += 2) previous += static_cast<char>(output[i]);
    return previous;
  }

  // Rotates until the log holds a line with `last` (or for at most the
  // seconds given), collecting the lines of every rotated log in order.
  std::vector<std::string> CollectUntil(const std::string& last, int seconds = 30) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string previous = Rotate("filter_raw.log." + std::to_string(rotations_++));
      if (previous.empty()) break;
      const std::string linuxPath = data_ + "/" + previous.substr(previous.rfind('\\') + 1);
      for (const std::string& line : LogLines(linuxPath)) lines.push_back(line);
      for (const std::string& line : lines)
        if (line.find(last) != std::string::npos) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
  }

  std::string VolumeText() const {
    std::string text;
    for (wchar_t c : volume_) text += static_cast<char>(c);
    return text;
  }

  std::string tree_;
  std::string data_;
  std::wstring volume_;
  platform::testing::ChildProcess daemon_;
  int exitCode_ = -1;
  int rotations_ = 0;
};

TEST_F(FilterDaemonTest, StartsFromItsServiceKeyAndAnswersOneOpenerAtATime) {
  REQUIRE_ROOT();
  WriteServiceKey();
  ASSERT_TRUE(StartDaemon()) << "exit " << exitCode_;

  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  // The version: the 8-byte and the 4-byte answer.
  unsigned char version[8] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, IOCTL_FILTER_GET_VERSION, nullptr, 0, version, 8, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  const unsigned char expected8[] = {0x02, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(version, expected8, 8), 0);
  ASSERT_TRUE(DeviceIoControl(device, IOCTL_FILTER_GET_VERSION, nullptr, 0, version, 4, &returned, nullptr));
  const unsigned char expected4[] = {0x01, 0x00, 0x05, 0x00};
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::memcmp(version, expected4, 4), 0);
  EXPECT_FALSE(DeviceIoControl(device, IOCTL_FILTER_GET_VERSION, nullptr, 0, version, 3, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A second opener is refused while the first holds the device.
  SetLastError(0);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));

  // Two status requests: the second finds the error cleared.
  unsigned char status[8];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_FILTER_GET_STATUS, nullptr, 0, status, 8, &returned, nullptr));
    EXPECT_EQ(returned, 8u);
  }
  uint32_t code = 1;
  std::memcpy(&code, status, 4);
  EXPECT_EQ(code, 0u);
  CloseHandle(device);

  // The log the service key names holds the STARTUP marker; the rotation
  // writes the new name back into the key.
  const std::vector<std::string> lines = CollectUntil("STARTUP");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "STARTUP|QVR|00000000|00000000");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  wchar_t value[256] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"LogFile", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(std::wstring(value), L"\\??\\L:\\filter_raw.log.0");

  StopDaemon();
  EXPECT_EQ(exitCode_, 0);
  // The stop flushed the log with a SHUTDOWN marker.
  const std::vector<std::string> last = LogLines(data_ + "/filter_raw.log.0");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().substr(0, 13), "SHUTDOWN|QVR|");
}

TEST_F(FilterDaemonTest, AMissingFilterFileValueKeepsTheDaemonFromStarting) {
  REQUIRE_ROOT();
  WriteServiceKey(false);
  EXPECT_FALSE(StartDaemon());
  EXPECT_EQ(exitCode_, 1);
}

struct Answer {
  BOOL ok;
  DWORD error;
  std::string output;  // the returned bytes as ASCII of UTF-16, or hexadecimal u32 values
};

// One request on a fresh open: the input an NT name (or none), the output
// `outSize` bytes.
Answer Request(DWORD code, const std::string& input, DWORD outSize, bool numbers = false) {
  HANDLE device = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 500 && device == INVALID_HANDLE_VALUE; ++i) {
    device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Answer answer{FALSE, 0, ""};
  if (device == INVALID_HANDLE_VALUE) {
    answer.error = GetLastError();
    return answer;
  }
  std::vector<unsigned char> in = Utf16Le(input);
  std::vector<unsigned char> out(outSize + 1, 0);
  DWORD returned = 0;
  answer.ok = DeviceIoControl(device, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              outSize ? out.data() : nullptr, outSize, &returned, nullptr);
  answer.error = answer.ok ? 0 : GetLastError();
  CloseHandle(device);
  if (numbers) {
    for (DWORD i = 0; i + 4 <= returned; i += 4) {
      uint32_t value;
      std::memcpy(&value, out.data() + i, 4);
      char text[16];
      std::snprintf(text, sizeof text, "%s%08x", i ? " " : "", value);
      answer.output += text;
    }
  } else {
    for (DWORD i = 0; i + 1 < returned; i += 2) answer.output += out[i] ? static_cast<char>(out[i]) : '$';
  }
  return answer;
}

std::wstring ServiceValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"?";
  wchar_t value[512] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  return read == ERROR_SUCCESS ? std::wstring(value) : L"?";
}

TEST_F(FilterDaemonTest, ControlRequestsAnswerAsTheDriverDoes) {
  REQUIRE_ROOT();
  WriteServiceKey();
  WriteFile(data_ + "/bad.flt", Utf16Le("no colon here\n"));
  WriteFile(data_ + "/other.blk", Utf16Le(VolumeText() + ":\\T\\skip\n"));
  // Watching only the test's tree: a record of some other program's change
  // in flight would count as pending and hide the "nothing written" status.
  ASSERT_TRUE(StartDaemon({"--inotify"})) << "exit " << exitCode_;
  struct Step {
    const char* what;
    DWORD code;
    std::string input;
    DWORD outSize;
    BOOL ok;
    DWORD error;
    std::string output;
    bool numbers = false;
  } steps[] = {
      {"rotation to the current name in another case", IOCTL_FILTER_SET_LOG_FILE, "\\??\\l:\\FILTER_RAW.LOG", 8192,
       FALSE, ERROR_INVALID_PARAMETER, ""},
      {"rotation without input", IOCTL_FILTER_SET_LOG_FILE, "", 8192, FALSE, ERROR_INVALID_PARAMETER, ""},
      {"rotation with a buffer too small for the old name", IOCTL_FILTER_SET_LOG_FILE, "\\??\\L:\\one.log", 8,
       FALSE, ERROR_INSUFFICIENT_BUFFER, ""},
      {"the rotation happened all the same", IOCTL_FILTER_SET_LOG_FILE, "\\??\\L:\\two.log", 8192, TRUE, 0,
       "\\??\\L:\\one.log$"},
      {"status: the first after a rotation with nothing written", IOCTL_FILTER_GET_STATUS, "", 8, TRUE, 0,
       "00000000 60000001", true},
      {"status: four bytes", IOCTL_FILTER_GET_STATUS, "", 4, TRUE, 0, "00000000", true},
      {"filter file with a buffer too small", IOCTL_FILTER_SET_FILTER_FILE, "\\??\\L:\\bad.flt", 4, FALSE,
       ERROR_INSUFFICIENT_BUFFER, ""},
      {"filter file that fails to load", IOCTL_FILTER_SET_FILTER_FILE, "\\??\\L:\\bad.flt", 8192, FALSE,
       ERROR_FILE_CORRUPT, ""},
      {"the filter file in force is still the old one", IOCTL_FILTER_SET_FILTER_FILE, "\\??\\L:\\nb.flt", 8192,
       TRUE, 0, "\\??\\L:\\nb.flt$"},
      {"blacklist file", IOCTL_FILTER_SET_BLACKLIST_FILE, "\\??\\L:\\other.blk", 8192, TRUE, 0,
       "\\??\\L:\\nb.blk$"},
      {"an unknown code", 0x00084100, "", 8, TRUE, 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Answer answer = Request(step.code, step.input, step.outSize, step.numbers);
    EXPECT_EQ(answer.ok, step.ok);
    EXPECT_EQ(answer.error, step.error);
    EXPECT_EQ(answer.output, step.output);
  }
  EXPECT_EQ(ServiceValue(L"LogFile"), L"\\??\\L:\\two.log");
  EXPECT_EQ(ServiceValue(L"FilterFile"), L"\\??\\L:\\nb.flt");
  EXPECT_EQ(ServiceValue(L"BlacklistFile"), L"\\??\\L:\\other.blk");
}

// The monitor runs as root and creates and appends to the log it is given:
// a name outside the folders of its own files, or a link, is refused and
// nothing is made or opened there.
TEST_F(FilterDaemonTest, LogAndRuleFilesAreTakenOnlyInTheMonitorsOwnFolders) {
  REQUIRE_ROOT();
  WriteServiceKey();
  const std::string outside = tree_ + "/T";
  WriteFile(outside + "/rules.flt", Utf16Le(VolumeText() + ":\\T\n"));
  ASSERT_NO_THROW(std::filesystem::create_symlink(outside, data_ + "/linked"));
  ASSERT_NO_THROW(std::filesystem::create_symlink(outside + "/target.log", data_ + "/link.log"));
  ASSERT_NO_THROW(std::filesystem::create_symlink(data_ + "/nb.flt", data_ + "/link.flt"));
  ASSERT_TRUE(StartDaemon({"--inotify"})) << "exit " << exitCode_;
  struct Step {
    const char* what;
    DWORD code;
    std::string input;
    BOOL ok;
    DWORD error;  // checked where the request gives one of its own
  } steps[] = {
      {"rotation to another folder", IOCTL_FILTER_SET_LOG_FILE, "\\??\\Q:\\T\\elsewhere.log", FALSE,
       ERROR_INVALID_PARAMETER},
      {"rotation through a linked folder", IOCTL_FILTER_SET_LOG_FILE, "\\??\\L:\\linked\\elsewhere.log", FALSE,
       ERROR_INVALID_PARAMETER},
      {"rotation to a link", IOCTL_FILTER_SET_LOG_FILE, "\\??\\L:\\link.log", FALSE, ERROR_INVALID_PARAMETER},
      {"filter file in another folder", IOCTL_FILTER_SET_FILTER_FILE, "\\??\\Q:\\T\\rules.flt", FALSE,
       ERROR_ACCESS_DENIED},
      {"filter file that is a link", IOCTL_FILTER_SET_FILTER_FILE, "\\??\\L:\\link.flt", FALSE, 0},
      {"blacklist file through a linked folder", IOCTL_FILTER_SET_BLACKLIST_FILE, "\\??\\L:\\linked\\rules.flt",
       FALSE, ERROR_ACCESS_DENIED},
      {"rotation in the log's own folder", IOCTL_FILTER_SET_LOG_FILE, "\\??\\L:\\next.log", TRUE, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Answer answer = Request(step.code, step.input, 8192);
    EXPECT_EQ(answer.ok, step.ok);
    if (step.error != 0 || step.ok) {
      EXPECT_EQ(answer.error, step.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(outside + "/elsewhere.log"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/target.log"));
  EXPECT_EQ(ServiceValue(L"LogFile"), L"\\??\\L:\\next.log");
  EXPECT_EQ(ServiceValue(L"FilterFile"), L"\\??\\L:\\nb.flt");
  EXPECT_EQ(ServiceValue(L"BlacklistFile"), L"\\??\\L:\\nb.blk");
}

// Opens the device in a child that has become `uid`: 0 when it opened,
// else the last error.
int OpenAs(uid_t uid) {
  return platform::testing::OpenDeviceAs(kDevice, uid);
}

TEST_F(FilterDaemonTest, APeerThatIsNeitherRootNorTheServiceIsRefused) {
  REQUIRE_ROOT();
  ASSERT_TRUE(platform::testing::SetMode(platform::MachineRootPath(), 0755));
  WriteServiceKey();
  ASSERT_TRUE(StartDaemon()) << "exit " << exitCode_;
  EXPECT_EQ(OpenAs(65534), ERROR_ACCESS_DENIED);
  // Even with the socket opened to everyone, the peer check refuses.
  ASSERT_TRUE(platform::testing::SetMode(platform::filterdevice::FilterDeviceSocketPath(kDevice), 0666));
  EXPECT_EQ(OpenAs(65534), ERROR_ACCESS_DENIED);
  // Root still gets in.
  HANDLE device = OpenWhenFree();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  CloseHandle(device);
}

struct ChangeCase {
  const char* name;
  std::vector<std::string> arguments;
  bool needsFanotify;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class FilterDaemonChangesTest : public FilterDaemonTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FilterDaemonChangesTest, RealChangesInTheWatchedTreeBecomeLogLines) {
  REQUIRE_ROOT();
  if (GetParam().needsFanotify && !platform::changewatch::OpenFanotifyWatcher())
    GTEST_SKIP() << "the kernel refuses fanotify here (error " << GetLastError() << ")";
  bool onDisk = false;
  for (const auto& volume : platform::changewatch::AttachedVolumes()) onDisk = onDisk || volume.device == volume_;
  if (!onDisk) GTEST_SKIP() << "the test's directory is on no disk file system";
  WriteServiceKey();
  {
    // The 1 MiB file exists before the daemon starts.
    std::ofstream big(tree_ + "/T/big", std::ios::binary);
    big << std::string(1 << 20, 'b');
  }
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;
  const std::string script =
      "set -e; cd '" + tree_ +
      "'; echo x > T/a; dd if=/dev/zero of=T/big bs=4096 seek=2 count=1 conv=notrunc status=none;"
      " mv T/a T/b; truncate -s 100 T/big; rm T/b; mkdir T/zz-end";
  const platform::testing::ProcessResult shell = platform::testing::RunProcess("/bin/sh", {"-c", script});
  ASSERT_EQ(shell.code, 0) << shell.err;

  std::vector<std::string> lines = CollectUntil("zz-end");
  const std::string v = VolumeText();
  const std::vector<std::string> expected = {
      "STARTUP|QVR|00000000|00000000",
      v + "|\\T\\a|CREATE|",
      // The existing file written in place: a change of a range the
      // monitor does not know.
      v + "|\\T\\big|SECTION_SYNC|00000004",
      v + "|\\T\\a|RENAME|",
      v + "|\\T\\b|CREATE|",
      v + "|\\T\\big|SECTION_SYNC|00000004",
      v + "|\\T\\b|DELETE|00000001",
      v + "|\\T\\zz-end|CREATE|",
  };
  EXPECT_EQ(lines, expected);
}

// How many CREATE lines each path of the volume has in the lines.
std::map<std::string, int> CreatesOn(const std::vector<std::string>& lines, const std::string& volume) {
  std::map<std::string, int> counts;
  const std::string prefix = volume + "|";
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t bar = line.find('|', prefix.size());
    if (bar != std::string::npos && line.compare(bar, 8, "|CREATE|") == 0)
      ++counts[line.substr(prefix.size(), bar - prefix.size())];
  }
  return counts;
}

// The expected paths that have no CREATE line, for a failure's message.
std::vector<std::string> Uncreated(const std::vector<std::string>& expected, const std::map<std::string, int>& creates) {
  std::vector<std::string> missing;
  for (const std::string& path : expected)
    if (creates.count(path) == 0) missing.push_back(path);
  return missing;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size() && i < 12; ++i) joined += (i ? ", " : "") + texts[i];
  if (texts.size() > 12) joined += ", ...";
  return joined;
}

void WriteSmallFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Why the case's source can't be tested here; empty when it can.
std::string Unusable(const ChangeCase& source, const std::wstring& volume) {
  if (source.needsFanotify && !platform::changewatch::OpenFanotifyWatcher())
    return "the kernel refuses fanotify here (error " + std::to_string(GetLastError()) + ")";
  for (const auto& attached : platform::changewatch::AttachedVolumes())
    if (attached.device == volume) return "";
  return "the test's directory is on no disk file system";
}

// Hundreds of new folders made at once, each filled at once, as a copy or
// an unpacked archive makes them: every file has its CREATE line, whether
// its folder was made and filled, made with its parents, or moved in whole
// from another volume.
TEST_P(FilterDaemonChangesTest, EveryFileOfABurstOfNewFoldersHasItsCreate) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  WriteServiceKey();
  constexpr int kFolders = 450;
  for (int i = 2; i < kFolders; i += 3) {
    const std::string staged = data_ + "/staged/d" + std::to_string(i);
    std::filesystem::create_directories(staged + "/inner");
    WriteSmallFile(staged + "/first", "moved");
    WriteSmallFile(staged + "/inner/second", "moved");
  }
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;

  std::vector<std::string> expected;
  for (int i = 0; i < kFolders; ++i) {
    // The service sets the rule files again at each backup run, whatever
    // is being changed at the time.
    if (i % 50 == 25) {
      const Answer answer = Request(IOCTL_FILTER_SET_FILTER_FILE, "\\??\\L:\\nb.flt", 8192);
      ASSERT_TRUE(answer.ok) << answer.error;
    }
    const std::string name = "T/d" + std::to_string(i);
    const std::string folder = tree_ + "/" + name;
    const std::string windows = "\\T\\d" + std::to_string(i);
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(platform::testing::MakeDirectory(folder, 0755));
        WriteSmallFile(folder + "/first", "one");
        WriteSmallFile(folder + "/second", "two");
        expected.push_back(windows + "\\first");
        expected.push_back(windows + "\\second");
        break;
      case 1:
        std::filesystem::create_directories(folder + "/a/b");
        WriteSmallFile(folder + "/a/b/first", "deep");
        expected.push_back(windows + "\\a\\b\\first");
        break;
      default:
        ASSERT_EQ(rename((data_ + "/staged/d" + std::to_string(i)).c_str(), folder.c_str()), 0);
        expected.push_back(windows + "\\first");
        expected.push_back(windows + "\\inner\\second");
        break;
    }
  }
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/zz-end", 0755));

  const std::vector<std::string> missing =
      Uncreated(expected, CreatesOn(CollectUntil("\\T\\zz-end|CREATE"), VolumeText()));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size()
                               << " files have no CREATE line: " << Joined(missing);
}

// The service asks for the log at the start of a run and takes only what
// it holds: a change made before that request is in it, however far the
// daemon had fallen behind the kernel's queue (here: stopped while the
// files were written, and asked for the log as soon as it runs again).
TEST_P(FilterDaemonChangesTest, EveryChangeMadeBeforeARotationIsInTheLogItEnds) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  WriteServiceKey();
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/burst", 0755));
  // The folder's own line is in before the burst, so that inotify watches it.
  const std::vector<std::string> before = CollectUntil("\\T\\burst|CREATE");
  ASSERT_FALSE(CreatesOn(before, VolumeText()).empty());

  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Stop));
  std::vector<std::string> expected;
  // Well inside the kernel's queue (16384 events on the whole file system,
  // which other programs share), so that no event is lost to an overflow.
  for (int i = 0; i < 1000; ++i) {
    WriteSmallFile(tree_ + "/T/burst/f" + std::to_string(i), "made while the daemon was stopped");
    expected.push_back("\\T\\burst\\f" + std::to_string(i));
  }
  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Continue));
  const std::string previous = Rotate("filter_raw.log.after-burst");
  ASSERT_FALSE(previous.empty());
  const std::vector<std::string> lines = LogLines(data_ + "/" + previous.substr(previous.rfind('\\') + 1));
  const std::vector<std::string> missing = Uncreated(expected, CreatesOn(lines, VolumeText()));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size()
                               << " files made before the rotation are not in the log it ended";
}

// The service asks whether anything was written since its last rotation
// and, on "nothing", rotates nothing: a change the kernel still held when
// it asked counts as written, or the run that asked would go without it.
TEST_P(FilterDaemonChangesTest, AStatusQueryCountsTheChangesTheKernelStillHolds) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  WriteServiceKey();
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/quiet", 0755));
  const std::vector<std::string> before = CollectUntil("\\T\\quiet|CREATE");
  ASSERT_FALSE(CreatesOn(before, VolumeText()).empty());
  auto status = [&] {
    HANDLE device = OpenWhenFree();
    unsigned char answer[8] = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, IOCTL_FILTER_GET_STATUS, nullptr, 0, answer, 8, &returned, nullptr);
    CloseHandle(device);
    uint32_t value = 0;
    if (ok && returned == 8) std::memcpy(&value, answer + 4, 4);
    return value;
  };
  // Quiet: a rotation with nothing after it.
  bool quiet = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !quiet && std::chrono::steady_clock::now() < deadline;) {
    quiet = status() == kNothingWrittenStatus;
    if (!quiet) Rotate("filter_raw.log." + std::to_string(rotations_++));
  }
  ASSERT_TRUE(quiet) << "the daemon never said that nothing was written";

  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Stop));
  for (int i = 0; i < 20; ++i) WriteSmallFile(tree_ + "/T/quiet/f" + std::to_string(i), "made before the query");
  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Continue));
  EXPECT_NE(status(), kNothingWrittenStatus) << "changes the kernel held were reported as none";
  const std::string previous = Rotate("filter_raw.log.after-query");
  ASSERT_FALSE(previous.empty());
  const std::vector<std::string> lines = LogLines(data_ + "/" + previous.substr(previous.rfind('\\') + 1));
  EXPECT_FALSE(CreatesOn(lines, VolumeText()).empty()) << "the log the query counted holds none of the changes";
}

// The tree's root, or a folder in it, that went and came back (deleted and
// made again by hand or by a restore, moved away and back): the files made
// in it afterwards are recorded. The cases run one after the other on the
// one daemon, each on a folder of its own that existed when it started.
TEST_P(FilterDaemonChangesTest, AFolderThatWentAndCameBackIsWatchedAgain) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* folder;  // below the volume's root
    const char* goAndComeBack;  // a shell command in the volume's root
  } cases[] = {
      {"a folder deleted and made again", "T/one", "rm -rf T/one && mkdir T/one"},
      {"a folder deleted and put back by a restore", "T/two",
       "rm -rf T/two && mkdir -p T/two/inner && echo back > T/two/inner/restored"},
      {"a folder moved away and back", "T/three", "mv T/three away && mv away T/three"},
      {"the root deleted and made again", "T", "rm -rf T && mkdir T"},
      {"the root moved away and back", "T", "mv T away && mv away T"},
      {"the root deleted and put back with a folder in it", "T/four",
       "rm -rf T && mkdir -p T/four && echo back > T/four/restored"},
  };
  WriteServiceKey();
  for (const char* folder : {"T/one", "T/two", "T/three"}) {
    ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/" + folder, 0755));
    WriteSmallFile(tree_ + "/" + folder + "/old", "old");
  }
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;

  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const Case& step = cases[c];
    SCOPED_TRACE(step.what);
    const platform::testing::ProcessResult shell =
        platform::testing::RunProcess("/bin/sh", {"-c", "cd '" + tree_ + "' && " + step.goAndComeBack});
    ASSERT_EQ(shell.code, 0) << shell.err;
    std::string windows = std::string("\\") + step.folder;
    for (char& ch : windows)
      if (ch == '/') ch = '\\';
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
      const std::string name = "new" + std::to_string(c) + "-" + std::to_string(i);
      WriteSmallFile(tree_ + "/" + step.folder + "/" + name, "new");
      expected.push_back(windows + "\\" + name);
    }
    const std::string end = "end" + std::to_string(c);
    ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/" + step.folder + "/" + end, 0755));
    const std::vector<std::string> missing =
        Uncreated(expected, CreatesOn(CollectUntil(windows + "\\" + end + "|CREATE", 10), VolumeText()));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size()
                                 << " new files have no CREATE line: " << Joined(missing);
  }
}

// A directory outside the machine root, as another test's, removed with
// what is in it at the end.
class OutsideDirectory {
 public:
  OutsideDirectory() {
    char pattern[] = "/tmp/nbfilter-other-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~OutsideDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  OutsideDirectory(const OutsideDirectory&) = delete;
  OutsideDirectory& operator=(const OutsideDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The changes of other programs, on the machine root's other folders and
// anywhere else on the machine (the tests that run beside this one, which
// a file-system mark sees too), never reach the log, and cost it nothing:
// its status after them is clear.
TEST_P(FilterDaemonChangesTest, ChangesOutsideTheWatchedTreeStayOutOfTheLog) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  WriteServiceKey();
  const OutsideDirectory other;
  ASSERT_FALSE(other.Path().empty());
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/U", 0755));
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;
  for (const std::string& directory : {other.Path(), tree_ + "/U"}) {
    // Fewer changes than the kernel's queue holds even if the daemon stood
    // still meanwhile: a lost change here would be the daemon's own fault.
    for (int i = 0; i < 1000; ++i) {
      const std::string name = directory + "/f" + std::to_string(i);
      WriteSmallFile(name, "elsewhere");
      ASSERT_EQ(rename(name.c_str(), (name + "-moved").c_str()), 0);
      ASSERT_TRUE(std::filesystem::remove(name + "-moved"));
    }
  }
  WriteSmallFile(tree_ + "/T/inside", "inside");
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/zz-end", 0755));
  const std::vector<std::string> lines = CollectUntil("\\T\\zz-end|CREATE");
  const std::string ours = VolumeText() + "|\\T\\";
  for (const std::string& line : lines) {
    if (line.compare(0, 8, "STARTUP|") == 0) continue;
    EXPECT_EQ(line.compare(0, ours.size(), ours), 0) << "a change outside the tree: " << line;
  }
  EXPECT_EQ(CreatesOn(lines, VolumeText()).count("\\T\\inside"), 1u);
  const Answer status = Request(IOCTL_FILTER_GET_STATUS, "", 8, true);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.output.substr(0, 8), "00000000");
}

// The device of the volume whose root is the directory; empty when none.
std::wstring VolumeRootedAt(const std::string& directory) {
  for (const platform::VolumeRoot& root : platform::GetVolumeRoots())
    if (root.linuxRoot == directory) return root.device;
  return L"";
}

std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// File systems mounted inside the watched tree while the daemon runs, and
// unmounted again: a disk file system's volume is attached once it
// appears and its changes are recorded; a folder bound there is recorded
// too (under its own volume or under the path it is bound from); a memory
// file system is never attached. Once each is gone it can be unmounted
// (the daemon holds nothing on it), and the rest is still recorded.
TEST_P(FilterDaemonChangesTest, FileSystemsMountedInTheTreeAreFollowedInAndOut) {
  REQUIRE_ROOT();
  if (const std::string why = Unusable(GetParam(), volume_); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;

  // Each case mounts in turn where the one before was, and its volume
  // takes the same number: the rules name it before it is there, as the
  // service's rules name a volume mounted in a backup set.
  std::wstring device;
  {
    platform::testing::ScopedTmpfsMount probe(tree_ + "/T/mnt");
    ASSERT_TRUE(probe.Mounted()) << probe.Why();
    device = VolumeRootedAt(tree_ + "/T/mnt");
  }
  ASSERT_FALSE(device.empty());
  WriteServiceKey(true, Ascii(device) + ":\\\n");
  ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/bound", 0755));
  const std::string image = data_ + "/disk.img";
  const platform::testing::ProcessResult made = platform::testing::RunProcess(
      "/bin/sh", {"-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" +
                            image + "'"});
  ASSERT_TRUE(StartDaemon(GetParam().arguments)) << "exit " << exitCode_;

  enum class Kind { kDiskImage, kBind, kMemory };
  struct Case {
    const char* what;
    Kind kind;
  } cases[] = {
      {"an ext4 image on a loop device", Kind::kDiskImage},
      {"a folder of the tree bound", Kind::kBind},
      {"a tmpfs", Kind::kMemory},
  };
  const std::string v = VolumeText();
  const std::string mounted = Ascii(device);
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const Case& step = cases[c];
    SCOPED_TRACE(step.what);
    if (step.kind == Kind::kDiskImage && made.code != 0) {
      std::printf("no ext4 image here (%s): its case is left out\n", made.err.c_str());
      continue;
    }
    platform::testing::MountPoint mount(tree_ + "/T/mnt");
    const std::string failed = step.kind == Kind::kDiskImage ? mount.MountWith("mount -o loop '" + image + "'")
                               : step.kind == Kind::kBind    ? mount.Bind(tree_ + "/T/bound")
                                                             : mount.MountFileSystem("test-tmpfs", "tmpfs", "size=1m");
    ASSERT_EQ(failed, "");
    ASSERT_EQ(VolumeRootedAt(tree_ + "/T/mnt"), device) << "the mount is not the volume the rules name";

    const std::string prefix = "c" + std::to_string(c) + "-";
    std::vector<std::string> lines;
    if (step.kind != Kind::kMemory) {
      // The daemon follows the mount table as it polls it: the first file
      // it records on the new volume shows it attached.
      bool attached = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int k = 0; !attached && std::chrono::steady_clock::now() < deadline; ++k) {
        const std::string probe = prefix + "probe" + std::to_string(k);
        WriteSmallFile(tree_ + "/T/mnt/" + probe, "probe");
        for (const std::string& line : CollectUntil(probe + "|CREATE", 1))
          attached = attached || line.find(probe + "|CREATE") != std::string::npos;
      }
      ASSERT_TRUE(attached) << "nothing made on the mount was recorded";
      std::vector<std::string> expected;
      for (int i = 0; i < 20; ++i) {
        const std::string name = prefix + "on" + std::to_string(i);
        WriteSmallFile(tree_ + "/T/mnt/" + name, "on the mount");
        expected.push_back("\\" + name);
      }
      ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/mnt/" + prefix + "end", 0755));
      lines = CollectUntil(prefix + "end|CREATE");
      std::map<std::string, int> creates = CreatesOn(lines, mounted);
      if (step.kind == Kind::kBind)
        for (const auto& entry : CreatesOn(lines, v))
          if (entry.first.compare(0, 9, "\\T\\bound\\") == 0) creates[entry.first.substr(8)] += entry.second;
      const std::vector<std::string> missing = Uncreated(expected, creates);
      EXPECT_TRUE(missing.empty()) << missing.size() << " of 20 files on the mount have no CREATE line: "
                                   << Joined(missing);
    } else {
      for (int i = 0; i < 20; ++i) WriteSmallFile(tree_ + "/T/mnt/" + prefix + "on" + std::to_string(i), "memory");
      ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/" + prefix + "end", 0755));
      lines = CollectUntil(prefix + "end|CREATE");
      for (const std::string& line : lines)
        EXPECT_EQ(line.find(prefix + "on"), std::string::npos) << "recorded on a memory file system: " << line;
    }

    ASSERT_EQ(mount.Unmount(), "") << "the mount could not be unmounted";
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
      const std::string name = prefix + "after" + std::to_string(i);
      WriteSmallFile(tree_ + "/T/" + name, "after");
      expected.push_back("\\T\\" + name);
    }
    ASSERT_TRUE(platform::testing::MakeDirectory(tree_ + "/T/" + prefix + "gone", 0755));
    const std::vector<std::string> missing =
        Uncreated(expected, CreatesOn(CollectUntil(prefix + "gone|CREATE"), v));
    EXPECT_TRUE(missing.empty()) << missing.size() << " of 20 files made after the unmount have no CREATE line: "
                                 << Joined(missing);
    ASSERT_TRUE(daemon_.Running()) << "the daemon ended";
  }
  // No change was lost on the way.
  const Answer status = Request(IOCTL_FILTER_GET_STATUS, "", 8, true);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.output.substr(0, 8), "00000000");
}

INSTANTIATE_TEST_SUITE_P(Sources, FilterDaemonChangesTest,
                         ::testing::Values(ChangeCase{"fanotify", {}, true}, ChangeCase{"inotify", {"--inotify"}, false}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(FilterDaemonTest, LostEventsSetTheLastErrorOfAFullQueue) {
  REQUIRE_ROOT();
  WriteServiceKey();
  ASSERT_TRUE(StartDaemon({"--inotify"})) << "exit " << exitCode_;
  // The daemon stands still while more changes happen than the kernel's
  // queue holds.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limitFile >> limit;
  if (limit > 200000) GTEST_SKIP() << "inotify's queue holds " << limit << " events here";
  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Stop));
  const std::string file = tree_ + "/T/busy";
  {
    std::ofstream out(file, std::ios::binary);
    for (long i = 0; i < limit + 100; ++i) {
      out << 'x';
      out.flush();
      out.close();
      out.open(file, std::ios::binary | std::ios::app);
    }
  }
  ASSERT_TRUE(daemon_.Signal(platform::testing::ChildSignal::Continue));
  uint32_t code = 0;
  for (int i = 0; i < 200 && code == 0; ++i) {
    HANDLE device = OpenWhenFree();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    unsigned char status[8] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_FILTER_GET_STATUS, nullptr, 0, status, 8, &returned, nullptr));
    CloseHandle(device);
    std::memcpy(&code, status, 4);
    if (code == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(code, 7u);
}

}  // namespace filter_daemon_tests
}  // namespace
