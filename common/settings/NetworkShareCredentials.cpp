/*
 * Keeps a user and a password for network shares in two settings sections, both under the share's
 * name, and connects to shares with them. Connect looks up the user, if need be under a stored
 * share below the given path, takes the password stored under the same name and hands both to
 * ConnectNetworkShare. That function makes the connection and tries again after two particular
 * errors. The Windows calls go through two replaceable function pointers shared by the whole
 * process.
 */
#include "common/settings/NetworkShareCredentials.h"

#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "platform/errors.h"

#include <wx/log.h>

#include <atomic>
#include <new>

namespace {

constexpr const char* kUserSection = "network_user";
constexpr const char* kPasswordSection = "network_auth";
constexpr const char* kGuest = "Guest";

// Null stands for the Windows function itself. The pointers are loaded at each call, so a
// replacement, or null to go back, takes effect from the next call on.
std::atomic<AddConnectionFunction> g_add{nullptr};
std::atomic<CancelConnectionFunction> g_cancel{nullptr};

DWORD AddConnection(const wxString& share, const wxString& user, const wxString& password) {
  // The resource only points at this text, so the copy must live until the call returns.
  const std::wstring remote = share.ToStdWstring();
  NETRESOURCEW resource = {};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = nullptr;
  resource.lpRemoteName = const_cast<LPWSTR>(remote.c_str());
  resource.lpProvider = nullptr;
  const AddConnectionFunction add = g_add.load();
  // The password comes before the user in this call. With no local name and no flags, the
  // connection gets no drive letter and is not remembered for the next logon.
  return (add ? add : WNetAddConnection2W)(&resource, password.wc_str(), user.wc_str(), 0);
}

DWORD CancelConnection(const wxString& share) {
  const CancelConnectionFunction cancel = g_cancel.load();
  // FALSE means not by force: with files open on the share the cancelling fails, and
  // ConnectNetworkShare keeps the conflict as its answer.
  return (cancel ? cancel : WNetCancelConnection2W)(share.wc_str(), 0, FALSE);
}

// The server of \\server\share: the text after the leading two backslashes
// up to the next one.
wxString ServerOf(const wxString& share) {
  wxString rest = share;
  if (rest.StartsWith("\\\\")) rest = rest.Mid(2);
  return rest.BeforeFirst('\\');
}

}  // namespace

// A failed allocation leaves a null pointer instead of throwing, so the methods test the sections
// they use first.
NetworkShareCredentials::NetworkShareCredentials()
    : m_users(new (std::nothrow) SettingsSection(kUserSection, true)),
      m_passwords(new (std::nothrow) SettingsSection(kPasswordSection, false)) {}

NetworkShareCredentials::~NetworkShareCredentials() = default;

DWORD NetworkShareCredentials::Connect(const wxString& share) {
  if (!m_users || !m_passwords) return ERROR_BADKEY;
  // Read by QueryString, which tells a stored value from none: the typed
  // read keeps the first default it returned for a name, so a second read
  // of the same name with the default "Guest" would still give empty.
  wxString name = share;
  wxString user;
  if (!m_users->QueryString(m_users->GetMachineKey(), name, user)) user.clear();
  // A user stored as empty counts as none here and also leads to the search.
  if (user.empty()) {
    // Without a share the name stays as it is and is looked up so.
    static_cast<void>(FindShareForPath(name));
    // The name may now be the share that was found. Only a missing value gives Guest; one stored
    // as empty stays empty.
    if (!m_users->QueryString(m_users->GetMachineKey(), name, user)) user = kGuest;
  }
  // Uses the name the user was found under, so that user, password and the share connected to
  // belong together.
  const wxString password = m_passwords->GetEncryptedString(name, wxString());
  return ConnectNetworkShare(name, user, password);
}

// Replaces the path by the first stored name that lies below it. The added backslash keeps the
// match to whole parts: \\srv finds \\srv\data but not \\srv2\data. Without a match the path is
// left as it was.
bool NetworkShareCredentials::FindShareForPath(wxString& path) {
  if (!m_users) return false;
  wxString prefix = path;
  if (!prefix.EndsWith("\\")) prefix += "\\";
  wxString name;
  long index = 0;
  for (bool more = m_users->GetFirstValueName(name, index); more; more = m_users->GetNextValueName(name, index)) {
    if (name.StartsWith(prefix)) {
      path = name;
      return true;
    }
  }
  return false;
}

bool NetworkShareCredentials::ListShares(PathSet& shares) {
  shares.clear();
  // With share support off an empty set is a success; with it on, an empty set gives false.
  if (!GetNetworkShareSupport()) return true;
  if (!m_users) return false;
  wxString name;
  long index = 0;
  for (bool more = m_users->GetFirstValueName(name, index); more; more = m_users->GetNextValueName(name, index)) {
    shares.insert(name);
  }
  return !shares.empty();
}

bool NetworkShareCredentials::SetPassword(const wxString& share, const wxString& password) {
  if (!m_passwords) return false;
  // An empty password removes the stored one; Connect then gets its default, an empty text.
  if (password.empty()) {
    m_passwords->DeleteValue(share);
  } else {
    m_passwords->SetEncryptedString(share, password);
  }
  return true;
}

DWORD ConnectNetworkShare(const wxString& share, const wxString& user, const wxString& password) {
  wxString account = user;
  DWORD answer = AddConnection(share, account, password);
  // Windows refuses a second user name for a server that already has a session under another. The
  // old connection is dropped and the attempt made once more.
  if (answer == ERROR_SESSION_CREDENTIAL_CONFLICT && CancelConnection(share) == NO_ERROR) {
    answer = AddConnection(share, account, password);
  }
  // Also looks at the answer of the retry above, so there are at most three attempts. A user
  // without a domain is taken as an account of the server: "ann" for \\srv\data becomes "srv\ann".
  if (answer == ERROR_NO_SUCH_LOGON_SESSION && !account.Contains("\\")) {
    account = ServerOf(share) + "\\" + account;
    answer = AddConnection(share, account, password);
  }
  if (answer != NO_ERROR) wxLogError("Failed to connect to network share %s: %d", share, static_cast<int>(answer));
  return answer;
}

void SetNetworkConnectionFunctions(AddConnectionFunction add, CancelConnectionFunction cancel) {
  g_add.store(add);
  g_cancel.store(cancel);
}
