// The whole road of a backup for the reliability tests: the test server
// and the service host as real processes in the test's machine root, a tree
// of small files (and, for the tests that ask, a few large ones that are
// edited in place) that a seeded generator changes between runs, backups
// started over the pipe, restores of every file's latest version through the
// service (into a folder of their own or in place), and the comparison of
// the client's manifest with what the server's dump holds. Either process
// can be killed with SIGKILL and started again on the same state; the server
// comes back on the same ports. The service can be held (SIGSTOP) while the
// server is killed, so that the run is caught where it was.
//
// Every run is watched (RunWatch): the progress the service broadcasts over
// the pipe and the lines of the server's request log, so that a test can act
// at a point of a run's progress rather than after a time.
//
// The change monitor daemon runs beside them as users run it (fanotify,
// the tests run as root), so that runs find the changed files through the
// change journal as they do on a real machine; a change is waited for
// through a marker file once, and later changes are given a moment to reach
// the daemon's queue, which each run's pass over the journal writes out. The
// daemon can be killed or stopped and started again.
//
// The test target defines SERVICE_HOST_PATH and FILTER_DAEMON_PATH.
#pragma once

#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/reliability/testing/RequestLogTail.h"
#include "backup/reliability/testing/RunWatch.h"
#include "backup/reliability/testing/WatchedPipeClients.h"
#include "backup/service/testing/MonitorDaemon.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateResults.h"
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

#include <algorithm>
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
// How long a stopped monitor may take to end. It first takes in every event
// the kernel still holds for it, of the whole file system (other processes'
// writes too), so that its last log misses nothing: on a loaded machine that
// backlog takes many seconds.
constexpr std::chrono::seconds kMonitorEndBound(60);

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
    std::error_code opened;
    std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755), opened);
    ASSERT_FALSE(opened) << opened.message();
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
    // The user's own key, under AES: the suite restores the whole tree
    // after every kill, and the Blowfish of the default key took a quarter
    // of the suite's processor time.
    SetEncryptionType(17);
    ASSERT_TRUE(SaveUserKey(account_request_testing::Bytes(std::string(32, 'u'))));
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
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    requestTail_ = std::make_unique<RequestLogTail>(setup_.stateDirectory + "/requests.log",
                                                    [this](const std::string& line) { watch_.OnServerLine(line); });
  }
  void TearDown() override {
    requestTail_.reset();
    watch_.Disarm();
    ResumeService();
    client_.reset();
    StopService();
    if (monitor_.Started()) {
      EXPECT_EQ(monitor_.End(kMonitorEndBound).Code(), 0);
    }
    DataServerTest::TearDown();
  }

  // --- The change monitor ----------------------------------------------------------

  [[nodiscard]] bool WriteMonitorServiceKey() {
    return testing_support::WriteMonitorServiceKey(FILTER_DAEMON_PATH, data_);
  }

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
  // A run started right after changes to the tree needs no wait for the
  // monitor: the kernel has queued each change for the daemon by the time
  // the call that made it returns, and the run's pass over the journal
  // first asks the daemon its status and then rotates its log, each of
  // which has the daemon take in all the kernel holds before it answers.

  // Starts the daemon as users run it: fanotify on the volumes, which the
  // tests may use as root (inotify only where fanotify cannot be had).
  void StartMonitor() {
    monitor_ = platform::testing::ChildProcess(FILTER_DAEMON_PATH, {});
    ASSERT_TRUE(monitor_.Started());
  }
  // Whether the daemon watches: one of its descriptors is a fanotify or an
  // inotify instance with a mark (the kernel lists marks in fdinfo), which
  // it sets before its device takes opens.
  static bool MonitorWatching(DWORD id) {
    const std::string directory = "/proc/" + std::to_string(id) + "/fdinfo";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("fanotify mnt_id:", 0) == 0 || line.rfind("fanotify ino:", 0) == 0 ||
            line.rfind("fanotify sdev:", 0) == 0 || line.rfind("inotify wd:", 0) == 0)
          return true;
      }
    }
    return false;
  }
  // Waits (bounded) until a started daemon watches.
  void WaitForMonitorWatching() {
    ASSERT_TRUE(WaitFor([&] { return monitor_.Id() != 0 && MonitorWatching(monitor_.Id()); }, std::chrono::seconds(20)))
        << "the change monitor set no watch";
  }

  // --- The service ---------------------------------------------------------------

  void StartService() {
    const size_t before = Count(kStartLine);
    service_ = platform::testing::ChildProcess(SERVICE_HOST_PATH, {"/d"});
    ASSERT_TRUE(service_.Started());
    ASSERT_TRUE(WaitFor([&] { return Count(kStartLine) > before; }, std::chrono::seconds(30))) << Log();
    client_ = std::make_unique<WatchedPipeClients>(1, watch_);
    ASSERT_TRUE(client_->Recorder().WaitForMessages(0, 1, std::chrono::seconds(30))) << "the pipe never answered";
  }
  // Lets a service go on that a watch's action held (SIGSTOP) and that the
  // test marked held; a test that fails while it is held lets it go on in
  // TearDown.
  void ResumeService() {
    if (serviceHeld_) service_.Signal(platform::testing::ChildSignal::Continue);
    serviceHeld_ = false;
  }
  // After the service's process was killed by a watch's action: waits until
  // the pipe has closed (so every message the service wrote before its end
  // has come), then reaps it.
  void ReapKilledService() {
    if (client_) client_->Recorder().WaitForDestroyed(0, 1, std::chrono::seconds(10));
    KillService();
  }
  void StopService() {
    client_.reset();
    if (service_.Started()) {
      const platform::testing::ChildExit exit = service_.End(std::chrono::seconds(30));
      EXPECT_EQ(exit.Code(), 0) << exit << "\n" << Log();
    }
    service_ = platform::testing::ChildProcess();
  }
  void KillService() {
    client_.reset();
    // Killed by an action or now; the process goes with the object.
    service_ = platform::testing::ChildProcess();
  }
  bool ServiceRunning() const { return service_.Started(); }
  // For a failure's message: when the service's process ended by itself (a
  // crash, a sanitizer's report), says so with its exit code and reaps it;
  // empty while it runs.
  std::string ServiceGone() {
    if (!service_.Started()) return std::string();
    const platform::testing::ChildExit exit = service_.Wait(std::chrono::milliseconds(0));
    if (!exit.Ended()) return std::string();
    service_ = platform::testing::ChildProcess();
    return "the service's process ended by itself: " + exit.Describe() + "\n";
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
    const std::optional<uint32_t> result = WaitForRunEnd(before, std::chrono::seconds(120));
    fresh_.clear();
    return result;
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
  // The account's quota lifted (the fixture's is about 100 MB, which a
  // tree of large files with their versions outgrows); the server is
  // started again on its ports to read it.
  void LiftQuota() {
    std::string accounts;
    {
      std::ifstream in(setup_.accountsFile, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      accounts = text.str();
    }
    const size_t alice = accounts.find("account 7 alice\n");
    const size_t quota = accounts.find("quota ", alice);
    ASSERT_TRUE(alice != std::string::npos && quota != std::string::npos) << accounts;
    accounts.replace(quota, accounts.find('\n', quota) - quota, "quota -1");
    std::ofstream(setup_.accountsFile, std::ios::binary | std::ios::trunc) << accounts;
    ASSERT_NO_FATAL_FAILURE(RestartServer());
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
  // so that every change is seen whatever the clock's resolution. Bytes
  // the server has not seen count as fresh: the next run must send them (a
  // file written again with the bytes it had is not fresh).
  void WriteTreeFile(const std::string& relative, const std::string& bytes) {
    const std::string path = LinuxPath(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Touch(path);
    auto found = tree_.find(relative);
    const bool same = found != tree_.end() && found->second == bytes;
    if (!same) fresh_[relative] = std::max<int64_t>(fresh_[relative], static_cast<int64_t>(bytes.size()) / 2);
    tree_[relative] = bytes;
  }
  // A modification time later than any before.
  void Touch(const std::string& path) {
    mtime_ += 7;
    platform::testing::SetFileTimes(path, mtime_, mtime_);
  }
  static std::string RandomBytes(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    // Some text-like runs, so that compression has something to do.
    if (size > 64 && random() % 2) std::fill(bytes.begin() + size / 4, bytes.begin() + size / 2, 'a');
    return bytes;
  }
  // Large files' bytes, four drawn at a time.
  static std::string LargeRandomBytes(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += 4) {
      const uint32_t word = random();
      std::memcpy(&bytes[at], &word, std::min<size_t>(4, size - at));
    }
    return bytes;
  }
  // Files of 8 to 24 MiB below "large/", which the generator edits in
  // place rather than writing anew.
  void MakeLargeFiles(std::mt19937& random, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = "large/large " + std::to_string(nextName_++) + ".bin";
      const size_t size = (8 + random() % 17) * kMiB + random() % kPage;
      WriteTreeFile(name, LargeRandomBytes(random, size));
      large_.insert(name);
    }
  }
  // Overwrites one to four ranges of a file in place, as a database or a
  // disk image changes: page-sized, mostly on page boundaries, the rest of
  // the file untouched on disk. The next run sends the changed pages.
  void EditInPlace(std::mt19937& random, const std::string& relative) {
    std::string& bytes = tree_[relative];
    const std::string path = LinuxPath(relative);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const int edits = 1 + static_cast<int>(random() % 4);
    const size_t pages = bytes.size() / kPage;
    int64_t changed = 0;
    for (int i = 0; i < edits && pages > 0; ++i) {
      size_t at = (random() % pages) * kPage;
      if (random() % 4 == 0) at += random() % kPage;
      const size_t length = std::min<size_t>(1 + random() % (2 * kPage), bytes.size() - at);
      const std::string piece = LargeRandomBytes(random, length);
      file.seekp(static_cast<std::streamoff>(at));
      file.write(piece.data(), static_cast<std::streamsize>(length));
      bytes.replace(at, length, piece);
      changed += static_cast<int64_t>(length);
    }
    file.close();
    Touch(path);
    fresh_[relative] += changed / 2;
  }
  void MakeTree(std::mt19937& random, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = (i % 3 == 0 ? "docs/" : i % 3 == 1 ? "photos/sub/" : "") + std::string("file ") +
                               std::to_string(nextName_++) + ".bin";
      WriteTreeFile(name, RandomBytes(random, random() % 30000));
    }
  }
  // Changes one to three files (a large one is edited in place), sometimes
  // adds one and sometimes deletes a small one (never below four files).
  void ChangeTree(std::mt19937& random) {
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes && !tree_.empty(); ++i) {
      auto it = tree_.begin();
      std::advance(it, random() % tree_.size());
      const std::string name = it->first;
      if (large_.count(name)) EditInPlace(random, name);
      else WriteTreeFile(name, RandomBytes(random, random() % 30000));
    }
    if (random() % 3 == 0) MakeTree(random, 1);
    if (random() % 4 == 0 && tree_.size() > 4) {
      auto it = tree_.begin();
      std::advance(it, random() % tree_.size());
      if (!large_.count(it->first)) DeleteTreeFile(it->first);
    }
  }
  // By value: the name may be the tree's own key, which the erase frees.
  void DeleteTreeFile(std::string relative) {
    std::filesystem::remove(LinuxPath(relative));
    deleted_.insert(relative);
    tree_.erase(relative);
    fresh_.erase(relative);
  }
  // The folders of the tree (below it, '/'-separated, without the tree's
  // own root), each once.
  std::vector<std::string> TreeFolders() const {
    std::set<std::string> folders;
    for (const auto& file : tree_) {
      for (size_t slash = file.first.find('/'); slash != std::string::npos; slash = file.first.find('/', slash + 1))
        folders.insert(file.first.substr(0, slash));
    }
    return std::vector<std::string>(folders.begin(), folders.end());
  }
  // The set's root deleted with everything below it, then made again with
  // files: most of them as they were (their bytes, a later time), some with
  // other bytes, some gone, and one new file.
  void RecreateRoot(std::mt19937& random) {
    std::filesystem::remove_all(drive_ + "/tree");
    const std::vector<std::string> names = [this] {
      std::vector<std::string> all;
      for (const auto& file : tree_) all.push_back(file.first);
      return all;
    }();
    std::filesystem::create_directories(drive_ + "/tree");
    for (const std::string& name : names) {
      const uint32_t draw = random() % 8;
      if (draw == 0 && !large_.count(name) && tree_.size() > 4) {
        deleted_.insert(name);
        tree_.erase(name);
        fresh_.erase(name);
      } else if (draw == 1) {
        WriteTreeFile(name, large_.count(name) ? LargeRandomBytes(random, tree_[name].size())
                                               : RandomBytes(random, random() % 30000));
      } else {
        const std::string bytes = tree_[name];
        WriteTreeFile(name, bytes);
      }
    }
    MakeTree(random, 1);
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
    EXPECT_TRUE(manifest->ForEachLatestBackupTime([&](const wxString& name, uint32_t backupTime) {
      latest.emplace_back(name, backupTime);
    }));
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
    const std::string folder = "restore" + std::to_string(++restores_);
    const std::vector<std::string> names = TreeNames(under);
    const int64_t id = QueueTreeRestore(names, "Q:\\" + folder);
    if (id <= 0) return {"the restore could not be queued"};
    RunRestores();
    std::vector<std::string> faults = WaitForRestore(id);
    if (faults.empty() || faults.front() != kRestoreDidNotEnd) {
      const std::vector<std::string> wrong = CompareWithTree(names, drive_ + "/" + folder, restored);
      faults.insert(faults.end(), wrong.begin(), wrong.end());
    }
    std::error_code ignored;
    std::filesystem::remove_all(drive_ + "/" + folder, ignored);
    return faults;
  }

  static constexpr const char* kRestoreDidNotEnd = "the restore did not end";

  // The files of the tree below `under` ('/'-separated, empty for all).
  std::vector<std::string> TreeNames(const std::string& under = std::string()) const {
    std::vector<std::string> names;
    for (const auto& file : tree_)
      if (file.first.rfind(under, 0) == 0) names.push_back(file.first);
    return names;
  }
  // Queues the restore of the latest version of each file (paths below the
  // tree) to `targetRoot` (a Windows folder: "Q:\\tree" is their own place)
  // followed by its path below the tree, overwriting what is there. The
  // request's id, or 0 when it could not be queued.
  int64_t QueueTreeRestore(const std::vector<std::string>& names, const std::string& targetRoot) {
    std::vector<RestoreFileEntry> entries;
    for (const std::string& name : names) {
      std::string target = targetRoot + "\\" + name;
      for (char& c : target) c = c == '/' ? '\\' : c;
      entries.emplace_back(wxString::FromUTF8(ManifestPath(name).c_str()), wxString::FromUTF8(target.c_str()),
                           static_cast<int64_t>(tree_.at(name).size()), true, 0, 0, 0);
    }
    ReloadSettings();
    RestoreStore store;
    const int64_t id = store.QueueRestore(entries, wxString(), wxString(), wxString(), 0);
    return id > 0 ? id : 0;
  }
  void RunRestores() { client_->SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kRunRestores, 0)); }
  // Whether the request has ended, by its row (what the service recorded,
  // whatever reached the pipe); `result` its result.
  [[nodiscard]] static bool RestoreEnded(int64_t id, int32_t& result) {
    RestoreStore store;
    return store.IsRestoreComplete(id, result);
  }
  // Waits (at most two minutes) for the request to end; what is wrong.
  std::vector<std::string> WaitForRestore(int64_t id) {
    int32_t result = state_result::kResultPending;
    if (!WaitFor([&] { return RestoreEnded(id, result); }, std::chrono::seconds(120))) return {kRestoreDidNotEnd};
    if (result != 0) return {"the restore ended with " + std::to_string(result)};
    return {};
  }
  // Compares each file below the Linux folder with the tree, a piece at a
  // time (the large files are not read whole). What is wrong; `exact`
  // counts the files that are.
  std::vector<std::string> CompareWithTree(const std::vector<std::string>& names, const std::string& root,
                                           size_t& exact) const {
    std::vector<std::string> faults;
    std::vector<char> piece(kMiB);
    for (const std::string& name : names) {
      const std::string& wanted = tree_.at(name);
      std::ifstream in(root + "/" + name, std::ios::binary);
      if (!in.is_open()) {
        faults.push_back(name + ": not restored");
        continue;
      }
      size_t at = 0;
      bool same = true;
      while (same) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        same = at + got <= wanted.size() && std::memcmp(piece.data(), wanted.data() + at, got) == 0;
        at += got;
      }
      if (!same || at != wanted.size())
        faults.push_back(name + ": restored with other bytes (" + std::to_string(at) + " of " +
                         std::to_string(wanted.size()) + " bytes read)");
      else ++exact;
    }
    return faults;
  }
  // Deletes a folder of the tree from the disk (the model keeps its files,
  // which are to come back); the files that were in it.
  std::vector<std::string> DeleteFolder(const std::string& folder) {
    const std::vector<std::string> names = TreeNames(folder + "/");
    std::filesystem::remove_all(LinuxPath(folder));
    return names;
  }
  // Restores the files to their own place through the service and compares
  // them there. What is wrong; `exact` counts the files that came back.
  std::vector<std::string> RestoreInPlace(const std::vector<std::string>& names, size_t& exact) {
    const int64_t id = QueueTreeRestore(names, "Q:\\tree");
    if (id <= 0) return {"the restore could not be queued"};
    RunRestores();
    std::vector<std::string> faults = WaitForRestore(id);
    if (!faults.empty() && faults.front() == kRestoreDidNotEnd) return faults;
    const std::vector<std::string> wrong = CompareWithTree(names, drive_ + "/tree", exact);
    faults.insert(faults.end(), wrong.begin(), wrong.end());
    return faults;
  }

  // Files of the tree whose latest version the client's manifest or the
  // server holds as a deletion: a file that exists must never be recorded
  // deleted. Returns what is wrong.
  std::vector<std::string> PresentButRecordedDeleted() {
    std::vector<std::string> faults;
    const testserver_testing::DumpManifest stored = ServerManifest();
    ReloadSettings();
    SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
    for (const auto& file : tree_) {
      const std::string path = ManifestPath(file.first);
      if (manifest && manifest->IsOpen()) {
        std::unique_ptr<PatchInfo> latest = manifest->GetPatchInfo(wxString::FromUTF8(path.c_str()), -1);
        if (latest && latest->GetFileSize() == -1)
          faults.push_back(file.first + ": present, but the client's manifest holds it as deleted (at " +
                           std::to_string(latest->GetBackupTime()) + ")");
      }
      auto found = stored.files.find(path);
      if (found != stored.files.end() && !found->second.empty() && found->second.back().size == -1)
        faults.push_back(file.first + ": present, but the server's latest version is a deletion (at " +
                         std::to_string(found->second.back().backupTime) + ")");
    }
    return faults;
  }

  // --- What a failure shows --------------------------------------------------------

  // For each file a fault names (the text before its first ": "): its file
  // state, its rows of the change journal, its versions in the client's
  // manifest and on the server, and the program log's last lines that name
  // it.
  std::string WhatWasLost(const std::vector<std::string>& faults) {
    std::set<std::string> names;
    for (const std::string& fault : faults) {
      const size_t colon = fault.find(": ");
      if (colon != std::string::npos) names.insert(fault.substr(0, colon));
    }
    if (names.empty()) return std::string();
    std::string text = "what the client and the server hold of them:\n";
    const testserver_testing::DumpManifest stored = ServerManifest();
    ReloadSettings();
    SqliteManifestRef manifest = SqliteManifest::Create(kDefaultManifestPath, true);
    const std::string log = Log();
    for (const std::string& name : names) {
      const std::string path = ManifestPath(name);
      const std::string base = std::filesystem::path(name).filename().string();
      text += "- " + name +
              (tree_.count(name) ? " (" + std::to_string(tree_.at(name).size()) + " bytes)" : " (deleted)") + "\n";
      text += "  file state: " +
              Rows("state.dat", "SELECT state, patchtime FROM file_states WHERE filename = " + Quoted(path)) + "\n";
      text += "  journal (device, name, time, type, start, end): " +
              Rows("changes.dat",
                   "SELECT f.device, f.filename, o.timestamp, o.type, o.start, o.end FROM files f "
                   "LEFT JOIN ops o ON o.filename_id = f.id WHERE f.filename LIKE " +
                       Quoted("%" + base)) +
              "\n";
      // A change the monitor logs only now came too late for the runs; one
      // it never logs was lost on its way to the log.
      const bool logged = WaitFor([&] { return MonitorSawName(base); }, std::chrono::seconds(12));
      text += std::string("  the monitor's logs or the journal name it within 12 s: ") + (logged ? "yes" : "no") + "\n";
      text += "  client's versions (backup time, size):";
      if (manifest && manifest->IsOpen()) {
        for (const PatchInfo& version : manifest->GetPatchLines(wxString::FromUTF8(path.c_str())))
          text += " " + std::to_string(version.GetBackupTime()) + ":" + std::to_string(version.GetFileSize());
      }
      text += "\n  server's versions (backup time, size):";
      auto found = stored.files.find(path);
      if (found != stored.files.end())
        for (const testserver_testing::DumpVersion& version : found->second)
          text += " " + std::to_string(version.backupTime) + ":" + std::to_string(version.size);
      text += "\n  log lines naming it:\n";
      std::vector<std::string> lines;
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);)
        if (line.find(base) != std::string::npos) lines.push_back(line.substr(0, 300));
      for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
        text += "    " + lines[i] + "\n";
    }
    return text;
  }
  static std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }
  // The rows of a query on a database of the data directory, as text.
  std::string Rows(const std::string& database, const std::string& query) const {
    std::string text;
    try {
      testing_support::DatabaseFile file(data_, database);
      SqliteDatabase db;
      db.Open(file.windowsPath);
      wxSQLite3ResultSet rows = db.ExecuteQuery(wxString::FromUTF8(query.c_str()));
      while (rows.NextRow()) {
        text += " (";
        for (int column = 0; column < rows.GetColumnCount(); ++column)
          text += std::string(column ? ", " : "") + std::string(rows.GetAsString(column).utf8_str());
        text += ")";
      }
    } catch (const wxSQLite3Exception& e) {
      text += " (" + std::string(e.GetMessage().utf8_str()) + ")";
    }
    return text.empty() ? " none" : text;
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
  }

  static constexpr size_t kPage = 4096;
  static constexpr size_t kMiB = 1024 * 1024;

  platform::testing::ChildProcess monitor_;
  int nextMarker_ = 0;
  // Before the pipe clients, which hand it their messages.
  RunWatch watch_;
  std::unique_ptr<RequestLogTail> requestTail_;
  std::unique_ptr<WatchedPipeClients> client_;
  platform::testing::ChildProcess service_;
  bool serviceHeld_ = false;
  std::string data_;
  std::string log_;
  std::string drive_;
  int clientPort_ = 0;
  int dataPort_ = 0;
  TreeModel tree_;
  std::set<std::string> deleted_;
  std::set<std::string> large_;
  // Files whose bytes the server has not seen since the last run ended, each
  // with the fewest bytes its upload reports (half its new bytes: some of
  // them compress).
  std::map<std::string, int64_t> fresh_;
  time_t mtime_ = 1600000000;
  int nextName_ = 0;
  int restores_ = 0;
};

}  // namespace reliability_testing
