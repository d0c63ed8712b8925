// The wire codes of the pipe protocol: the generic message's command,
// notification and reply codes, and the type codes of the typed messages.
//
// A generic message's code is also its frame's type code, so the two share
// one space. The same generic code can be a command (client to service) and
// a notification (service to every client): the direction tells them apart,
// because the service treats every generic message it receives as a command
// and a client treats every one as a notification or a reply. Those codes
// have a name for each meaning here, with the same value.
//
// Fields a code does not name are 0 or empty and are ignored by receivers.
#pragma once

#include <cstdint>

namespace PipeCode {

// --- Commands: client to service ---------------------------------------------

// value: 1 show the status window, -1 do not, 0 default. Starts a backup now.
constexpr int32_t kStartBackup = 0;
constexpr int32_t kStopBackup = 1;
// Runs the restores queued beforehand as rows of the state database.
constexpr int32_t kRunRestores = 51;
constexpr int32_t kStopRestore = 52;
// Answered with a LoginTokenResultPipeMessage.
constexpr int32_t kRequestLoginToken = 64;
// value64: the option pelufactor's new value (its low 32 bits).
constexpr int32_t kSetPeluFactor = 71;
constexpr int32_t kStartBandwidthTest = 72;
constexpr int32_t kStopBandwidthTest = 73;
// value64: the user's bandwidth setting.
constexpr int32_t kSetBandwidth = 75;
// text: the file to write the user's own key into; administrators only.
constexpr int32_t kExtractKey = 80;
// value2: 1 forces a rescan. Builds the open-file (VSS) file list.
constexpr int32_t kBuildVssFileList = 84;
// value64: the id of the system-state restore request.
constexpr int32_t kStartSystemStateRestore = 85;
constexpr int32_t kStopSystemStateRestore = 86;
// Answered with kCancelDataSeedProgress and kCancelDataSeedResult.
constexpr int32_t kCancelDataSeed = 90;
constexpr int32_t kClearSeedComplete = 91;
// Answered with kDataSeedAbandoned.
constexpr int32_t kAbandonDataSeed = 99;

// --- Replies: service to the asking client only ----------------------------------

// value: 0 on success, else the failure code of the servers' reply.
constexpr int32_t kCancelDataSeedResult = 92;
// value: -43 when connecting the share failed, else 0; value2: the
// connection attempt's result; text: the share's path.
constexpr int32_t kValidateShareCredentialsResult = 97;
// value64: the step reached (1 the cancellation begins, 2 the servers are asked).
constexpr int32_t kCancelDataSeedProgress = 98;
// value: 0.
constexpr int32_t kDataSeedAbandoned = 100;

// --- Notifications: service to every client --------------------------------------

// value: the start argument; value2: the run's reason (1 pipe request,
// 2 scheduled, 3 automatic or retry).
constexpr int32_t kBackupStarted = 0;
// value: the run's result (or its stop reason); value64: bytes backed up;
// value2: files backed up; text: "s" or empty.
constexpr int32_t kBackupEnded = 1;
constexpr int32_t kScanStarted = 3;
constexpr int32_t kScanFinished = 4;
constexpr int32_t kManifestSyncStarted = 5;
// value64: the manifest's length in bytes.
constexpr int32_t kManifestReceiving = 6;
constexpr int32_t kFileStateCheckStarted = 8;
constexpr int32_t kFileStateCheckSucceeded = 9;
// value64: total bytes the run will process.
constexpr int32_t kTotalsKnown = 10;
// text: the path of the file being prepared.
constexpr int32_t kPrepareFile = 11;
constexpr int32_t kPrepareFileCleared = 12;
// text: the name of the file being sent.
constexpr int32_t kSendFile = 13;
constexpr int32_t kSendFileCleared = 14;
// value64: bytes since the last report; value2: milliseconds since then.
constexpr int32_t kPrepareProgress = 16;
// value64: bytes since the last report (negative takes back a failed
// attempt's bytes); value2: milliseconds since then, 0 for no timed sample.
constexpr int32_t kSendProgress = 17;
// value64: bytes added to the amount to prepare and to the overall amount.
constexpr int32_t kFileAdded = 18;
// value64: bytes added to the amount to send.
constexpr int32_t kSendTotalGrew = 19;
constexpr int32_t kBatchUploadStarted = 24;
constexpr int32_t kDeletionPassStarted = 32;
constexpr int32_t kDeletionPassEnded = 33;
constexpr int32_t kRecordingStarted = 34;
constexpr int32_t kRecordingEnded = 35;
constexpr int32_t kPrepareStageFinished = 36;
constexpr int32_t kBatchSent = 39;
constexpr int32_t kBatchConfirmed = 40;
// value2: the served restore request's flag.
constexpr int32_t kRestoreStarted = 51;
// value: the run's result; value64: bytes restored; value2: files restored.
constexpr int32_t kRestoreEnded = 52;
// value64: total bytes of the restore.
constexpr int32_t kRestoreTotalKnown = 53;
// text: the file being restored.
constexpr int32_t kRestoreFile = 54;
constexpr int32_t kRestoreFileCleared = 55;
// value64: bytes since the last report; value2: milliseconds since then.
constexpr int32_t kRestoreProgress = 56;
// value64: bytes added to the restore total.
constexpr int32_t kRestoreTotalGrew = 57;
constexpr int32_t kPrepareThrottled = 58;
constexpr int32_t kSendThrottled = 59;
constexpr int32_t kPrepareFullSpeed = 60;
constexpr int32_t kSendFullSpeed = 61;
constexpr int32_t kChangeLogWaitStarted = 68;
constexpr int32_t kChangeLogWaitEnded = 69;
// value64: bytes added to the amount to prepare.
constexpr int32_t kPrepareTotalGrew = 70;
// value64: the test's size in bytes.
constexpr int32_t kBandwidthTestStarted = 72;
// value: the test's result.
constexpr int32_t kBandwidthTestEnded = 73;
// value64: bytes of the test sent since the last report.
constexpr int32_t kBandwidthTestProgress = 74;
// value64: 1 with network connectivity, else 0; value2: 1 with internet
// connectivity, else 0.
constexpr int32_t kNetworkStateChanged = 79;
constexpr int32_t kSnapshotStarted = 82;
constexpr int32_t kSnapshotDone = 83;
constexpr int32_t kSystemStateRestoreStarted = 85;
// value: its result.
constexpr int32_t kSystemStateRestoreEnded = 86;
// value64: progress in percent.
constexpr int32_t kSystemStateRestoreProgress = 87;
constexpr int32_t kSeedReportStarted = 93;
constexpr int32_t kSeedReportEnded = 94;
constexpr int32_t kHistoryWritten = 95;

// --- Valid generic codes that no program sends ------------------------------------

// A receiver accepts them as generic messages; the state model gives 2 the
// meaning of an active backup and 25 that of the end of a batch upload.
constexpr int32_t kReservedBackupActive = 2;
constexpr int32_t kReserved7 = 7;
constexpr int32_t kReserved15 = 15;
constexpr int32_t kBatchUploadEnded = 25;

// The highest code a frame may carry; every code above it, and every
// negative one, forms no message.
constexpr int32_t kHighest = 102;

}  // namespace PipeCode

// The type codes of the typed messages, each one class's frame code.
namespace PipeTypeCode {

constexpr int32_t kUpdate = 21;
constexpr int32_t kLogin = 22;
constexpr int32_t kLoginResult = 23;
constexpr int32_t kEncryption = 63;
constexpr int32_t kLoginTokenResult = 65;
constexpr int32_t kState = 76;
constexpr int32_t kSetProxyAuthInfo = 78;
constexpr int32_t kSetNetworkSharePassword = 81;
constexpr int32_t kValidateShareCredentials = 96;
constexpr int32_t kGetMachinesResult = 101;
constexpr int32_t kGetMachines = 102;

}  // namespace PipeTypeCode
