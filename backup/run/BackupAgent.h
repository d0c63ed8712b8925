// One backup run: the worker thread that takes the machine's selection to
// the servers and records how it went.
//
// The run keeps the machine awake, tells every client of the pipe what it
// is doing (generic messages on the broadcast queue), checks the change
// monitor, the state database and the servers' configuration, brings the
// manifest in line with the servers', takes the scan lock, refreshes the
// scan cache, selects and classifies the files, writes the map of backup
// sets, runs the prepare and send stages and compacts the databases. Its
// end always runs: the history row, generic 1, the release of the
// operation mutex, the transfer report and the look for a client update.
//
// A run is one ordered list of steps over a context of the run's own
// (BackupRunContext.h) and one finishing step that runs after whichever step
// ended it. The work of the steps lives in files of their own:
// BackupAgentSteps.cpp (the steps before the scan), BackupAgentManifest.cpp
// (the manifest synchronisation) and BackupAgentStages.cpp (the scan,
// selection, classification, map, snapshot and pipeline). The service's run
// control creates the agent after taking the operation mutex, and passes in
// what the run needs of the service (the privileges it holds); the agent's
// thread releases the mutex.
#pragma once

#include "backup/protocol/ServerConfigRequest.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "backup/run/RunResults.h"
#include "backup/run/SelectionScan.h"
#include "common/foundation/StoppableRun.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/PathSet.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/SeedDevices.h"
#include "common/state/HistoryStore.h"
#include "common/state/SqliteManifest.h"
#include "platform/handles.h"

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class BroadcastQueue;
struct BackupRunContext;
class ConfigurationStore;
class FileReleases;
class PipeMessageBase;
class ScanCache;
class SeedDeviceWriter;
class VssSession;

// Set index -> the component files of that set.
typedef VssComponentFileMap VssComponentFiles;

// The network monitor as the run reads it for its start and end lines.
class RunNetworkState {
 public:
  virtual ~RunNetworkState() = default;
  virtual bool IsConnected() = 0;
  virtual bool IsConnectedToInternet() = 0;
};

// What get_config answered, for the run's later steps.
struct ServerConfigAnswers {
  uint64_t latestClientVersion = 0;
  bool updateRequired = false;
  wxString updateUrl;
  wxString updateCommand;
  wxString updateHash;
  wxDateTime rebaseBefore;
  SeedStatusMap seedStatuses;
};

class BackupAgent : public StoppableRun {
 public:
  // Run reasons.
  static constexpr int32_t kReasonRequest = 1;
  static constexpr int32_t kReasonScheduled = 2;
  static constexpr int32_t kReasonAutomatic = 3;
  // State dataseedstate: no seed, requested, seeding, waiting until the
  // servers have loaded the devices.
  static constexpr int32_t kSeedNone = 0;
  static constexpr int32_t kSeedRequested = 1;
  static constexpr int32_t kSeedSeeding = 2;
  static constexpr int32_t kSeedWaitingForLoad = 3;
  static constexpr size_t kSeedKeyLength = 56;
  // The history message of a share that could not be connected (the
  // system error and the share), and of a manifest download whose record
  // sums differed from the computed ones (their count).
  static constexpr int64_t kShareUnreachableMessage = 20003;
  static constexpr int64_t kWrongRecordSumsMessage = 20028;

  // The operation mutex is a one-count semaphore that the starter holds;
  // the run releases it. The queue and the mutex are not owned.
  BackupAgent(BroadcastQueue* queue, HANDLE operationMutex, int32_t reason, int32_t argument);
  ~BackupAgent() override;

  // Injections: the waits of the retries and of the driver check (false:
  // interrupted by a stop request), and the network monitor (none: the
  // start and end lines leave its flags out).
  void SetSleepForTesting(std::function<bool(DWORD)> sleep) { m_sleep = std::move(sleep); }
  void SetNetworkState(RunNetworkState* network) { m_network = network; }
  // Whether the service obtained its backup and restore privileges at start,
  // as the service's start-up found; the run control passes it to each run
  // it makes. Without it (the default) the run ends with -25.
  void SetPrivilegesHeld(bool held) { m_privilegesHeld = held; }
  // Stops the service's build of the VSS file list under way, which holds
  // writers of its own, before the run takes its snapshot; the run control
  // passes its own. None: there is no build to stop.
  void SetStopVssFileListBuild(std::function<void()> stop) { m_stopVssFileListBuild = std::move(stop); }

  int32_t GetEncryptionTypeInUse() const { return m_encryptionType; }
  SqliteManifest* GetManifest() const { return m_manifest.get(); }

  // The steps before the scan (BackupAgentSteps.cpp).
  [[nodiscard]] int32_t CheckDriver();
  [[nodiscard]] int32_t FetchServerConfiguration(ServerConfigAnswers& answers);
  [[nodiscard]] int32_t PrepareDataSeed(SeedStatusMap& statuses, SeedDeviceMap& devices, MemoryBuffer& seedKey,
                                        std::unique_ptr<BlowfishKeySchedule>& seedSchedule, bool& seedEnded,
                                        bool& seedContinuing);
  void ConnectNetworkShares(PathSet& unreachable, PathSet& connected, HistoryMessageList& messages);
  [[nodiscard]] int32_t LoadConfiguration();
  [[nodiscard]] int32_t CheckMobileRules();
  [[nodiscard]] int32_t SyncChangeJournal();

  // The manifest synchronisation (BackupAgentManifest.cpp). The count of
  // wrong record sums of a download is added to `wrongSums`.
  [[nodiscard]] int32_t SynchronizeManifest(bool seedingToDevices, bool seedContinuing);
  int64_t GetWrongRecordSums() const { return m_wrongRecordSums; }

  // The scan, selection, classification, map, snapshot and pipeline
  // (BackupAgentStages.cpp).
  [[nodiscard]] int32_t RefreshScanCache(ScanCache& cache, PathSet& rescan, VssSession* snapshot,
                                         const VssComponentFiles& components, HistoryEntry& entry);
  // The selected roots that are not there (below no unreachable share) go
  // to `missing`.
  [[nodiscard]] int32_t SelectFiles(ScanCache& cache, const wxDateTime& startTime, RunFileSet& files,
                                    SetMembershipMap& membership, const PathSet& unreachableShares,
                                    MissingSelectionList& missing);
  void AddSetMembership(SetMembershipMap& membership, const wxString& path, uint16_t setIndex);
  void ClassifyFiles(RunFileSet& files, HistoryEntry& entry, RunDetails& details, PrepareList& prepare,
                     int64_t& totalBytes, int64_t& estimate, bool rebase, const RunFileSet& rollback,
                     const PathSet& unreachable, const SnapshotPathMap& snapshotPaths, int64_t snapshotTime);
  void WriteSimpleMap(const SetMembershipMap& membership, VssSession* snapshot);
  void TakeSnapshot(std::unique_ptr<VssSession>& snapshot, VssComponentFiles& components, bool& vssFailed);
  // `simpleMapSent` tells whether the map of backup sets reached the
  // servers.
  // A seeding run hands its seed writer (whose temporary directories the
  // prepare stage writes into) and its seed key; otherwise both are null.
  [[nodiscard]] int32_t RunPipeline(PrepareList& prepare, RunDetails& details, const SnapshotPathMap& snapshotPaths,
                                    VssSession* snapshot, const SeedDeviceMap& seedDevices,
                                    SeedDeviceWriter* seedWriter, const BlowfishKeySchedule* seedSchedule,
                                    bool& simpleMapSent);

  // The connection's periodic check during the transfers.
  [[nodiscard]] static int32_t MobileRulesCheck(void* agent);

 protected:
  ExitCode Entry() override;

 private:
  // One step of the run's list: false ends the run with the context's
  // result.
  using Step = bool (BackupAgent::*)(BackupRunContext& run);
  static const Step kRunSteps[];

  // The steps, then the finishing step; the run's result.
  [[nodiscard]] int32_t RunBackup();
  // The step's result, or -9 when the thread is asked to stop, as the
  // run's; true while that is 0.
  [[nodiscard]] bool Continue(BackupRunContext& run, int32_t stepResult) const;
  [[nodiscard]] bool StartRun(BackupRunContext& run);
  [[nodiscard]] bool CheckDriverStep(BackupRunContext& run);
  [[nodiscard]] bool PrepareStateStep(BackupRunContext& run);
  [[nodiscard]] bool ServerConfigurationStep(BackupRunContext& run);
  [[nodiscard]] bool ServerOsStep(BackupRunContext& run);
  [[nodiscard]] bool DataSeedStep(BackupRunContext& run);
  [[nodiscard]] bool NetworkSharesStep(BackupRunContext& run);
  [[nodiscard]] bool ConfigurationStep(BackupRunContext& run);
  [[nodiscard]] bool MobileRulesStep(BackupRunContext& run);
  [[nodiscard]] bool RescanAndRebaseStep(BackupRunContext& run);
  [[nodiscard]] bool ManifestStep(BackupRunContext& run);
  [[nodiscard]] bool ServerRebaseStep(BackupRunContext& run);
  [[nodiscard]] bool ChangeJournalStep(BackupRunContext& run);
  [[nodiscard]] bool SnapshotStep(BackupRunContext& run);
  [[nodiscard]] bool ScanLockStep(BackupRunContext& run);
  [[nodiscard]] bool ScanCacheStep(BackupRunContext& run);
  [[nodiscard]] bool WatchedPathsStep(BackupRunContext& run);
  [[nodiscard]] bool SelectionStep(BackupRunContext& run);
  // The snapshot's component files and the last component lists of the
  // sets it did not reach, with their sets.
  void AddComponentFiles(BackupRunContext& run);
  [[nodiscard]] bool FileStatesStep(BackupRunContext& run);
  [[nodiscard]] bool ClassificationStep(BackupRunContext& run);
  [[nodiscard]] bool NothingToDoStep(BackupRunContext& run);
  [[nodiscard]] bool StagesStep(BackupRunContext& run);
  [[nodiscard]] bool RecordingStep(BackupRunContext& run);
  // The end of every run: the history row, the release of the locks, the
  // end message and line, the transfer report and the update offer.
  void FinishRun(BackupRunContext& run);
  // The run's per-file lists given back once the history holds them, and
  // the freed heap with them.
  void ReleaseFileLists(BackupRunContext& run);
  // The connection's statistics and the wrong record sums into the history
  // row, which is saved; whether it was.
  [[nodiscard]] bool WriteHistory(BackupRunContext& run);
  // The bytes sent so far count for the next run after a standby or a lost
  // connection; any other end clears them.
  void KeepInterruptedSize(int32_t result);
  void Broadcast(int32_t code, int32_t value = 0, int64_t value64 = 0, int32_t value2 = 0,
                 const wxString& text = wxString());
  void BroadcastMessage(std::unique_ptr<PipeMessageBase> message);
  // False when the wait was cut short by a stop request.
  [[nodiscard]] bool Sleep(DWORD milliseconds);
  // The result, or -9 when the thread is asked to stop.
  [[nodiscard]] int32_t Checked(int32_t result) const;
  // The end lines' suffix with the network monitor's flags.
  wxString NetworkFlags() const;
  void ReportTransfers();
  void OfferClientUpdate(int32_t result, const ServerConfigAnswers& answers);
  // A seed requested or under way (state dataseedstate `seedState`): the
  // seed key, the target devices found and made ready, and the servers told
  // of them; 0, or the code that ends the run.
  [[nodiscard]] int32_t StartSeeding(int32_t seedState, const wxArrayString& targetList, SeedDeviceMap& devices,
                                     MemoryBuffer& seedKey, std::unique_ptr<BlowfishKeySchedule>& seedSchedule,
                                     bool& seedContinuing);
  // The machine's encryption type settled with the servers' (theirs taken,
  // or ours set on them): 0, or the code that ends the run.
  [[nodiscard]] int32_t SettleMachineEncryption(const wxString& region, const wxString& country);
  // The key schedules of the encryption type in use: 0, or the code that
  // ends the run.
  [[nodiscard]] int32_t LoadKeySchedules();
  // The retry loop shared by the manifest hash and the download.
  [[nodiscard]] int32_t WithManifestRetries(const std::function<int32_t()>& attempt, bool& stopped);

  int32_t m_argument;
  std::unique_ptr<ConfigurationStore> m_configuration;
  SqliteManifestRef m_manifest;
  ServerConnection m_connection;
  int32_t m_encryptionType;
  int64_t m_totalBytes = 0;
  BroadcastQueue* m_queue;
  HANDLE m_operationMutex;
  std::unique_ptr<BlowfishKeySchedule> m_blowfish;
  std::unique_ptr<AesKeySchedule> m_aes;
  int32_t m_reason;

  std::function<bool(DWORD)> m_sleep;
  RunNetworkState* m_network = nullptr;
  bool m_privilegesHeld = false;
  std::function<void()> m_stopVssFileListBuild;
  int64_t m_wrongRecordSums = 0;
  // The send stages' last batches still letting go of their files; waited
  // for at the run's end, after its end is reported.
  std::unique_ptr<FileReleases> m_fileReleases;
};
