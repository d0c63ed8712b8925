// The UI's pipe client against real services: the fake service as a real
// process on the service's pipe, and once the service host itself. The test
// program is the UI process: its top window and listeners are real
// framework handlers on the test's X server.
#include "uicommon/wxPipeClientConnection.h"

#include "backup/service/testing/ServiceProcess.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/ServiceStateMirror.h"
#include "uicommon/UiShuttingDown.h"
#include "uicommon/testing/FakeServiceProcess.h"
#include "uicommon/testing/FakeServiceScript.h"
#include "uicommon/testing/UiWait.h"
#include "uicommon/wxPipeClientThread.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::PumpUntil;
using testing_support::WaitFor;

// One event as a handler saw it: its type, the connection state or the
// carried message's address and code.
struct Seen {
  wxEventType type = wxEVT_NULL;
  int state = -1;
  const void* message = nullptr;
  int32_t code = -1;
};

Seen Describe(const wxEvent& event) {
  Seen seen;
  seen.type = event.GetEventType();
  if (seen.type == wxEVT_SERVICE_CONNECTION) {
    seen.state = static_cast<const wxServiceConnectionEvent&>(event).GetState();
  } else if (seen.type == wxEVT_PIPE_MESSAGE) {
    const PipeMessage* message = static_cast<const wxPipeMessageEvent&>(event).GetMessage();
    seen.message = message;
    seen.code = message ? message->GetCode() : -1;
  } else if (seen.type == wxEVT_STATE_PIPE_MESSAGE) {
    seen.message = static_cast<const wxStatePipeMessageEvent&>(event).GetMessage();
  }
  return seen;
}

// What one handler was given: each event as it was queued for it (on the
// pipe thread, through AddPendingEvent) and each as it was handled (on the
// UI thread). A state snapshot it handles goes into its mirror.
class EventLog {
 public:
  void Queued(const wxEvent& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queued.push_back(Describe(event));
  }
  void Handled(const wxEvent& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handled.push_back(Describe(event));
  }
  // How many events of the type (and, for connection events, the state)
  // were queued or handled.
  size_t QueuedCount(wxEventType type, int state = -1) { return Count(m_queued, type, state); }
  size_t HandledCount(wxEventType type, int state = -1) { return Count(m_handled, type, state); }
  size_t HandledTotal() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_handled.size();
  }
  // The types of the handled events, in the order they were handled.
  std::vector<wxEventType> HandledTypes() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<wxEventType> types;
    for (const Seen& seen : m_handled) types.push_back(seen.type);
    return types;
  }
  std::vector<Seen> QueuedOf(wxEventType type) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Seen> of;
    for (const Seen& seen : m_queued) {
      if (seen.type == type) of.push_back(seen);
    }
    return of;
  }
  std::vector<Seen> HandledOf(wxEventType type) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Seen> of;
    for (const Seen& seen : m_handled) {
      if (seen.type == type) of.push_back(seen);
    }
    return of;
  }
  ServiceStateMirror& Mirror() { return m_mirror; }

  // Binds every pipe event of the handler to this log.
  void Watch(wxEvtHandler& handler) {
    const auto record = [this](wxEvent& event) { Handled(event); };
    handler.Bind(wxEVT_PIPE_MESSAGE, record);
    handler.Bind(wxEVT_UPDATE_PIPE_MESSAGE, record);
    handler.Bind(wxEVT_LOGIN_RESULT, record);
    handler.Bind(wxEVT_LOGIN_TOKEN_RESULT, record);
    handler.Bind(wxEVT_SERVICE_CONNECTION, record);
    handler.Bind(wxEVT_GET_MACHINES_RESULT, record);
    handler.Bind(wxEVT_STATE_PIPE_MESSAGE, [this](wxStatePipeMessageEvent& event) {
      if (event.GetMessage()) m_mirror.Assign(*event.GetMessage());
      Handled(event);
    });
  }

 private:
  size_t Count(const std::vector<Seen>& seen, wxEventType type, int state) {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t count = 0;
    for (const Seen& one : seen) {
      if (one.type == type && (state < 0 || one.state == state)) ++count;
    }
    return count;
  }

  std::mutex m_lock;
  std::vector<Seen> m_queued;
  std::vector<Seen> m_handled;
  ServiceStateMirror m_mirror{false};
};

// A listener window's event handler.
class Listener : public wxEvtHandler {
 public:
  Listener() { log.Watch(*this); }
  void QueueEvent(wxEvent* event) override {
    log.Queued(*event);
    wxEvtHandler::QueueEvent(event);
  }
  EventLog log;
};

// The application's top window.
class TopFrame : public wxFrame {
 public:
  explicit TopFrame(EventLog& log) : wxFrame(nullptr, wxID_ANY, "pipe client"), m_log(log) { log.Watch(*this); }
  void QueueEvent(wxEvent* event) override {
    m_log.Queued(*event);
    wxFrame::QueueEvent(event);
  }

 private:
  EventLog& m_log;
};

constexpr int kConnected = wxServiceConnectionEvent::kConnected;
constexpr int kDisconnected = wxServiceConnectionEvent::kDisconnected;

// The fixture's snapshot: two texts and five counters, so a mirror that
// assigns it shows the rest empty or 0; bits 0 and 20.
constexpr int64_t kCounters[] = {7000, 6000, 5000, 4000, 3000};
constexpr uint32_t kFlags = (1u << 0) | (1u << 20);

std::string SnapshotScript() {
  std::string script = FakeServiceScript::Text(wxString::FromUTF8("C:\\data\\prépare.doc")) +
                       FakeServiceScript::Text(wxString::FromUTF8("C:\\data\\send.doc"));
  for (const int64_t counter : kCounters) script += FakeServiceScript::Counter(counter);
  return script + FakeServiceScript::Flags(kFlags);
}

class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiShuttingDown = false;
    m_frame = new TopFrame(m_top);
    ASSERT_EQ(wxTheApp->GetTopWindow(), m_frame);
  }
  void TearDown() override {
    m_thread.reset();
    UiShuttingDown = false;
    // A destroyed frame goes when the loop is next idle.
    m_frame->Destroy();
    EXPECT_TRUE(PumpUntil(
        [] {
          wxTheApp->ProcessIdle();
          return wxTopLevelWindows.empty();
        },
        5s));
  }

  void StartClient() {
    m_thread = std::make_unique<wxPipeClientThread>();
    ASSERT_EQ(wxPipeClientThread::GetInstance(), m_thread.get());
    for (Listener* listener : m_listening) m_thread->AddListener(listener);
    ASSERT_EQ(m_thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(m_thread->Run(), wxTHREAD_NO_ERROR);
  }
  // Listeners registered when the client starts.
  void Listen(Listener& listener) { m_listening.push_back(&listener); }
  // The UI's send: the message goes to the service through the broadcast
  // queue.
  void Send(std::unique_ptr<PipeMessageBase> message) {
    PushBroadcastMessage(m_thread->GetBroadcastQueue(), std::move(message));
  }
  // Connected and the snapshot handled, by the top window and each
  // listener.
  void WaitUntilConnected(const std::vector<Listener*>& listeners) {
    ASSERT_TRUE(PumpUntil([&] {
      bool all = m_top.HandledCount(wxEVT_STATE_PIPE_MESSAGE) >= 1;
      for (Listener* listener : listeners) all = all && listener->log.HandledCount(wxEVT_STATE_PIPE_MESSAGE) >= 1;
      return all;
    }));
  }

  // The pipe's name carries the product prefix, as in the programs.
  testing_support::ScopedBranding m_branding;
  EventLog m_top;
  TopFrame* m_frame = nullptr;
  // The listeners outlive the thread, which TearDown ends first.
  Listener m_first;
  Listener m_second;
  std::vector<Listener*> m_listening;
  std::unique_ptr<wxPipeClientThread> m_thread;
};

TEST_F(PipeClientTest, ConnectsWhenTheServiceStartsAndTellsOnceWhenItGoes) {
  Listener& listener = m_first;
  Listen(listener);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // Three retries without a service: nothing at all.
  EXPECT_FALSE(PumpUntil([&] { return m_top.HandledTotal() > 0 || listener.log.HandledTotal() > 0; }, 800ms));

  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SnapshotScript()));
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return m_top.HandledCount(wxEVT_SERVICE_CONNECTION, kConnected) == 1; }));
  // The client tries every 250 ms.
  EXPECT_LE(std::chrono::steady_clock::now() - ready, 500ms);
  WaitUntilConnected({&listener});

  for (EventLog* log : {&m_top, &listener.log}) {
    // The connected event, then the snapshot.
    EXPECT_EQ(log->HandledTypes(), (std::vector<wxEventType>{wxEVT_SERVICE_CONNECTION, wxEVT_STATE_PIPE_MESSAGE}));
    log->Mirror().Read([](const ServiceState& state) {
      EXPECT_EQ(state.GetBackupFileText(), wxString::FromUTF8("C:\\data\\prépare.doc"));
      EXPECT_EQ(state.GetTransferText(), "C:\\data\\send.doc");
      EXPECT_EQ(state.GetRestoreFileText(), "");
      EXPECT_EQ(state.GetBandwidthTestAmount(), kCounters[0]);
      EXPECT_EQ(state.GetPrepareTotal(), kCounters[1]);
      EXPECT_EQ(state.GetFileTotal(), kCounters[2]);
      EXPECT_EQ(state.GetSendTotal(), kCounters[3]);
      EXPECT_EQ(state.GetRestoreTotal(), kCounters[4]);
      EXPECT_EQ(state.GetBandwidthTestBytes(), 0);
      EXPECT_EQ(state.GetPreparedBytes(), 0);
      EXPECT_EQ(state.GetSentBytes(), 0);
      EXPECT_EQ(state.GetRestoredBytes(), 0);
      EXPECT_TRUE(state.GetFlag(ServiceStateFlag::kBackupRunning));
      EXPECT_TRUE(state.GetFlag(ServiceStateFlag::kSnapshotActive));
      EXPECT_FALSE(state.GetFlag(ServiceStateFlag::kBandwidthTestRunning));
    });
  }

  fake.Kill();
  ASSERT_TRUE(PumpUntil([&] {
    return m_top.HandledCount(wxEVT_SERVICE_CONNECTION, kDisconnected) == 1 &&
           listener.log.HandledCount(wxEVT_SERVICE_CONNECTION, kDisconnected) == 1;
  }));
  // The new connection retries quietly.
  EXPECT_FALSE(PumpUntil([&] { return m_top.HandledCount(wxEVT_SERVICE_CONNECTION) > 2 || listener.log.HandledCount(wxEVT_SERVICE_CONNECTION) > 2; },
                         800ms));
}

TEST_F(PipeClientTest, ConnectsToTheRealServiceAndReceivesItsSnapshot) {
  testing_support::ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(service.Prepare());
  ASSERT_NO_FATAL_FAILURE(service.Start());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected({});
  // The connected event, then the service's snapshot before any other
  // message.
  const std::vector<wxEventType> handled = m_top.HandledTypes();
  ASSERT_GE(handled.size(), 2u);
  EXPECT_EQ(handled[0], wxEVT_SERVICE_CONNECTION);
  EXPECT_EQ(handled[1], wxEVT_STATE_PIPE_MESSAGE);
  EXPECT_EQ(m_top.HandledCount(wxEVT_SERVICE_CONNECTION, kConnected), 1u);
  m_top.Mirror().Read([](const ServiceState& state) { EXPECT_FALSE(state.GetFlag(ServiceStateFlag::kBackupRunning)); });
  m_thread.reset();
  service.Stop();
}

// The service's answer reaches the top window and both listeners once
// each, and each handles a message object of its own: the three copies
// are alive together before any is handled, at three addresses.
TEST_F(PipeClientTest, AMessageReachesEveryHandlerOnceWithItsOwnCopy) {
  const PipeMessage answer(PipeCode::kPrepareFile, 5, int64_t{6}, 7, wxString::FromUTF8("answer"));
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SnapshotScript() + FakeServiceScript::ReplyMessage(PipeCode::kSetBandwidth, false, 1, answer)));
  Listener& first = m_first;
  Listener& second = m_second;
  Listen(first);
  Listen(second);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // Added twice, in the set once.
  m_thread->AddListener(&first);
  WaitUntilConnected({&first, &second});

  Send(std::make_unique<PipeMessage>(PipeCode::kSetBandwidth, int64_t{1000}));
  // Not pumping: nothing is handled, so nothing freed, while the client
  // posts.
  std::vector<EventLog*> logs = {&m_top, &first.log, &second.log};
  ASSERT_TRUE(WaitFor([&] {
    for (EventLog* log : logs) {
      if (log->QueuedCount(wxEVT_PIPE_MESSAGE) == 0) return false;
    }
    return true;
  }));
  std::set<const void*> copies;
  for (EventLog* log : logs) {
    const std::vector<Seen> queued = log->QueuedOf(wxEVT_PIPE_MESSAGE);
    ASSERT_EQ(queued.size(), 1u);
    copies.insert(queued[0].message);
  }
  EXPECT_EQ(copies.size(), 3u);

  ASSERT_TRUE(PumpUntil([&] {
    for (EventLog* log : logs) {
      if (log->HandledCount(wxEVT_PIPE_MESSAGE) == 0) return false;
    }
    return true;
  }));
  for (EventLog* log : logs) {
    const std::vector<Seen> handled = log->HandledOf(wxEVT_PIPE_MESSAGE);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].code, PipeCode::kPrepareFile);
    EXPECT_EQ(copies.count(handled[0].message), 1u);
  }
  EXPECT_TRUE(fake.Logged(R"({"class":0,"code":75,"value":0,"value64":1000,"value2":0,"text":""})"));
}

// Once RemoveListener has returned, the client queues nothing more for the
// handler, while the service floods state messages that the remaining
// listener goes on receiving to the end.
TEST_F(PipeClientTest, ARemovedListenerGetsNothingMoreDuringAFlood) {
  constexpr int kFlood = 3000;
  const PipeMessage last(PipeCode::kSendFile, wxString::FromUTF8("last"));
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SnapshotScript() +
                                     FakeServiceScript::ReplyState(PipeCode::kSetBandwidth, false, kFlood) +
                                     FakeServiceScript::ReplyMessage(PipeCode::kSetBandwidth, false, 1, last)));
  Listener& removed = m_first;
  Listener& kept = m_second;
  Listen(removed);
  Listen(kept);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected({&removed, &kept});

  Send(std::make_unique<PipeMessage>(PipeCode::kSetBandwidth, int64_t{1}));
  ASSERT_TRUE(WaitFor([&] { return removed.log.QueuedCount(wxEVT_STATE_PIPE_MESSAGE) > 20; }));
  m_thread->RemoveListener(&removed);
  const size_t before = removed.log.QueuedCount(wxEVT_STATE_PIPE_MESSAGE);
  ASSERT_TRUE(WaitFor([&] { return kept.log.QueuedCount(wxEVT_PIPE_MESSAGE) == 1; }));
  EXPECT_LT(before, static_cast<size_t>(kFlood) + 1) << "the flood ended before the removal";
  EXPECT_EQ(removed.log.QueuedCount(wxEVT_STATE_PIPE_MESSAGE), before);
  EXPECT_EQ(removed.log.QueuedCount(wxEVT_PIPE_MESSAGE), 0u);
  EXPECT_EQ(kept.log.QueuedCount(wxEVT_STATE_PIPE_MESSAGE), static_cast<size_t>(kFlood) + 1);
  // Removing one that is not there changes nothing.
  m_thread->RemoveListener(&removed);
}

// After the program set UiShuttingDown, a broken pipe tells the top window
// only, and no connection takes the broken one's place: a service that
// comes back sees no client.
TEST_F(PipeClientTest, AfterShutdownBeganABreakTellsTheTopWindowOnly) {
  auto fake = std::make_unique<FakeServiceProcess>();
  ASSERT_NO_FATAL_FAILURE(fake->Start(SnapshotScript() + FakeServiceScript::ReplyState(PipeCode::kSetBandwidth, false, 1)));
  Listener& listener = m_first;
  Listen(listener);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected({&listener});

  UiShuttingDown = true;
  fake->Kill();
  ASSERT_TRUE(PumpUntil([&] { return m_top.HandledCount(wxEVT_SERVICE_CONNECTION, kDisconnected) == 1; }));
  fake = std::make_unique<FakeServiceProcess>();
  ASSERT_NO_FATAL_FAILURE(fake->Start(SnapshotScript()));
  // Four retry periods: a replacement would have connected.
  EXPECT_FALSE(PumpUntil([&] { return m_top.QueuedCount(wxEVT_SERVICE_CONNECTION, kConnected) > 1; }, 1s));
  EXPECT_EQ(listener.log.QueuedCount(wxEVT_SERVICE_CONNECTION, kDisconnected), 0u);
  EXPECT_EQ(m_top.QueuedCount(wxEVT_SERVICE_CONNECTION), 2u);
}

// What the UI sends shows in the service's frame log with its decoded
// fields.
TEST_F(PipeClientTest, TheUiFramesReachTheServiceWithTheirFields) {
  struct Case {
    std::unique_ptr<PipeMessageBase> message;
    const char* logged;
  };
  Case cases[] = {
      {std::make_unique<PipeMessage>(PipeCode::kStartBandwidthTest, -3, int64_t{1234567890123}, 9,
                                     wxString::FromUTF8("a \"quoted\" näme")),
       R"({"class":0,"code":72,"value":-3,"value64":1234567890123,"value2":9,"text":"a \"quoted\" näme"})"},
      {std::make_unique<StatePipeMessage>(std::vector<wxString>{"x"}, std::vector<int64_t>{1, -2}, 5u),
       R"({"class":11,"code":76,"texts":["x"],"values":[1,-2],"flags":5})"},
  };
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SnapshotScript()));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected({});
  for (Case& c : cases) Send(std::move(c.message));
  for (const Case& c : cases) EXPECT_TRUE(fake.Logged(c.logged)) << c.logged;
}

// A message of a class the windows don't handle (a sign-in request, which
// only the service takes) gives no event; the message after it does.
TEST_F(PipeClientTest, AMessageOfAClassWithoutAnEventIsDropped) {
  const PipeMessage after(PipeCode::kSendFile, wxString::FromUTF8("after"));
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SnapshotScript() +
                                     FakeServiceScript::ReplyLogin(PipeCode::kSetBandwidth, false, 1) +
                                     FakeServiceScript::ReplyMessage(PipeCode::kSetBandwidth, false, 1, after)));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected({});
  Send(std::make_unique<PipeMessage>(PipeCode::kSetBandwidth, int64_t{1}));
  ASSERT_TRUE(PumpUntil([&] { return m_top.HandledCount(wxEVT_PIPE_MESSAGE) == 1; }));
  EXPECT_EQ(m_top.HandledTypes(), (std::vector<wxEventType>{wxEVT_SERVICE_CONNECTION, wxEVT_STATE_PIPE_MESSAGE,
                                                             wxEVT_PIPE_MESSAGE}));
}

}  // namespace
