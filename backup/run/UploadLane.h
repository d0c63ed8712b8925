// One batch the prepare stage handed over ahead of its turn (a large file
// it had ready early), uploaded on a data connection of its own while the
// send stage uploads the batches before it on the run's: a large file's
// fragments then go up while the small files are still being prepared and
// sent, rather than after them.
//
// The exchange is the upload's as always; only its "DONE" waits for the
// batch's turn (OpenTurn), once the servers confirmed every batch before
// it, so they commit the run's batches in the run's order and the
// manifest's running hash follows the same order at both ends. A lane whose
// turn never comes (the stage stops or fails first) ends without "DONE":
// the servers drop what it sent, and nothing of it is recorded.
//
// The lane makes one attempt. Its outcome goes to the send stage at the
// batch's turn, which takes it as the batch's first attempt and goes on
// from there with its rules for failures, on the run's connection.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/run/EncodedFileUpload.h"
#include "backup/run/RunDetails.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/WorkerThread.h"
#include "platform/handles.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>

class BroadcastQueue;

// What an upload of the batch said, with what it counted as sent and the
// adapters the send stage records from.
struct UploadAttempt {
  int32_t result = 0;
  int64_t sent = 0;
  std::unique_ptr<EncodedUploadBatch> uploads;
};

class UploadLane : public WorkerThread {
 public:
  // The account's texts and the run's details stay the caller's and outlive
  // the lane; the hosts and the pre-connect check come from the run's
  // connection, read here.
  struct Account {
    const wxString& user;
    const MemoryBuffer& password;
    const wxString& machineId;
    const wxString& userText;
  };
  UploadLane(const ServerConnection& run, const Account& account, EncodedFileBatch batch, BroadcastQueue* broadcast,
             RunDetails& details);
  // Stops the lane and waits for it.
  ~UploadLane() override;
  UploadLane(const UploadLane&) = delete;
  UploadLane& operator=(const UploadLane&) = delete;

  // Starts the upload on the lane's thread; false when the thread can't be
  // made (the batch then waits for its turn unsent).
  [[nodiscard]] bool Start();
  // The batches before this one are confirmed: its "DONE" may go.
  void OpenTurn();
  // Whether the lane's thread ran the upload.
  bool Started() const { return m_started; }

  // Once the lane has ended: the batch back, the attempt (none when it
  // never started), and the lane's transfer statistics added to the run's.
  EncodedFileBatch TakeBatch() { return std::move(m_batch); }
  UploadAttempt TakeAttempt() { return std::move(m_attempt); }
  void AddStatisticsTo(ServerConnection& run) const;

 protected:
  ExitCode Entry() override;

 private:
  class Turn : public ConfirmationTurn {
   public:
    explicit Turn(UploadLane& lane) : m_lane(lane) {}
    bool Wait() override;

   private:
    UploadLane& m_lane;
  };

  ServerConnection m_connection;
  Account m_account;
  EncodedFileBatch m_batch;
  BroadcastQueue* m_broadcast;
  RunDetails& m_details;
  HANDLE m_turnOpened;  // manual reset
  bool m_started = false;
  UploadAttempt m_attempt;
};
