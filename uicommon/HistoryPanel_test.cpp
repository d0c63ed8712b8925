// The history panel over a real state.dat: the detail pane following the
// selection, the two layouts, the change checks a pipe message runs (with
// the fake service as a real process on the pipe) and the clear button.
#include "uicommon/HistoryPanel.h"

#include "backup/service/testing/MonitorDaemon.h"
#include "backup/service/testing/ServiceProcess.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedSockets.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "uicommon/HistoryLists.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/UiShuttingDown.h"
#include "uicommon/testing/FakeServiceProcess.h"
#include "uicommon/testing/FakeServiceScript.h"
#include "uicommon/testing/HistoryDatabase.h"
#include "uicommon/testing/UiWait.h"
#include "uicommon/wxPipeClientThread.h"
#include "testserver/testing/ServerProcess.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::PumpUntil;

// The seeded times are small offsets from this value, so the order of the rows can be read from
// the offsets.
constexpr int64_t kBase = 1700000000;

// Plain UTF-8 strings let the test framework compare and print the texts.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// The base class supplies the frame, the database and the helpers that add rows. A test that wants
// pipe messages creates m_thread itself; the others leave it null and call Deliver or click
// instead.
class HistoryPanelTest : public testing_support::HistoryDatabaseTest {
 protected:
  void TearDown() override {
    // The client thread ends before the base class takes down what the test ran on. UiShuttingDown
    // outlives a single test, so it is put back to false for the next one.
    m_thread.reset();
    UiShuttingDown = false;
    HistoryDatabaseTest::TearDown();
  }

  HistoryPanel* MakePanel(bool inTab = true) {
    // The frame is the parent and owns the panel, so no test deletes it with delete.
    auto* panel = new HistoryPanel(Frame(), wxID_ANY, inTab);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    Frame()->SetSizer(sizer);
    // Showing the frame and laying it out gives the controls real rectangles, which the tests of
    // position compare.
    Frame()->Show();
    Frame()->Layout();
    return panel;
  }
  // Selects the item as a click does: the control's selection, then its
  // notification (which reaches the panel).
  static void Select(HistoryList& list, long item) {
    // The state has to be set before the event is sent: the panel's handler ignores the event's
    // item and asks the list for its selected entry.
    list.SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    wxListEvent selected(wxEVT_LIST_ITEM_SELECTED, list.GetId());
    selected.SetEventObject(&list);
    selected.m_itemIndex = item;
    // ProcessEvent runs the handlers before it returns, so the detail pane can be checked right
    // after Select.
    list.GetEventHandler()->ProcessEvent(selected);
  }
  // A service message as the pipe client hands it to the panel.
  static void Deliver(HistoryPanel& panel, int32_t code) {
    // This goes past the pipe and the client thread and runs the panel's handler at once, so no
    // pumping is needed afterwards.
    wxPipeMessageEvent event(std::make_unique<PipeMessage>(code, 0), 0);
    panel.GetEventHandler()->ProcessEvent(event);
  }

  std::unique_ptr<wxPipeClientThread> m_thread;
};

TEST_F(HistoryPanelTest, TheDetailPaneFollowsTheSelectedRow) {
  HistoryPanel* panel = MakePanel();
  HistoryList* list = panel->GetHistoryList();
  HistoryDetailsList* backup = panel->GetBackupDetails();
  RestoreDetailsList* restore = panel->GetRestoreDetails();
  // Empty: the empty backup details, no message row, the start arrow.
  EXPECT_EQ(list->GetItemCount(), 0);
  EXPECT_TRUE(backup->IsShown());
  EXPECT_FALSE(restore->IsShown());
  EXPECT_FALSE(panel->IsMessageRowShown());
  EXPECT_EQ(backup->GetItemCount(), 0);
  EXPECT_EQ(list->GetSortIndicator(), 0);
  // The one reload comes from the check in the constructor, which counts as a change even with an
  // empty database.
  EXPECT_EQ(panel->GetReloadCount(), 1);

  // Newest first: the run with messages, the restore, the run without.
  AddRun(1, kBase + 300, kBase + 310);
  AddDetail(1, "C:\\docs\\a.txt", 0x3, 10);
  AddDetail(1, "C:\\docs\\b.txt", 0x3, 20);
  AddMessage(1, 1125, 0, "");
  AddMessage(1, 1126, 0, "");
  AddFinishedRestore(2, kBase + 200, kBase + 210);
  AddRestoreFile(2, 5, "C:\\docs\\a.txt", 10, "D:\\a.txt");
  AddRestoreFile(2, -1, "C:\\docs\\b.txt", 20, "D:\\b.txt");
  AddRestoreFile(2, -1, "C:\\docs\\c.txt", 30, "D:\\c.txt");
  AddRun(3, kBase + 100, kBase + 110);
  AddDetail(3, "C:\\docs\\a.txt", 0x3, 10);
  // The rows above went straight into the database, so the panel knows nothing of them until this
  // message runs the check.
  Deliver(*panel, PipeCode::kHistoryWritten);
  ASSERT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(panel->GetReloadCount(), 2);
  // Taken while the message row is hidden, so it is the full space of the pane. Each later
  // comparison with it also needs the row hidden.
  const wxRect detailPlace = backup->GetRect();

  // The rows are sorted by time, not by id or by kind: item 0 is run 1 (end at kBase + 310), item
  // 1 is restore 2 (kBase + 210) and item 2 is run 3 (kBase + 110).
  Select(*list, 1);
  EXPECT_FALSE(backup->IsShown());
  EXPECT_TRUE(restore->IsShown());
  EXPECT_FALSE(panel->IsMessageRowShown());
  EXPECT_EQ(restore->GetEntry(), 2);
  // The hidden list must have let go of its entry, not just be out of sight.
  EXPECT_EQ(backup->GetEntry(), -1);
  ASSERT_EQ(restore->GetItemCount(), 3);
  EXPECT_EQ(Utf8(restore->GetItemText(0, 5)), "D:\\a.txt");
  // The second file was added with -1 where the first has 5, and its target path stays out of the
  // list.
  EXPECT_EQ(Utf8(restore->GetItemText(1, 5)), "");
  // In the place of the backup details.
  EXPECT_EQ(restore->GetRect(), detailPlace);
  // The restore's row: empty prepared columns and its file counts.
  EXPECT_EQ(Utf8(list->GetItemText(1, 4)), "3");
  EXPECT_EQ(Utf8(list->GetItemText(1, 6)), "");
  EXPECT_EQ(Utf8(list->GetItemText(1, 7)), "");
  // Of the three files only the first has a number other than -1, which fits a 1 here beside the 3
  // in column 4.
  EXPECT_EQ(Utf8(list->GetItemText(1, 8)), "1");

  // Going from a restore back to a run checks the other direction: the restore list is now the one
  // that is hidden and set to -1.
  Select(*list, 0);
  EXPECT_TRUE(backup->IsShown());
  EXPECT_FALSE(restore->IsShown());
  EXPECT_EQ(restore->GetEntry(), -1);
  EXPECT_EQ(backup->GetEntry(), 1);
  EXPECT_EQ(backup->GetItemCount(), 2);
  EXPECT_TRUE(panel->IsMessageRowShown());
  // The two messages appear in the order they were added, one to a line. The expected text comes
  // from the same string table, so the test does not depend on its wording.
  EXPECT_EQ(Utf8(panel->GetMessagesText()->GetValue()),
            Utf8(wxString(GetOemString(1125))) + "\n" + Utf8(wxString(GetOemString(1126))));
  // The second half lets the check pass where the frame itself is not visible on the screen.
  EXPECT_TRUE(panel->GetMessagesText()->IsShownOnScreen() || !Frame()->IsShownOnScreen());
  EXPECT_TRUE(panel->GetWarningIcon()->GetBitmap().IsOk());
  // The icon beside the text, both above the details.
  EXPECT_LT(panel->GetWarningIcon()->GetRect().GetRight(), panel->GetMessagesText()->GetRect().GetLeft());
  // The icon, the text and the details are all children of the same pane, so their rectangles
  // share one origin and can be compared directly.
  EXPECT_LE(panel->GetMessagesText()->GetRect().GetBottom(), backup->GetRect().GetTop());

  // Run 3 has no messages, so the row must vanish again and the details must get back the whole of
  // detailPlace.
  Select(*list, 2);
  EXPECT_EQ(backup->GetEntry(), 3);
  EXPECT_EQ(backup->GetItemCount(), 1);
  EXPECT_FALSE(panel->IsMessageRowShown());
  EXPECT_EQ(backup->GetRect(), detailPlace);
}

TEST_F(HistoryPanelTest, TheTabAndTheWindowDifferOnlyInTheirMargins) {
  // The item counts include spacers: the tab has two of them beside the splitter and the button,
  // which makes 4, and the window has one, which makes 3.
  const struct {
    bool inTab;
    size_t items;
    int splitterBorder;
    int splitterFlags;
    int buttonBorder;
  } cases[] = {
      {true, 4, 2, wxEXPAND | wxRIGHT, 1},
      {false, 3, 1, wxEXPAND | wxRIGHT, 0},
  };
  for (const auto& c : cases) {
    auto* panel = new HistoryPanel(Frame(), wxID_ANY, c.inTab);
    wxSizer* outer = panel->GetSizer();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->GetItemCount(), c.items) << c.inTab;
    wxSizerItem* splitter = outer->GetItem(panel->GetSplitter());
    ASSERT_NE(splitter, nullptr);
    EXPECT_EQ(splitter->GetBorder(), c.splitterBorder) << c.inTab;
    // The mask leaves out other flag bits, so only expansion and the right margin are compared.
    EXPECT_EQ(splitter->GetFlag() & (wxEXPAND | wxRIGHT), c.splitterFlags) << c.inTab;
    EXPECT_EQ(splitter->GetProportion(), 1);
    wxSizerItem* button = outer->GetItem(panel->GetClearButton());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetBorder(), c.buttonBorder) << c.inTab;
    EXPECT_TRUE(button->GetFlag() & wxALIGN_RIGHT) << c.inTab;
    EXPECT_EQ(panel->GetClearButton()->GetId(), HistoryPanel::kClearButtonId);
    EXPECT_EQ(panel->GetSplitter()->GetSplitMode(), wxSPLIT_HORIZONTAL);
    EXPECT_EQ(panel->GetSplitter()->GetMinimumPaneSize(), 100);
    // Each panel goes before the next is built, so the frame never holds both with their equal
    // control ids.
    panel->Destroy();
  }
}

// The pipe codes the panel gets from the service: 52 and 95 run the change
// check, which reloads only when the end times changed; others run nothing.
// The fake service broadcasts them when the test's own client sends the
// frames the script answers.
TEST_F(HistoryPanelTest, ServiceMessagesRunTheChangeCheckThatReloadsOnlyOnAChange) {
  // The codes asked with are only triggers for the script. The fake service does none of the work
  // they name: it answers the first with 52, the second with 95 and the third with a code the
  // panel ignores.
  constexpr int32_t kAsk52 = PipeCode::kSetBandwidth;
  constexpr int32_t kAsk95 = PipeCode::kStopBackup;
  constexpr int32_t kAskOther = PipeCode::kStartBackup;
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(
      FakeServiceScript::ReplyMessage(kAsk52, true, 1, PipeMessage(PipeCode::kRestoreEnded, 0)) +
      FakeServiceScript::ReplyMessage(kAsk95, true, 1, PipeMessage(PipeCode::kHistoryWritten, 0)) +
      FakeServiceScript::ReplyMessage(kAskOther, true, 1, PipeMessage(PipeCode::kPrepareFile, 0))));

  // A listener of the test's own sees what the panel is sent.
  struct Seen : wxEvtHandler {
    std::mutex lock;
    std::vector<int32_t> codes;
    bool connected = false;
    // A count is needed rather than a yes or no, because the steps below ask for 52 twice and for
    // 95 twice.
    size_t Count(int32_t code) {
      std::lock_guard<std::mutex> hold(lock);
      size_t n = 0;
      for (const int32_t c : codes) n += c == code ? 1 : 0;
      return n;
    }
  } seen;
  seen.Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
    std::lock_guard<std::mutex> hold(seen.lock);
    if (event.GetMessage()) seen.codes.push_back(event.GetMessage()->GetCode());
  });
  seen.Bind(wxEVT_STATE_PIPE_MESSAGE, [&](wxStatePipeMessageEvent&) { seen.connected = true; });

  // Added before the panel exists, so the constructor's first check already loads it and the list
  // starts with one row.
  AddRun(1, kBase, kBase + 10);
  // The order matters: the thread object must exist when the panel is built, or the panel would
  // not register. It is started only after both listeners are in, so neither misses an early
  // message.
  m_thread = std::make_unique<wxPipeClientThread>();
  m_thread->AddListener(&seen);
  HistoryPanel* panel = MakePanel(false);
  ASSERT_EQ(m_thread->Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(m_thread->Run(), wxTHREAD_NO_ERROR);
  ASSERT_TRUE(PumpUntil([&] { return seen.connected; }));
  EXPECT_EQ(panel->GetHistoryList()->GetItemCount(), 1);

  int checks = panel->GetCheckCount();
  int reloads = panel->GetReloadCount();
  const auto ask = [&](int32_t code, int32_t answer) {
    // The count is taken before the request goes out, so an answer from an earlier step can't be
    // mistaken for the new one.
    const size_t before = seen.Count(answer);
    PushBroadcastMessage(m_thread->GetBroadcastQueue(), std::make_unique<PipeMessage>(code, int64_t{0}));
    // A fatal failure in a lambda leaves only the lambda, which is why the loop wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(PumpUntil([&] { return seen.Count(answer) > before; })) << "no " << answer << " from the service";
  };
  // The steps build on each other. The second moves the end date by one, which reloads the same
  // single row. The fourth adds a finished restore but gets a code that runs no check, so the list
  // stays at 1; the fifth then finds that restore through 95 and shows 2 rows.
  const struct {
    const char* change;  // SQL run before the message; null for none
    int32_t ask;
    int32_t answer;
    bool checked;
    bool reloaded;
    long items;
  } steps[] = {
      {nullptr, kAsk52, PipeCode::kRestoreEnded, true, false, 1},
      {"UPDATE history SET end_date = end_date + 1", kAsk52, PipeCode::kRestoreEnded, true, true, 1},
      {nullptr, kAsk95, PipeCode::kHistoryWritten, true, false, 1},
      {"INSERT INTO restores(restore_id,request_time,start_time,end_time,result,machine_id,machine_alias,"
       "encryption_key,reported,rate_over_time_min,rate_over_time_max,rate_over_time_avg,"
       "kestra_network_latency,internal) VALUES(7,1,1,2,0,'m','a','',0,0,0,0,0,0)",
       kAskOther, PipeCode::kPrepareFile, false, false, 1},
      {nullptr, kAsk95, PipeCode::kHistoryWritten, true, true, 2},
  };
  for (const auto& step : steps) {
    // The change has to be in the database before the message is sent, since the check reads it as
    // soon as the answer arrives.
    if (step.change) Run(step.change);
    ASSERT_NO_FATAL_FAILURE(ask(step.ask, step.answer));
    if (step.checked) {
      // The test's listener may get the answer before the panel does, so the panel's counter needs
      // a wait of its own.
      EXPECT_TRUE(PumpUntil([&] { return panel->GetCheckCount() > checks; })) << step.answer;
    } else {
      // The listener has it; the panel's copy was queued with it.
      PumpUntil([] { return false; }, 200ms);
      EXPECT_EQ(panel->GetCheckCount(), checks) << step.answer;
    }
    checks = panel->GetCheckCount();
    // The reload happens in the same OnTimer call that raised the check count, so this number is
    // already final and needs no further wait.
    EXPECT_EQ(panel->GetReloadCount(), reloads + (step.reloaded ? 1 : 0)) << step.answer;
    reloads = panel->GetReloadCount();
    EXPECT_EQ(panel->GetHistoryList()->GetItemCount(), step.items) << step.answer;
  }
  // The listener is a local variable and ends with the test body, while m_thread lives on until
  // TearDown; it must leave the list of listeners first.
  m_thread->RemoveListener(&seen);
  // The panel leaves the listeners when it goes.
  panel->Destroy();
  wxTheApp->ProcessIdle();
}

// The clear button deletes every run and every finished restore with their
// rows; a queued or running restore and its files stay.
TEST_F(HistoryPanelTest, ClearingKeepsQueuedAndRunningRestoresWithTheirFiles) {
  AddRun(1, kBase, kBase + 10);
  AddDetail(1, "C:\\a", 0x3, 10);
  AddMessage(1, 1125, 0, "");
  AddFinishedRestore(2, kBase, kBase + 10);
  AddRestoreFile(2, 5, "C:\\done", 1, "D:\\done");
  // A null end time keeps restores 3 and 4 from counting as finished: 3 has start time 0 and is
  // queued, 4 has a real start time and is running.
  AddRestore(3, 0, nullptr);
  AddRestoreFile(3, -1, "C:\\queued", 2, "D:\\queued");
  AddRestore(4, kBase + 20, nullptr);
  AddRestoreFile(4, 7, "C:\\running", 3, "D:\\running");
  HistoryPanel* panel = MakePanel();
  // Only run 1 and restore 2 are listed; the two unfinished restores are not.
  ASSERT_EQ(panel->GetHistoryList()->GetItemCount(), 2);
  // With a row selected, the clear has to reset the detail pane as well as the list.
  Select(*panel->GetHistoryList(), 0);

  wxCommandEvent click(wxEVT_BUTTON, HistoryPanel::kClearButtonId);
  click.SetEventObject(panel->GetClearButton());
  // The event starts at the button and climbs to the panel's event table, as a real click does.
  // The clear and the check that follows it are done when this returns.
  panel->GetClearButton()->GetEventHandler()->ProcessEvent(click);

  EXPECT_EQ(panel->GetHistoryList()->GetItemCount(), 0);
  EXPECT_EQ(panel->GetBackupDetails()->GetEntry(), -1);
  // Query gives one string for each row, with the columns joined by a bar, as in 3|C:\queued.
  // Restore 2 must be gone together with its file, while 3 and 4 keep theirs.
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } tables[] = {
      {"SELECT COUNT(*) FROM history", {"0"}},
      {"SELECT COUNT(*) FROM history_details", {"0"}},
      {"SELECT COUNT(*) FROM history_messages", {"0"}},
      {"SELECT COUNT(*) FROM history_files", {"0"}},
      {"SELECT restore_id FROM restores ORDER BY restore_id", {"3", "4"}},
      {"SELECT restore_id, manifest_path FROM restore_files ORDER BY restore_id", {"3|C:\\queued", "4|C:\\running"}},
  };
  for (const auto& table : tables) EXPECT_EQ(Query(table.query), table.rows) << table.query;
}

// After a real backup run of the service host against the test server, the
// run's row appears in the panel with no action of the user's: the service
// broadcasts 95 once it stored the run's history, long before the minute's
// poll.
TEST_F(HistoryPanelTest, ARealBackupAppearsWithoutAnyUserAction) {
  // The account number, the name and the password come back below in partnerid, SetAccountUserName
  // and SetAccountPassword; both sides must agree for the backup to sign in.
  const std::string accounts = "account 7 alice\npassword pa:ss word\nquota 10000000\n";
  const testserver_testing::ServerSetup setup =
      testserver_testing::PrepareServer(platform::testing::MakeTestDirectory("server"), accounts);
  testserver_testing::ServerProcess server(setup);
  ASSERT_TRUE(server.Ready());
  testing_support::WriteExtraRoots(setup.caPem);
  testing_support::ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(service.Prepare());
  std::string configDirectory;
  std::string tempDirectory;
  ASSERT_TRUE(testing_support::MakeConfigAndTempDirectories(&configDirectory, &tempDirectory));
  testing_support::WriteLocalServerOptions(server.ClientPort(), server.DataPort());
  {
    // The inner block ends these sections before the options settings are released below.
    SettingsSection options("options", false);
    // Runs only when asked: no retry of its own, no schedule.
    options.SetInt("interruptedretrycount", 0);
    SettingsSection scheduling("scheduling", false);
    scheduling.SetBool("automatic", false);
    scheduling.SetString("scheduled_time", "");
    SettingsSection("state", true).SetInt("partnerid", 7);
  }
  // The account and the machine's own key, as the configurator stores them.
  ReleaseOptionsSettings();
  testing_support::InitServiceSettings();
  // Its destructor swaps the service settings back for the options settings on every way out,
  // including a failed ASSERT that returns early.
  struct SettingsBack {
    ~SettingsBack() {
      testing_support::ReleaseServiceSettings();
      InitOptionsSettings();
    }
  } settingsBack;
  SetAccountUserName("alice");
  SetAccountPassword("pa:ss word");
  MemoryBuffer key;
  // A fixed key of 32 equal bytes is enough here, as the test never looks at the encrypted data.
  const std::string keyBytes(32, 'u');
  key.AppendData(keyBytes.data(), keyBytes.size());
  ASSERT_TRUE(SaveUserKey(key));
  SetEncryptionType(17);
  SetConfigured(true);
  // The directory lies beside the service's data directory, and the backup set below names it as
  // Q:\tree. The three files written into it are the 3 expected in the list's file column at the
  // end.
  const std::string tree = std::filesystem::path(service.DataDirectory()).parent_path().string() + "/tree";
  std::filesystem::create_directories(tree);
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) std::ofstream(tree + "/" + name) << "the file " << name;
  {
    ConfigurationStore store(false);
    BackupSet set;
    set.name = "Tree";
    set.selected = true;
    set.AddPath(wxString("Q:\\tree"), kSelectionIncluded);
    store.sets->sets.push_back(set);
    // Settings, key and backup set are all stored before the service starts, so it finds them
    // complete.
    ASSERT_TRUE(store.Save());
  }
  // The change monitor beside the service, as users run it.
  ASSERT_TRUE(testing_support::WriteMonitorServiceKey(FILTER_DAEMON_PATH, service.DataDirectory()));
  platform::testing::ChildProcess monitor(FILTER_DAEMON_PATH, {});
  ASSERT_TRUE(monitor.Started());
  // Ends the monitor on every way out, with a limit of ten seconds. It is declared after the
  // process it refers to, so it is destroyed first.
  struct MonitorEnd {
    platform::testing::ChildProcess& process;
    ~MonitorEnd() { process.End(std::chrono::seconds(10)); }
  } monitorEnd{monitor};
  ASSERT_NO_FATAL_FAILURE(service.Start());

  struct Seen : wxEvtHandler {
    std::mutex lock;
    std::vector<int32_t> codes;
    bool connected = false;
    // One 95 is enough in this test, so presence is checked instead of a count.
    bool Has(int32_t code) {
      std::lock_guard<std::mutex> hold(lock);
      for (const int32_t c : codes)
        if (c == code) return true;
      return false;
    }
  } seen;
  seen.Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
    std::lock_guard<std::mutex> hold(seen.lock);
    if (event.GetMessage()) seen.codes.push_back(event.GetMessage()->GetCode());
  });
  seen.Bind(wxEVT_STATE_PIPE_MESSAGE, [&](wxStatePipeMessageEvent&) { seen.connected = true; });
  m_thread = std::make_unique<wxPipeClientThread>();
  m_thread->AddListener(&seen);
  ASSERT_EQ(m_thread->Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(m_thread->Run(), wxTHREAD_NO_ERROR);
  // Here the thread is already running when the panel registers. That loses nothing that matters,
  // because the backup is asked for only after the panel is built.
  HistoryPanel* panel = MakePanel();
  ASSERT_TRUE(PumpUntil([&] { return seen.connected; }, 30s)) << service.Log();
  // The list must be empty now, so that the row seen later can come only from the run asked for
  // below.
  ASSERT_EQ(panel->GetHistoryList()->GetItemCount(), 0);

  const auto asked = std::chrono::steady_clock::now();
  PushBroadcastMessage(m_thread->GetBroadcastQueue(), std::make_unique<PipeMessage>(PipeCode::kStartBackup, -1));
  // The wait may last longer than the poll period, so the arrival of the row alone is not enough;
  // the time since the request must also stay below 60000 / 1000 = 60 seconds.
  EXPECT_TRUE(PumpUntil([&] { return panel->GetHistoryList()->GetItemCount() == 1; }, 120s)) << service.Log();
  // The test's own copy of the broadcast may wait in the queue behind the
  // panel's.
  EXPECT_TRUE(PumpUntil([&] { return seen.Has(PipeCode::kHistoryWritten); }, 10s));
  // Well before the poll would have found it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(HistoryPanel::kPollPeriodMs / 1000));
  const HistoryEntry* row = nullptr;
  // The wait above does not end the test when it fails, so this guard keeps it from reading an
  // item that isn't there; row then stays null and is reported below.
  if (panel->GetHistoryList()->GetItemCount() == 1) {
    EXPECT_EQ(Utf8(panel->GetHistoryList()->GetItemText(0, 4)), "3") << service.Log();
    EXPECT_EQ(Utf8(panel->GetHistoryList()->GetItemText(0, 3)), Utf8(wxString(GetOemString(1150)))) << service.Log();
    row = panel->GetHistoryList()->GetCachedEntry(0);
  }
  EXPECT_NE(row, nullptr);

  m_thread->RemoveListener(&seen);
  panel->Destroy();
  wxTheApp->ProcessIdle();
  // The service is local to this test and would be gone before TearDown, so the client thread is
  // ended here, after the panel has left its listeners and before the service stops.
  m_thread.reset();
  service.Stop();
}

}  // namespace
