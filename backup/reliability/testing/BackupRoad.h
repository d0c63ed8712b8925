// The whole road of a backup for the reliability tests: the test server
// and the service host as real processes in the test's machine root, a small
// tree of files that a seeded generator changes between runs, backups
// started over the pipe, restores of every file's latest version through the
// service, and the comparison of the client's manifest with what the
// server's dump holds. Either process can be killed with SIGKILL and started
// again on the same state; the server comes back on the same ports.
//
// The change monitor daemon runs beside them (inotify on the trees the
// service hands it), so that runs find the changed files through the change
// journal as they do on a real machine; a change is waited for through a
// marker file once, and later changes are given a moment to reach the
// daemon's queue, which each run's pass over the journal writes out.
//
// The test target defines SERVICE_HOST_PATH and FILTER_DAEMON_PATH.
#pragma once

#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/service/testing/MonitorDaemon.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/PipeClients.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/files.h"
#include "platform/protected_settings.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerDump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reliability_testing {

using testing_support::WaitFor;

constexpr const char* kStartLine = "Nimbus Backup service is starting...";
constexpr const char* kStartingBackup = "Starting backup: ";
constexpr const char* kFinished = "Finished backup with code: ";

// A count of the environment variable, or the default when it is unset or
// not a positive number (the sanitizer build runs fewer).
inline int CountFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The seed of a suite's generator: RELIABILITY_SEED when set, else one
// of the clock; printed so that a failure can be repeated.
inline uint32_t SuiteSeed(const char* suite) {
  const char* text = std::getenv("RELIABILITY_SEED");
  const uint32_t seed = text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                      : static_cast<uint32_t>(std::random_device()());
  std::printf("%s: seed %u (RELIABILITY_SEED=%u repeats it)\n", suite, seed, seed);
  std::fflush(stdout);
  return seed;
}

// Prints the figures and keeps them in <RELIABILITY_SUMMARY_DIR>/crash.txt
// as the line that starts with the key, replacing that line of an earlier
// run of the same case.
inline void WriteSummary(const std::string& key, const std::string& figures) {
  const std::string line = key + ": " + figures;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  const char* directory = std::getenv("RELIABILITY_SUMMARY_DIR");
  if (!directory || !*directory) return;
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  const std::string path = std::string(directory) + "/crash.txt";
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    for (std::string kept; std::getline(in, kept);)
      if (kept.rfind(key + ": ", 0) != 0) lines.push_back(kept);
  }
  lines.push_back(line);
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& kept : lines) out << kept << "\n";
}

// A file of the tree: its path below the tree ('/'-separated) and content.
using TreeModel = std::map<std::string, std::string>;

class BackupRoadTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DataServerTest::SetUp());
    platform::testing::AdoptOrphans();
    platform::testing::WriteFixtureAccounts();
    ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    log_ = data_ + "/nb.log";
    drive_ = std::filesystem::path(data_).parent_path().string();
    {
      // The deployment's default key, which encryption type 0 uses.
      const std::string conf = platform::MachineRootFile(platform::kProtectedConfFile);
      std::ofstream(conf, std::ios::app) << "encryption.defaultkey=" << std::string(112, 'a') << "\n";
      std::filesystem::permissions(conf, std::filesystem::perms(0640));
    }
    SetAccountUserName("alice");
    SetAccountPassword(account_request_testing::kPassword);
    SetEncryptionType(0);
    SetConfigured(true);
    {
      SettingsSection options("options", false);
      options.SetInt("loglevel", 5);
      options.SetString("tempextra", "0");
      // Runs start only when the test asks: no retry of an interrupted run
      // and no schedule of their own.
      options.SetInt("interruptedretrycount", 0);
      SettingsSection scheduling("scheduling", false);
      scheduling.SetBool("automatic", false);
      scheduling.SetString("scheduled_time", "");
    }
    // The server comes back on the ports it has now when it is started
    // again, so the service's settings stay right.
    clientPort_ = server_->ClientPort();
    dataPort_ = server_->DataPort();
    std::filesystem::create_directories(drive_ + "/tree");
    {
      ConfigurationStore store(false);
      BackupSet set;
      set.name = "Tree";
      set.selected = true;
      set.AddPath(wxString("Q:\\tree"), kSelectionIncluded);
      store.sets->sets.push_back(set);
      ASSERT_TRUE(store.Save());
    }
    ASSERT_TRUE(WriteMonitorServiceKey());
    ReleaseSettings();
    monitorPid_ = platform::testing::StartProcess(FILTER_DAEMON_PATH, {"--inotify"});
    ASSERT_GT(monitorPid_, 0);
  }
  void TearDown() override {
    client_.reset();
    StopService();
    if (monitorPid_ > 0) {
      EXPECT_EQ(platform::testing::StopProcess(monitorPid_, 10000), 0);
    }
    DataServerTest::TearDown();
  }

  // --- The change monitor ----------------------------------------------------------

  bool WriteMonitorServiceKey() { return testing_support::WriteMonitorServiceKey(FILTER_DAEMON_PATH, data_); }

  // Whether the monitor has logged a change of a file of this name, or the
  // service has parsed one into the change journal already.
  bool MonitorSawName(const std::string& name) const { return testing_support::MonitorSawChange(data_, name); }

  // Writes a marker file of a new name into the tree and waits until the
  // monitor logged it: the daemon watches the tree once the running
  // service handed it the set, so the marker is written again (a new name
  // each time) until one is seen. The daemon writes its log every ten
  // seconds, so this is done once, after the first run.
  void WaitForMonitor() {
    for (int attempt = 0; attempt < 6; ++attempt) {
      const std::string name = "mark " + std::to_string(nextMarker_++);
      WriteTreeFile("marks/" + name, name);
      if (WaitFor([&] { return MonitorSawName(name); }, std::chrono::seconds(12))) return;
    }
    FAIL() << "the change monitor logged none of the marker files";
  }
  // After changes to the tree: the daemon hears of them through inotify at
  // once and queues them; the run's own pass over the journal has the
  // daemon write its queue out first. A moment's pause lets the events
  // reach the queue before the run starts.
  static void LetTheMonitorHear() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

  // --- The service ---------------------------------------------------------------

  void StartService() {
    const size_t before = Count(kStartLine);
    servicePid_ = platform::testing::StartProcess(SERVICE_HOST_PATH, {"/d"}, {});
    ASSERT_GT(servicePid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Count(kStartLine) > before; }, std::chrono::seconds(30))) << Log();
    client_ = std::make_unique<testing_support::PipeClientThread>(1, false);
    ASSERT_TRUE(client_->Recorder().WaitForMessages(0, 1, std::chrono::seconds(30))) << "the pipe never answered";
  }
  void StopService() {
    client_.reset();
    if (servicePid_ > 0) {
      EXPECT_EQ(platform::testing::StopProcess(servicePid_, 30000), 0) << Log();
    }
    servicePid_ = -1;
  }
  void KillService() {
    client_.reset();
    if (servicePid_ > 0) {
      platform::testing::SignalProcess(servicePid_, SIGKILL);
      platform::testing::WaitProcess(servicePid_);
    }
    servicePid_ = -1;
  }
  bool ServiceRunning() const { return servicePid_ > 0; }
  // For a failure's message: when the service's process ended by itself (a
  // crash, a sanitizer's report), says so with its exit code and reaps it;
  // empty while it runs.
  std::string ServiceGone() {
    if (servicePid_ <= 0) return std::string();
    bool ended = false;
    const int status = platform::testing::WaitProcessFor(servicePid_, 0, &ended);
    if (!ended) return std::string();
    servicePid_ = -1;
    return "the service's process ended by itself with exit code " + std::to_string(status) + "\n";
  }

  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The end of the program log, for a failure's message.
  std::string LogTail(size_t characters = 30000) const {
    const std::string log = Log();
    return log.size() > characters ? log.substr(log.size() - characters) : log;
  }
  size_t Count(const std::string& text) const { return CountIn(Log(), text); }
  static size_t CountIn(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

  // Asks the service for a backup; the run's end is the next "Finished
  // backup" line after `finishedBefore` of them.
  void StartBackup() { client_->SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStartBackup, -1)); }
  void StopBackup() { client_->SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStopBackup, 0)); }

  // The result of the run that ends after `finishedBefore` ends, or nullopt
  // when it did not end within the time.
  std::optional<uint32_t> WaitForRunEnd(size_t finishedBefore, std::chrono::seconds patience) const {
    std::string log;
    if (!WaitFor(
            [&] {
              log = Log();
              return CountIn(log, kFinished) > finishedBefore;
            },
            patience))
      return std::nullopt;
    size_t at = 0;
    for (size_t i = 0; i <= finishedBefore; ++i) at = log.find(kFinished, i == 0 ? 0 : at + 1);
    return static_cast<uint32_t>(std::strtoul(log.c_str() + at + std::strlen(kFinished), nullptr, 16));
  }

  // A whole run: started, waited for (at most two minutes); its result.
  std::optional<uint32_t> RunBackup() {
    const size_t before = Count(kFinished);
    StartBackup();
    return WaitForRunEnd(before, std::chrono::seconds(120));
  }

  // --- The server ------------------------------------------------------------------

  void KillServer() {
    if (server_) server_->Kill();
    server_.reset();
  }
  // Starts the server again on its state directory and ports; the old
  // sockets may linger a moment.
  void RestartServer() {
    server_.reset();
    for (int attempt = 0; attempt < 50 && !server_; ++attempt) {
      auto started = std::make_unique<testserver_testing::ServerProcess>(
          setup_, std::vector<std::string>{"--client-port", std::to_string(clientPort_), "--data-port",
                                           std::to_string(dataPort_)});
      if (started->Ready()) server_ = std::move(started);
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(server_) << "the server did not come back on its ports";
  }
  std::string RequestLogText() const {
    std::ifstream in(setup_.stateDirectory + "/requests.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  testserver_testing::DumpManifest ServerManifest() {
    std::vector<testserver_testing::DumpManifest> manifests = testserver_testing::ParseServerDump(Control("dump"));
    return manifests.empty() ? testserver_testing::DumpManifest() : manifests.front();
  }

  // --- The tree ----------------------------------------------------------------------

  static std::string ManifestPath(const std::string& relative) {
    std::string path = "Q:\\tree\\" + relative;
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
  }
  std::string LinuxPath(const std::string& relative) const { return drive_ + "/tree/" + relative; }

  // Writes the file with its own modification time, later than any before,
  // so that every change is seen whatever the clock's resolution.
  void WriteTreeFile(const std::string& relative, const std::string& bytes) {
    const std::string path = LinuxPath(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    mtime_ += 7;
    struct utimbuf times = {mtime_, mtime_};
    utime(path.c_str(), &times);
    tree_[relative] = bytes;
  }
  static std::string RandomBytes(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    // Some text-like runs, so that compression has something to do.
    if (size > 64 && random() % 2) std::fill(bytes.begin() + size / 4, bytes.begin() + size / 2, 'a');
    return bytes;
  }
  void MakeTree(std::mt19937& random, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = (i % 3 == 0 ? "docs/" : i % 3 == 1 ? "photos/sub/" : "") + std::string("file ") +
                               std::to_string(nextName_++) + ".bin";
      WriteTreeFile(name, RandomBytes(random, random() % 30000));
    }
  }
  // Changes one to three files, sometimes adds one and sometimes deletes
  // one (never below four files).
  void ChangeTree(std::mt19937& random) {
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes && !tree_.empty(); ++i) {
      auto it = tree_.begin();
      std::advance(it, random() % tree_.size());
      const std::string name = it->first;
      WriteTreeFile(name, RandomBytes(random, random() % 30000));
    }
    if (random() % 3 == 0) MakeTree(random, 1);
    if (random() % 4 == 0 && tree_.size() > 4) {
      auto it = tree_.begin();
      std::advance(it, random() % tree_.size());
      std::filesystem::remove(LinuxPath(it->first));
      deleted_.insert(it->first);
      tree_.erase(it);
    }
  }

  // --- The checks ------------------------------------------------------------------

  // Every file version the client's manifest holds as its latest is one the
  // server stored with the same data hash: nothing is recorded as sent that
  // the server did not take. Returns what is wrong (empty when nothing).
  std::vector<std::string> ClientRecordsOnlyWhatTheServerHolds() {
    std::vector<std::string> faults;
    const testserver_testing::DumpManifest stored = ServerManifest();
    ReloadSettings();
    SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
    if (!manifest || !manifest->IsOpen()) return faults;  // no manifest yet: nothing recorded
    std::vector<std::pair<wxString, uint32_t>> latest;
    manifest->ForEachLatestBackupTime([&](const wxString& name, uint32_t backupTime) {
      latest.emplace_back(name, backupTime);
    });
    for (const auto& entry : latest) {
      const std::string name(entry.first.utf8_str());
      std::unique_ptr<PatchInfo> info = manifest->GetPatchInfo(entry.first, entry.second);
      auto found = stored.files.find(name);
      bool held = false;
      if (info && found != stored.files.end()) {
        for (const testserver_testing::DumpVersion& version : found->second)
          held = held || (version.backupTime == entry.second && version.hash == std::string(info->GetHash().utf8_str()));
      }
      if (!held) faults.push_back(name + " at " + std::to_string(entry.second));
    }
    return faults;
  }
  std::string ClientHash() {
    ReloadSettings();
    SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
    if (!manifest || !manifest->IsOpen()) return std::string();
    return std::string(manifest->GetManifestHash().utf8_str());
  }

  // The server holds each file of the tree with its latest size and each
  // deleted one as deleted. Returns what is wrong.
  std::vector<std::string> ServerHoldsTheTree() {
    std::vector<std::string> faults;
    const testserver_testing::DumpManifest stored = ServerManifest();
    for (const auto& file : tree_) {
      auto found = stored.files.find(ManifestPath(file.first));
      if (found == stored.files.end() || found->second.empty()) {
        faults.push_back(file.first + ": not on the server");
        continue;
      }
      // The server keeps the size of the stored data, padded to the
      // cipher's block.
      const int64_t size = found->second.back().size;
      const int64_t wanted = static_cast<int64_t>(file.second.size());
      if (size < wanted || size > wanted + 16)
        faults.push_back(file.first + ": the server's latest version has " + std::to_string(size) + " bytes, not " +
                         std::to_string(file.second.size()));
    }
    for (const std::string& gone : deleted_) {
      if (tree_.count(gone)) continue;
      auto found = stored.files.find(ManifestPath(gone));
      if (found != stored.files.end() && !found->second.empty() && found->second.back().size >= 0)
        faults.push_back(gone + ": deleted, but the server's latest version is not a deletion");
    }
    return faults;
  }

  // Restores the latest version of every file of the tree (or of those
  // below `under`) through the service into a folder of its own and
  // compares each byte. Returns what is wrong; `restored` counts the files
  // that came back exact.
  std::vector<std::string> RestoreAndCompare(size_t& restored, const std::string& under = std::string()) {
    std::vector<std::string> faults;
    const std::string folder = "restore" + std::to_string(++restores_);
    TreeModel wanted;
    for (const auto& file : tree_)
      if (file.first.rfind(under, 0) == 0) wanted.insert(file);
    std::vector<RestoreFileEntry> entries;
    for (const auto& file : wanted) {
      std::string target = "Q:\\" + folder + "\\" + file.first;
      for (char& c : target) c = c == '/' ? '\\' : c;
      entries.emplace_back(wxString::FromUTF8(ManifestPath(file.first).c_str()), wxString::FromUTF8(target.c_str()),
                           static_cast<int64_t>(file.second.size()), true, 0, 0, 0);
    }
    ReloadSettings();
    int64_t id = -1;
    {
      RestoreStore store;
      id = store.QueueRestore(entries, wxString(), wxString(), wxString(), 0);
    }
    if (id <= 0) return {"the restore could not be queued"};
    client_->SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kRunRestores, 0));
    int32_t result = RestoreStore::kResultPending;
    const bool ended = WaitFor(
        [&] {
          RestoreStore store;
          return store.IsRestoreComplete(id, result);
        },
        std::chrono::seconds(120));
    if (!ended) return {"the restore did not end"};
    if (result != 0) faults.push_back("the restore ended with " + std::to_string(result));
    for (const auto& file : wanted) {
      std::ifstream in(drive_ + "/" + folder + "/" + file.first, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (!in.is_open()) faults.push_back(file.first + ": not restored");
      else if (bytes.str() != file.second) faults.push_back(file.first + ": restored with other bytes");
      else ++restored;
    }
    std::error_code ignored;
    std::filesystem::remove_all(drive_ + "/" + folder, ignored);
    return faults;
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
  }

  pid_t monitorPid_ = -1;
  int nextMarker_ = 0;
  std::unique_ptr<testing_support::PipeClientThread> client_;
  pid_t servicePid_ = -1;
  std::string data_;
  std::string log_;
  std::string drive_;
  int clientPort_ = 0;
  int dataPort_ = 0;
  TreeModel tree_;
  std::set<std::string> deleted_;
  time_t mtime_ = 1600000000;
  int nextName_ = 0;
  int restores_ = 0;
};

}  // namespace reliability_testing
