/*
 * Turns the proxy settings into the reply of an HttpRequest credentials callback; whenever it
 * declines, the caller's three strings are left untouched.
 */
#include "common/transport/ProxyCredentials.h"

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/transport/TransportLogTexts.h"

#include <wx/log.h>

bool GetProxyCredentialsFromSettings(HttpRequest& /*request*/, uint32_t& /*schemes*/, bool proxy, wxString& user,
                                     wxString& password, wxString& domain, int32_t attempt, void* /*context*/) {
  if (attempt != 0 || !proxy) return false;
  switch (GetProxyAuthType()) {
    case 0: wxLogError(transport_text::kNoProxyAuthentication); return false;
    case 2:
      user = GetProxyUser();
      password = GetProxyPassword();
      domain = GetProxyDomain();
      return true;
    default:
      // Cleared explicitly, since the strings are the caller's and may hold earlier text that
      // would change the reply.
      user.clear();
      password.clear();
      domain.clear();
      return true;
  }
}
