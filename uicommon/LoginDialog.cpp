#include "uicommon/LoginDialog.h"

#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/OemResources.h"
#include "common/transport/LoginPipeMessage.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/OemUiResources.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/ProgressSpinner.h"
#include "uicommon/TextFormatting.h"
#include "uicommon/UiSettings.h"
#include "uicommon/UiTexts.h"
#include "uicommon/wxHyperLink.h"
#include "uicommon/wxPipeClientThread.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/strconv.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <memory>

namespace {

// Caption, system menu and close box; no resizing.
constexpr long kDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
constexpr const char* kDialogName = "dialog";
constexpr int kDialogIconBundle = 2000;
constexpr int kTextWrapWidth = 360;
constexpr int kFieldWidth = 200;
constexpr int kFieldExtraHeight = 6;
const wxColour kHintColour(128, 128, 128);
// The credential buffer's first size: any password fits without growing,
// so no reallocation leaves a copy of it behind.
constexpr size_t kCredentialCapacity = 1024;
// The error box: OK button and error icon.
constexpr long kErrorBoxStyle = wxOK | wxICON_ERROR;

// Borders of the layout, in pixels.
constexpr int kOuterBorder = 7;
constexpr int kHeadingTop = 7;
constexpr int kFieldsTopSignIn = 14;
constexpr int kFieldsTopCredentials = 7;
constexpr int kButtonsTop = 21;
constexpr int kNoticeTop = 14;
constexpr int kFieldsColumnLeft = 7;
constexpr int kLabelBorder = 3;
constexpr int kHintSpacerExtra = 7;
constexpr int kHintLeft = 3;
constexpr int kPasswordTop = 7;
constexpr int kLinkTop = 3;
constexpr int kCheckBoxTop = 14;
constexpr int kButtonLeft = 7;

wxString OemText(UINT id) {
  const wchar_t* text = GetOemString(id);
  return text != nullptr ? wxString(text) : wxString();
}

wxString WithProductName(UINT id) { return FormatOemString(id, OemText(kOemProductNameInMessages)); }

// Overwrites the bytes in a way the compiler may not drop as a dead store
// before the memory is freed.
void Wipe(void* data, size_t bytes) {
  volatile unsigned char* at = static_cast<volatile unsigned char*>(data);
  while (bytes-- > 0) *at++ = 0;
}

void Wipe(wxString& text) {
  // The string's own characters (a std::wstring underneath, no shared
  // copies); wc_str() hands out that buffer without converting.
  Wipe(const_cast<wchar_t*>(text.wc_str()), text.length() * sizeof(wchar_t));
  text.clear();
}

void Wipe(MemoryBuffer& buffer) {
  if (buffer.GetData() != nullptr) Wipe(buffer.GetData(), buffer.GetBufSize());
  buffer.SetDataLen(0);
}

// The password's UTF-8 bytes without a terminating zero, written straight
// into the buffer so no other copy is made.
void EncodeCredential(const wxString& password, MemoryBuffer& credential) {
  if (password.empty()) return;
  const size_t length = wxConvUTF8.FromWChar(nullptr, 0, password.wc_str(), password.length());
  if (length == wxCONV_FAILED) return;
  char* out = static_cast<char*>(credential.GetWriteBuf(length));
  wxConvUTF8.FromWChar(out, length, password.wc_str(), password.length());
  credential.SetDataLen(length);
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(LoginDialog, wxDialog)
  EVT_BUTTON(LoginDialog::kSignInButtonId, LoginDialog::OnSignIn)
  EVT_TEXT(LoginDialog::kUserNameFieldId, LoginDialog::OnText)
  EVT_TEXT(LoginDialog::kPasswordFieldId, LoginDialog::OnText)
  EVT_LOGIN_RESULT(LoginDialog::OnLoginResult)
  EVT_SERVICE_CONNECTION(LoginDialog::OnServiceConnection)
wxEND_EVENT_TABLE()
// clang-format on

LoginDialog::LoginDialog(wxWindow* parent, wxWindowID id, wxPipeClientThread* pipeClient)
    : wxDialog(parent, id, WithProductName(kOemSignInTitle), wxDefaultPosition, wxDefaultSize, kDialogStyle,
               kDialogName),
      m_pipeClient(pipeClient) {
  SetIcons(LoadOemIconBundle(kDialogIconBundle));
  SetBackgroundColour(*wxWHITE);
  const bool signInMode = m_pipeClient != nullptr;

  wxStaticText* heading = nullptr;
  if (signInMode) {
    heading = new wxStaticText(this, wxID_ANY, WithProductName(kOemSignInHeading));
    heading->Wrap(kTextWrapWidth);
  }
  auto* userNameLabel = new wxStaticText(this, wxID_ANY, OemText(kOemSignInUserNameLabel));
  const wxSize fieldSize(kFieldWidth, userNameLabel->GetSize().GetHeight() + kFieldExtraHeight);
  m_userNameField = new wxTextCtrl(this, kUserNameFieldId, wxString(), wxDefaultPosition, fieldSize);
  auto* hint = new wxStaticText(this, wxID_ANY, OemText(kOemSignInUserNameHint));
  hint->SetForegroundColour(kHintColour);
  auto* passwordLabel = new wxStaticText(this, wxID_ANY, OemText(kOemSignInPasswordLabel));
  m_passwordField =
      new wxTextCtrl(this, kPasswordFieldId, wxString(), wxDefaultPosition, fieldSize, wxTE_PASSWORD);

  m_autoLoginBox = new wxCheckBox(this, wxID_ANY, OemText(kOemSignInAutomaticCheckBox));
  m_autoLoginBox->SetValue(::GetAutoLogin());
  m_autoLoginBox->Enable(!IsAutoLoginLocked());

  m_signInButton = new wxButton(this, kSignInButtonId, OemText(kOemSignInButton));
  m_signInButton->SetDefault();
  m_cancelButton = new wxButton(this, wxID_CANCEL, OemText(kOemSignInCancelButton));
  m_spinner = new ProgressSpinner(this, wxID_ANY);

  m_link = new wxHyperLink(this, wxID_ANY, OemText(kOemSignInLinkLabel));
  wxString url = FormatOemString(kOemSignInLinkTarget, FormatOemString(kOemWebAddress, BuildSupportInfo()));
  SubstituteUrlPlaceholders(url);
  m_link->SetURL(url);

  if (signInMode) {
    m_connectionNotice = new wxStaticText(this, wxID_ANY, GetResultMessage(kServiceNotReachable));
    m_connectionNotice->Wrap(kTextWrapWidth);
  }

  auto* labels = new wxBoxSizer(wxVERTICAL);
  labels->Add(userNameLabel, 0, wxALIGN_RIGHT | wxTOP | wxBOTTOM, kLabelBorder);
  const int spacer = hint->GetSize().GetHeight() + kHintSpacerExtra;
  labels->Add(spacer, spacer);
  labels->Add(passwordLabel, 0, wxALIGN_RIGHT | wxTOP | wxBOTTOM, kLabelBorder);

  auto* fields = new wxBoxSizer(wxVERTICAL);
  fields->Add(m_userNameField, 0, wxEXPAND);
  fields->Add(hint, 0, wxLEFT, kHintLeft);
  fields->Add(m_passwordField, 0, wxEXPAND | wxTOP, kPasswordTop);
  fields->Add(m_link, 0, wxEXPAND | wxTOP, kLinkTop);
  fields->Add(m_autoLoginBox, 0, wxTOP, kCheckBoxTop);

  auto* fieldsRow = new wxBoxSizer(wxHORIZONTAL);
  fieldsRow->Add(labels, 0);
  fieldsRow->Add(fields, 0, wxEXPAND | wxLEFT, kFieldsColumnLeft);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer(1);
  buttons->Add(m_spinner, 0, wxALIGN_CENTRE_VERTICAL);
  buttons->Add(m_signInButton, 0, wxEXPAND | wxLEFT, kButtonLeft);
  buttons->Add(m_cancelButton, 0, wxEXPAND | wxLEFT, kButtonLeft);

  auto* column = new wxBoxSizer(wxVERTICAL);
  if (heading != nullptr) column->Add(heading, 0, wxEXPAND | wxTOP, kHeadingTop);
  column->Add(fieldsRow, 0, wxEXPAND | wxTOP, signInMode ? kFieldsTopSignIn : kFieldsTopCredentials);
  if (m_connectionNotice != nullptr) column->Add(m_connectionNotice, 0, wxEXPAND | wxTOP, kNoticeTop);
  // The stretchable spacer in front of the buttons keeps them on the right.
  column->Add(buttons, 0, wxEXPAND | wxTOP, kButtonsTop);

  auto* outer = new wxBoxSizer(wxHORIZONTAL);
  outer->Add(column, 0, wxALL, kOuterBorder);
  SetSizer(outer);
  // The notice is hidden before the first fit, so the dialog is sized for
  // the common case; showing it later fits the dialog again.
  if (m_connectionNotice != nullptr) m_connectionNotice->Hide();
  outer->SetSizeHints(this);
  m_signInButton->Disable();
  m_passwordField->SetFocus();
  Centre(wxBOTH);

  // From now on the connection's events reach the dialog; the state before
  // them is the pipe thread's.
  if (signInMode) {
    m_pipeClient->AddListener(GetEventHandler());
    SetServiceConnected(m_pipeClient->IsServiceConnected());
  }
}

LoginDialog::~LoginDialog() {
  if (m_waiting) StopWaiting();
  if (m_pipeClient != nullptr) m_pipeClient->RemoveListener(GetEventHandler());
}

wxString LoginDialog::GetUserName() const { return m_userNameField->GetValue().Lower(); }

void LoginDialog::SetUserName(const wxString& userName) { m_userNameField->SetValue(userName); }

wxString LoginDialog::GetPassword() const { return m_passwordField->GetValue(); }

bool LoginDialog::GetAutoLogin() const { return m_autoLoginBox->GetValue(); }

void LoginDialog::SetServiceConnected(bool connected) {
  if (m_pipeClient == nullptr) return;
  m_serviceConnected = connected;
  ShowConnectionNotice();
  UpdateSignInButton();
}

int LoginDialog::ShowModal() {
  // A dialog shown again after a modal run registers again; the set keeps
  // one entry however often.
  if (m_pipeClient != nullptr) m_pipeClient->AddListener(GetEventHandler());
  return wxDialog::ShowModal();
}

void LoginDialog::EndModal(int returnCode) {
  if (m_waiting) StopWaiting();
  if (m_pipeClient != nullptr) m_pipeClient->RemoveListener(GetEventHandler());
  wxDialog::EndModal(returnCode);
}

void LoginDialog::OnText(wxCommandEvent&) { UpdateSignInButton(); }

void LoginDialog::UpdateSignInButton() {
  // Asked without taking the text, so typing leaves no copies of the
  // password behind.
  const bool filled = !m_passwordField->IsEmpty() && !m_userNameField->IsEmpty();
  const bool reachable = m_pipeClient == nullptr || m_serviceConnected;
  m_signInButton->Enable(filled && reachable);
}

void LoginDialog::ShowConnectionNotice() {
  // Shown exactly while the service is away; a change fits the dialog anew.
  if (m_connectionNotice == nullptr || m_connectionNotice->IsShown() != m_serviceConnected) return;
  m_connectionNotice->Show(!m_serviceConnected);
  Layout();
  GetSizer()->SetSizeHints(this);
}

void LoginDialog::OnSignIn(wxCommandEvent&) {
  if (m_pipeClient == nullptr) {
    EndModal(wxID_OK);
    return;
  }
  // The default button answers the Enter key even when the button was
  // just disabled by a break; a request now would be dropped unanswered.
  if (!m_serviceConnected) return;
  StartWaiting();
  QueueSignInRequest();
}

void LoginDialog::QueueSignInRequest() {
  wxString password = m_passwordField->GetValue();
  MemoryBuffer credential(kCredentialCapacity);
  EncodeCredential(password, credential);
  // The message keeps a copy of its own, which the pipe thread frees once
  // it has been written.
  PushBroadcastMessage(m_pipeClient->GetBroadcastQueue(),
                       std::make_unique<LoginPipeMessage>(GetUserName(), credential, false, wxString()));
  Wipe(credential);
  Wipe(password);
}

void LoginDialog::StartWaiting() {
  m_waiting = true;
  m_spinner->Start();
  m_signInButton->Disable();
  // Registered already while the dialog is shown; once more keeps one
  // entry, and a dialog that is not shown modally still hears its answer.
  m_pipeClient->AddListener(GetEventHandler());
}

void LoginDialog::StopWaiting() {
  // The registration stays while the dialog is shown: it follows the
  // connection. EndModal and the destructor end it.
  UpdateSignInButton();
  m_spinner->Stop();
  m_waiting = false;
}

void LoginDialog::OnLoginResult(wxLoginResultEvent& event) {
  const int32_t result = event.GetResult();
  if (!m_waiting || result == kNotSignedInYet || result == kSignInStillRunning) return;
  StopWaiting();
  if (result == 0) {
    EndModal(wxID_OK);
    return;
  }
  wxGenericMessageDialog box(this, GetResultMessage(result), GetTitle(), kErrorBoxStyle);
  box.ShowModal();
  m_passwordField->SetFocus();
}

void LoginDialog::OnServiceConnection(wxServiceConnectionEvent& event) {
  const int32_t state = event.GetState();
  if (state != wxServiceConnectionEvent::kConnected && state != wxServiceConnectionEvent::kDisconnected) return;
  m_serviceConnected = state == wxServiceConnectionEvent::kConnected;
  // The answer to a request goes to the connection it came on: once that
  // has broken, no answer will come.
  if (!m_serviceConnected && m_waiting) StopWaiting();
  ShowConnectionNotice();
  UpdateSignInButton();
}
