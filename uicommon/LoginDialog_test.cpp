// The sign-in dialog as a real window on the test's X server: in
// credentials mode on its own, in sign-in mode against the fake service (a
// real process on the service's pipe, whose frame log shows what the dialog
// sent), and once against the service host and the test server, started as
// the demo starts them. Each dialog runs modally, as the programs run it;
// the steps of a test run inside its modal loop.
#include "uicommon/LoginDialog.h"

#include "backup/service/testing/ServiceProcess.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerProcess.h"
#include "uicommon/MessageCatalogue.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/ProgressSpinner.h"
#include "uicommon/UiSettings.h"
#include "uicommon/UiShuttingDown.h"
#include "uicommon/UiTexts.h"
#include "uicommon/testing/FakeServiceProcess.h"
#include "uicommon/testing/FakeServiceScript.h"
#include "uicommon/testing/UiWait.h"
#include "uicommon/wxPipeClientThread.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace login_dialog_tests {

using namespace std::chrono_literals;
using testing_support::FakeServiceProcess;
using testing_support::PumpUntil;

// What ShowModal returns when a test's steps left the dialog open (a failed
// step): neither of the dialog's own codes.
constexpr int kAbandoned = -1;
constexpr int kConnected = wxServiceConnectionEvent::kConnected;
constexpr int kDisconnected = wxServiceConnectionEvent::kDisconnected;

// The test server's account, made as the demo makes its own, with the
// password outside ASCII that the fake's test sends.
constexpr char kPartner[] = "7";
constexpr char kServerUser[] = "alice";
constexpr char kServerPassword[] = "p\xc3\xa4ssword";
// The servers' answer to a wrong password.
constexpr int32_t kWrongPassword = 4;

// A one-shot timer that runs a test's steps inside the dialog's modal loop
// and then ends the run, should the steps not have ended it.
class ModalSteps : public wxTimer {
 public:
  ModalSteps(wxDialog& dialog, std::function<void()> steps) : m_dialog(dialog), m_steps(std::move(steps)) {}
  void Notify() override {
    m_steps();
    if (m_dialog.IsModal()) m_dialog.EndModal(kAbandoned);
  }

 private:
  wxDialog& m_dialog;
  std::function<void()> m_steps;
};

int RunModal(wxDialog& dialog, std::function<void()> steps) {
  ModalSteps timer(dialog, std::move(steps));
  timer.StartOnce(1);
  return dialog.ShowModal();
}

// Closes every error box the dialog opens, as a user presses its OK button,
// and keeps what each box said.
class ErrorBoxCloser : public wxTimer {
 public:
  struct Box {
    wxString message;
    wxString caption;
    long style = 0;
    wxWindow* parent = nullptr;
  };

  ErrorBoxCloser() { Start(20); }
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
      if (box == nullptr || !box->IsModal()) continue;
      m_boxes.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle(), box->GetParent()});
      box->EndModal(wxID_OK);
    }
  }
  const std::vector<Box>& Boxes() const { return m_boxes; }

 private:
  std::vector<Box> m_boxes;
};

// The application's top window, which the pipe client tells of everything
// besides the listeners: it counts the sign-in results and connection
// events it handles.
class TopFrame : public wxFrame {
 public:
  TopFrame() : wxFrame(nullptr, wxID_ANY, "sign-in tests") {
    Bind(wxEVT_LOGIN_RESULT, [this](wxLoginResultEvent&) { ++loginResults; });
    Bind(wxEVT_SERVICE_CONNECTION, [this](wxServiceConnectionEvent& event) {
      if (event.GetState() == kConnected) ++connected;
      if (event.GetState() == kDisconnected) ++disconnected;
    });
  }
  int loginResults = 0;
  int connected = 0;
  int disconnected = 0;
};

template <typename T>
T* Child(wxWindow& dialog, wxWindowID id) {
  T* child = dynamic_cast<T*>(dialog.FindWindow(id));
  EXPECT_NE(child, nullptr) << "no control " << id;
  return child;
}

wxTextCtrl* UserNameField(wxWindow& dialog) { return Child<wxTextCtrl>(dialog, LoginDialog::kUserNameFieldId); }
wxTextCtrl* PasswordField(wxWindow& dialog) { return Child<wxTextCtrl>(dialog, LoginDialog::kPasswordFieldId); }
wxButton* SignInButton(wxWindow& dialog) { return Child<wxButton>(dialog, LoginDialog::kSignInButtonId); }

template <typename T>
std::vector<T*> ChildrenOf(wxWindow& dialog) {
  std::vector<T*> found;
  for (wxWindow* child : dialog.GetChildren()) {
    if (auto* typed = dynamic_cast<T*>(child)) found.push_back(typed);
  }
  return found;
}

ProgressSpinner* Spinner(wxWindow& dialog) {
  const std::vector<ProgressSpinner*> spinners = ChildrenOf<ProgressSpinner>(dialog);
  EXPECT_EQ(spinners.size(), 1u);
  return spinners.empty() ? nullptr : spinners[0];
}

// A label as the user reads it: wrapping turns blanks into line breaks.
wxString Unwrapped(const wxString& label) {
  wxString text = label;
  text.Replace("\n", " ");
  return text;
}

// The static text that reads `text`, or null.
wxStaticText* LabelReading(wxWindow& dialog, const wxString& text) {
  for (wxStaticText* label : ChildrenOf<wxStaticText>(dialog)) {
    if (Unwrapped(label->GetLabel()) == text) return label;
  }
  return nullptr;
}

bool NoticeShown(wxWindow& dialog) {
  wxStaticText* notice = LabelReading(dialog, GetResultMessage(LoginDialog::kServiceNotReachable));
  return notice != nullptr && notice->IsShown();
}

// Types the text as the user would: the field's text changes and tells its
// dialog.
void Type(wxTextCtrl* field, const wxString& text) {
  ASSERT_NE(field, nullptr);
  field->SetValue(text);
}

// Presses the button as the user would; a disabled button can't be
// pressed.
bool Press(wxWindow& dialog, wxWindowID id) {
  auto* button = dynamic_cast<wxButton*>(dialog.FindWindow(id));
  if (button == nullptr || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
  return true;
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// The fake's log line of a sign-in request with flag 0 and no machine to
// replace.
std::string LoggedSignIn(const std::string& userName, const std::string& passwordUtf8) {
  return R"({"class":3,"code":22,"user":")" + userName + R"(","credential":")" + HexOf(passwordUtf8) +
         R"(","setup":false,"machine":""})";
}

size_t CountSignInFrames(const FakeServiceProcess& fake) {
  size_t count = 0;
  for (const std::string& line : fake.LogLines()) count += line.find(R"("code":22,)") != std::string::npos ? 1 : 0;
  return count;
}

// The fake's script: an empty snapshot and these results, in order, to
// every sign-in request.
std::string SignInScript(const std::vector<int32_t>& results) {
  std::string script = FakeServiceScript::Flags(0);
  for (const int32_t result : results) script += FakeServiceScript::ReplyLoginResult(PipeTypeCode::kLogin, false, 1, result);
  return script;
}

class LoginDialogTest : public ::testing::Test {
 protected:
  // The sections a windowed program makes at its start: the check box reads
  // autologin, the link the account's support details.
  void SetUp() override {
    UiShuttingDown = false;
    testing_support::InitServiceSettings();
    InitCacheSettings();
    m_frame = new TopFrame;
    ASSERT_EQ(wxTheApp->GetTopWindow(), m_frame);
  }
  void TearDown() override {
    m_thread.reset();
    if (!m_expectBoxes) {
      for (const ErrorBoxCloser::Box& box : m_closer.Boxes()) ADD_FAILURE() << "an error box: " << box.message;
    }
    ReleaseCacheSettings();
    testing_support::ReleaseServiceSettings();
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
    ASSERT_EQ(m_thread->Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(m_thread->Run(), wxTHREAD_NO_ERROR);
  }
  // The top window has heard of the n-th connection.
  void WaitUntilConnected(int times = 1) {
    ASSERT_TRUE(PumpUntil([&] { return m_frame->connected >= times; }, 30s));
  }
  // A sign-in dialog over the top window, with the spy that counts the
  // sign-in results the dialog itself is given.
  std::unique_ptr<LoginDialog> MakeDialog(wxPipeClientThread* thread) {
    auto dialog = std::make_unique<LoginDialog>(m_frame, wxID_ANY, thread);
    dialog->Bind(wxEVT_LOGIN_RESULT, [this](wxLoginResultEvent& event) {
      ++m_dialogResults;
      event.Skip();
    });
    return dialog;
  }

  testing_support::ScopedBranding m_branding;
  // Every test closes the error boxes: one that no test expects would
  // otherwise wait for a click for ever.
  ErrorBoxCloser m_closer;
  TopFrame* m_frame = nullptr;
  std::unique_ptr<wxPipeClientThread> m_thread;
  int m_dialogResults = 0;
  bool m_expectBoxes = false;
};

// ---------------------------------------------------------------------------
// Credentials mode

TEST_F(LoginDialogTest, TheButtonNeedsBothFieldsAndBlanksCountAsText) {
  struct Case {
    const char* userName;
    const char* password;
    bool enabled;
  };
  const Case cases[] = {
      {"", "", false}, {"alice", "", false}, {"", "secret", false}, {"  ", "secret", true}, {"Bob", "x", true},
      {"Bob", "", false},
  };
  std::unique_ptr<LoginDialog> dialog = MakeDialog(nullptr);
  EXPECT_FALSE(SignInButton(*dialog)->IsEnabled()) << "disabled at start";
  for (const Case& c : cases) {
    Type(UserNameField(*dialog), wxString::FromUTF8(c.userName));
    Type(PasswordField(*dialog), wxString::FromUTF8(c.password));
    EXPECT_EQ(SignInButton(*dialog)->IsEnabled(), c.enabled) << "'" << c.userName << "' / '" << c.password << "'";
  }
}

TEST_F(LoginDialogTest, CredentialsModeEndsWithOkAndHandsTheFieldsToTheCaller) {
  std::unique_ptr<LoginDialog> dialog = MakeDialog(nullptr);
  EXPECT_EQ(dialog->GetTitle(), FormatOemString(kOemSignInTitle, wxString(GetOemString(kOemProductNameInMessages))));
  // The heading and the notice belong to sign-in mode.
  EXPECT_EQ(LabelReading(*dialog, FormatOemString(kOemSignInHeading, wxString(GetOemString(kOemProductNameInMessages)))),
            nullptr);
  EXPECT_EQ(LabelReading(*dialog, GetResultMessage(LoginDialog::kServiceNotReachable)), nullptr);
  EXPECT_TRUE(PasswordField(*dialog)->HasFlag(wxTE_PASSWORD));

  dialog->SetUserName(wxString::FromUTF8(" Alice Ö "));
  Type(PasswordField(*dialog), wxString::FromUTF8("pässword"));
  const int code = RunModal(*dialog, [&] { EXPECT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId)); });
  EXPECT_EQ(code, wxID_OK);
  EXPECT_EQ(dialog->GetUserName(), wxString::FromUTF8(" alice ö ")) << "lower case, blanks kept";
  EXPECT_EQ(dialog->GetPassword(), wxString::FromUTF8("pässword"));
}

TEST_F(LoginDialogTest, CancelAndTheCheckBoxFollowTheStoredChoice) {
  for (const bool autoLogin : {true, false}) {
    SetAutoLogin(autoLogin);
    std::unique_ptr<LoginDialog> dialog = MakeDialog(nullptr);
    const std::vector<wxCheckBox*> boxes = ChildrenOf<wxCheckBox>(*dialog);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->GetValue(), autoLogin);
    EXPECT_EQ(dialog->GetAutoLogin(), autoLogin);
    EXPECT_EQ(boxes[0]->IsEnabled(), !IsAutoLoginLocked());
    boxes[0]->SetValue(!autoLogin);
    EXPECT_EQ(dialog->GetAutoLogin(), !autoLogin);
    const int code = RunModal(*dialog, [&] { EXPECT_TRUE(Press(*dialog, wxID_CANCEL)); });
    EXPECT_EQ(code, wxID_CANCEL);
    EXPECT_EQ(::GetAutoLogin(), autoLogin) << "the dialog writes no settings";
  }
}

// ---------------------------------------------------------------------------
// Sign-in mode against the fake service

TEST_F(LoginDialogTest, TheRequestCarriesTheLowerCaseNameAndTheUtf8PasswordAndZeroEndsWithOk) {
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SignInScript({0})));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected();
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  EXPECT_NE(LabelReading(*dialog, FormatOemString(kOemSignInHeading, wxString(GetOemString(kOemProductNameInMessages)))),
            nullptr);
  EXPECT_FALSE(NoticeShown(*dialog));

  Type(UserNameField(*dialog), wxString::FromUTF8(" Alice"));
  Type(PasswordField(*dialog), wxString::FromUTF8("pässword"));
  const int code = RunModal(*dialog, [&] {
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    EXPECT_TRUE(dialog->IsWaiting());
    EXPECT_TRUE(Spinner(*dialog)->IsAnimating());
    EXPECT_FALSE(SignInButton(*dialog)->IsEnabled());
    EXPECT_TRUE(PumpUntil([&] { return !dialog->IsModal(); }));
  });
  EXPECT_EQ(code, wxID_OK);
  EXPECT_TRUE(fake.Logged(LoggedSignIn(" alice", "p\xc3\xa4ssword")));
  EXPECT_EQ(CountSignInFrames(fake), 1u);
  EXPECT_EQ(m_dialogResults, 1);
}

// 0xFF000002 and -47 are not the final answer: the dialog goes on waiting.
// Cancelled then, it is no listener any more: the answers to a later
// request reach the top window only.
TEST_F(LoginDialogTest, InterimResultsKeepTheWaitAndCancelLeavesNoListener) {
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SignInScript({LoginDialog::kNotSignedInYet, LoginDialog::kSignInStillRunning})));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected();
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  Type(UserNameField(*dialog), "alice");
  Type(PasswordField(*dialog), "secret");
  const int code = RunModal(*dialog, [&] {
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    ASSERT_TRUE(PumpUntil([&] { return m_dialogResults == 2; }));
    EXPECT_TRUE(dialog->IsWaiting());
    EXPECT_TRUE(Spinner(*dialog)->IsAnimating());
    EXPECT_FALSE(SignInButton(*dialog)->IsEnabled());
    EXPECT_TRUE(dialog->IsModal());
    EXPECT_TRUE(Press(*dialog, wxID_CANCEL));
  });
  EXPECT_EQ(code, wxID_CANCEL);
  EXPECT_FALSE(dialog->IsWaiting());
  EXPECT_FALSE(Spinner(*dialog)->IsAnimating());

  PushBroadcastMessage(m_thread->GetBroadcastQueue(),
                       std::make_unique<LoginPipeMessage>("alice", MemoryBuffer(), false, wxString()));
  ASSERT_TRUE(PumpUntil([&] { return m_frame->loginResults == 4; }));
  // Anything queued for the dialog would have been handled by now too.
  EXPECT_FALSE(PumpUntil([&] { return m_dialogResults > 2; }, 300ms));
}

// Any other result is shown with the catalogue's message and the dialog
// stays for another try, which sends a second request.
TEST_F(LoginDialogTest, AFailureShowsItsMessageAndTheDialogStaysForAnotherTry) {
  FakeServiceProcess fake;
  ASSERT_NO_FATAL_FAILURE(fake.Start(SignInScript({3})));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected();
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  Type(UserNameField(*dialog), "alice");
  Type(PasswordField(*dialog), "wrong");
  m_expectBoxes = true;
  const ErrorBoxCloser& closer = m_closer;
  const int code = RunModal(*dialog, [&] {
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId)) << "attempt " << attempt;
      ASSERT_TRUE(PumpUntil([&] { return closer.Boxes().size() == attempt && !dialog->IsWaiting(); }));
      EXPECT_TRUE(dialog->IsModal());
      EXPECT_FALSE(Spinner(*dialog)->IsAnimating());
      EXPECT_TRUE(SignInButton(*dialog)->IsEnabled());
    }
    EXPECT_TRUE(Press(*dialog, wxID_CANCEL));
  });
  EXPECT_EQ(code, wxID_CANCEL);
  ASSERT_EQ(closer.Boxes().size(), 2u);
  for (const ErrorBoxCloser::Box& box : closer.Boxes()) {
    EXPECT_EQ(box.message, GetResultMessage(3));
    EXPECT_EQ(box.caption, dialog->GetTitle());
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_TRUE(box.style & wxOK);
    EXPECT_EQ(box.parent, dialog.get());
  }
  EXPECT_EQ(CountSignInFrames(fake), 2u);
}

// A break ends the wait (its answer would come on the broken connection),
// disables sign-in and says so; the service's return enables it again, and
// the next request goes to the new connection.
TEST_F(LoginDialogTest, ABrokenPipeDisablesSignInAndSaysSoUntilTheServiceIsBack) {
  auto fake = std::make_unique<FakeServiceProcess>();
  ASSERT_NO_FATAL_FAILURE(fake->Start(SignInScript({})));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected();
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  Type(UserNameField(*dialog), "alice");
  Type(PasswordField(*dialog), "secret");
  const int code = RunModal(*dialog, [&] {
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    ASSERT_TRUE(fake->Logged(LoggedSignIn("alice", "secret")));
    EXPECT_TRUE(dialog->IsWaiting());

    fake->Kill();
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsServiceConnected(); }));
    EXPECT_FALSE(dialog->IsWaiting());
    EXPECT_FALSE(Spinner(*dialog)->IsAnimating());
    EXPECT_TRUE(NoticeShown(*dialog));
    EXPECT_FALSE(SignInButton(*dialog)->IsEnabled());
    Type(PasswordField(*dialog), "secret2");
    EXPECT_FALSE(SignInButton(*dialog)->IsEnabled()) << "typing does not enable it while the service is away";

    fake = std::make_unique<FakeServiceProcess>();
    ASSERT_NO_FATAL_FAILURE(fake->Start(SignInScript({0})));
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsServiceConnected(); }, 30s));
    EXPECT_FALSE(NoticeShown(*dialog));
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    EXPECT_TRUE(PumpUntil([&] { return !dialog->IsModal(); }));
  });
  EXPECT_EQ(code, wxID_OK);
  EXPECT_TRUE(fake->Logged(LoggedSignIn("alice", "secret2")));
}

// Opened while no service runs, the dialog says so at once and waits for
// the connection rather than for an answer.
TEST_F(LoginDialogTest, OpenedWhileTheServiceIsAwayItSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  EXPECT_FALSE(dialog->IsServiceConnected()) << "the pipe thread has no connection to tell of";
  Type(UserNameField(*dialog), "alice");
  Type(PasswordField(*dialog), "secret");
  FakeServiceProcess fake;
  const int code = RunModal(*dialog, [&] {
    EXPECT_TRUE(NoticeShown(*dialog));
    EXPECT_FALSE(Press(*dialog, LoginDialog::kSignInButtonId)) << "sign-in is disabled";
    EXPECT_FALSE(dialog->IsWaiting());

    ASSERT_NO_FATAL_FAILURE(fake.Start(SignInScript({0})));
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsServiceConnected(); }, 30s));
    EXPECT_FALSE(NoticeShown(*dialog));
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    EXPECT_TRUE(PumpUntil([&] { return !dialog->IsModal(); }));
  });
  EXPECT_EQ(code, wxID_OK);
  EXPECT_EQ(CountSignInFrames(fake), 1u);
}

// ---------------------------------------------------------------------------
// Sign-in mode against the service host and the test server

TEST_F(LoginDialogTest, SignsInThroughTheRealServiceAgainstTheTestServer) {
  const std::string accounts = std::string("account ") + kPartner + " " + kServerUser + "\npassword " +
                               kServerPassword + "\nquota 10000000\n";
  const testserver_testing::ServerSetup setup =
      testserver_testing::PrepareServer(platform::testing::MakeTestDirectory("server"), accounts);
  testserver_testing::ServerProcess server(setup);
  ASSERT_TRUE(server.Ready());
  testing_support::WriteExtraRoots(setup.caPem);
  testing_support::ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(service.Prepare());
  testing_support::WriteLocalServerOptions(server.ClientPort(), server.DataPort());
  SettingsSection("state", true).SetInt("partnerid", std::atoi(kPartner));
  ASSERT_NO_FATAL_FAILURE(service.Start());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WaitUntilConnected();

  // A wrong password first: the server's refusal in the error box, and
  // the dialog stays for the right one.
  std::unique_ptr<LoginDialog> dialog = MakeDialog(m_thread.get());
  Type(UserNameField(*dialog), "Alice");
  Type(PasswordField(*dialog), "wrong");
  m_expectBoxes = true;
  const ErrorBoxCloser& closer = m_closer;
  const int code = RunModal(*dialog, [&] {
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    ASSERT_TRUE(PumpUntil([&] { return !closer.Boxes().empty(); }, 60s)) << service.Log();
    EXPECT_EQ(closer.Boxes()[0].message, GetResultMessage(kWrongPassword));
    EXPECT_TRUE(dialog->IsModal());
    Type(PasswordField(*dialog), wxString::FromUTF8(kServerPassword));
    ASSERT_TRUE(Press(*dialog, LoginDialog::kSignInButtonId));
    EXPECT_TRUE(PumpUntil([&] { return !dialog->IsModal() || closer.Boxes().size() > 1; }, 60s));
  });
  EXPECT_EQ(code, wxID_OK) << (closer.Boxes().size() > 1 ? closer.Boxes()[1].message : wxString()) << "\n"
                           << service.Log();
  EXPECT_EQ(closer.Boxes().size(), 1u);
  dialog.reset();
  m_thread.reset();
  service.Stop();
}

}  // namespace login_dialog_tests
}  // namespace
