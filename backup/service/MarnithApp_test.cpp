/*
 * Runs the application object's start and stop with parts that only write their calls to a
 * journal, so the order of the steps becomes a list of strings to compare. The fixture prepares
 * the settings and the process-wide flags, then makes the object; each test calls OnInit itself
 * and checks what the journal, the log, the files, the settings or the registry show. Where the
 * start has already filled the journal, a test that checks later steps notes its length and
 * compares only what follows.
 */
#include "backup/service/MarnithApp.h"

#include "backup/service/RunControl.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "platform/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace service_life_tests {

// What happened to the parts, in order, as "start X" and "stop X" and the
// other steps the start-up and the stop take.
class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.push_back(event);
  }
  // Returns a copy made under the lock, so a caller's list doesn't grow with later events: a test
  // asks again after each step it wants to see.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// Stopping and deleting are separate entries, which lets a test see a part that is stopped early
// but kept: ten other entries lie between the pipe server's stop and its delete.
class RecordedPart : public ServicePart {
 public:
  RecordedPart(Journal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
  ~RecordedPart() override { m_journal.Add("delete " + m_name); }
  bool Start() override {
    m_journal.Add("start " + m_name);
    return true;
  }
  void Stop() override { m_journal.Add("stop " + m_name); }

 private:
  // The destructor still writes here, so the journal must outlive each part.
  Journal& m_journal;
  std::string m_name;
};

// Some message of any level begins with the text.
bool Logged(testing_support::CapturingLog& log, const std::string& start) {
  // A search from position 0 backwards can match only at the line's beginning, so the text further
  // inside a message doesn't count.
  for (const wxString& line : log.Messages())
    if (std::string(line.utf8_str()).rfind(start, 0) == 0) return true;
  return false;
}

ServiceComponents RecordingComponents(Journal& journal) {
  ServiceComponents c;
  // The inner function keeps the bare pointer to the name until the start-up calls it, so pass
  // string literals, not the text of a temporary string.
  auto part = [&journal](const char* name) {
    return [&journal, name] { return std::unique_ptr<ServicePart>(new RecordedPart(journal, name)); };
  };
  c.createFilterHandler = part("FilterHandler");
  c.createPipeServer = part("PipeServerThread");
  // The queue is ignored here and for the restores thread, so the journal doesn't tell which queue
  // the start-up handed over.
  c.createNetworkMonitor = [&journal](BroadcastQueue*) {
    return std::unique_ptr<ServicePart>(new RecordedPart(journal, "NlaThread"));
  };
  c.createSessionMonitor = part("SessionMonitor");
  // Wraps the factory without parameters in the two-parameter form the scheduler needs; the
  // monitors passed in go unrecorded.
  c.createScheduler = [scheduler = part("SchedulerThread")](ServicePart*, ServicePart*) { return scheduler(); };
  c.createRestoresThread = [&journal](BroadcastQueue*) {
    return std::unique_ptr<ServicePart>(new RecordedPart(journal, "RestoresThread"));
  };
  c.startInitVssFiles = [&journal](bool rescan) { journal.Add(rescan ? "start InitVssFiles rescan" : "start InitVssFiles"); };
  c.stopInitVssFiles = [&journal] { journal.Add("stop InitVssFiles"); };
  c.registerShellNamespace = [&journal] { journal.Add("register shell namespace"); };
  c.stopRuns = [&journal](int reason) { journal.Add("stop runs " + std::to_string(reason)); };
  c.releaseProcessState = [&journal] { journal.Add("release"); };
  return c;
}

// The service's settings on a data directory of the test's machine root,
// and its application object with recording parts. The framework's global
// application stays the test program's.
class ServiceLifeTest : public ::testing::Test {
 protected:
  // A fatal failure inside a helper returns from that helper only; the macro around
  // MakeDataDirectory makes it end SetUp too, before any settings are initialised on a missing
  // directory.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    InitOptionsSettings();
    InitSchedulingSettings();
    InitCacheSettings();
    InitAccountSettings();
    InitStateSettings(false);
    // These flags live as long as the process, so a sealed test would otherwise leave its true for
    // the next test.
    g_installationSealed = false;
    g_privilegesHeld = false;
    // Constructing a wxAppConsole makes it the framework's global instance, so the previous one
    // has to be read before the next line.
    m_previousApp = wxAppConsole::GetInstance();
    m_app = std::make_unique<MarnithApp>(RecordingComponents(m_journal));
  }
  void TearDown() override {
    // The application object goes first, while the settings it was started on still exist; these
    // are then released in the reverse of their order in SetUp.
    m_app.reset();
    wxAppConsole::SetInstance(m_previousApp);
    ReleaseStateSettings();
    ReleaseAccountSettings();
    ReleaseCacheSettings();
    ReleaseSchedulingSettings();
    ReleaseOptionsSettings();
  }

  // With this marker file and the sealed setting the start waits for the setup; with the setting
  // alone it goes by the reboot count.
  void Seal() { std::ofstream(platform::MachineRootFile("firstboot")) << "\n"; }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
  // Declared before m_app and so destroyed after it, since parts the object still holds write
  // their deletion here.
  Journal m_journal;
  wxAppConsole* m_previousApp = nullptr;
  std::unique_ptr<MarnithApp> m_app;
};

TEST_F(ServiceLifeTest, StartsAndStopsItsPartsInOrder) {
  testing_support::CapturingLog log;
  ASSERT_TRUE(m_app->OnInit());
  // No InitVssFiles entry appears, as open-file backup isn't configured by the fixture; the stop
  // below still calls stopInitVssFiles.
  EXPECT_EQ(m_journal.Events(), (std::vector<std::string>{
                                    "register shell namespace",
                                    "start FilterHandler",
                                    "start PipeServerThread",
                                    "start NlaThread",
                                    "start SessionMonitor",
                                    "start SchedulerThread",
                                    "start RestoresThread",
                                }));
  EXPECT_TRUE(Logged(log, "Nimbus Backup service is starting... (version 4.2.1017.3)"));
  EXPECT_TRUE(Logged(log, "Client OS is Windows"));
  EXPECT_TRUE(g_privilegesHeld);  // the tests run as root
  EXPECT_TRUE(std::filesystem::exists(m_data + "/state.dat"));

  // The pipe server stops in its place but its object, which holds the
  // broadcast queue, goes only after the threads that push to it.
  const size_t started = m_journal.Events().size();
  m_app->Shutdown();
  const std::vector<std::string> events = m_journal.Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + started, events.end()),
            (std::vector<std::string>{
                "stop SchedulerThread",
                "delete SchedulerThread",
                "stop PipeServerThread",
                "stop RestoresThread",
                "delete RestoresThread",
                "stop runs -30",
                "stop NlaThread",
                "delete NlaThread",
                "stop SessionMonitor",
                "delete SessionMonitor",
                "stop FilterHandler",
                "delete FilterHandler",
                "stop InitVssFiles",
                "delete PipeServerThread",
                "release",
            }));
  EXPECT_TRUE(Logged(log, "Service is stopping..."));
}

TEST_F(ServiceLifeTest, SealedImageStartsNothing) {
  SetOobeSealed(true);
  Seal();
  testing_support::CapturingLog log(testing_support::CapturingLog::kVerbose);
  // OnInit returns true although it started nothing: false would make the service stop.
  ASSERT_TRUE(m_app->OnInit());
  EXPECT_TRUE(m_journal.Events().empty());
  EXPECT_TRUE(g_installationSealed);
  EXPECT_TRUE(Logged(log, "Installation is sealed awaiting OOBE"));
  EXPECT_FALSE(Logged(log, "Nimbus Backup service is starting"));
  EXPECT_FALSE(std::filesystem::exists(m_data + "/state.dat"));
  EXPECT_TRUE(GetOobeSealed());

  // The stop of a sealed service only releases what the entry made.
  m_app->Shutdown();
  // The sealed start recorded nothing, so the whole journal can be compared here.
  EXPECT_EQ(m_journal.Events(), std::vector<std::string>{"release"});
  EXPECT_FALSE(Logged(log, "Service is stopping..."));
}

// The message gives the count before this start is taken off: 3 is logged and 2 is stored. The
// setting stays sealed and this start, too, runs no parts.
TEST_F(ServiceLifeTest, UnsealedImageCountsDownItsReboots) {
  SetOobeSealed(true);
  SetOobeRebootCount(3);
  testing_support::CapturingLog log(testing_support::CapturingLog::kVerbose);
  ASSERT_TRUE(m_app->OnInit());
  EXPECT_TRUE(m_journal.Events().empty());
  EXPECT_TRUE(g_installationSealed);
  EXPECT_TRUE(Logged(log, "Installation will unseal after 3 reboots"));
  EXPECT_EQ(GetOobeRebootCount(), 2);
  EXPECT_TRUE(GetOobeSealed());
}

// No reboot count is set here, and the start clears the sealed setting and carries on to the last
// part in the same run. The Run value takes its name from the configurator's file, nbconfigurator,
// and its command is the ConfigApplication path followed by /firstboot.
TEST_F(ServiceLifeTest, LastRebootUnsealsAndAddsTheConfiguratorsFirstBootRun) {
  SetOobeSealed(true);
  RegistryKey product(GetMachineRegistryPath());
  ASSERT_TRUE(product.Create());
  ASSERT_TRUE(product.SetStringValue(L"ConfigApplication", L"C:\\Program Files\\nb\\nbconfigurator.exe"));
  ASSERT_TRUE(m_app->OnInit());
  EXPECT_FALSE(GetOobeSealed());
  EXPECT_FALSE(g_installationSealed);
  RegistryKey run(L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  wxString command;
  ASSERT_TRUE(run.Open());
  ASSERT_TRUE(run.QueryStringValue(L"nbconfigurator", command));
  EXPECT_EQ(command, L"C:\\Program Files\\nb\\nbconfigurator.exe /firstboot");
  EXPECT_EQ(m_journal.Events().back(), "start RestoresThread");
  m_app->Shutdown();
}

// Command 51 hands the queue to the restores part that the start made
// (which wakes its thread, or runs a new one once the last has ended).
TEST_F(ServiceLifeTest, RunningTheQueuedRestoresStartsTheRestoresPartAgain) {
  ASSERT_TRUE(m_app->OnInit());
  const size_t started = m_journal.Events().size();
  // Both calls must reach the same part: a replaced one would leave a "delete RestoresThread"
  // entry between the two starts.
  m_app->RunRestores();
  m_app->RunRestores();
  const std::vector<std::string> events = m_journal.Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + started, events.end()),
            (std::vector<std::string>{"start RestoresThread", "start RestoresThread"}));
  m_app->Shutdown();
}

TEST_F(ServiceLifeTest, StateDatabaseThatCannotBePreparedEndsTheStart) {
  // A directory where the file should be can be neither opened nor
  // replaced.
  std::filesystem::create_directories(m_data + "/state.dat/held");
  testing_support::CapturingLog log;
  // The subdirectory keeps state.dat from being an empty directory that a plain remove could clear
  // away. The database is prepared before the shell namespace and the parts, so the journal must
  // still be empty after the failure.
  EXPECT_FALSE(m_app->OnInit());
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to prepare the state database"));
  EXPECT_TRUE(m_journal.Events().empty());
}

}  // namespace service_life_tests
}  // namespace
