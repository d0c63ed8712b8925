// The one-shot commands of the host program ("/<name>" and its words): most
// are clients of the running service that send one or a few pipe messages
// and end; the others work locally (the installation's access rules, the
// display name, the import of a set definition file).
#pragma once

#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeThread.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// How long a command waits for the service's pipe.
constexpr uint32_t kCommandPipeTimeoutMs = 5000;

// The exit codes of the commands that the tests and the installer rely on.
constexpr int kCommandSent = 0;
constexpr int kCommandNotSent = 1;
constexpr int kExtractKeyNotAdmin = 2;
constexpr int kRestoreNoManifest = 2;
constexpr int kRestoreUnknownFile = 3;
constexpr int kRestoreNotQueued = 4;
constexpr int kRestoreNotSent = 5;

class ServicePipeClientThread;

// One client of the service's pipe. Once the pipe is open it hands every
// message waiting in its thread's outgoing queue to the connection, so a
// message counts as sent only when a service took the connection. A
// received message is put, cloned, on the thread's reply queue when it has
// one, and otherwise dropped (the state snapshot every client receives).
class ServicePipeClientConnection : public PipeClientConnection {
 public:
  explicit ServicePipeClientConnection(ServicePipeClientThread& thread);

  void Start() override;
  void OnMessage(PipeMessageBase& message) override;

 protected:
  void OnWritesDone() override;

 private:
  ServicePipeClientThread& m_owner;
  bool m_started = false;
};

// The pipe thread of a command: one ServicePipeClientConnection, an
// outgoing queue that it drains once connected, and an optional reply queue.
class ServicePipeClientThread : public PipeThread {
 public:
  // replies: where received messages go; null drops them.
  explicit ServicePipeClientThread(BlockingQueue<PipeMessageBase>* replies = nullptr);
  ~ServicePipeClientThread() override;

  BlockingQueue<PipeMessageBase>& GetOutgoingQueue() { return m_outgoing; }
  BlockingQueue<PipeMessageBase>* GetReplyQueue() const { return m_replies; }
  // Whether every message of the outgoing queue has been written into the
  // pipe, the last write completed.
  bool IsAllWritten() const { return m_allWritten.load(); }
  void SetAllWritten() { m_allWritten.store(true); }
  // Whether the service's pipe opened (a service took the connection).
  bool IsReached() const { return m_reached.load(); }
  void SetReached() { m_reached.store(true); }

 protected:
  void CreateConnection() override;

 private:
  BlockingQueue<PipeMessageBase> m_outgoing;
  BlockingQueue<PipeMessageBase>* m_replies;
  std::atomic<bool> m_allWritten{false};
  std::atomic<bool> m_reached{false};
};

// Sends the messages, in order, over one connection to the service: true
// when every one was written into the pipe before the time-out. `reached`,
// when given, tells whether the service's pipe opened at all (false: no
// service is running).
[[nodiscard]] bool SendPipeMessages(uint32_t timeoutMs, std::vector<std::unique_ptr<PipeMessageBase>> messages,
                                    bool* reached = nullptr);

// Runs the command the first word names ("/" and a name of the table,
// compared without regard to case) with the words after it; -1 for an
// unknown command or a first word without the slash. Each command tells the
// person at the console what it did: what it asked the service for, or
// why it could not (on standard error, with its exit code).
[[nodiscard]] int RunCommandLine(const wxString& command, const std::vector<wxString>& words);

// Whether the word asks for the list of commands: "/?", "/help", "-h" or
// "--help", in any case.
bool IsHelpRequest(const wxString& word);
// Whether the word names a command of the table ("/" and its name, in any
// case).
bool IsCommandName(const wxString& word);
// The list of the program's commands and what each does, for the help and
// after an argument that names none.
wxString CommandLineHelp(const wxString& program);
