// Network share credentials: the account to connect each share with, and
// the connection itself.
//
// Two settings sections of the machine scope hold one value per share,
// named by the share's path (\\server\share): "network_user" the user name
// (possibly domain\user), "network_auth" the password as an encrypted text
// value. The service, which has no network credentials of its own, connects
// each share with them before it reads or restores files there.
//
// Each caller makes its own object; the sections serialise their registry
// access. Only ConnectNetworkShare logs, and never the password.
#pragma once

#include "common/foundation/PathSet.h"
#include "platform/shares.h"
#include "platform/types.h"

#include <wx/string.h>

#include <memory>

class SettingsSection;

class NetworkShareCredentials {
 public:
  NetworkShareCredentials();
  ~NetworkShareCredentials();
  NetworkShareCredentials(const NetworkShareCredentials&) = delete;
  NetworkShareCredentials& operator=(const NetworkShareCredentials&) = delete;

  // Connects the share with its recorded user and password; a share without
  // a user of its own takes the first record at or below it, as "Guest"
  // when that has none. ERROR_BADKEY when a section is missing; else the
  // answer of ConnectNetworkShare (0 connected).
  [[nodiscard]] DWORD Connect(const wxString& share);
  // Replaces the path by the first recorded share (in registry order) whose
  // name begins with the path and a backslash (case-sensitive); false, and
  // the path unchanged, when there is none.
  [[nodiscard]] bool FindShareForPath(wxString& path);
  // The recorded shares. With network share support off, empty and true;
  // else false when there is no record.
  [[nodiscard]] bool ListShares(PathSet& shares);
  // Stores the share's password encrypted; an empty one deletes it. False
  // only when the password section is missing.
  [[nodiscard]] bool SetPassword(const wxString& share, const wxString& password);

 private:
  std::unique_ptr<SettingsSection> m_users;
  std::unique_ptr<SettingsSection> m_passwords;
};

// Connects the disk share with the user and password. A conflict with a
// connection under other credentials cancels that one and tries again; a
// user without a domain who has no logon session is tried again as
// server\user. Logs "Failed to connect to network share %s: %d" when the
// final answer is not 0, and returns it.
[[nodiscard]] DWORD ConnectNetworkShare(const wxString& share, const wxString& user, const wxString& password);

// For tests: the connection functions ConnectNetworkShare calls; null
// restores the layer's.
typedef DWORD (*AddConnectionFunction)(LPNETRESOURCEW, LPCWSTR, LPCWSTR, DWORD);
typedef DWORD (*CancelConnectionFunction)(LPCWSTR, DWORD, BOOL);
void SetNetworkConnectionFunctions(AddConnectionFunction add, CancelConnectionFunction cancel);
