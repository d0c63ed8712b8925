// The gallery's pages of the sign-in dialog: credentials mode, sign-in
// mode, waiting for the service's answer, the error box of a refused
// sign-in, and the service not connected.
//
// The dialog is a top-level window of its own, while the host photographs
// its page's panel from the screen; so each page shows the dialog over its
// panel, without decorations (the X server has no window manager), and
// holds the host until the dialog has painted: the panel asks for a size
// other than its own until then, which the host waits out.
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "gallery/GalleryRegistry.h"
#include "platform/root.h"
#include "uicommon/LoginDialog.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/UiSettings.h"
#include "uicommon/wxPipeClientThread.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

const char kUserName[] = "ann.smith";
const char kPassword[] = "correct horse";
// A refused password: the catalogue's message of the server's answer.
constexpr int32_t kRefusedResult = 4;
constexpr int kPollMilliseconds = 5;

std::string g_root;

void RemoveRoot() {
  std::error_code ignored;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ignored);
}

// A machine root of the page's own with the branding and the settings the
// dialog reads (autologin, the account's support details).
void PrepareSettings() {
  char folder[] = "/tmp/gallery-login-XXXXXX";
  if (!mkdtemp(folder)) return;
  g_root = folder;
  std::atexit(RemoveRoot);
  setenv(platform::kMachineRootVariable, folder, 1);
  if (!IsOemModuleLoaded()) LoadOemResources(false);
  LoadBrandingSettings();
  RegistryKey root(GetMachineRegistryPath());
  if (!root.Create()) return;
  InitOptionsSettings();
  InitStateSettings(false);
  InitAccountSettings();
}

// The pipe client of the sign-in mode pages: made, never run, so a request
// the waiting page sends stays in its queue.
wxPipeClientThread* PipeClient() {
  static std::unique_ptr<wxPipeClientThread> client;
  if (!client) client = std::make_unique<wxPipeClientThread>();
  return client.get();
}

// Puts the dialog over the page's panel once the panel is on the screen,
// and lets the host photograph it once what the page shows has painted
// (see the top).
class DialogOverPage : public wxTimer {
 public:
  DialogOverPage(wxWindow* page, LoginDialog* dialog) : m_page(page), m_dialog(dialog) {
    m_page->SetMinSize(m_dialog->GetSize());
    Await(m_dialog);
    Start(kPollMilliseconds);
  }
  // What must have painted before the picture, besides the dialog.
  void Await(wxWindow* window) {
    ++m_unpainted;
    window->Bind(wxEVT_PAINT, [this, painted = false](wxPaintEvent& event) mutable {
      if (!painted) --m_unpainted;
      painted = true;
      event.Skip();
    });
  }
  // Called once the dialog is on the screen.
  void OnShown(std::function<void()> shown) { m_shown = std::move(shown); }

  void Notify() override {
    if (!m_held) {
      m_page->SetMinSize(m_dialog->GetSize() + wxSize(0, 1));
      m_held = true;
    }
    if (!m_page->IsShownOnScreen()) return;
    if (!m_dialog->IsShown()) {
      m_dialog->Move(m_page->ClientToScreen(wxPoint(0, 0)));
      m_dialog->Show();
      m_dialog->Raise();
      if (m_shown) m_shown();
      return;
    }
    if (m_unpainted > 0) return;
    Stop();
    m_page->SetMinSize(m_dialog->GetSize());
    wxWindow* frame = wxGetTopLevelParent(m_page);
    frame->Layout();
    frame->Fit();
    frame->Layout();
  }

 private:
  wxWindow* m_page;
  LoginDialog* m_dialog;
  std::function<void()> m_shown;
  bool m_held = false;
  int m_unpainted = 0;
};

// One page a run of the host: its overlay lives to the end of the program.
std::unique_ptr<DialogOverPage> g_overlay;

// The dialog of a page, with the page's frame as parent, so the frame
// takes it along when it goes.
LoginDialog* MakeDialog(wxWindow* page, bool signInMode) {
  PrepareSettings();
  auto* dialog = new LoginDialog(wxGetTopLevelParent(page), wxID_ANY, signInMode ? PipeClient() : nullptr);
  // The gallery's client never connects: the pictures show a dialog whose
  // service is there, but the one that says otherwise.
  if (signInMode) dialog->SetServiceConnected(true);
  dialog->SetUserName(kUserName);
  if (auto* field = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(LoginDialog::kPasswordFieldId))) {
    field->SetValue(kPassword);
  }
  return dialog;
}

DialogOverPage& ShowOverPage(wxWindow* page, LoginDialog* dialog) {
  g_overlay = std::make_unique<DialogOverPage>(page, dialog);
  return *g_overlay;
}

}  // namespace

GALLERY_PAGE(LoginDialog, credentials) { ShowOverPage(parent, MakeDialog(parent, false)); }

GALLERY_PAGE(LoginDialog, signin) { ShowOverPage(parent, MakeDialog(parent, true)); }

GALLERY_PAGE(LoginDialog, waiting) {
  LoginDialog* dialog = MakeDialog(parent, true);
  // As the user presses it: the request goes into the never-run client's
  // queue and the spinner turns.
  wxCommandEvent click(wxEVT_BUTTON, LoginDialog::kSignInButtonId);
  click.SetEventObject(dialog->FindWindow(LoginDialog::kSignInButtonId));
  dialog->GetEventHandler()->ProcessEvent(click);
  ShowOverPage(parent, dialog);
}

// The box the dialog shows for a refused sign-in, with the dialog's words
// and style, shown modeless: a modal loop in the page would outlive the
// host's own loop.
class ErrorBoxPicture : public wxGenericMessageDialog {
 public:
  ErrorBoxPicture(wxWindow* dialog, const wxString& message, const wxString& caption)
      : wxGenericMessageDialog(dialog, message, caption, wxOK | wxICON_ERROR) {
    DoCreateMsgdialog();
  }
};

GALLERY_PAGE(LoginDialog, error) {
  LoginDialog* dialog = MakeDialog(parent, true);
  // A child of the dialog, which owns it as its other windows.
  auto* box = new ErrorBoxPicture(dialog, GetResultMessage(kRefusedResult), dialog->GetTitle());
  DialogOverPage& overlay = ShowOverPage(parent, dialog);
  overlay.Await(box);
  overlay.OnShown([parent, dialog, box] {
    // Over the middle of the dialog, placed from the page: the dialog's own
    // move may not have reached the server yet.
    const wxSize free = dialog->GetSize() - box->GetSize();
    box->Move(parent->ClientToScreen(wxPoint(free.GetWidth() / 2, free.GetHeight() / 2)));
    box->Show();
    box->Raise();
  });
}

GALLERY_PAGE(LoginDialog, notconnected) {
  LoginDialog* dialog = MakeDialog(parent, true);
  dialog->SetServiceConnected(false);
  ShowOverPage(parent, dialog);
}
