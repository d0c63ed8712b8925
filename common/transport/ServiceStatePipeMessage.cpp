/*
 * Turns pipe messages into changes of a ServiceState, and a ServiceState back into a snapshot
 * message. A generic message is looked up by its code in two tables, one for codes that write a
 * single flag and one for backup phases; a hit ends the call, and the remaining codes go through a
 * switch onto the state's own methods. The snapshot pair carries texts, counters and flags by
 * position alone, so its writer and its reader must keep the same order. Nothing is remembered
 * between calls except in the state itself.
 */
#include "common/transport/ServiceStatePipeMessage.h"

#include "common/foundation/ServiceState.h"
#include "common/settings/OptionsSettings.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/StatePipeMessage.h"

#include <vector>

namespace {

// The codes that only set or clear one flag.
struct FlagRule {
  int32_t code;
  ServiceStateFlag flag;
  bool value;
};

// The tables are searched before the switch, so an entry here hides a case or a phase rule with
// the same code. kPreparing has only a clearing entry: the flag comes up together with the totals,
// through kTotalsKnown in the switch.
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

// Kept apart from kFlagRules because a phase does more than set its flag: it also drops the
// backup's earlier texts, counters and flags. Scanning after a manifest sync leaves only the
// running flag and kScanning.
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

void ApplyPipeMessage(ServiceState& state, const PipeMessage& message) {
  // What the two values mean depends on the code: v is an amount of bytes for kSendProgress, but a
  // network indicator for kNetworkStateChanged.
  const int32_t code = message.GetCode();
  const int64_t v = message.GetValue64();
  const int32_t w = message.GetValue2();

  for (const FlagRule& rule : kFlagRules) {
    if (rule.code != code) continue;
    state.SetFlag(rule.flag, rule.value);
    return;
  }
  for (const PhaseRule& rule : kPhaseRules) {
    if (rule.code != code) continue;
    state.StartBackupPhase(rule.phase);
    return;
  }

  switch (code) {
    case PipeCode::kBackupStarted:
    case PipeCode::kReservedBackupActive:
      // The reset has to come first, as it clears kBackupRunning too; kBackupEnded relies on that
      // and calls nothing else.
      state.ResetBackup();
      state.SetFlag(ServiceStateFlag::kBackupRunning, true);
      break;
    case PipeCode::kBackupEnded:
      state.ResetBackup();
      break;
    case PipeCode::kTotalsKnown:
      // One amount sets the prepare, file and send totals alike and puts the progress back to 0:
      // after 5000, all three totals are 5000.
      state.ApplyTotalsKnown(v);
      break;
    case PipeCode::kPrepareFile:
      state.SetBackupFileText(message.GetText());
      break;
    case PipeCode::kPrepareFileCleared:
      state.SetBackupFileText(wxString());
      break;
    case PipeCode::kSendFile:
      state.SetTransferText(message.GetText());
      break;
    case PipeCode::kSendFileCleared:
      state.SetTransferText(wxString());
      break;
    case PipeCode::kPrepareProgress:
      state.AddPreparedBytes(v);
      break;
    // The amount may be negative: 300 sent bytes followed by a report of -100 leave 200.
    case PipeCode::kSendProgress:
      // A report without a time (value2 0) is a correction, not a sample.
      state.AddSentBytes(v, w != 0);
      break;
    case PipeCode::kFileAdded:
      // The send total is not touched, as it grows by its own message: with all totals at 1000, a
      // file of 50 gives 1050 for files and preparing and 1000 for sending.
      state.GrowFileTotal(v);
      state.GrowPrepareTotal(v);
      break;
    case PipeCode::kSendTotalGrew:
      state.GrowSendTotal(v);
      break;
    case PipeCode::kRestoreStarted: {
      // A restore the service runs for itself (value2 not 0) is shown only
      // when the option asks for it; only then is the option read.
      const bool internal = w != 0;
      state.StartRestore(internal, !internal || GetShowInternalRestores());
      break;
    }
    case PipeCode::kRestoreEnded:
      state.ResetRestore();
      break;
    case PipeCode::kRestoreTotalKnown:
      state.SetRestoreTotal(v);
      break;
    case PipeCode::kRestoreFile:
      state.SetRestoreFileText(message.GetText());
      break;
    case PipeCode::kRestoreFileCleared:
      state.SetRestoreFileText(wxString());
      break;
    case PipeCode::kRestoreProgress:
      state.AddRestoredBytes(v);
      break;
    case PipeCode::kRestoreTotalGrew:
      state.GrowRestoreTotal(v);
      break;
    case PipeCode::kPrepareTotalGrew:
      state.GrowPrepareTotal(v);
      break;
    case PipeCode::kBandwidthTestStarted:
      state.StartBandwidthTest(v);
      break;
    case PipeCode::kBandwidthTestEnded:
      // With false the amount, the bytes and the flag go, but the meter and the last rate stay
      // until the next start.
      state.ResetBandwidthTest(false);
      break;
    case PipeCode::kBandwidthTestProgress:
      state.AddBandwidthTestBytes(v);
      break;
    case PipeCode::kNetworkStateChanged:
      // The values are judged separately: only v equal to 1 means network, while any w other than
      // 0 means internet.
      state.ApplyNetworkState(v, w);
      break;
    default:
      break;
  }
}

// --- Assigning a snapshot ---------------------------------------------------------


void AssignPipeMessage(ServiceState& state, const StatePipeMessage& snapshot) {
  const std::vector<wxString>& texts = snapshot.GetTexts();
  const std::vector<int64_t>& values = snapshot.GetValues();
  // Returns a copy, because a missing position yields a temporary that a reference would outlive.
  const auto text = [&texts](size_t at) { return at < texts.size() ? texts[at] : wxString(); };

  // The backup and restore groups start afresh: texts, rates, and their
  // meters reset without force. The bandwidth test's meter and rate are
  // left alone: a snapshot during a test must not lose its samples.
  state.ResetBackup();
  state.ResetRestore();
  state.SetBackupFileText(text(0));
  state.SetTransferText(text(1));
  state.SetRestoreFileText(text(2));
  // A shorter list leaves the rest at 0; further entries are ignored.
  std::array<int64_t, ServiceState::kSnapshotCounterCount> counters{};
  for (size_t at = 0; at < counters.size() && at < values.size(); ++at) counters[at] = values[at];
  // Position 0 is the bandwidth test's amount and position 5 its bytes, as in the list
  // ServiceStateToPipeMessage writes.
  state.SetSnapshotCounters(counters);

  // Last: the resets above clear flags of their own.
  const uint32_t flags = snapshot.GetFlags();
  for (size_t bit = 0; bit < ServiceState::kFlagCount; ++bit) {
    // Clear bits are written as well as set ones; that is what removes flags the two resets leave
    // alone, such as the network's. Bits from kFlagCount upwards are ignored.
    state.SetFlag(static_cast<ServiceStateFlag>(bit), (flags >> bit) & 1u);
  }
}

// --- Snapshot ----------------------------------------------------------------------

std::unique_ptr<StatePipeMessage> ServiceStateToPipeMessage(const ServiceState& state) {
  auto snapshot = std::make_unique<StatePipeMessage>();
  snapshot->AddText(state.GetBackupFileText());
  snapshot->AddText(state.GetTransferText());
  snapshot->AddText(state.GetRestoreFileText());
  // The position is a counter's only key, so moving an entry here would make the receiver store
  // amounts in the wrong counters.
  for (const int64_t counter :
       {state.GetBandwidthTestAmount(), state.GetPrepareTotal(), state.GetFileTotal(), state.GetSendTotal(),
        state.GetRestoreTotal(), state.GetBandwidthTestBytes(), state.GetPreparedBytes(), state.GetSentBytes(),
        state.GetRestoredBytes()}) {
    snapshot->AddValue(counter);
  }
  uint32_t flags = 0;
  for (size_t bit = 0; bit < ServiceState::kFlagCount; ++bit) {
    // A flag's enum value is its bit number, so kFlagCount must not exceed 32, the width of this
    // word.
    if (state.GetFlag(static_cast<ServiceStateFlag>(bit))) flags |= 1u << bit;
  }
  snapshot->SetFlags(flags);
  return snapshot;
}
