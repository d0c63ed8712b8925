// The service state model's side of the pipe: the rules that fold a generic
// message into the state, and the snapshot a new client receives. They live
// with the transport, whose codes and messages they read, while the model
// itself stays below it.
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

}  // namespace

// --- Rules -------------------------------------------------------------------------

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

// --- Snapshot ----------------------------------------------------------------------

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
