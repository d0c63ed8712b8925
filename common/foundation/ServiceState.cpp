/*
 * Carries out the state changes in three independent groups: backup, restore and bandwidth test.
 * Each start of a phase or run first resets its whole group and then sets the new flags and
 * amounts, so nothing of the previous run remains. Backup and restore progress is capped at the
 * group's totals, which a reset sets to 0; totals must therefore be set or grown before progress
 * can count. Meters exist in every copy, but samples are added only in copies made with meters.
 */
#include "common/foundation/ServiceState.h"

#include <algorithm>
#include <limits>

namespace {

// Counters move by amounts taken from messages; a sum past the int64 range
// stops at its end instead of wrapping (or being undefined).
int64_t AddSaturated(int64_t counter, int64_t amount) {
  int64_t sum = 0;
  // The builtin returns true on overflow. That needs two operands of the same sign, so the sign of
  // the amount alone tells which end was passed: a counter 5 below the maximum plus 10 gives the
  // maximum.
  if (!__builtin_add_overflow(counter, amount, &sum)) return sum;
  return amount < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Progress is added first and capped after: a report that would pass the
// total leaves the counter at the total.
int64_t AddCapped(int64_t counter, int64_t amount, int64_t total) {
  // What exceeds the total is forgotten: at 90 of 100, adding 30 gives 100, and a later -20 gives
  // 80. There is no lower bound, so negative amounts can take the counter below 0.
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

// A copy without meters still gets real objects, so resets and getters can dereference the
// pointers without a null check.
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
  // Needs the four meters to exist already, as the resets call into them.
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
  // Each flag needs a place in a reset or it outlives its run. These 17, backup running, two of
  // the restore, one of the bandwidth test and the two network flags make up the 23 of kFlagCount.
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
  // Without the meter, the samples and the last rate stay readable after the test's counters and
  // running flag are cleared.
  if (withMeter) {
    m_bandwidthTestMeter->Reset(false);
    m_bandwidthTestRate = 0;
  }
  m_bandwidthTestBytes = 0;
  m_bandwidthTestAmount = 0;
  SetFlag(ServiceStateFlag::kBandwidthTestRunning, false);
}

// The positions are fixed by the snapshot's order. Values are stored without the cap, so a
// progress counter is held to its total again only by the next addition.
void ServiceState::SetSnapshotCounters(const std::array<int64_t, kSnapshotCounterCount>& counters) {
  m_bandwidthTestAmount = counters[0];
  m_prepareTotal = counters[1];
  m_fileTotal = counters[2];
  m_sendTotal = counters[3];
  m_restoreTotal = counters[4];
  m_bandwidthTestBytes = counters[5];
  m_preparedBytes = counters[6];
  m_sentBytes = counters[7];
  m_restoredBytes = counters[8];
}

void ServiceState::ResetAll() {
  ResetBandwidthTest(true);
  ResetBackup();
  ResetRestore();
}

// --- Rules -------------------------------------------------------------------------

void ServiceState::StartBackupPhase(ServiceStateFlag phase) {
  // The reset must come first: it clears the running flag and the phase flags, and would undo the
  // two lines below.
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
  // The three totals start equal and can then grow separately through the Grow methods.
  m_fileTotal = total;
  m_sendTotal = total;
}

void ServiceState::ApplyNetworkState(int64_t value64, int32_t value2) {
  // Only the exact value 1 means connected here, so 2 does not; for the internet flag any value
  // but 0 does, negative ones included.
  SetFlag(ServiceStateFlag::kNetworkConnected, value64 == 1);
  SetFlag(ServiceStateFlag::kInternetConnected, value2 != 0);
}

void ServiceState::StartRestore(bool internal, bool shown) {
  // This also sets the restore total to 0, so the total has to be given after this call; one set
  // earlier is lost.
  ResetRestore();
  SetFlag(ServiceStateFlag::kInternalRestore, internal);
  SetFlag(ServiceStateFlag::kRestoreShown, shown);
}

void ServiceState::StartBandwidthTest(int64_t amount) {
  ResetBandwidthTest(true);
  m_bandwidthTestAmount = amount;
  SetFlag(ServiceStateFlag::kBandwidthTestRunning, true);
}

// --- Progress and totals -----------------------------------------------------------

void ServiceState::AddPreparedBytes(int64_t bytes) {
  m_preparedBytes = AddCapped(m_preparedBytes, bytes, m_prepareTotal);
  // The meter gets the full amount even when the counter was capped: at 90 of 100, a report of 30
  // moves the counter by 10 but is sampled as 30.
  if (m_withMeters) m_prepareMeter->AddSample(bytes);
}

void ServiceState::AddSentBytes(int64_t bytes, bool timed) {
  m_sentBytes = AddCapped(m_sentBytes, bytes, m_sendTotal);
  if (m_withMeters && timed) m_sendMeter->AddSample(bytes);
}

void ServiceState::AddRestoredBytes(int64_t bytes) {
  m_restoredBytes = AddCapped(m_restoredBytes, bytes, m_restoreTotal);
  if (m_withMeters) m_restoreMeter->AddSample(bytes);
}

void ServiceState::AddBandwidthTestBytes(int64_t bytes) {
  // Unlike the other progress counters this one is not capped, so it can pass the test's amount.
  m_bandwidthTestBytes = AddSaturated(m_bandwidthTestBytes, bytes);
  if (m_withMeters) m_bandwidthTestMeter->AddSample(bytes);
}

// A larger total does not bring back progress that was cut off at the old one.
void ServiceState::GrowPrepareTotal(int64_t amount) { m_prepareTotal = AddSaturated(m_prepareTotal, amount); }

void ServiceState::GrowFileTotal(int64_t amount) { m_fileTotal = AddSaturated(m_fileTotal, amount); }

void ServiceState::GrowSendTotal(int64_t amount) { m_sendTotal = AddSaturated(m_sendTotal, amount); }

void ServiceState::GrowRestoreTotal(int64_t amount) { m_restoreTotal = AddSaturated(m_restoreTotal, amount); }

// --- Rates -------------------------------------------------------------------------

void ServiceState::UpdateRestoreRate() {
  // The comparison also holds when both are 0, as after a reset, so a restore without a total yet
  // shows a rate of 0.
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
