// The history view of both UI programs: the configurator's history tab and
// the status program's history window. The history list sits above a
// detail pane (a movable sash between them) that shows the files of the
// selected row: the backup details list with the run's messages above it,
// or the restore details list in the same place. A button below clears the
// history.
//
// The panel keeps itself current: it polls the store's change check once a
// minute, and checks at once when the service says through the pipe that a
// restore ended (52) or that a backup run stored its history (95). The
// check is cheap (a sum of end times), so a message that changed nothing
// reloads nothing.
#pragma once

#include "common/state/HistoryStore.h"

#include <wx/panel.h>
#include <wx/timer.h>

class HistoryDetailsList;
class HistoryList;
class RestoreDetailsList;
class wxBoxSizer;
class wxButton;
class wxCommandEvent;
class wxPipeMessageEvent;
class wxSizeEvent;
class wxSplitterWindow;
class wxStaticBitmap;
class wxTextCtrl;
class wxOverlappingSizer;

class HistoryPanel : public wxPanel {
 public:
  static constexpr int kPollTimerId = 100;
  static constexpr int kHistoryListId = 101;
  static constexpr int kBackupDetailsId = 102;
  static constexpr int kClearButtonId = 103;
  static constexpr int kPollPeriodMs = 60000;

  // inTab: the configurator's tab (true) or the status program's window;
  // only the margins differ. Registers with the process's pipe client
  // thread, which the programs start before they build their windows.
  HistoryPanel(wxWindow* parent, wxWindowID id, bool inTab);
  ~HistoryPanel() override;

  HistoryList* GetHistoryList() const { return m_historyList; }
  HistoryDetailsList* GetBackupDetails() const { return m_backupDetails; }
  RestoreDetailsList* GetRestoreDetails() const { return m_restoreDetails; }
  wxTextCtrl* GetMessagesText() const { return m_messagesText; }
  wxStaticBitmap* GetWarningIcon() const { return m_warningIcon; }
  wxButton* GetClearButton() const { return m_clearButton; }
  wxSplitterWindow* GetSplitter() const { return m_splitter; }
  // Whether the row of the icon and the messages is shown.
  bool IsMessageRowShown() const;
  // How many change checks ran, and how many of them found a change and
  // reloaded the list.
  int GetCheckCount() const { return m_checks; }
  int GetReloadCount() const { return m_reloads; }

 private:
  // The outer sizer of the panel, with the margins of the tab or the
  // window.
  void LayOutPanel(bool inTab);
  // Repaints the icon's place on the pane: the native icon is drawn over
  // whatever the pane painted before.
  void RefreshIcon();

  // The change check as a pipe message or a clear runs it.
  void CheckNow();

  void OnTimer(wxTimerEvent& event);
  void OnEntrySelected(wxCommandEvent& event);
  void OnClearHistory(wxCommandEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnPipeMessage(wxPipeMessageEvent& event);

  wxTimer m_pollTimer;
  HistoryList* m_historyList = nullptr;
  HistoryDetailsList* m_backupDetails = nullptr;
  RestoreDetailsList* m_restoreDetails = nullptr;
  wxSplitterWindow* m_splitter = nullptr;
  wxPanel* m_pane = nullptr;
  wxOverlappingSizer* m_detailSizer = nullptr;
  wxTextCtrl* m_messagesText = nullptr;
  wxBoxSizer* m_messageRow = nullptr;
  wxBoxSizer* m_paneSizer = nullptr;
  wxStaticBitmap* m_warningIcon = nullptr;
  wxButton* m_clearButton = nullptr;
  bool m_listening = false;
  int m_checks = 0;
  int m_reloads = 0;
  // The lists read it until they go, which the destructor makes them do
  // before the members end.
  HistoryStore m_store;

  wxDECLARE_EVENT_TABLE();
};
