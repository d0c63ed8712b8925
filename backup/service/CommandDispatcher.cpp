#include "backup/service/CommandDispatcher.h"

#include "backup/restore/RestoresThread.h"
#include "backup/service/AccountThreads.h"
#include "backup/service/PipeServerConnection.h"
#include "backup/service/RunControl.h"
#include "backup/service/ServiceResults.h"
#include "common/foundation/FoundationResults.h"
#include "common/foundation/LocaleNames.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/UserProfileToken.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/NetworkShareCredentials.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/UserKeys.h"
#include "common/transport/EncryptionPipeMessage.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "common/transport/ValidateShareCredentialsPipeMessage.h"
#include "platform/crash.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/registry.h"
#include "platform/scoped.h"
#include "platform/security.h"

#include <wx/log.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

constexpr int32_t kPipeRequest = 1;
constexpr int32_t kDataSeedAbandonedState = 1;

// The encryption types a client may set: the built-in key, Blowfish and
// AES with the user's own key.
constexpr int32_t kSetBuiltInKey = 0;
constexpr int32_t kSetOwnKeyBlowfish = 1;
constexpr int32_t kSetOwnKeyAes = 17;

// Starts the thread that answers an account request. A thread that can't
// be made leaves the request unanswered: nothing on the pipe thread can
// answer in its place.
void StartAccountRequest(std::unique_ptr<WorkerThread> thread) {
  static_cast<void>(StartAccountThread(std::move(thread)));
}

// After RevertToSelf failed the thread would go on as the client: nothing
// more may run in this process.
[[noreturn]] void EndProcessAfterFailedRevert(const char* text) {
  const DWORD error = GetLastError();
  LogSystemError(error, text);
  TerminateProcess(GetCurrentProcess(), error);
  std::abort();
}

// Impersonates the client for the check (and for `asClient`, run while the
// thread still acts as the client); false when the client could not be
// impersonated (logged) or is no administrator.
bool CheckAdministrator(PipeServerConnection& connection, const std::function<void()>& asClient = nullptr) {
  if (!ImpersonateNamedPipeClient(connection.GetPipeHandle())) {
    LogSystemError(GetLastError(), "Failed to impersonate client to verify security");
    return false;
  }
  const bool administrator = IsUserAdmin();
  if (administrator && asClient) asClient();
  if (!RevertToSelf()) EndProcessAfterFailedRevert("Failed to revert to self!!!");
  return administrator;
}

// Who the client is, from its connection's peer credentials: its uid and
// whether it is an administrator. False (logged) when the client could not
// be impersonated or its identity read.
bool IdentifyClient(PipeServerConnection& connection, RestoreAsker& asker) {
  if (!ImpersonateNamedPipeClient(connection.GetPipeHandle())) {
    LogSystemError(GetLastError(), "Failed to impersonate client to verify security");
    return false;
  }
  const std::wstring sid = platform::CurrentUserSidString();
  asker.administrator = IsUserAdmin();
  if (!RevertToSelf()) EndProcessAfterFailedRevert("Failed to revert to self!!!");
  uint32_t uid = 0;
  if (sid.empty() || !platform::UidFromSidString(sid, uid)) {
    wxLogError("Unable to tell the user of the client asking for restores.");
    return false;
  }
  asker.uid = static_cast<uid_t>(uid);
  return true;
}

bool IsServiceAccount(const SharedSid& user) {
  if (user.IsNull()) return false;
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    if (user == SharedSid::CreateWellKnown(type)) return true;
  }
  return false;
}

// The interface language the client chose, from its own hive.
std::vector<wxString> ReadClientLanguages(const UserProfileToken& profile) {
  wxString mui;
  if (HKEY hive = profile.GetProfileKey()) {
    ThreadLogNull quiet;
    const wxString path = "Software\\" + FormatOemString(kOemProductKeyName, GetOemCodeName()) + "\\options";
    HKEY options = nullptr;
    if (RegOpenKeyExW(hive, path.wc_str(), 0, KEY_READ, &options) == ERROR_SUCCESS) {
      RegistryKey key;
      key.Attach(options);
      // No value keeps the languages found so far.
      static_cast<void>(key.QueryStringValue("mui", mui));
    }
  }
  const wxArrayString languages = GetPreferredLanguages(mui);
  return std::vector<wxString>(languages.begin(), languages.end());
}

PipeReplyTo ReplyTo(PipeServerConnection& connection) {
  return PipeReplyTo(connection.GetThread().GetConnectionQueue(), connection.GetKey());
}

// A new file for the user key, made while the thread acts as the client:
// the client owns it, it is made only where the client may write, never
// through a link nor over an existing file, with mode 0600.
HANDLE CreateKeyFile(const wxString& target) {
  OwnerOnlySecurity security(GENERIC_READ | GENERIC_WRITE);
  if (!security.Get()) return INVALID_HANDLE_VALUE;
  return CreateFileW(target.wc_str(), GENERIC_WRITE, 0, security.Get(), CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Writes the user key into the file, with the service's own rights.
void WriteUserKey(HANDLE file) {
  MemoryBuffer key;
  if (LoadUserKey(false, nullptr, nullptr, &key)) {
    DWORD written = 0;
    WriteFile(file, key.GetData(), static_cast<DWORD>(key.GetDataLen()), &written, nullptr);
  } else {
    wxLogError("Unable to extract user self encryption key.");
  }
  CloseHandle(file);
}

void SetEncryption(const EncryptionPipeMessage& message) {
  const int32_t type = message.GetEncryptionType();
  if (type == kSetBuiltInKey) {
    wxLogVerbose("Setting encryption type to %d", type);
    SetEncryptionType(0);
    SetSetEncrypt(true);
  } else if (type == kSetOwnKeyBlowfish || type == kSetOwnKeyAes) {
    if (message.GetUserKey().GetDataLen() == 0) {
      wxLogError("Self encryption missing key.");
    } else {
      wxLogVerbose("Setting encryption type to %d", type);
      SetEncryptionType(static_cast<uint32_t>(type));
      SetSetEncrypt(true);
      SetEscrow(message.GetEscrow());
      // Not looked at before either: a key that could not be saved is found
      // missing by the next run, which then ends with its own result.
      static_cast<void>(SaveUserKey(message.GetUserKey()));
      static_cast<void>(SaveLegacyKeys(message.GetKeys()));
    }
  } else {
    wxLogError("Received invalid request to set encryption to %d", type);
  }
  if (GetEscrow()) StartAccountRequest(std::make_unique<SetEncryptionThread>());
}

// What a refused request is called in its warning.
const char* RefusedName(int32_t code) {
  switch (code) {
    case PipeCode::kRequestLoginToken:
      return "for a login link";
    case PipeCode::kStartSystemStateRestore:
      return "for a system state restore";
    case PipeCode::kCancelDataSeed:
      return "to cancel data seeding";
    case PipeCode::kClearSeedComplete:
      return "to reset data seeding";
    case PipeCode::kAbandonDataSeed:
      return "to abandon data seeding";
    default:
      return "for an account change";
  }
}

void WarnRefused(const char* what) { wxLogWarning("Ignoring request %s from non-admin.", what); }

void DispatchGeneric(PipeServerConnection& connection, const PipeMessage& message,
                     const std::function<void()>& runRestores) {
  const int32_t code = message.GetCode();
  switch (code) {
    case PipeCode::kStartBackup: {
      // Starts go the stops' way too, so a client's "stop, then start"
      // keeps its order.
      const int32_t argument = message.GetValue();
      RunOffPipeThread([argument] { StartBackup(kPipeRequest, argument); });
      return;
    }
    case PipeCode::kStopBackup:
      RunOffPipeThread([] { StopBackup(foundation_result::kResultStopped); });
      return;
    case PipeCode::kRunRestores: {
      // The queue's rows say who queued them, but any member of the
      // program group writes them: the restores run with no more rights
      // than the client asking now has.
      RestoreAsker asker;
      if (!IdentifyClient(connection, asker)) return;
      CurrentRestoreAskers().Add(asker);
      if (runRestores) runRestores();
      return;
    }
    case PipeCode::kStopRestore:
      RunOffPipeThread([] { StopRestore(foundation_result::kResultStopped); });
      return;
    case PipeCode::kSetPeluFactor:
      if (!IsPeluFactorForced()) {
        const int32_t factor = static_cast<int32_t>(message.GetValue64());
        SetPeluFactor(std::clamp(factor, 0, 100));
      }
      return;
    case PipeCode::kStartBandwidthTest:
      RunOffPipeThread([] { StartBandwidthTest(); });
      return;
    case PipeCode::kStopBandwidthTest:
      RunOffPipeThread([] { StopBandwidthTest(); });
      return;
    case PipeCode::kSetBandwidth:
      SetBandwidth(message.GetValue64());
      return;
    case PipeCode::kBuildVssFileList: {
      // No backup starts while the build starts. The work holds the count
      // and gives it back when the run control's thread, having done it,
      // lets it go.
      auto operation =
          std::make_shared<platform::ScopedSemaphoreCount>(platform::TakeSemaphoreCount(GetOperationMutex(), 0));
      if (!operation->Valid()) {
        SetVssScanning(0);
        return;
      }
      const bool rescan = message.GetValue2() == 1;
      RunOffPipeThread([operation, rescan] { StartInitVssFiles(rescan); });
      return;
    }
    case PipeCode::kStopSystemStateRestore:
      RunOffPipeThread([] { StopVssRestore(); });
      return;
    default:
      break;
  }

  // The rest needs an administrator.
  switch (code) {
    case PipeCode::kRequestLoginToken:
    case PipeCode::kStartSystemStateRestore:
    case PipeCode::kCancelDataSeed:
    case PipeCode::kClearSeedComplete:
    case PipeCode::kAbandonDataSeed:
      break;
    case PipeCode::kExtractKey: {
      const wxString target = message.GetText();
      HANDLE file = INVALID_HANDLE_VALUE;
      if (!CheckAdministrator(connection, [&] { file = CreateKeyFile(target); })) {
        wxLogWarning("Ignoring request to extract user self encryption key from non-admin.");
        return;
      }
      if (file != INVALID_HANDLE_VALUE) WriteUserKey(file);
      return;
    }
    default:
      return;  // not a command
  }
  if (!CheckAdministrator(connection)) {
    WarnRefused(RefusedName(code));
    if (code == PipeCode::kRequestLoginToken)
      ReplyTo(connection)
          .Post(std::make_unique<LoginTokenResultPipeMessage>(service_result::kResultNeedsAdministrator, wxString()));
    return;
  }
  switch (code) {
    case PipeCode::kRequestLoginToken:
      StartAccountRequest(std::make_unique<RequestLoginTokenThread>(ReplyTo(connection)));
      return;
    case PipeCode::kStartSystemStateRestore: {
      const int64_t request = message.GetValue64();
      RunOffPipeThread([request] { StartVssRestore(request); });
      return;
    }
    case PipeCode::kCancelDataSeed:
      // The run stops first (its end is waited for), so nothing writes to
      // the devices while their seed directories go.
      if (GetDataSeedState() != 0) {
        const PipeReplyTo replyTo = ReplyTo(connection);
        RunOffPipeThread([replyTo] {
          StopBackup(foundation_result::kResultStopped);
          StartAccountRequest(std::make_unique<CancelDataSeedThread>(replyTo));
        });
      }
      return;
    case PipeCode::kClearSeedComplete:
      SetSeedComplete(false);
      return;
    case PipeCode::kAbandonDataSeed:
      if (GetDataSeedState() != 0) {
        const PipeReplyTo replyTo = ReplyTo(connection);
        RunOffPipeThread([replyTo] {
          StopBackup(foundation_result::kResultStopped);
          SetDataSeedState(kDataSeedAbandonedState);
          replyTo.Post(std::make_unique<PipeMessage>(PipeCode::kDataSeedAbandoned, 0));
        });
      }
      return;
    default:
      return;
  }
}

void DispatchTyped(PipeServerConnection& connection, const PipeMessageBase& message) {
  switch (message.GetClassId()) {
    case PipeClassId::kLogin: {
      const auto& login = static_cast<const LoginPipeMessage&>(message);
      if (!CheckAdministrator(connection)) {
        WarnRefused("to sign in");
        ReplyTo(connection).Post(std::make_unique<LoginResultPipeMessage>(
            service_result::kResultNeedsAdministrator, 0, 0, GetEncryptionType(), MachineKeyMap(), MemoryBuffer(0)));
        return;
      }
      StartAccountRequest(
          std::make_unique<LoginThread>(login, ReplyTo(connection), connection.GetPreferredLanguages()));
      return;
    }
    case PipeClassId::kEncryption:
      if (!CheckAdministrator(connection)) {
        wxLogWarning("Ignoring request to set encryption settings from non-admin.");
        return;
      }
      SetEncryption(static_cast<const EncryptionPipeMessage&>(message));
      return;
    case PipeClassId::kSetProxyAuthInfo:
      if (!CheckAdministrator(connection)) {
        WarnRefused("to set the proxy password");
        return;
      }
      SetProxyPassword(static_cast<const SetProxyAuthInfoPipeMessage&>(message).GetPassword());
      return;
    case PipeClassId::kSetNetworkSharePassword: {
      if (!CheckAdministrator(connection)) {
        WarnRefused("to set a share password");
        return;
      }
      const auto& share = static_cast<const SetNetworkSharePasswordPipeMessage&>(message);
      // The request has no answer; a password not kept shows as a share
      // the next run can't connect.
      static_cast<void>(NetworkShareCredentials().SetPassword(share.GetShare(), share.GetPassword()));
      return;
    }
    case PipeClassId::kValidateShareCredentials: {
      const auto& check = static_cast<const ValidateShareCredentialsPipeMessage&>(message);
      if (!CheckAdministrator(connection)) {
        WarnRefused("to check share credentials");
        ReplyTo(connection).Post(ShareCheckAnswer(check.GetShare(), ERROR_ACCESS_DENIED));
        return;
      }
      StartAccountRequest(std::make_unique<ValidateShareCredentialsThread>(check.GetShare(), check.GetUser(),
                                                                           check.GetPassword(), ReplyTo(connection)));
      return;
    }
    case PipeClassId::kGetMachines:
      if (!CheckAdministrator(connection)) {
        WarnRefused("for the account's machines");
        ReplyTo(connection)
            .Post(std::make_unique<GetMachinesResultPipeMessage>(service_result::kResultNeedsAdministrator,
                                                                 MachineList()));
        return;
      }
      StartAccountRequest(std::make_unique<GetMachinesThread>(static_cast<const GetMachinesPipeMessage&>(message),
                                                              ReplyTo(connection)));
      return;
    default:
      return;
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::function<void()> runRestores) : m_runRestores(std::move(runRestores)) {}

void CommandDispatcher::OnFirstMessage(PipeServerConnection& connection, const PipeMessageBase& message) {
  if (!ImpersonateNamedPipeClient(connection.GetPipeHandle())) {
    LogSystemError(GetLastError(), "Failed to impersonate client");
    return;
  }
  // Read as the client, stored with the service's own rights.
  wxString region;
  if (!IsServiceAccount(GetThreadUserSid())) {
    UserProfileToken profile;
    region = GetUserRegionCode();
    if (message.GetClassId() == PipeClassId::kLogin) connection.SetPreferredLanguages(ReadClientLanguages(profile));
    // The client's Internet Explorer proxy settings, which state
    // grabuserieproxysettings asks to take over, have no source on this
    // system: the reading fails as a missing entry point does, and the
    // settings stay as they are.
  }
  if (!RevertToSelf()) EndProcessAfterFailedRevert("Failed to revert to self!!!!");
  if (!region.empty()) SetCountry(region);
}

void CommandDispatcher::OnMessage(PipeServerConnection& connection, PipeMessageBase& message) {
  if (!connection.HasSeenFirstMessage()) {
    connection.SetFirstMessageSeen();
    OnFirstMessage(connection, message);
  }
  if (message.GetClassId() == PipeClassId::kPipeMessage) {
    DispatchGeneric(connection, static_cast<const PipeMessage&>(message), m_runRestores);
    return;
  }
  DispatchTyped(connection, message);
}
