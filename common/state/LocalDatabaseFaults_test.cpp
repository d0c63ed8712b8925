// The local databases under faults of the machine: state.dat, manifest.dat
// and conf.dat held under an exclusive lock by another process (the sqlite3
// program in a transaction of its own), and the data directory on a small
// file system that is full. Whatever the fault, every store reports the
// failure, loses neither its configuration nor its state, and works again
// once the fault has gone.
//
// Each test leaves its figures in RELIABILITY_SUMMARY_DIR (set by CTest)
// for scripts/test to print.
#include "common/database/SqliteDatabase.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/state/FileStateStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/SettingsSections.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace local_database_fault_tests {

using testing_support::CapturingLog;

constexpr char kStatePath[] = "Q:\\data\\state.dat";
constexpr char kManifestPath[] = "Q:\\data\\manifest.dat";

// Another process holding an exclusive lock on a database file: sqlite3
// begins an exclusive transaction, says so, and keeps it until the test
// releases it (or, bounded, for at most two minutes). The destructor
// releases it and reaps the process, also when the test failed.
class ExclusiveLockHolder {
 public:
  explicit ExclusiveLockHolder(const std::string& file) : m_release(file + ".release"), m_ready(file + ".locked") {
    std::filesystem::remove(m_release);
    std::filesystem::remove(m_ready);
    const std::string script =
        "{ echo 'BEGIN EXCLUSIVE;'; echo \"SELECT 'locked';\"; i=0; "
        "while [ ! -e '" + m_release + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; "
        "echo 'ROLLBACK;'; } | sqlite3 '" + file + "' > '" + m_ready + "'";
    m_process = platform::testing::ChildProcess("/bin/sh", {"-c", script});
  }
  ~ExclusiveLockHolder() { Release(); }
  ExclusiveLockHolder(const ExclusiveLockHolder&) = delete;
  ExclusiveLockHolder& operator=(const ExclusiveLockHolder&) = delete;

  // True once the lock is held; waits at most ten seconds.
  bool WaitHeld() {
    for (int i = 0; i < 1000 && m_process.Started(); ++i) {
      std::ifstream ready(m_ready);
      std::string line;
      if (std::getline(ready, line) && line == "locked") return true;
      if (m_process.Wait(std::chrono::milliseconds(10)).Ended()) return false;
    }
    return false;
  }
  // Asks the process to end its transaction, without waiting for it.
  void SignalRelease() const { std::ofstream(m_release).put('\n'); }
  // Ends the transaction and the process: 0 when it ended normally.
  int Release() {
    if (!m_process.Started()) return m_code;
    SignalRelease();
    platform::testing::ChildExit exit = m_process.Wait(std::chrono::seconds(10));
    if (!exit.Ended()) exit = m_process.End();
    m_code = exit.Code();
    m_process = platform::testing::ChildProcess();
    std::filesystem::remove(m_release);
    std::filesystem::remove(m_ready);
    return m_code;
  }

 private:
  std::string m_release;
  std::string m_ready;
  platform::testing::ChildProcess m_process;
  int m_code = -1;
};

// A short manifest stream: its hash in the user section, one file.
std::string ManifestStream(const std::string& hash, const std::string& name) {
  return "USER\n_hash|" + hash + "\n\nFILES\n" + name + "\n1:2:3:4:5:" + std::string(40, 'f') + ":6:7\n\n\n";
}

bool LoadManifest(SqliteManifest& manifest, const std::string& stream) {
  wxMemoryInputStream in(stream.data(), stream.size());
  return manifest.LoadFromStream(in);
}

// A stream of many files, larger than the small file system holds.
std::string LargeManifestStream(size_t files) {
  std::string stream = "USER\n_hash|large\n\nFILES\n";
  for (size_t i = 0; i < files; ++i) {
    stream += "C:\\large\\" + std::string(200, 'n') + std::to_string(i) + "\n1:2:3:4:5:" + std::string(40, 'a') +
              ":6:7\n\n";
  }
  return stream + "\n";
}

void AddSet(ConfigurationStore& store, const wxString& name, const wxString& guid, size_t folders = 1) {
  BackupSet set;
  set.name = name;
  set.guid = guid;
  for (size_t i = 0; i < folders; ++i) {
    set.AddPath("C:\\" + name + "\\" + wxString('f', 200) + wxString::Format("%zu", i), 0x120);
  }
  store.sets->sets.push_back(set);
}

std::vector<wxString> SetNames(const ConfigurationStore& store) {
  std::vector<wxString> names;
  for (const BackupSet& set : store.sets->sets) names.push_back(set.name);
  return names;
}

// Writes the test's figures where scripts/test prints them.
void WriteFigures(const std::string& name, const std::vector<std::string>& lines) {
  const char* directory = std::getenv("RELIABILITY_SUMMARY_DIR");
  if (directory == nullptr || *directory == '\0') return;
  std::filesystem::create_directories(directory);
  std::ofstream out(std::string(directory) + "/" + name + ".txt", std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

// The data directory Q:\data holds state.dat, manifest.dat and conf.dat,
// each with content of its own.
class LocalDatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\data"));
    ASSERT_EQ(GetDataFilePath(kDataStateDatabase), kStatePath);
    ASSERT_EQ(GetDataFilePath(kDataManifest), kManifestPath);
    // The stores read their options through the settings sections.
    testing_support::InitServiceSettings();
  }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  // Run once the data directory is where the test wants it.
  void WriteContent() {
    ASSERT_TRUE(PrepareStateDatabase());
    {
      FileStateStore states;
      ASSERT_TRUE(states.Open());
      ASSERT_TRUE(states.SetFileState("C:\\kept.txt", 3));
    }
    {
      SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
      ASSERT_TRUE(manifest->IsOpen());
      ASSERT_TRUE(LoadManifest(*manifest, ManifestStream("before", "C:\\kept.txt")));
    }
    {
      ConfigurationStore store(false);
      ASSERT_FALSE(store.IsReadOnly());
      AddSet(store, "Kept", "11111111-2222-3333-4444-555555555555");
      ASSERT_TRUE(store.Save());
    }
  }

  // What the three files hold, read through the stores.
  void ExpectContentKept() {
    ASSERT_TRUE(PrepareStateDatabase());
    FileStateStore states;
    ASSERT_TRUE(states.Open());
    EXPECT_EQ(states.GetFileState("C:\\kept.txt"), 3);
    SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
    EXPECT_EQ(manifest->GetManifestHash(), "before");
    EXPECT_TRUE(manifest->QueryFile("C:\\kept.txt", 0));
    ConfigurationStore store(true);
    EXPECT_EQ(SetNames(store), (std::vector<wxString>{"Kept"}));
  }

  // Every store writes again, and what it wrote is there.
  void ExpectWritesWork() {
    ASSERT_TRUE(PrepareStateDatabase());
    {
      FileStateStore states;
      ASSERT_TRUE(states.Open());
      EXPECT_TRUE(states.SetFileState("C:\\after.txt", 4));
      EXPECT_EQ(states.GetFileState("C:\\after.txt"), 4);
      EXPECT_EQ(states.GetFileState("C:\\kept.txt"), 3);
    }
    {
      SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
      EXPECT_TRUE(LoadManifest(*manifest, ManifestStream("after", "C:\\after.txt")));
      EXPECT_EQ(manifest->GetManifestHash(), "after");
    }
    {
      ConfigurationStore store(false);
      ASSERT_FALSE(store.IsReadOnly());
      AddSet(store, "After", "22222222-2222-2222-2222-222222222222");
      EXPECT_TRUE(store.Save());
    }
    ConfigurationStore again(true);
    EXPECT_EQ(SetNames(again), (std::vector<wxString>{"After", "Kept"}));
  }

  std::string Linux(const std::string& name) const { return m_data + "/" + name; }

  std::string m_data;
};

TEST_F(LocalDatabaseFaultTest, EachFileLockedByAnotherProcessFailsClearlyLosesNothingAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(WriteContent());
  // A lock is waited for a fifth of a second here, not the stores' minute.
  sqlite_database_testing::SetBusyTimeout(200);

  struct Case {
    const char* file;
    std::function<void()> underLock;  // every write fails, and says so
  };
  const Case cases[] = {
      {"state.dat",
       [] {
         CapturingLog log;
         EXPECT_FALSE(PrepareStateDatabase()) << "a locked state.dat is not prepared";
         FileStateStore states;
         EXPECT_FALSE(states.Open() && states.SetFileState("C:\\during.txt", 5));
         EXPECT_TRUE(log.Contains("database is locked")) << "the failure names the lock";
       }},
      {"manifest.dat",
       [] {
         CapturingLog log;
         SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
         EXPECT_FALSE(manifest->IsOpen() && LoadManifest(*manifest, ManifestStream("during", "C:\\during.txt")));
         EXPECT_TRUE(log.Contains("database is locked")) << "the failure names the lock";
       }},
      {"conf.dat",
       [] {
         CapturingLog log;
         ConfigurationStore store(false);
         // Loaded empty, so read-only: no save may replace the sets.
         EXPECT_TRUE(store.IsReadOnly());
         EXPECT_TRUE(SetNames(store).empty());
         AddSet(store, "During", "33333333-3333-3333-3333-333333333333");
         EXPECT_FALSE(store.Save());
         EXPECT_TRUE(log.Contains("database is locked")) << "the failure names the lock";
       }},
  };
  std::vector<std::string> figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = platform::testing::ReadFileBytes(Linux(c.file));
    {
      ExclusiveLockHolder holder(Linux(c.file));
      ASSERT_TRUE(holder.WaitHeld()) << "sqlite3 took the lock";
      c.underLock();
      EXPECT_EQ(holder.Release(), 0);
    }
    EXPECT_EQ(platform::testing::ReadFileBytes(Linux(c.file)), bytes) << "the locked file is left as it was";
    ASSERT_NO_FATAL_FAILURE(ExpectContentKept());
    figures.push_back(std::string(c.file) + " locked by another process: refused, nothing lost, recovered");
  }
  sqlite_database_testing::SetBusyTimeout(-1);
  ASSERT_NO_FATAL_FAILURE(ExpectWritesWork());
  if (!HasFailure()) WriteFigures("database-faults-locked", figures);
}

TEST_F(LocalDatabaseFaultTest, AFullFileSystemFailsEveryGrowingWriteLosesNothingAndRecovers) {
  std::string why;
  platform::testing::EnterPrivateMountNamespace(why);
  const platform::testing::ScopedTmpfsMount mount(m_data, "2m");
  ASSERT_TRUE(mount.Mounted()) << mount.Why();
  ASSERT_NO_FATAL_FAILURE(WriteContent());

  // Every byte left taken by a filler, removed when the fault goes.
  const std::string filler = Linux("filler");
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

  std::vector<std::string> figures;
  {
    SCOPED_TRACE("state.dat");
    CapturingLog log;
    FileStateStore states;
    wxArrayString names;
    for (int i = 0; i < 5000; ++i) names.Add(wxString::Format("C:\\grown\\%s%d.txt", wxString('x', 200), i));
    EXPECT_FALSE(states.Open() && states.SetFileStates(names, 2, false)) << "a write that needs room fails";
    EXPECT_FALSE(log.Messages().empty()) << "and says why";
    figures.push_back("state.dat on a full file system: refused, nothing lost, recovered");
  }
  {
    SCOPED_TRACE("manifest.dat");
    CapturingLog log;
    SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
    EXPECT_FALSE(manifest->IsOpen() && LoadManifest(*manifest, LargeManifestStream(20000)));
    EXPECT_FALSE(log.Messages().empty());
    figures.push_back("manifest.dat on a full file system: refused, nothing lost, recovered");
  }
  {
    SCOPED_TRACE("conf.dat");
    CapturingLog log;
    ConfigurationStore store(false);
    EXPECT_EQ(SetNames(store), (std::vector<wxString>{"Kept"}));
    AddSet(store, "Grown", "44444444-4444-4444-4444-444444444444", 5000);
    EXPECT_FALSE(store.Save());
    EXPECT_FALSE(log.Messages().empty());
    figures.push_back("conf.dat on a full file system: refused, nothing lost, recovered");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectContentKept());

  std::filesystem::remove(filler);
  ASSERT_NO_FATAL_FAILURE(ExpectWritesWork());
  if (!HasFailure()) WriteFigures("database-faults-full", figures);
}

TEST_F(LocalDatabaseFaultTest, ALockThatEndsWithinTheBusyTimeOutIsWaitedOutWithoutAFailure) {
  ASSERT_NO_FATAL_FAILURE(WriteContent());
  struct Case {
    const char* file;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"state.dat",
       [] {
         FileStateStore states;
         return states.Open() && states.SetFileState("C:\\waited.txt", 6);
       }},
      {"manifest.dat",
       [] {
         SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
         return manifest->IsOpen() && LoadManifest(*manifest, ManifestStream("waited", "C:\\waited.txt"));
       }},
      {"conf.dat",
       [] {
         ConfigurationStore store(false);
         if (store.IsReadOnly()) return false;
         AddSet(store, "Waited", "55555555-5555-5555-5555-555555555555");
         return store.Save();
       }},
  };
  std::vector<std::string> figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ExclusiveLockHolder holder(Linux(c.file));
    ASSERT_TRUE(holder.WaitHeld()) << "sqlite3 took the lock";
    // The other process lets go a little later, well within the stores'
    // minute of waiting.
    std::thread releaser([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.SignalRelease();
    });
    CapturingLog log;
    EXPECT_TRUE(c.write()) << "the write waits for the lock and then succeeds";
    releaser.join();
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_FALSE(log.Contains("database is locked")) << "no failure was logged on the way";
    figures.push_back(std::string(c.file) + " locked briefly by another process: waited out, written");
  }
  FileStateStore states;
  ASSERT_TRUE(states.Open());
  EXPECT_EQ(states.GetFileState("C:\\waited.txt"), 6);
  SqliteManifestRef manifest = SqliteManifest::Create(kManifestPath, false);
  EXPECT_EQ(manifest->GetManifestHash(), "waited");
  ConfigurationStore store(true);
  EXPECT_EQ(SetNames(store), (std::vector<wxString>{"Kept", "Waited"}));
  if (!HasFailure()) WriteFigures("database-faults-brief-lock", figures);
}

}  // namespace local_database_fault_tests
}  // namespace
