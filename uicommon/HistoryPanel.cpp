/*
 * Builds the panel's windows and routes its events into one change check. The poll timer, a pipe
 * message with one of two codes and the clear button all end in OnTimer, which goes on only when
 * m_store reports a change; it then reloads the history list and calls OnEntrySelected, which sets
 * the detail pane from the list's selection. Handlers ignore what the event says about the
 * selection and ask the list, so they can be called directly with an empty event. The lists share
 * m_store, so they must be destroyed before it.
 */
#include "uicommon/HistoryPanel.h"

#include "common/foundation/OemResources.h"
#include "common/transport/PipeMessageCodes.h"
#include "uicommon/HistoryLists.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/UiTexts.h"
#include "uicommon/wxOverlappingSizer.h"
#include "uicommon/wxPipeClientThread.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

namespace {

constexpr long kPanelStyle = wxTAB_TRAVERSAL | wxNO_BORDER;
constexpr const char* kPanelName = "panel";
constexpr int kMinimumPaneSize = 100;
// The space around the icon and the messages. Centring them vertically as
// well would change nothing beside wxEXPAND, and the framework refuses the
// pair.
constexpr int kMessageBorder = 7;
constexpr int kMessageFlags = wxEXPAND | wxBOTTOM | wxLEFT;
// The timer event a pipe message or a clear runs the change check with.
constexpr int kImmediateCheckId = 0;

// A text that isn't found gives an empty string, because a null pointer must not reach the
// wxString constructor.
wxString PanelText(UINT id) {
  const wchar_t* text = GetOemString(id);
  return text ? wxString(text) : wxString();
}

}  // namespace

typedef void (wxEvtHandler::*PipeMessageFunction)(wxPipeMessageEvent&);

// The selection handler takes the base class wxCommandEvent, which lets OnTimer call it without
// building a list event. List and button notifications are command events, so they climb from the
// child windows to this table.
wxBEGIN_EVENT_TABLE(HistoryPanel, wxPanel)
  EVT_TIMER(HistoryPanel::kPollTimerId, HistoryPanel::OnTimer)
  wx__DECLARE_EVT1(wxEVT_LIST_ITEM_SELECTED, HistoryPanel::kHistoryListId,
                   wxCommandEventHandler(HistoryPanel::OnEntrySelected))
  EVT_BUTTON(HistoryPanel::kClearButtonId, HistoryPanel::OnClearHistory)
  EVT_SIZE(HistoryPanel::OnSize)
  wx__DECLARE_EVT0(wxEVT_PIPE_MESSAGE, wxEVENT_HANDLER_CAST(PipeMessageFunction, HistoryPanel::OnPipeMessage))
wxEND_EVENT_TABLE()

HistoryPanel::HistoryPanel(wxWindow* parent, wxWindowID id, bool inTab)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, kPanelStyle, kPanelName), m_pollTimer(this, kPollTimerId) {
  m_splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE, "splitter");
  m_historyList = new HistoryList(m_splitter, kHistoryListId, m_store);
  m_pane = new wxPanel(m_splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle, kPanelName);
  m_backupDetails = new HistoryDetailsList(m_pane, kBackupDetailsId, m_store);
  m_restoreDetails = new RestoreDetailsList(m_pane, wxID_ANY, m_store);
  // Both detail lists fill the same place, so one of them is hidden at any time; the backup list
  // stays, as for an empty selection.
  m_restoreDetails->Hide();

  const wxSize iconSize(wxSystemSettings::GetMetric(wxSYS_ICON_X, this),
                        wxSystemSettings::GetMetric(wxSYS_ICON_Y, this));
  m_warningIcon = new wxStaticBitmap(m_pane, wxID_ANY, wxArtProvider::GetBitmap(wxART_WARNING, wxART_MESSAGE_BOX, iconSize),
                                     wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
  m_messagesText = new wxTextCtrl(m_pane, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, "text");

  m_messageRow = new wxBoxSizer(wxHORIZONTAL);
  m_messageRow->Add(m_warningIcon, 0, kMessageFlags, kMessageBorder);
  m_messageRow->Add(m_messagesText, 1, kMessageFlags, kMessageBorder);
  m_detailSizer = new wxOverlappingSizer(wxHORIZONTAL);
  m_detailSizer->Add(m_backupDetails, 1, wxEXPAND, 0);
  m_detailSizer->Add(m_restoreDetails, 1, wxEXPAND, 0);
  m_paneSizer = new wxBoxSizer(wxVERTICAL);
  m_paneSizer->Add(m_messageRow, 0, wxEXPAND);
  m_paneSizer->Add(m_detailSizer, 1, wxEXPAND);
  m_paneSizer->Show(m_messageRow, false);
  m_pane->SetSizer(m_paneSizer);

  m_clearButton = new wxButton(this, kClearButtonId, PanelText(kOemHistoryClearButton), wxDefaultPosition, wxDefaultSize,
                               0, wxDefaultValidator, "button");
  // A sash position of 0 splits the height in half.
  m_splitter->SplitHorizontally(m_historyList, m_pane, 0);
  m_splitter->SetMinimumPaneSize(kMinimumPaneSize);

  m_pollTimer.Start(kPollPeriodMs);
  // The first check always finds a change: it fills the list.
  wxTimerEvent first(m_pollTimer);
  // This runs OnEntrySelected too, so the lists, the message controls and m_paneSizer must exist
  // by now.
  OnTimer(first);
  LayOutPanel(inTab);

  if (wxPipeClientThread* thread = wxPipeClientThread::GetInstance()) {
    // Remembered in m_listening, so that the destructor removes only what was added here.
    thread->AddListener(GetEventHandler());
    m_listening = true;
  }
}

HistoryPanel::~HistoryPanel() {
  if (m_listening) {
    // The instance is asked for again, since the thread may have ended before the panel.
    if (wxPipeClientThread* thread = wxPipeClientThread::GetInstance()) thread->RemoveListener(GetEventHandler());
  }
  m_pollTimer.Stop();
  // The lists read the store, which ends with the members.
  DestroyChildren();
}

void HistoryPanel::LayOutPanel(bool inTab) {
  // The tab gets four items (spacer, splitter, spacer, button), the window three, without the
  // spacer on top.
  auto* outer = new wxBoxSizer(wxVERTICAL);
  if (inTab) {
    outer->AddSpacer(2);
    outer->Add(m_splitter, 1, wxEXPAND | wxRIGHT, 2);
    outer->AddSpacer(2);
    outer->Add(m_clearButton, 0, wxALIGN_RIGHT | wxRIGHT, 1);
  } else {
    outer->Add(m_splitter, 1, wxEXPAND | wxRIGHT, 1);
    outer->AddSpacer(7);
    outer->Add(m_clearButton, 0, wxALIGN_RIGHT, 0);
  }
  SetSizer(outer);
  outer->Fit(this);
  outer->SetSizeHints(this);
}

bool HistoryPanel::IsMessageRowShown() const { return m_paneSizer->IsShown(m_messageRow); }

void HistoryPanel::RefreshIcon() { m_pane->RefreshRect(m_warningIcon->GetRect(), true); }

// Checks are counted before the test and reloads after it, so an unchanged history raises only
// m_checks.
void HistoryPanel::OnTimer(wxTimerEvent&) {
  ++m_checks;
  if (!m_store.HasHistoryChanged()) return;
  ++m_reloads;
  m_historyList->Reload();
  wxCommandEvent none;
  OnEntrySelected(none);
}

// The list that gives way is hidden before the other is shown and is set to -1, which empties it.
// Hiding the message row leaves the old text in m_messagesText.
void HistoryPanel::OnEntrySelected(wxCommandEvent&) {
  const HistoryEntry* entry = m_historyList->GetSelectedEntry();
  if (!entry) {
    m_restoreDetails->Hide();
    m_backupDetails->SetEntry(-1);
    m_restoreDetails->SetEntry(-1);
    m_paneSizer->Show(m_messageRow, false);
    m_backupDetails->Show();
  } else if (entry->type == HistoryEntry::kRestoreType) {
    m_backupDetails->Hide();
    m_backupDetails->SetEntry(-1);
    m_restoreDetails->SetEntry(entry->id);
    m_paneSizer->Show(m_messageRow, false);
    m_restoreDetails->Show();
  } else {
    m_restoreDetails->Hide();
    m_restoreDetails->SetEntry(-1);
    m_backupDetails->SetEntry(entry->id);
    const wxString text = m_backupDetails->GetMessagesText(entry->id);
    m_messagesText->SetValue(text);
    m_paneSizer->Show(m_messageRow, !text.empty());
    m_backupDetails->Show();
    if (!text.empty()) {
      // The icon's rectangle is right only after the layout has placed the newly shown row, so the
      // repaint must follow it.
      m_paneSizer->Layout();
      RefreshIcon();
    }
  }
  m_paneSizer->Layout();
}

void HistoryPanel::CheckNow() {
  // OnTimer is called directly, so the lists are up to date when this returns.
  wxTimerEvent check(m_pollTimer);
  check.SetId(kImmediateCheckId);
  OnTimer(check);
}

void HistoryPanel::OnPipeMessage(wxPipeMessageEvent& event) {
  const PipeMessage* message = event.GetMessage();
  if (!message) return;
  const int32_t code = message->GetCode();
  if (code != PipeCode::kRestoreEnded && code != PipeCode::kHistoryWritten) return;
  CheckNow();
}

void HistoryPanel::OnClearHistory(wxCommandEvent&) {
  // The user is asked nothing: the button says what it does.
  HistoryStore::ClearHistory();
  // ClearHistory is static and touches no list; this check finds the change and empties them.
  CheckNow();
}

void HistoryPanel::OnSize(wxSizeEvent& event) {
  // Without Skip the panel's default size handling, which lays out the sizer, would not run.
  event.Skip();
  if (IsMessageRowShown()) RefreshIcon();
}
