#include "common/foundation/ServiceState.h"

#include "common/settings/OptionsSettings.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/StatePipeMessage.h"

#include <algorithm>
#include <limits>

namespace {

// Counters move by amounts taken from messages; a sum past the int64 range
// stops at its end instead of wrapping (or being undefined).
int64_t AddSaturated(int64_t counter, int64_t amount) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(counter, amount, &sum)) return sum;
  return amount < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Progress is added first and capped after: a report that would pass the
// total leaves the counter at the total.
int64_t AddCapped(int64_t counter, int64_t amount, int64_t total) {
  return std::min(AddSaturated(counter, amount), total);
}

// The flags that the backup group's reset clears, besides backup running.
constexpr ServiceStateFlag kBackupGroupFlags[] = {
    ServiceStateFlag::kScanning,          ServiceStateFlag::kRecording,
    ServiceStateFlag::kDeletionPass,      ServiceStateFlag::kAwaitingBatchConfirmation,
    ServiceStateFlag::kBatchUpload,       ServiceStateFlag::kPreparing,
    ServiceStateFlag::kTotalsKnown,       ServiceStateFlag::kScanDone,
    ServiceStateFlag::kManifestReceiving, ServiceStateFlag::kFileStateCheck,
    ServiceStateFlag::kManifestSync,      ServiceStateFlag::kFileStateCheckDone,
    ServiceStateFlag::kPrepareThrottled,  ServiceStateFlag::kSendThrottled,
    ServiceStateFlag::kAwaitingChangeLog, ServiceStateFlag::kSnapshotActive,
    ServiceStateFlag::kSeedReport,
};

// The codes that only set or clear one flag.
struct FlagRule {
  int32_t code;
  ServiceStateFlag flag;
  bool value;
};

constexpr FlagRule kFlagRules[] = {
    {PipeCode::kBatchUploadStarted, ServiceStateFlag::kBatchUpload, true},
    {PipeCode::kBatchUploadEnded, ServiceStateFlag::kBatchUpload, false},
    {PipeCode::kDeletionPassStarted, ServiceStateFlag::kDeletionPass, true},
    {PipeCode::kDeletionPassEnded, ServiceStateFlag::kDeletionPass, false},
    {PipeCode::kRecordingStarted, ServiceStateFlag::kRecording, true},
    {PipeCode::kRecordingEnded, ServiceStateFlag::kRecording, false},
    {PipeCode::kPrepareStageFinished, ServiceStateFlag::kPreparing, false},
    {PipeCode::kBatchSent, ServiceStateFlag::kAwaitingBatchConfirmation, true},
    {PipeCode::kBatchConfirmed, ServiceStateFlag::kAwaitingBatchConfirmation, false},
    {PipeCode::kPrepareThrottled, ServiceStateFlag::kPrepareThrottled, true},
    {PipeCode::kPrepareFullSpeed, ServiceStateFlag::kPrepareThrottled, false},
    {PipeCode::kSendThrottled, ServiceStateFlag::kSendThrottled, true},
    {PipeCode::kSendFullSpeed, ServiceStateFlag::kSendThrottled, false},
    {PipeCode::kChangeLogWaitStarted, ServiceStateFlag::kAwaitingChangeLog, true},
    {PipeCode::kChangeLogWaitEnded, ServiceStateFlag::kAwaitingChangeLog, false},
    {PipeCode::kSnapshotStarted, ServiceStateFlag::kSnapshotActive, true},
    {PipeCode::kSnapshotDone, ServiceStateFlag::kSnapshotActive, false},
    {PipeCode::kSeedReportStarted, ServiceStateFlag::kSeedReport, true},
    {PipeCode::kSeedReportEnded, ServiceStateFlag::kSeedReport, false},
};

// The backup phase notifications, with the flag each one sets.
struct PhaseRule {
  int32_t code;
  ServiceStateFlag phase;
};

constexpr PhaseRule kPhaseRules[] = {
    {PipeCode::kScanStarted, ServiceStateFlag::kScanning},
    {PipeCode::kScanFinished, ServiceStateFlag::kScanDone},
    {PipeCode::kManifestSyncStarted, ServiceStateFlag::kManifestSync},
    {PipeCode::kManifestReceiving, ServiceStateFlag::kManifestReceiving},
    {PipeCode::kFileStateCheckStarted, ServiceStateFlag::kFileStateCheck},
    {PipeCode::kFileStateCheckSucceeded, ServiceStateFlag::kFileStateCheckDone},
};

std::unique_ptr<RateMeter> MakeMeter(bool withMeters, uint32_t entries) {
  return std::make_unique<RateMeter>(withMeters ? entries : 1);
}

}  // namespace

ServiceState::ServiceState(bool withMeters)
    : m_withMeters(withMeters),
      m_bandwidthTestMeter(MakeMeter(withMeters, kMeterEntries)),
      m_prepareMeter(MakeMeter(withMeters, kPrepareMeterEntries)),
      m_sendMeter(MakeMeter(withMeters, kMeterEntries)),
      m_restoreMeter(MakeMeter(withMeters, kMeterEntries)) {
  ResetAll();
  // Not part of any group: only code 79 changes them.
  SetFlag(ServiceStateFlag::kNetworkConnected, false);
  SetFlag(ServiceStateFlag::kInternetConnected, false);
}

// --- Resets ------------------------------------------------------------------------

void ServiceState::ResetBackup() {
  m_backupFileText.clear();
  m_transferText.clear();
  m_prepareMeter->Reset(false);
  m_sendMeter->Reset(false);
  m_backupRates.fill(0);
  m_prepareTotal = 0;
  m_fileTotal = 0;
  m_sendTotal = 0;
  m_preparedBytes = 0;
  m_sentBytes = 0;
  for (const ServiceStateFlag flag : kBackupGroupFlags) SetFlag(flag, false);
  SetFlag(ServiceStateFlag::kBackupRunning, false);
}

void ServiceState::ResetRestore() {
  m_restoreFileText.clear();
  m_restoreMeter->Reset(false);
  m_restoreRate = 0;
  m_restoreRate2 = 0;
  m_restoreTotal = 0;
  m_restoredBytes = 0;
  SetFlag(ServiceStateFlag::kRestoreShown, false);
  SetFlag(ServiceStateFlag::kInternalRestore, false);
}

void ServiceState::ResetBandwidthTest(bool withMeter) {
  if (withMeter) {
    m_bandwidthTestMeter->Reset(false);
    m_bandwidthTestRate = 0;
  }
  m_bandwidthTestBytes = 0;
  m_bandwidthTestAmount = 0;
  SetFlag(ServiceStateFlag::kBandwidthTestRunning, false);
}

void ServiceState::ResetAll() {
  ResetBandwidthTest(true);
  ResetBackup();
  ResetRestore();
}

// --- Rules -------------------------------------------------------------------------

void ServiceState::StartBackupPhase(ServiceStateFlag phase) {
  ResetBackup();
  SetFlag(ServiceStateFlag::kBackupRunning, true);
  SetFlag(phase, true);
}

void ServiceState::ApplyTotalsKnown(int64_t total) {
  ResetBackup();
  SetFlag(ServiceStateFlag::kTotalsKnown, true);
  SetFlag(ServiceStateFlag::kPreparing, true);
  SetFlag(ServiceStateFlag::kBackupRunning, true);
  m_prepareTotal = total;
  m_fileTotal = total;
  m_sendTotal = total;
}

void ServiceState::StartRestore(int32_t value2) {
  ResetRestore();
  if (value2 != 0) {
    // A restore the service runs for itself is shown only when the option
    // asks for it.
    SetFlag(ServiceStateFlag::kInternalRestore, true);
    SetFlag(ServiceStateFlag::kRestoreShown, GetShowInternalRestores());
  } else {
    SetFlag(ServiceStateFlag::kRestoreShown, true);
  }
}

void ServiceState::ApplyNetworkState(int64_t value64, int32_t value2) {
  SetFlag(ServiceStateFlag::kNetworkConnected, value64 == 1);
  SetFlag(ServiceStateFlag::kInternetConnected, value2 != 0);
}

void ServiceState::Apply(const PipeMessage& message) {
  const int32_t code = message.GetCode();
  const int64_t v = message.GetValue64();
  const int32_t w = message.GetValue2();

  for (const FlagRule& rule : kFlagRules) {
    if (rule.code != code) continue;
    SetFlag(rule.flag, rule.value);
    return;
  }
  for (const PhaseRule& rule : kPhaseRules) {
    if (rule.code != code) continue;
    StartBackupPhase(rule.phase);
    return;
  }

  switch (code) {
    case PipeCode::kBackupStarted:
    case PipeCode::kReservedBackupActive:
      ResetBackup();
      SetFlag(ServiceStateFlag::kBackupRunning, true);
      break;
    case PipeCode::kBackupEnded:
      ResetBackup();
      break;
    case PipeCode::kTotalsKnown:
      ApplyTotalsKnown(v);
      break;
    case PipeCode::kPrepareFile:
      m_backupFileText = message.GetText();
      break;
    case PipeCode::kPrepareFileCleared:
      m_backupFileText.clear();
      break;
    case PipeCode::kSendFile:
      m_transferText = message.GetText();
      break;
    case PipeCode::kSendFileCleared:
      m_transferText.clear();
      break;
    case PipeCode::kPrepareProgress:
      m_preparedBytes = AddCapped(m_preparedBytes, v, m_prepareTotal);
      if (m_withMeters) m_prepareMeter->AddSample(v);
      break;
    case PipeCode::kSendProgress:
      m_sentBytes = AddCapped(m_sentBytes, v, m_sendTotal);
      // A report without a time (value2 0) is a correction, not a sample.
      if (m_withMeters && w != 0) m_sendMeter->AddSample(v);
      break;
    case PipeCode::kFileAdded:
      m_fileTotal = AddSaturated(m_fileTotal, v);
      m_prepareTotal = AddSaturated(m_prepareTotal, v);
      break;
    case PipeCode::kSendTotalGrew:
      m_sendTotal = AddSaturated(m_sendTotal, v);
      break;
    case PipeCode::kRestoreStarted:
      StartRestore(w);
      break;
    case PipeCode::kRestoreEnded:
      ResetRestore();
      break;
    case PipeCode::kRestoreTotalKnown:
      m_restoreTotal = v;
      break;
    case PipeCode::kRestoreFile:
      m_restoreFileText = message.GetText();
      break;
    case PipeCode::kRestoreFileCleared:
      m_restoreFileText.clear();
      break;
    case PipeCode::kRestoreProgress:
      m_restoredBytes = AddCapped(m_restoredBytes, v, m_restoreTotal);
      if (m_withMeters) m_restoreMeter->AddSample(v);
      break;
    case PipeCode::kRestoreTotalGrew:
      m_restoreTotal = AddSaturated(m_restoreTotal, v);
      break;
    case PipeCode::kPrepareTotalGrew:
      m_prepareTotal = AddSaturated(m_prepareTotal, v);
      break;
    case PipeCode::kBandwidthTestStarted:
      ResetBandwidthTest(true);
      m_bandwidthTestAmount = v;
      SetFlag(ServiceStateFlag::kBandwidthTestRunning, true);
      break;
    case PipeCode::kBandwidthTestEnded:
      ResetBandwidthTest(false);
      break;
    case PipeCode::kBandwidthTestProgress:
      m_bandwidthTestBytes = AddSaturated(m_bandwidthTestBytes, v);
      if (m_withMeters) m_bandwidthTestMeter->AddSample(v);
      break;
    case PipeCode::kNetworkStateChanged:
      ApplyNetworkState(v, w);
      break;
    default:
      break;
  }
}

// --- Snapshot and rates ------------------------------------------------------------

std::unique_ptr<StatePipeMessage> ServiceState::ToPipeMessage() const {
  auto snapshot = std::make_unique<StatePipeMessage>();
  snapshot->AddText(m_backupFileText);
  snapshot->AddText(m_transferText);
  snapshot->AddText(m_restoreFileText);
  for (const int64_t counter : {m_bandwidthTestAmount, m_prepareTotal, m_fileTotal, m_sendTotal, m_restoreTotal,
                                m_bandwidthTestBytes, m_preparedBytes, m_sentBytes, m_restoredBytes}) {
    snapshot->AddValue(counter);
  }
  uint32_t flags = 0;
  for (size_t bit = 0; bit < kFlagCount; ++bit) {
    if (m_flags[bit]) flags |= 1u << bit;
  }
  snapshot->SetFlags(flags);
  return snapshot;
}

void ServiceState::UpdateRestoreRate() {
  m_restoreRate = m_restoredBytes >= m_restoreTotal ? 0 : m_restoreMeter->GetRate(kRateWindowMs);
}

void ServiceState::UpdateBandwidthTestRate() { m_bandwidthTestRate = m_bandwidthTestMeter->GetRate(kRateWindowMs); }

void ServiceState::AddIdleSamples() {
  if (!m_withMeters) return;
  m_bandwidthTestMeter->AddSample(0);
  m_prepareMeter->AddSample(0);
  m_sendMeter->AddSample(0);
  m_restoreMeter->AddSample(0);
}
