// The service as a real process: the host program in its console mode and
// started by the service manager, on the test's machine root; and its
// control handler in the test's process, against a stand-in of the change
// monitor's device.
#include "backup/service/ServiceEntry.h"

#include "backup/changes/FilterHandler.h"
#include "backup/changes/testing/ChangeDataTest.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/ChangesDatabase.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PrivateBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace service_entry_tests {

using testing_support::WaitFor;

constexpr const char* kStartLine = "nbbackup: Nimbus Backup service is starting... (version 4.2.1017.3)";
constexpr const char* kStopLine = "nbbackup: Service is stopping...";
constexpr int32_t kStateMessageType = 76;

int64_t FileTimeNow() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
}

// The service's state value of its last stop for the machine's shutdown,
// as the service left it in the machine root's registry.
int64_t RecordedShutdownStopTime() {
  InitStateSettings(false);
  const int64_t time = GetShutdownStopTime();
  ReleaseStateSettings();
  return time;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pipe's first frame: the type code of its header.
bool ReadFirstFrameType(int32_t* type) {
  platform::ScopedHandle pipe;
  const bool opened = WaitFor([&] {
    pipe.Reset(CreateFileW(L"\\\\.\\pipe\\nbbackup", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return pipe.Valid();
  });
  if (!opened) return false;
  unsigned char header[12];
  DWORD total = 0;
  while (total < sizeof header) {
    DWORD got = 0;
    if (!ReadFile(pipe.Get(), header + total, sizeof header - total, &got, nullptr) || got == 0) return false;
    total += got;
  }
  *type = static_cast<int32_t>(header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24);
  return true;
}

// The host program on a data directory of the test's machine root; every
// process it started is ended and reaped when the test ends.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::AdoptOrphans();
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    m_log = m_data + "/nb.log";
  }
  void TearDown() override {
    for (platform::testing::ChildProcess& process : m_processes) process.End();
  }

  platform::testing::ChildProcess& Start(const std::vector<std::string>& arguments,
                                         const platform::testing::ProcessOptions& options = {}) {
    m_processes.emplace_back(SERVICE_HOST_PATH, arguments, options);
    return m_processes.back();
  }
  // A service the manager started detached, which the test reaps.
  platform::testing::ChildProcess& Adopt(DWORD id) {
    m_processes.push_back(platform::testing::ChildProcess::Adopt(id));
    return m_processes.back();
  }
  // The service's clean end after the signal: within the time, with 0.
  static void ExpectCleanEnd(platform::testing::ChildProcess& process, platform::testing::ChildSignal signal) {
    ASSERT_TRUE(process.Signal(signal));
    const platform::testing::ChildExit exit = process.Wait(std::chrono::seconds(30));
    EXPECT_EQ(exit.Code(), 0) << exit;
    ASSERT_TRUE(exit.Ended());
  }
  bool Logged(const std::string& text) {
    return WaitFor([&] { return ReadWholeFile(m_log).find(text) != std::string::npos; }, std::chrono::seconds(20));
  }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
  std::string m_log;
  // A list: a test keeps a reference to the process it started.
  std::list<platform::testing::ChildProcess> m_processes;
};

struct ConsoleStop {
  const char* option;
  platform::testing::ChildSignal signal;
};

TEST_F(ServiceProcessTest, ConsoleModeServesThePipeAndStopsOnTheSignal) {
  const ConsoleStop cases[] = {{"/d", platform::testing::ChildSignal::Terminate}, {"/D", platform::testing::ChildSignal::Interrupt}};
  for (const ConsoleStop& stop : cases) {
    SCOPED_TRACE(stop.option);
    std::filesystem::remove(m_log);
    platform::testing::ChildProcess& service = Start({stop.option});
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(Logged(kStartLine)) << ReadWholeFile(m_log);
    int32_t type = 0;
    ASSERT_TRUE(ReadFirstFrameType(&type));
    EXPECT_EQ(type, kStateMessageType);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(service, stop.signal));
    const std::string log = ReadWholeFile(m_log);
    ASSERT_NE(log.find(kStopLine), std::string::npos) << log;
    EXPECT_LT(log.find(kStartLine), log.find(kStopLine));
  }
}

TEST_F(ServiceProcessTest, StartedByTheServiceManagerRunsUntilItIsStopped) {
  std::wstring program;
  ASSERT_TRUE(platform::LinuxPathToWindows(SERVICE_HOST_PATH, program));
  const std::wstring entry = std::wstring(kServicesKeyPath) + L"\\nbbackup";
  platform::ScopedRegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
            ERROR_SUCCESS);
  const std::wstring image = L"\"" + program + L"\"";
  ASSERT_EQ(RegSetValueExW(key.Get(), L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                           static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"NBBackup", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr) << GetLastError();
  SERVICE_STATUS status = {};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // The service's process, detached from the manager, is the test's to reap.
  std::string statusText;
  ASSERT_TRUE(WaitFor([&] {
    statusText = ReadWholeFile(platform::MachineRootFile("run/services/nbbackup.status"));
    return !statusText.empty();
  }));
  platform::testing::ChildProcess& process = Adopt(static_cast<DWORD>(std::stoul(statusText)));
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  ASSERT_TRUE(WaitFor([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                         SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE));
  ASSERT_TRUE(Logged(kStartLine));
  int32_t type = 0;
  ASSERT_TRUE(ReadFirstFrameType(&type));
  EXPECT_EQ(type, kStateMessageType);

  // A control the service does not handle is answered as not implemented.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  const platform::testing::ChildExit exit = process.Wait(std::chrono::seconds(30));
  EXPECT_EQ(exit.Code(), 0) << exit;
  EXPECT_TRUE(exit.Ended());
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_NE(ReadWholeFile(m_log).find(kStopLine), std::string::npos);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ServiceProcessTest, SignalStopsTheServiceRunByASystemManager) {
  // As systemd runs it: the host program without arguments in the
  // foreground, ended with SIGTERM.
  platform::testing::ChildProcess& service = Start({});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Logged(kStartLine));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(service, platform::testing::ChildSignal::Terminate));
  EXPECT_NE(ReadWholeFile(m_log).find(kStopLine), std::string::npos);
  const std::string status = ReadWholeFile(platform::MachineRootFile("run/services/nbbackup.status"));
  std::istringstream fields(status);
  long id = 0;
  DWORD typeField = 0, state = 0;
  fields >> id >> typeField >> state;
  EXPECT_EQ(state, SERVICE_STOPPED);
  // A stop without the machine's shutdown records none.
  EXPECT_EQ(RecordedShutdownStopTime(), 0);
}

// The stop that comes after logind announced the machine's shutdown is the
// shutdown control: the service records when it came, then stops as for a
// stop.
TEST_F(ServiceProcessTest, AStopForTheMachinesShutdownRecordsItsTime) {
  if (!platform::testing::PrivateBus::Available()) GTEST_SKIP() << "dbus-daemon is not installed";
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  platform::testing::ProcessOptions options;
  options.environment.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  platform::testing::ChildProcess& service = Start({}, options);
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Logged(kStartLine));
  // The sleep signal after the announcement, on the same connection: once
  // the service logged it, it has had the announcement.
  ASSERT_TRUE(bus.EmitLogindSignals({{"PrepareForShutdown", true}, {"PrepareForSleep", true}}, true));
  ASSERT_TRUE(Logged("nbbackup: The computer is entering standby"));
  const int64_t before = FileTimeNow();
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(service, platform::testing::ChildSignal::Terminate));
  const int64_t after = FileTimeNow();
  EXPECT_NE(ReadWholeFile(m_log).find(kStopLine), std::string::npos);
  const int64_t recorded = RecordedShutdownStopTime();
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, after);
}

TEST_F(ServiceProcessTest, SleepAndWakeFromLogindAreLogged) {
  if (!platform::testing::PrivateBus::Available()) GTEST_SKIP() << "dbus-daemon is not installed";
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  platform::testing::ProcessOptions options;
  options.environment.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  platform::testing::ChildProcess& service = Start({}, options);
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Logged(kStartLine));
  // The service accepts power events from its start on.
  ASSERT_TRUE(bus.EmitPrepareForSleep(true, true));
  EXPECT_TRUE(Logged("nbbackup: The computer is entering standby"));
  ASSERT_TRUE(bus.EmitPrepareForSleep(false, true));
  EXPECT_TRUE(Logged("nbbackup: The computer woke up from standby"));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(service, platform::testing::ChildSignal::Terminate));
}

TEST_F(ServiceProcessTest, SealedImageLogsItAndStartsNothing) {
  InitStateSettings(false);
  SetOobeSealed(true);
  ReleaseStateSettings();
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  ASSERT_TRUE(options.Create());
  ASSERT_TRUE(options.SetDwordValue("loglevel", 5));  // the line is a verbose one
  std::ofstream(platform::MachineRootFile("firstboot")) << "\n";

  platform::testing::ChildProcess& service = Start({"/d"});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(Logged("nbbackup: Installation is sealed awaiting OOBE"));
  // Nothing serves the pipe, and the stop only releases.
  EXPECT_EQ(CreateFileW(L"\\\\.\\pipe\\nbbackup", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(service, platform::testing::ChildSignal::Terminate));
  const std::string log = ReadWholeFile(m_log);
  EXPECT_EQ(log.find("service is starting"), std::string::npos) << log;
  EXPECT_EQ(log.find(kStopLine), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(m_data + "/state.dat"));
}

// One service per machine: while one runs, as a console or as a service,
// a second start of either kind says so and ends before it touches the
// pipe or the service status, and the first goes on serving.
TEST_F(ServiceProcessTest, ASecondServiceOnTheMachineRefusesAndLeavesTheFirstItsPipe) {
  const std::string refusal = "Another nbbackup service is already running on this machine; this one does not start.";
  const struct {
    std::vector<std::string> first;
    std::vector<std::string> second;
    int exitCode;
  } cases[] = {
      {{"/d"}, {"/d"}, kExitConsoleFailed},
      {{"/d"}, {}, kExitAlreadyRunning & 0xFF},
      {{}, {"/D"}, kExitConsoleFailed},
      {{}, {}, kExitAlreadyRunning & 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.first.empty() ? std::string("service") : c.first[0]) + " then " +
                 (c.second.empty() ? std::string("service") : c.second[0]));
    std::filesystem::remove(m_log);
    std::filesystem::remove(platform::MachineRootFile("run/services/nbbackup.status"));
    platform::testing::ChildProcess& first = Start(c.first);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(Logged(kStartLine)) << ReadWholeFile(m_log);
    const std::string statusBefore = ReadWholeFile(platform::MachineRootFile("run/services/nbbackup.status"));

    // Bounded: a second service that did not refuse would run on.
    std::vector<std::string> bounded = {"30", SERVICE_HOST_PATH};
    bounded.insert(bounded.end(), c.second.begin(), c.second.end());
    const platform::testing::ProcessResult second = platform::testing::RunProcess("/usr/bin/timeout", bounded);
    EXPECT_EQ(second.code, c.exitCode);
    EXPECT_EQ(second.err, "nbbackup: " + refusal + "\n");
    const std::string log = ReadWholeFile(m_log);
    EXPECT_NE(log.find("nbbackup: Error: " + refusal), std::string::npos) << log;
    size_t starts = 0;
    for (size_t at = log.find(kStartLine); at != std::string::npos; at = log.find(kStartLine, at + 1)) ++starts;
    EXPECT_EQ(starts, 1u) << log;
    EXPECT_EQ(ReadWholeFile(platform::MachineRootFile("run/services/nbbackup.status")), statusBefore);

    // The first still serves a new client, and nothing of the second is
    // left running.
    int32_t type = 0;
    ASSERT_TRUE(ReadFirstFrameType(&type));
    EXPECT_EQ(type, kStateMessageType);
    EXPECT_TRUE(first.Running());
    ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(first, platform::testing::ChildSignal::Terminate));
  }
  // Once the first has ended, a new one starts.
  std::filesystem::remove(m_log);
  ASSERT_TRUE(Start({"/d"}).Started());
  EXPECT_TRUE(Logged(kStartLine)) << ReadWholeFile(m_log);
}

TEST_F(ServiceProcessTest, StateDatabaseThatCannotBePreparedEndsTheConsoleWithOne) {
  std::filesystem::create_directories(m_data + "/state.dat/held");
  const platform::testing::ProcessResult result = platform::testing::RunProcess(SERVICE_HOST_PATH, {"/d"});
  EXPECT_EQ(result.code, kExitConsoleFailed);
  EXPECT_NE(ReadWholeFile(m_log).find("nbbackup: Error: Failed to prepare the state database"), std::string::npos)
      << ReadWholeFile(m_log);
}

TEST_F(ServiceProcessTest, CommandsOtherThanTheConsoleModeAreUnknown) {
  // -1 leaves the process as 255.
  for (const char* argument : {"backup", "/nosuchcommand", "d"}) {
    const platform::testing::ProcessResult result = platform::testing::RunProcess(SERVICE_HOST_PATH, {argument});
    EXPECT_EQ(result.code, 255) << argument;
  }
}

TEST_F(ServiceProcessTest, WithoutTheBrandingModuleAnArgumentEndsWithTwo) {
  const std::filesystem::path host(SERVICE_HOST_PATH);
  const std::string alone = platform::testing::MakeTestDirectory("host");
  std::filesystem::copy_file(host, alone + "/nbbackup");
  std::filesystem::copy_file(host.parent_path() / "libbackup.so", alone + "/libbackup.so");
  const platform::testing::ProcessResult result = platform::testing::RunProcess(alone + "/nbbackup", {"/d"});
  EXPECT_EQ(result.code, kExitNoBranding);
  EXPECT_NE(result.err.find("Unable to Start nbbackup: oem.dll Not Found"), std::string::npos) << result.err;

  // As a service it stops at once with its own code 2 (its name has no
  // prefix without the module).
  const platform::testing::ProcessResult service = platform::testing::RunProcess(alone + "/nbbackup", {});
  EXPECT_EQ(service.code, 0) << service.err;
  std::istringstream fields(ReadWholeFile(platform::MachineRootFile("run/services/backup.status")));
  long id = 0;
  DWORD type = 0, state = 0, accepted = 0, win32 = 0, specific = 0;
  fields >> id >> type >> state >> accepted >> win32 >> specific;
  EXPECT_EQ(state, SERVICE_STOPPED);
  EXPECT_EQ(win32, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(specific, kServiceExitNoBranding);
}

// The handler in the test's process: the data directory Q:\data with a
// stand-in of the change monitor's device whose log is filter_raw.log.
class ServiceControlTest : public testing_support::ChangeDataTest {
 public:
  void SetUp() override {
    ChangeDataTest::SetUp();
    if (HasFatalFailure()) return;
    m_monitor.logName = L"\\??\\Q:\\data\\filter_raw.log";
  }

  testing_support::ScopedBranding m_branding;
  testing_support::FakeFilterDevice m_monitor;
};

// Entering standby takes what the monitor logged into the change journal,
// once the run that holds the scan lock (a backup being stopped) has let
// it go.
TEST_F(ServiceControlTest, EnteringStandbyTakesTheMonitorsLogIntoTheJournal) {
  std::string log = "100|$V|\\docs\\before standby.txt|CREATE|\n";
  log.replace(log.find("$V"), 2, m_device);
  ASSERT_TRUE(testing_support::WriteFilterLog(Linux("filter_raw.log"), log));
  std::atomic<bool> rotated{false};
  m_monitor.onRotate = [&](const wxString&) { rotated = true; };

  ASSERT_EQ(WaitForSingleObject(GetScanLock(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  std::atomic<bool> handled{false};
  std::thread control([&] {
    EXPECT_EQ(ServiceControlHandler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, nullptr),
              static_cast<DWORD>(NO_ERROR));
    handled = true;
  });
  EXPECT_FALSE(WaitFor([&] { return rotated.load(); }, std::chrono::milliseconds(300)))
      << "the pass ran beside the holder of the scan lock";
  ReleaseSemaphore(GetScanLock(), 1, nullptr);
  control.join();
  EXPECT_TRUE(handled);
  EXPECT_TRUE(rotated);
  m_monitor.onRotate = nullptr;

  ChangesDatabase journal;
  EXPECT_EQ(journal.GetLastChangeTime(DevicePath(wxString::FromUTF8(m_device.c_str()), "\\docs\\before standby.txt")),
            100);
  EXPECT_FALSE(std::filesystem::exists(Linux("filter_raw.log")));
}

TEST(ServiceUnit, PassesSystemdsCheck) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "systemd-analyze is not installed";
  const platform::testing::ProcessResult result = platform::testing::RunProcess(tool, {"verify", SERVICE_UNIT_PATH});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "") << result.err;
}

}  // namespace service_entry_tests
}  // namespace
