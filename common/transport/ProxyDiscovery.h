// Which proxy, if any, a connection to a server goes through, by the proxy
// settings of the options section: none (type 0), the manual list with its
// exclusions (1), the computer's default proxy (2), automatic discovery
// (3) or a proxy script (4). Answers are kept per target until those
// settings change.
//
// The computer's default proxy is the process's proxy environment, as
// programs on this system take it: https_proxy for TLS targets, else
// http_proxy (either case), and no_proxy's exclusions. A proxy script is
// downloaded (directly, at most 1 MiB) once until the settings change, and
// run by PacScript for each target not yet cached; a run stopped at its
// time or memory limit is logged and leaves the target a direct
// connection. Automatic discovery asks libproxy, which follows
// the system's proxy configuration (the proxy environment, a desktop's
// settings, WPAD where they call for it); its first answer decides, and
// "direct" or a proxy that is no HTTP proxy means a direct connection.
#pragma once

#include <wx/string.h>

#include <cstdint>

// True when a proxy is to be used. In: `fromCache` allows a kept answer;
// out: true when the answer came from the cache or equals the one kept
// for this target (a retry can tell that a fresh look found nothing new).
[[nodiscard]] bool FindProxyForHost(const wxString& host, bool tls, wxString& proxyHost, uint32_t& proxyPort,
                                    bool& fromCache);
void ClearProxyCache();
// A proxy list ("host:port" items, each optionally "scheme=" or
// "scheme://" first) and an exclusion list ("host" or "*suffix" items),
// both separated by any of "; \t\r\n". True when an item serves the
// target's scheme, or when the host is excluded (the proxy host then left
// empty: a direct connection).
[[nodiscard]] bool ParseProxyList(const wxString& proxyList, const wxString& exclusionList, const wxString& host,
                                  bool tls, wxString& proxyHost, uint32_t& proxyPort);
// The system's automatic discovery (no PAC address) or a PAC script.
[[nodiscard]] bool DetectProxyWithLibproxy(const wxString& targetUrl, const wxString& host, bool tls,
                                           wxString& proxyHost, uint32_t& proxyPort);
[[nodiscard]] bool DetectProxyWithWinHttp(const wxString& targetUrl, const wxString& pacAddress, const wxString& host,
                                          bool tls, wxString& proxyHost, uint32_t& proxyPort);
