// The credentials of the proxy settings, as the answer to a proxy's
// challenge (the server connection's tunnel, the update download).
#pragma once

#include "common/transport/HttpRequest.h"

// An HttpRequest credentials callback. It answers only a proxy's challenge
// and only its first attempt, so wrong credentials end the request instead
// of looping. By options.proxyauthtype: 0 declines (and logs it), 2 gives
// the settings' user, password and domain, any other value the service
// account's own credentials (all empty).
[[nodiscard]] bool GetProxyCredentialsFromSettings(HttpRequest& request, uint32_t& schemes, bool proxy, wxString& user,
                                     wxString& password, wxString& domain, int32_t attempt, void* context);
