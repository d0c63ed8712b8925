// The status model of the service: what the backup, the restore and the
// bandwidth test are doing, how far they are, and a few switches.
//
// The service keeps one inside its pipe transport's broadcast queue: every
// generic message it broadcasts is applied to it first, and a client that
// connects receives the whole state as one snapshot. Each user-interface
// program keeps a copy, fills it from that snapshot and then applies the
// same messages by the same rules, so all copies agree. The rules and the
// snapshot read the transport's codes and messages, so they live with the
// transport (common/transport/ServiceStatePipeMessage.h); the model offers
// them the changes below, in its own terms.
// Only copies made with meters (the service's and the configurator's) feed
// the four rate meters; the others get one-entry meters that stay empty.
//
// The snapshot carries the three texts, the nine counters and the flags as
// bits of one word (the bits are the ServiceStateFlag values, bits 23 to 31
// zero); the rates and the meters stay behind.
//
// The object has no lock: its owner serialises every call (the service
// applies and snapshots under the broadcast queue's lock).
#pragma once

#include "common/foundation/RateMeter.h"

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <memory>

// The flags, by their bit in the snapshot's flag word; each is named for
// the generic notification that sets it.
enum class ServiceStateFlag : uint32_t {
  kBackupRunning = 0,          // set by 0, 2-6, 8, 9, 10; cleared by 1
  kRestoreShown = 1,           // 51 (see StartRestore); cleared by 52
  kScanning = 2,               // 3
  kRecording = 3,              // 34 / 35
  kDeletionPass = 4,           // 32 / 33
  kAwaitingBatchConfirmation = 5,  // 39 / 40
  kBatchUpload = 6,            // 24 / 25
  kPreparing = 7,              // 10 / 36
  kTotalsKnown = 8,            // 10
  kScanDone = 9,               // 4
  kManifestReceiving = 10,     // 6
  kFileStateCheck = 11,        // 8
  kManifestSync = 12,          // 5
  kFileStateCheckDone = 13,    // 9
  kPrepareThrottled = 14,      // 58 / 60
  kSendThrottled = 15,         // 59 / 61
  kAwaitingChangeLog = 16,     // 68 / 69
  kBandwidthTestRunning = 17,  // 72 / 73
  kNetworkConnected = 18,      // 79 with value64 1
  kInternetConnected = 19,     // 79 with value2 not 0
  kSnapshotActive = 20,        // 82 / 83
  kInternalRestore = 21,       // 51 with value2 not 0; cleared by 52
  kSeedReport = 22,            // 93 / 94
};

class ServiceState {
 public:
  static constexpr size_t kFlagCount = 23;
  // Ring sizes of the meters of a copy with meters.
  static constexpr uint32_t kMeterEntries = 65536;
  static constexpr uint32_t kPrepareMeterEntries = 1024;
  // The window the kept rates are taken over.
  static constexpr int32_t kRateWindowMs = 5000;

  explicit ServiceState(bool withMeters);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // --- The changes the notifications' rules make ---
  // Counters move by sums that stop at the ends of the int64 range instead
  // of wrapping; progress stops at its total.

  void SetFlag(ServiceStateFlag flag, bool value) { m_flags[static_cast<size_t>(flag)] = value; }

  // Each group starts afresh: its texts, counters, meters, rates and flags
  // cleared. The bandwidth test's meter and rate only with `withMeter`.
  void ResetBackup();
  void ResetRestore();
  void ResetBandwidthTest(bool withMeter);

  // A backup phase notification: the backup group starts afresh with the
  // backup running and the phase's flag set.
  void StartBackupPhase(ServiceStateFlag phase);
  // The backup group starts afresh, preparing, with the three totals set.
  void ApplyTotalsKnown(int64_t total);
  void ApplyNetworkState(int64_t value64, int32_t value2);
  // The restore group starts afresh; `internal` marks a restore the service
  // runs for itself, `shown` one the windows show.
  void StartRestore(bool internal, bool shown);
  // The bandwidth-test group starts afresh, running, for `amount` bytes.
  void StartBandwidthTest(int64_t amount);

  void SetBackupFileText(const wxString& text) { m_backupFileText = text; }
  void SetTransferText(const wxString& text) { m_transferText = text; }
  void SetRestoreFileText(const wxString& text) { m_restoreFileText = text; }

  // Progress, each a sample of its meter in a copy with meters; a sent
  // amount that is not `timed` is a correction, not a sample.
  void AddPreparedBytes(int64_t bytes);
  void AddSentBytes(int64_t bytes, bool timed);
  void AddRestoredBytes(int64_t bytes);
  void AddBandwidthTestBytes(int64_t bytes);

  void GrowPrepareTotal(int64_t amount);
  void GrowFileTotal(int64_t amount);
  void GrowSendTotal(int64_t amount);
  void GrowRestoreTotal(int64_t amount);
  void SetRestoreTotal(int64_t total) { m_restoreTotal = total; }
  // The nine counters of a state snapshot in its order: the bandwidth
  // test's amount, the prepare, file, send and restore totals, then the
  // bandwidth test's, prepared, sent and restored bytes. Taken as they
  // are: no meter records a sample of them.
  static constexpr size_t kSnapshotCounterCount = 9;
  void SetSnapshotCounters(const std::array<int64_t, kSnapshotCounterCount>& counters);

  // The restore rate: the restore meter's rate over the rate window, 0 once
  // the restored bytes have reached the restore total.
  void UpdateRestoreRate();
  // The bandwidth-test rate: the bandwidth-test meter's rate over the window.
  void UpdateBandwidthTestRate();
  // Records 0 bytes in each meter, so the rates fall while nothing moves.
  void AddIdleSamples();

  bool HasMeters() const { return m_withMeters; }

  const wxString& GetBackupFileText() const { return m_backupFileText; }
  const wxString& GetTransferText() const { return m_transferText; }
  const wxString& GetRestoreFileText() const { return m_restoreFileText; }

  const RateMeter& GetBandwidthTestMeter() const { return *m_bandwidthTestMeter; }
  const RateMeter& GetPrepareMeter() const { return *m_prepareMeter; }
  const RateMeter& GetSendMeter() const { return *m_sendMeter; }
  const RateMeter& GetRestoreMeter() const { return *m_restoreMeter; }

  float GetBandwidthTestRate() const { return m_bandwidthTestRate; }
  float GetRestoreRate() const { return m_restoreRate; }
  // The rates the backup's and the restore's transfer code keep here: three
  // of the backup (index 0 to 2), cleared with the backup, and a second one
  // of the restore, cleared with the restore.
  static constexpr size_t kBackupRateCount = 3;
  float GetBackupRate(size_t index) const { return m_backupRates.at(index); }
  void SetBackupRate(size_t index, float rate) { m_backupRates.at(index) = rate; }
  float GetRestoreRate2() const { return m_restoreRate2; }
  void SetRestoreRate2(float rate) { m_restoreRate2 = rate; }

  int64_t GetBandwidthTestAmount() const { return m_bandwidthTestAmount; }
  int64_t GetPrepareTotal() const { return m_prepareTotal; }
  int64_t GetFileTotal() const { return m_fileTotal; }
  int64_t GetSendTotal() const { return m_sendTotal; }
  int64_t GetRestoreTotal() const { return m_restoreTotal; }
  int64_t GetBandwidthTestBytes() const { return m_bandwidthTestBytes; }
  int64_t GetPreparedBytes() const { return m_preparedBytes; }
  int64_t GetSentBytes() const { return m_sentBytes; }
  int64_t GetRestoredBytes() const { return m_restoredBytes; }

  bool GetFlag(ServiceStateFlag flag) const { return m_flags[static_cast<size_t>(flag)]; }

 private:
  void ResetAll();

  const bool m_withMeters;

  wxString m_backupFileText;
  wxString m_transferText;
  wxString m_restoreFileText;

  std::unique_ptr<RateMeter> m_bandwidthTestMeter;
  std::unique_ptr<RateMeter> m_prepareMeter;
  std::unique_ptr<RateMeter> m_sendMeter;
  std::unique_ptr<RateMeter> m_restoreMeter;

  float m_bandwidthTestRate = 0;
  std::array<float, kBackupRateCount> m_backupRates{};
  float m_restoreRate = 0;
  float m_restoreRate2 = 0;

  int64_t m_bandwidthTestAmount = 0;
  int64_t m_prepareTotal = 0;
  int64_t m_fileTotal = 0;
  int64_t m_sendTotal = 0;
  int64_t m_restoreTotal = 0;
  int64_t m_bandwidthTestBytes = 0;
  int64_t m_preparedBytes = 0;  // never above the prepare total
  int64_t m_sentBytes = 0;      // never above the send total
  int64_t m_restoredBytes = 0;  // never above the restore total

  std::array<bool, kFlagCount> m_flags{};
};
