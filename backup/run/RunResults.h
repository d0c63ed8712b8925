// The results of the backup run and of its stages, as the run reports them
// to the clients and to the history row. 0 is success. A run that ends
// because it was asked to stop reports the foundation's stop code
// (foundation_result::kResultStopped, -9) until it has read its stored
// reason; the codes the protocol's requests and connections return
// (protocol_result) pass through as they are. Each code is defined here
// once, named by what it means.
#pragma once

// The stop code every stage returns is the foundation's; the connection's
// failures and the servers' numbers are the protocol's.
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/FoundationResults.h"

#include <cstdint>

namespace run_result {

// The state database could not be opened, or could not record the file
// states of files the servers now hold.
constexpr int32_t kResultStateDatabaseFailed = -3;
// No encryption type is known for the machine.
constexpr int32_t kResultNoEncryptionType = -8;
// A locked file's snapshot could not be made.
constexpr int32_t kResultSnapshotFailed = -11;
// A file was locked by another program: the prepare stage skipped it.
constexpr int32_t kResultLockedFile = -15;
// A file could not be opened for reading.
constexpr int32_t kResultOpenFailed = -16;
// The configuration could not be loaded.
constexpr int32_t kResultConfigurationUnavailable = -21;
// The manifest could not be loaded, or could not record files the servers
// now hold.
constexpr int32_t kResultManifestUnavailable = -22;
// The service does not hold its backup and restore privileges.
constexpr int32_t kResultPrivilegesMissing = -25;
// A locked file on a volume without snapshots (not NTFS).
constexpr int32_t kResultLockedNoNtfs = -27;
// The run was stopped because the machine goes to standby.
constexpr int32_t kResultStandbyStop = -29;
// An encrypted file, and no support to read it raw.
constexpr int32_t kResultEncryptedWithoutSupport = -31;
// The servers do not serve a server edition of the system.
constexpr int32_t kResultServerOs = -33;
// Writing to the seed devices failed.
constexpr int32_t kResultSeedWriteFailed = -38;
// The data seed's state forbids a run.
constexpr int32_t kResultSeedFrozen = -39;
// A data seed needs a key of the user's own.
constexpr int32_t kResultSeedNeedsUserKey = -40;
// The seed on the devices is not the one the servers expect.
constexpr int32_t kResultSeedMismatch = -42;
// A network share of the selection could not be reached.
constexpr int32_t kResultShareUnreachable = -43;
// A seed device is missing, or can't be used.
constexpr int32_t kResultSeedDeviceMissing = -44;
constexpr int32_t kResultSeedDeviceUnusable = -45;
// The encryption type needs a user key and there is none.
constexpr int32_t kResultNoUserKey = -46;
// The mobile-network rules: no automatic run on a mobile network, and the
// run is larger than a mobile network may carry.
constexpr int32_t kResultMobileNoAutomatic = -48;
constexpr int32_t kResultMobileTooLarge = -49;
// What was read can't be used: an answer without a field it must carry, a
// file's attributes or backup state.
constexpr int32_t kResultUnusableData = -252;
// A stage thread could not be made.
constexpr int32_t kResultNoThread = -254;

// The account's quota is used up.
constexpr int32_t kResultQuotaExceeded = 10;
// The servers want a newer client.
constexpr int32_t kResultUpdateRequired = 15;
// The servers' exchange broke off in a way no retry mends.
constexpr int32_t kResultProtocolBroken = 20;

// The servers hold another user key than the machine's ("MISMATCHED KEY").
constexpr int32_t kResultMismatchedKey = static_cast<int32_t>(0x80000018u);

}  // namespace run_result
