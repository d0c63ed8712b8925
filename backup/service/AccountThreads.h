// The account operations that clients ask for over the pipe, each on a
// thread of its own so that server traffic never blocks the pipe thread:
// the sign-in (LoginThread), the web-site link (RequestLoginTokenThread),
// telling the servers the encryption type (SetEncryptionThread), the
// account's machine list (GetMachinesThread), the cancelling of a data seed
// (CancelDataSeedThread) and the check of a share's credentials
// (ValidateShareCredentialsThread).
//
// Each opens its own ServerConnection and answers only the asking client,
// through the pipe thread's connection queue; it keeps the connection's key
// and no pointer, so an answer for a client that has gone is dropped.
//
// Nobody waits for them (StartAccountThread hands them over and returns);
// the stop sequence asks those still running to stop and waits for them
// (StopAccountThreads), so none outlives the settings it uses.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/WorkerThread.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/PipeThread.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class LoginPipeMessage;

// The asking client: the pipe thread's connection queue and its key.
class PipeReplyTo {
 public:
  PipeReplyTo() = default;
  PipeReplyTo(BlockingQueue<ConnectionMessage>& queue, const PipeConnectionKey& key) : m_queue(&queue), m_key(key) {}
  void Post(std::unique_ptr<PipeMessageBase> message) const;

 private:
  BlockingQueue<ConnectionMessage>* m_queue = nullptr;
  PipeConnectionKey m_key;
};

// Runs the thread; it is ended and deleted by the run control of these
// threads (a finished one when the next one starts, the rest at the stop).
// False when it could not be started.
[[nodiscard]] bool StartAccountThread(std::unique_ptr<WorkerThread> thread);
// Asks every account thread still running to stop and waits for each.
void StopAccountThreads();

class LoginThread : public WorkerThread {
 public:
  // With an empty credential, the stored account's user name and no setup
  // flag, the stored password is used.
  LoginThread(const LoginPipeMessage& message, PipeReplyTo replyTo, std::vector<wxString> languages);
  ~LoginThread() override;

  // Posts the message to the asking client.
  void Reply(std::unique_ptr<PipeMessageBase> message);

 protected:
  ExitCode Entry() override;

 private:
  [[nodiscard]] int32_t SignIn();
  void Answer(int32_t result);

  PipeReplyTo m_replyTo;
  wxString m_userName;
  MemoryBuffer m_credential;
  bool m_setup;
  wxString m_machineToReplace;
  std::vector<wxString> m_languages;

  // What the answer carries so far.
  int64_t m_quota = 0;
  int64_t m_quotaUsed = 0;
  int32_t m_encryptionType = 0;
  MemoryBuffer m_downloadedKey;
};

class RequestLoginTokenThread : public WorkerThread {
 public:
  explicit RequestLoginTokenThread(PipeReplyTo replyTo);
  ~RequestLoginTokenThread() override;

 protected:
  ExitCode Entry() override;

 private:
  PipeReplyTo m_replyTo;
};

class SetEncryptionThread : public WorkerThread {
 public:
  SetEncryptionThread() = default;
  ~SetEncryptionThread() override;

 protected:
  ExitCode Entry() override;
};

class GetMachinesThread : public WorkerThread {
 public:
  GetMachinesThread(const GetMachinesPipeMessage& message, PipeReplyTo replyTo);
  ~GetMachinesThread() override;

 protected:
  ExitCode Entry() override;

 private:
  GetMachinesPipeMessage m_message;
  PipeReplyTo m_replyTo;
};

// Gives a data seed up, once the backup run has stopped: the machine's seed
// directory goes from each device of state dataseedtarget that is attached,
// and the servers are told. The asker hears generic 98 with value64 1
// (started) and 2 (devices cleared), then generic 92 with the servers'
// result (0: the seed is over, state dataseedstate is 0 again).
class CancelDataSeedThread : public WorkerThread {
 public:
  explicit CancelDataSeedThread(PipeReplyTo replyTo);
  ~CancelDataSeedThread() override;

 protected:
  ExitCode Entry() override;

 private:
  PipeReplyTo m_replyTo;
};

class ValidateShareCredentialsThread : public WorkerThread {
 public:
  ValidateShareCredentialsThread(const wxString& share, const wxString& user, const wxString& password,
                                 PipeReplyTo replyTo);
  ~ValidateShareCredentialsThread() override;

 protected:
  ExitCode Entry() override;

 private:
  wxString m_share;
  wxString m_user;
  wxString m_password;
  PipeReplyTo m_replyTo;
};

// The generic answer of a share check: value -43 when connecting failed,
// else 0; value2 the connection attempt's result; text the share.
std::unique_ptr<PipeMessage> ShareCheckAnswer(const wxString& share, uint32_t result);
