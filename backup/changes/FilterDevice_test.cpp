/*
 * Checks the device requests, the rule files and the driver check from two sides. Most tests run
 * against a fake monitor whose fields set its answers and record what it was sent. The rule-file
 * tests add a data directory and read the written files back byte by byte. The socket tests take
 * the fake away and serve the device from within the test, so the default channel's open, control
 * and close run as well.
 */
#include "backup/changes/FilterDevice.h"

#include "backup/changes/ChangesResults.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/filter_device_server.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::FakeFilterDevice;
using testing_support::Utf8Of;

// The branding is declared first, so it is in place before the fake monitor is built and goes away
// after it; the device name depends on it.
class FilterDeviceTest : public ::testing::Test {
 public:
  testing_support::ScopedBranding m_branding;
  FakeFilterDevice m_monitor;
};

TEST_F(FilterDeviceTest, TheDeviceIsNamedAfterTheProductPrefix) {
  EXPECT_EQ(GetFilterDeviceName(), wxString::Format(L"\\\\.\\%sfilter", GetOemCodeName()));
  // With an empty prefix the comparison above would still hold, so the prefix is checked on its
  // own.
  EXPECT_FALSE(wxString(GetOemCodeName()).empty());
}

TEST_F(FilterDeviceTest, TheVersionIsTheAnswersLittleEndianNumber) {
  // The parts 1, 15, 0 and 2 sit at different places, so a swapped byte or part order would change
  // the result.
  m_monitor.version = 0x0001000F00000002ULL;
  EXPECT_EQ(QueryFilterVersion(), 0x0001000F00000002LL);
  EXPECT_EQ(m_monitor.codes, (std::vector<DWORD>{kFilterVersionCode}));

  m_monitor.failRequests = true;
  EXPECT_EQ(QueryFilterVersion(), 0);

  // failRequests is still set, yet the expected message is the one for the open, because the open
  // comes first. The 2 in it is ERROR_FILE_NOT_FOUND.
  m_monitor.available = false;
  CapturingLog log;
  EXPECT_EQ(QueryFilterVersion(), 0);
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: Unable to open filter device to retrieve version: 2"}));
}

TEST_F(FilterDeviceTest, TheStatusAndItsOwnFailures) {
  struct Case {
    const char* name;
    bool available;
    bool failRequests;
    uint32_t error;
    uint32_t detail;
    const char* message;
  };
  // The expected errors of the two failing rows are the result codes -2 and -3 seen as unsigned
  // numbers. The detail 0xC0000022 has its top bit set, which checks that the highest byte is put
  // together without sign trouble.
  const Case cases[] = {
      {"an answer", true, false, 5, 0xC0000022u, nullptr},
      {"no device", false, false, static_cast<uint32_t>(-2), 0, "E: Unable to open filter device: 2"},
      {"a failed request", true, true, static_cast<uint32_t>(-3), 0, "E: GetStatus IOCTL failed: 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_monitor.available = c.available;
    m_monitor.failRequests = c.failRequests;
    // Set for the failing rows too, so their expected detail of 0 shows that nothing of the
    // monitor's answer gets through.
    m_monitor.statusError = 5;
    m_monitor.statusDetail = 0xC0000022u;
    CapturingLog log;
    // Starts at a value no row expects, so an output left unwritten is noticed.
    uint32_t error = 77;
    uint32_t detail = 77;
    GetFilterStatus(error, detail);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(log.LevelledMessages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

TEST_F(FilterDeviceTest, NamesGoOutWithTheNtPrefixAndComeBackWithout) {
  EXPECT_EQ(MakeNtPath(L"Q:\\data\\filter_raw.log"), L"\\??\\Q:\\data\\filter_raw.log");
  EXPECT_EQ(MakeNtPath(L"\\??\\Q:\\x"), L"\\??\\Q:\\x");
  // This path lacks the backslash after the question marks, so it does not count as prefixed and
  // gets the whole prefix in front.
  EXPECT_EQ(MakeNtPath(L"\\??Q:\\x"), L"\\??\\\\??Q:\\x");

  m_monitor.logName = L"\\??\\Q:\\data\\filter_raw.log";
  // Filled beforehand to show that the request replaces the old content.
  wxString previous = L"stale";
  ASSERT_TRUE(RotateFilterLog(L"Q:\\data\\filter_raw.log.1", previous));
  EXPECT_EQ(previous, L"Q:\\data\\filter_raw.log");
  // Already prefixed, and with letters outside ASCII: the recorded names below show that the
  // prefix is not doubled and the letters survive. The previous name is now the one sent by the
  // first rotation.
  ASSERT_TRUE(RotateFilterLog(L"\\??\\Q:\\data\\\u00e9t\u00e9.log", previous));
  EXPECT_EQ(previous, L"Q:\\data\\filter_raw.log.1");
  EXPECT_EQ(m_monitor.requestNames, (std::vector<wxString>{L"\\??\\Q:\\data\\filter_raw.log.1",
                                                            L"\\??\\Q:\\data\\\u00e9t\u00e9.log"}));

  // A monitor without a name answers an empty one.
  m_monitor.filterFile.clear();
  ASSERT_TRUE(SetFilterRulesFile(L"C:\\w\\x.flt", previous, false));
  EXPECT_TRUE(previous.empty());
  ASSERT_TRUE(SetFilterRulesFile(L"C:\\w\\x.blk", previous, true));
  EXPECT_EQ(m_monitor.codes.back(), kFilterSetBlacklistFileCode);
  EXPECT_EQ(m_monitor.blacklistFile, L"\\??\\C:\\w\\x.blk");
}

TEST_F(FilterDeviceTest, FailedNameRequests) {
  CapturingLog log;
  wxString previous;
  m_monitor.failRequests = true;
  EXPECT_FALSE(RotateFilterLog(L"Q:\\new.log", previous));
  EXPECT_FALSE(SetFilterRulesFile(L"Q:\\x.flt", previous, false));
  m_monitor.available = false;
  EXPECT_FALSE(RotateFilterLog(L"Q:\\new.log", previous));
  EXPECT_FALSE(SetFilterRulesFile(L"Q:\\x.flt", previous, false));
  // Four failed calls give three messages: a rule file the monitor refuses returns false without
  // one. The 31 shows that the request's error outlives the closing of the device.
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{
                                        "E: Failed to rotate filter log, new file Q:\\new.log: 31",
                                        "E: Unable to open filter device to set log file: 2",
                                        "E: Unable to open filter device to set filter file: 2",
                                    }));
}

// The backup run's check: six attempts one second apart, then the
// version.
TEST_F(FilterDeviceTest, TheDriverCheck) {
  std::vector<DWORD> sleeps;
  // Records the wait and returns at once, so the test takes no real time.
  auto sleep = [&sleeps](DWORD ms) {
    sleeps.push_back(ms);
    return true;
  };
  m_monitor.version = 0x0001000F00000002ULL;
  EXPECT_EQ(CheckFilterDriver(sleep), 0);
  EXPECT_TRUE(sleeps.empty());

  // Exactly the minimum, which passes; the value below is one less in the last part and fails.
  m_monitor.version = 0x0001000800060009ULL;
  EXPECT_EQ(CheckFilterDriver(sleep), 0);
  m_monitor.version = 0x0001000800060008ULL;
  EXPECT_EQ(CheckFilterDriver(sleep), changes_result::kResultMonitorTooOld);

  m_monitor.available = false;
  m_monitor.opens = 0;
  EXPECT_EQ(CheckFilterDriver(sleep), changes_result::kResultDeviceUnavailable);
  EXPECT_EQ(m_monitor.opens, 6);
  // The earlier checks opened the device at the first attempt and added no waits, so all five
  // entries belong to this one: six opens with a wait between each two.
  EXPECT_EQ(sleeps, (std::vector<DWORD>(5, 1000)));

  // A stop request during the second wait.
  m_monitor.opens = 0;
  int waits = 0;
  // The first wait returns true (1 < 2) and leads to the second open; the second returns false (2
  // < 2) and ends the check before a third.
  EXPECT_EQ(CheckFilterDriver([&waits](DWORD) { return ++waits < 2; }), state_result::kResultStopped);
  EXPECT_EQ(m_monitor.opens, 2);
}

// Rule files in the Windows directory, on the volume table of Q:.
class FilterRulesFileTest : public FilterDeviceTest {
 public:
  void SetUp() override {
    // A fatal failure inside a helper leaves only the helper; the macro makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    RefreshVolumeTable();
    // The device behind Q: is looked up rather than written down, since it depends on the machine.
    m_device = Utf8Of(SplitDevicePath("Q:\\").device);
    ASSERT_FALSE(m_device.empty());
  }

  // Reports an unusable path or a missing file as text, so that a failed comparison shows the
  // cause. An empty file gives an empty string and can be told from a missing one.
  std::string Bytes(int kind) const {
    std::string linux;
    if (!platform::WindowsPathToLinux(GetFilterRulesFilePath(kind).ToStdWstring(), linux)) return "(no path)";
    std::ifstream in(linux, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string m_data;
  std::string m_device;
};

TEST_F(FilterRulesFileTest, PathsBecomeDeviceLinesAndTheFileIsHandedOver) {
  StringHashSet paths;
  paths.insert(L"Q:\\data");
  paths.insert(L"7:\\nowhere");  // no volume: left out
  ASSERT_TRUE(WriteFilterRulesFile(paths, false));
  // Compares the whole file: one line for the known volume, with no byte order mark and no
  // terminator.
  EXPECT_EQ(Bytes(kFilterRulesFile), testing_support::Utf16LeOf(m_device + ":\\data\n"));
  EXPECT_EQ(m_monitor.filterFile, MakeNtPath(GetFilterRulesFilePath(kFilterRulesFile)));

  // An empty set: an empty file, handed over all the same.
  m_monitor.filterFile.clear();
  ClearFilterRules();
  EXPECT_EQ(Bytes(kFilterRulesFile), "");
  EXPECT_EQ(m_monitor.filterFile, MakeNtPath(GetFilterRulesFilePath(kFilterRulesFile)));
  // Clearing the rules has written the filter file only.
  EXPECT_EQ(Bytes(kFilterBlacklistFile), "(missing)");

  ASSERT_TRUE(WriteFilterRulesFile(paths, true));
  EXPECT_EQ(Bytes(kFilterBlacklistFile), testing_support::Utf16LeOf(m_device + ":\\data\n"));
  EXPECT_EQ(m_monitor.blacklistFile, MakeNtPath(GetFilterRulesFilePath(kFilterBlacklistFile)));
}

// The file is moved into place before the monitor is told, so a false result does not mean that
// the file is unchanged.
TEST_F(FilterRulesFileTest, AFileTheMonitorRefusesIsStillInPlace) {
  StringHashSet paths;
  paths.insert(L"Q:\\data");
  m_monitor.failRequests = true;
  EXPECT_FALSE(WriteFilterRulesFile(paths, false));
  EXPECT_EQ(Bytes(kFilterRulesFile), testing_support::Utf16LeOf(m_device + ":\\data\n"));
}

// The rule files of a backup run: the selected trees of the selected sets
// and of the file-system selection, with the extra paths, are watched.
TEST_F(FilterRulesFileTest, TheRunsRulesWatchTheSelectedTreesAndTheExtraPaths) {
  // The configuration path must be in the registry before the options and the store are opened, so
  // that the store lands in the test's own directory.
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\Config"));
  fs::create_directories(fs::path(m_data).parent_path() / "Config");
  for (const char* folder : {"selected", "other", "unselected", "fs", "extra"})
    fs::create_directories(fs::path(m_data).parent_path() / "w" / folder);
  InitOptionsSettings();
  {
    // The store lives in an inner block, so it is gone before the options settings are released.
    ConfigurationStore store(true);
    ASSERT_TRUE(store.sets && store.fileSystem);
    // Of the four sets only this one may add a rule. The others each fail one condition: excluded
    // although selected, not selected, and a UNC path.
    BackupSet chosen;
    chosen.selected = true;
    chosen.fileSelection.SetState(L"Q:\\w\\selected", kSelectionIncluded);
    BackupSet excluded;
    excluded.selected = true;
    excluded.excluded = true;
    excluded.fileSelection.SetState(L"Q:\\w\\other", kSelectionIncluded);
    BackupSet unselected;
    unselected.fileSelection.SetState(L"Q:\\w\\unselected", kSelectionIncluded);
    BackupSet remote;
    remote.selected = true;
    remote.fileSelection.SetState(L"\\\\server\\share\\x", kSelectionIncluded);
    store.sets->sets = {chosen, excluded, unselected, remote};
    store.fileSystem->SetState(L"Q:\\w\\fs", kSelectionIncluded);
    StringHashSet extra;
    extra.insert(L"Q:\\w\\extra");
    UpdateFilterRules(store, extra);
  }
  ReleaseOptionsSettings();
  const std::string bytes = Bytes(kFilterRulesFile);
  const std::string text =
      Utf8Of(wxString(platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2,
                                              platform::LoneSurrogate::kKeep)));
  std::vector<std::string> lines;
  // Takes the text between line feeds; whatever followed the last one would be dropped, so each
  // rule must end with its own.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // The paths come out of a hash set in no fixed order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{m_device + ":\\w\\extra", m_device + ":\\w\\fs",
                                             m_device + ":\\w\\selected"}));
  EXPECT_EQ(m_monitor.filterFile, MakeNtPath(GetFilterRulesFilePath(kFilterRulesFile)));
  EXPECT_EQ(m_monitor.blacklistFile, MakeNtPath(GetFilterRulesFilePath(kFilterBlacklistFile)));
  // What the blacklist holds depends on the system exclusions, so only its existence is checked.
  EXPECT_NE(Bytes(kFilterBlacklistFile), "(missing)");
}

// The requests over the real control device, the socket a monitor serves.
class FilterDeviceSocketTest : public ::testing::Test {
 public:
  // Null selects the real device again, so these requests take the system channel.
  void SetUp() override { SetFilterDeviceChannel(nullptr); }
  // Members are destroyed in reverse order, so the version and log name go before the server.
  // Stopping it here keeps the handler, which uses both, from running after they are gone.
  void TearDown() override { m_server.Stop(); }

  // Serves the device with a monitor of the version that keeps a log name.
  void Serve(uint64_t version) {
    // Set before the server starts, since a request may arrive as soon as it does.
    m_version = version;
    ASSERT_EQ(m_server.Start(GetFilterDeviceName().ToStdWstring(),
                             [this](const platform::filterdevice::FilterRequest& request) { return Answer(request); }),
              static_cast<DWORD>(ERROR_SUCCESS));
  }

  // Plays the monitor for the version, status and rotation codes. Any other code, the two
  // rule-file requests among them, is answered with a failure status.
  platform::filterdevice::FilterReply Answer(const platform::filterdevice::FilterRequest& request) {
    platform::filterdevice::FilterReply reply;
    if (request.controlCode == kFilterVersionCode) {
      // Lowest byte first, the order QueryFilterVersion puts together again.
      for (int i = 0; i < 8; ++i) reply.output.push_back(static_cast<unsigned char>(m_version >> (8 * i)));
    } else if (request.controlCode == kFilterStatusCode) {
      // Error 7, then 0x60000001 in little-endian order, which is kFilterNothingWritten.
      reply.output = {7, 0, 0, 0, 0x01, 0x00, 0x00, 0x60};
    } else if (request.controlCode == kFilterRotateLogCode) {
      std::string previous;
      testing_support::AppendUtf16Le(m_logName, previous);
      // The two zero bytes are the UTF-16 terminator that ends the name in the answer.
      previous.append(2, '\0');
      reply.output.assign(previous.begin(), previous.end());
      // The new name is stored only after the old one has gone into the reply; the other way round
      // the caller would get its own name back.
      m_logName = wxString(platform::DecodeUtf16Le(request.input.data(), request.input.size() / 2,
                                                   platform::LoneSurrogate::kKeep));
    } else {
      reply.status = 0xC0000010u;  // an invalid request
    }
    return reply;
  }

  testing_support::ScopedBranding m_branding;
  platform::filterdevice::FilterDeviceServer m_server;
  uint64_t m_version = 0;
  wxString m_logName = L"\\??\\Q:\\data\\filter_raw.log";
};

TEST_F(FilterDeviceSocketTest, RequestsReachTheMonitor) {
  ASSERT_NO_FATAL_FAILURE(Serve(0x0001000F00000002ULL));
  EXPECT_EQ(QueryFilterVersion(), 0x0001000F00000002LL);
  uint32_t error = 0;
  uint32_t detail = 0;
  GetFilterStatus(error, detail);
  EXPECT_EQ(error, 7u);
  EXPECT_EQ(detail, kFilterNothingWritten);
  wxString previous;
  ASSERT_TRUE(RotateFilterLog(L"Q:\\data\\filter_raw.log.1", previous));
  EXPECT_EQ(previous, L"Q:\\data\\filter_raw.log");
  EXPECT_EQ(m_logName, L"\\??\\Q:\\data\\filter_raw.log.1");
  // A request the monitor refuses fails; the device is free again after it.
  EXPECT_FALSE(SetFilterRulesFile(L"Q:\\x.flt", previous, false));
  // Needs the device to open twice, once for the check and once for the version, so it would fail
  // if the refused request had left a handle behind.
  EXPECT_EQ(CheckFilterDriver([](DWORD) { return true; }), 0);
}

TEST_F(FilterDeviceSocketTest, TheDriverCheckAgainstAnOldMonitorAndNone) {
  ASSERT_NO_FATAL_FAILURE(Serve(0x0001000800060008ULL));
  EXPECT_EQ(CheckFilterDriver([](DWORD) { return true; }), changes_result::kResultMonitorTooOld);

  // While another opener holds the device the check waits, and passes once
  // it is free.
  const HANDLE held = OpenFilterDevice();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int waits = 0;
  // The running server reads this on its next request, so the version now passes without a
  // restart.
  m_version = 0x0001000800060009ULL;
  // Opens one and two fail while the handle is held. The second wait closes it, and the third open
  // succeeds, hence two waits.
  EXPECT_EQ(CheckFilterDriver([&](DWORD) {
              if (++waits == 2) CloseFilterDevice(held);
              return true;
            }),
            0);
  EXPECT_EQ(waits, 2);

  // With no server left each open fails, so the check uses up its five waits.
  m_server.Stop();
  waits = 0;
  CapturingLog log;
  EXPECT_EQ(CheckFilterDriver([&](DWORD ms) {
              EXPECT_EQ(ms, 1000u);
              ++waits;
              return true;
            }),
            changes_result::kResultDeviceUnavailable);
  EXPECT_EQ(waits, 5);
  EXPECT_EQ(QueryFilterVersion(), 0);
  // The check's six failed opens write no message; the single line comes from the version query
  // after it.
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: Unable to open filter device to retrieve version: 2"}));
}

}  // namespace
