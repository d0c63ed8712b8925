// The modal dialog in which the user types the account's user name and
// password, shared by the configurator and the status program.
//
// Two modes, chosen by the pipe client thread given at construction:
// - credentials mode (none): the sign-in button ends the dialog with wxID_OK
//   and the caller reads the fields and sends the request itself;
// - sign-in mode: the dialog sends the sign-in request to the service
//   itself, shows its spinner while it waits, and ends with wxID_OK only
//   when the service answers 0; any other final answer is shown in a
//   message box and the dialog stays open for another try.
//
// In sign-in mode the dialog also follows the pipe's connection: a request
// made while the pipe is not open would be dropped by the pipe client and
// the dialog would wait for an answer that never comes. So while the
// service is not connected the sign-in button stays disabled and a line
// says that the service can't be reached; a break while waiting ends the
// wait, since the answer would have come on the connection that broke. The
// dialog starts from the pipe thread's connection state and follows the
// pipe events from the time it is made.
//
// The dialog writes no settings: the caller stores the check box's state
// after a successful sign-in. The password goes into the pipe message and
// nowhere else; the dialog's own copies of it are overwritten with zeros
// once the message is queued. UI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <cstdint>

class ProgressSpinner;
class wxButton;
class wxCheckBox;
class wxHyperLink;
class wxLoginResultEvent;
class wxPipeClientThread;
class wxServiceConnectionEvent;
class wxStaticText;
class wxTextCtrl;

class LoginDialog : public wxDialog {
 public:
  // Control identifiers, fixed so the callers and their tests find them.
  static constexpr wxWindowID kSignInButtonId = 100;
  static constexpr wxWindowID kUserNameFieldId = 101;
  static constexpr wxWindowID kPasswordFieldId = 102;
  // Results that are not the service's final answer to a sign-in: the
  // dialog goes on waiting.
  static constexpr int32_t kNotSignedInYet = static_cast<int32_t>(0xFF000002u);
  static constexpr int32_t kSignInStillRunning = -47;
  // The result whose catalogue text says that the service can't be reached.
  static constexpr int32_t kServiceNotReachable = static_cast<int32_t>(0xFF000003u);

  // `pipeClient` null: credentials mode. Not owned; it must outlive the
  // dialog.
  LoginDialog(wxWindow* parent, wxWindowID id, wxPipeClientThread* pipeClient);
  // Unregisters from the pipe client, so that it never holds a destroyed
  // dialog.
  ~LoginDialog() override;

  // The user-name field's text in lower case, blanks kept.
  wxString GetUserName() const;
  void SetUserName(const wxString& userName);
  wxString GetPassword() const;
  bool GetAutoLogin() const;

  // Sign-in mode: whether the pipe to the service is open now; the pipe
  // thread's state when the dialog is made, changed by the events from then
  // on (and by this setter, for the gallery's pictures).
  void SetServiceConnected(bool connected);
  bool IsServiceConnected() const { return m_serviceConnected; }
  bool IsWaiting() const { return m_waiting; }

  // While the dialog is shown in sign-in mode it is a listener of the pipe
  // client; any end of the modal run ends the wait and the registration,
  // so a cancelled request's late answer reaches nothing.
  int ShowModal() override;
  void EndModal(int returnCode) override;

 private:
  void OnText(wxCommandEvent& event);
  void OnSignIn(wxCommandEvent& event);
  void OnLoginResult(wxLoginResultEvent& event);
  void OnServiceConnection(wxServiceConnectionEvent& event);

  void StartWaiting();
  void StopWaiting();
  // The button's rule: both fields hold text and, in sign-in mode, the
  // service is connected.
  void UpdateSignInButton();
  // Shows or hides the line that says the service can't be reached.
  void ShowConnectionNotice();
  void QueueSignInRequest();

  wxPipeClientThread* m_pipeClient;
  bool m_waiting = false;
  bool m_serviceConnected = true;
  wxTextCtrl* m_userNameField = nullptr;
  wxTextCtrl* m_passwordField = nullptr;
  wxButton* m_signInButton = nullptr;
  wxButton* m_cancelButton = nullptr;
  wxCheckBox* m_autoLoginBox = nullptr;
  wxHyperLink* m_link = nullptr;
  ProgressSpinner* m_spinner = nullptr;
  wxStaticText* m_connectionNotice = nullptr;  // sign-in mode only

  wxDECLARE_EVENT_TABLE();
};
