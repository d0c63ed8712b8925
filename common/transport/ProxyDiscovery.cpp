/*
 * Finds the proxy for a target by the configured proxy type and remembers the answer per scheme
 * and host. FindProxyForHost first compares the settings with those the answers were found under
 * and empties both caches when they differ; it then returns a kept answer or runs the branch for
 * the type. Branches that come up with a proxy pass it through ParseProxyList, which applies
 * exclusions and picks the item for the target's scheme. The answers and the downloaded script sit
 * in two process-wide caches, each with its own lock, and the two locks are not held together.
 */
#include "common/transport/ProxyDiscovery.h"

#include "common/settings/OptionsSettings.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/PacScript.h"
#include "common/transport/TransportLogTexts.h"
#include "platform/environment.h"
#include "platform/errors.h"

#include <proxy.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/tokenzr.h>

#include <map>
#include <string>
#include <mutex>
#include <vector>

namespace {

// SplitItems tests single characters against this set, so "\r\n" separates twice and leaves an
// empty item in between.
constexpr const char* kSeparators = "; \t\r\n";
// WinHTTP's codes for a script it could not download or run.
constexpr DWORD kScriptDownloadFailed = 12167;
constexpr DWORD kBadScript = 12166;
constexpr size_t kMostScriptBytes = 1 << 20;
// WinHTTP's code for a discovery that found no answer.
constexpr DWORD kAutoDetectionFailed = 12180;

// Keeps what it is given, up to kMostScriptBytes.
class ScriptSink : public wxOutputStream {
 public:
  std::string bytes;

 protected:
  // A chunk that would pass the limit is refused whole, so `bytes` can reach exactly 1 MiB but not
  // exceed it.
  size_t OnSysWrite(const void* buffer, size_t size) override {
    if (bytes.size() + size > kMostScriptBytes) {
      m_lasterror = wxSTREAM_WRITE_ERROR;
      return 0;
    }
    bytes.append(static_cast<const char*>(buffer), size);
    return size;
  }
};

// Downloads the script of an "http://" or "https://" address, directly.
bool FetchPacScript(const wxString& address, std::string& source) {
  wxString rest;
  bool tls = false;
  // The scheme is matched on a lower-case copy, while the rest is cut from the original because a
  // path may be case-sensitive.
  if (address.Lower().StartsWith("https://")) {
    tls = true;
    rest = address.Mid(8);
  } else if (address.Lower().StartsWith("http://")) {
    rest = address.Mid(7);
  } else {
    return false;
  }
  const wxString authority = rest.BeforeFirst('/');
  const wxString path = "/" + rest.AfterFirst('/');
  wxString host = authority;
  unsigned long port = tls ? 443 : 80;
  if (authority.Find(':') != wxNOT_FOUND) {
    host = authority.BeforeFirst(':');
    // "0", "70000" and "80x" all fail here, which also keeps the narrowing to uint16_t below
    // lossless.
    if (!authority.AfterFirst(':').ToULong(&port) || port == 0 || port > 65535) return false;
  }
  ScriptSink sink;
  HttpRequest request(host, static_cast<uint16_t>(port), &sink, tls);
  request.SetPath(path);
  request.SetHeader("Host", authority, true);
  // Any other status fails, so the body of an error page is not taken for a script; `source` is
  // written only on success.
  if (request.Perform(true) != 0 || request.GetStatus() != 200) return false;
  source = sink.bytes;
  return true;
}

// The script of the configured address, fetched once for all targets:
// kept until the proxy settings change (ClearProxyCache) or another address
// is asked for. A fetch that failed keeps nothing, so the next target that
// is not cached yet tries again.
struct PacScriptCache {
  std::mutex lock;  // held through a fetch: threads that ask at once fetch once
  bool fetched = false;
  wxString address;
  std::string source;
};

PacScriptCache& ScriptCache() {
  static PacScriptCache* cache = new PacScriptCache;  // for the process
  return *cache;
}

// Copies the script out under the lock, so the caller can run it without holding up other threads.
bool GetPacScript(const wxString& address, std::string& source) {
  PacScriptCache& cache = ScriptCache();
  std::lock_guard<std::mutex> lock(cache.lock);
  if (!cache.fetched || cache.address != address) {
    // Marked stale before the download, so that after a failure the old text is not served even if
    // the old address is asked for again.
    cache.fetched = false;
    std::string fetched;
    if (!FetchPacScript(address, fetched)) return false;
    cache.address = address;
    cache.source.swap(fetched);
    cache.fetched = true;
  }
  source = cache.source;
  return true;
}

// Waits for a download under way, because GetPacScript holds the same lock throughout.
void ForgetPacScript() {
  PacScriptCache& cache = ScriptCache();
  std::lock_guard<std::mutex> lock(cache.lock);
  cache.fetched = false;
  cache.address.clear();
  // Swapping with an empty string releases the buffer, which clear() would normally keep
  // allocated.
  std::string().swap(cache.source);
}

// The answers kept per target, and the settings they were found under.
struct ProxyCache {
  std::mutex lock;
  std::map<wxString, wxString> answers;
  // With these starting values, a first lookup under type 0 and empty settings counts as unchanged
  // and clears nothing.
  int32_t type = 0;
  wxString pacAddress;
  wxString proxySetting;
};

// Never deleted, so a thread still running while the process exits does not find the lock or map
// destroyed.
ProxyCache& Cache() {
  static ProxyCache* cache = new ProxyCache;  // for the process
  return *cache;
}

// Items between any of the separators, empty ones kept.
std::vector<wxString> SplitItems(const wxString& text) {
  std::vector<wxString> items;
  wxString item;
  for (const wxUniChar c : text) {
    if (wxString(kSeparators).Find(c) != wxNOT_FOUND) {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // The last item is added even when empty: "a;" gives "a" and "", and an empty text gives one
  // empty item. Callers must cope with empty items.
  items.push_back(item);
  return items;
}

wxString EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  // When the buffer is too small the call returns the size it needs, so a value of 4096 characters
  // or more is treated like an unset one.
  return length > 0 && length < 4096 ? wxString(buffer, length) : wxString();
}

// The lower-case name wins; one that is set but empty falls through to the upper-case name.
wxString EnvironmentOf(const wchar_t* lower, const wchar_t* upper) {
  const wxString value = EnvironmentValue(lower);
  return value.empty() ? EnvironmentValue(upper) : value;
}

// "scheme://user@host:port/path" -> "host:port".
wxString HostAndPortOfUrl(wxString url) {
  const int scheme = url.Find("://");
  if (scheme != wxNOT_FOUND) url = url.Mid(static_cast<size_t>(scheme) + 3);
  // The path must go, or "env.corp:3128/" would leave "3128/" as the port, which ParseProxyList
  // cannot read and replaces with 80.
  url = url.BeforeFirst('/');
  // Cut at the last '@', so one inside the user information does not end up in the host.
  if (url.Find('@') != wxNOT_FOUND) url = url.AfterLast('@');
  return url;
}

// no_proxy's items as exclusions: "example.com" stands for the domain and
// every name below it, ".example.com" for the names below it, "*" for all.
wxString ExclusionsOfNoProxy(const wxString& noProxy) {
  wxString exclusions;
  // With a comma among the delimiters the tokenizer also returns empty tokens, as between the
  // comma and space of "a, b"; hence the check below.
  wxStringTokenizer items(noProxy, ", \t");
  while (items.HasMoreTokens()) {
    const wxString item = items.GetNextToken();
    if (item.empty()) continue;
    if (!exclusions.empty()) exclusions << ';';
    if (item == "*" || item.StartsWith("*")) {
      exclusions << item;
    } else if (item.StartsWith(".")) {
      exclusions << '*' << item;
    } else {
      // "internal.example" becomes "internal.example;*.internal.example": the wildcard alone would
      // miss the bare domain, as its suffix starts with a dot.
      exclusions << item << ";*." << item;
    }
  }
  return exclusions;
}

// The computer's default proxy: the proxy environment.
bool DefaultProxy(const wxString& host, bool tls, wxString& proxyHost, uint32_t& proxyPort) {
  const wxString https = EnvironmentOf(L"https_proxy", L"HTTPS_PROXY");
  const wxString http = EnvironmentOf(L"http_proxy", L"HTTP_PROXY");
  wxString list;
  // The prefix names the targets the proxy serves, not the proxy's own protocol. HostAndPortOfUrl
  // has to remove the URL's scheme, because ParseProxyList lets a "://" scheme override the one
  // before '='.
  if (!https.empty()) list << "https=" << HostAndPortOfUrl(https);
  if (!http.empty()) list << (list.empty() ? "" : ";") << "http=" << HostAndPortOfUrl(http);
  if (list.empty()) return false;
  return ParseProxyList(list, ExclusionsOfNoProxy(EnvironmentOf(L"no_proxy", L"NO_PROXY")), host, tls, proxyHost,
                        proxyPort);
}

}  // namespace

void ClearProxyCache() {
  wxLogMessage(transport_text::kProxyCacheClearing);
  {
    // This lock is released before the script's is taken. Otherwise a slow script download would
    // block lookups that only need a kept answer.
    std::lock_guard<std::mutex> lock(Cache().lock);
    Cache().answers.clear();
  }
  ForgetPacScript();
}

bool ParseProxyList(const wxString& proxyList, const wxString& exclusionList, const wxString& host, bool tls,
                    wxString& proxyHost, uint32_t& proxyPort) {
  wxLogVerbose(transport_text::kProxyListParsing, proxyList, exclusionList, host, tls ? 1 : 0);
  proxyHost.clear();
  proxyPort = 0;
  // Exclusions come first, so an excluded host returns true with an empty proxy host, whatever the
  // proxy list holds.
  for (const wxString& item : SplitItems(exclusionList)) {
    bool excluded = false;
    if (!item.StartsWith("*")) {
      excluded = item.IsSameAs(host, false);
    } else {
      // "*.example" leaves ".example", which "data.example" ends with but "example" does not; "*"
      // leaves an empty suffix that fits every host.
      const wxString suffix = item.Mid(1);
      excluded = host.length() >= suffix.length() && host.Right(suffix.length()).IsSameAs(suffix, false);
    }
    if (excluded) {
      wxLogMessage(transport_text::kProxyHostExcluded, host);
      return true;
    }
  }
  for (const wxString& item : SplitItems(proxyList)) {
    if (item.empty()) continue;
    wxString scheme;
    wxString proxy = item;
    if (proxy.Find('=') != wxNOT_FOUND) {
      scheme = proxy.BeforeFirst('=');
      proxy = proxy.AfterFirst('=');
    }
    const int separator = proxy.Find("://");
    if (separator != wxNOT_FOUND) {
      scheme = proxy.Left(static_cast<size_t>(separator));
      proxy = proxy.Mid(static_cast<size_t>(separator) + 3);
    }
    // An item without a scheme serves both kinds of target, and the first item that fits wins, so
    // order in the list matters.
    if (!scheme.empty() && scheme.Lower() != (tls ? "https" : "http")) continue;
    if (proxy.Find(':') == wxNOT_FOUND) {
      proxyHost = proxy;
      proxyPort = 80;
    } else {
      proxyHost = proxy.BeforeFirst(':');
      unsigned long port = 0;
      const wxString digits = proxy.AfterFirst(':');
      // A missing or unreadable port becomes 80 for TLS targets too, as the default belongs to the
      // proxy and not to the target.
      proxyPort = digits.empty() || !digits.ToULong(&port) ? 80 : static_cast<uint32_t>(port);
    }
    return true;
  }
  return false;
}

namespace {

// libproxy's factory, made at the first discovery and kept for the
// process (its calls may come from any thread).
pxProxyFactory* ProxyFactory() {
  static pxProxyFactory* const factory = px_proxy_factory_new();
  return factory;
}

}  // namespace

bool DetectProxyWithLibproxy(const wxString& targetUrl, const wxString& host, bool tls, wxString& proxyHost,
                             uint32_t& proxyPort) {
  proxyHost.clear();
  proxyPort = 0;
  pxProxyFactory* const factory = ProxyFactory();
  char** proxies = factory ? px_proxy_factory_get_proxies(factory, std::string(targetUrl.utf8_str()).c_str()) : nullptr;
  if (!proxies) {
    wxLogError(transport_text::kProxyDetectFailed, static_cast<int>(kAutoDetectionFailed));
    return false;
  }
  wxLogVerbose(transport_text::kProxyDetected);
  // Its answers in order of preference, each "direct://" or a proxy's URL;
  // the first answer decides, and only an HTTP proxy can tunnel.
  wxString first = proxies[0] ? wxString::FromUTF8(proxies[0]) : wxString("direct://");
  px_proxy_factory_free_proxies(proxies);
  if (!first.Lower().StartsWith("http://")) return false;
  return ParseProxyList(HostAndPortOfUrl(first), wxString(), host, tls, proxyHost, proxyPort);
}

bool DetectProxyWithWinHttp(const wxString& targetUrl, const wxString& pacAddress, const wxString& host, bool tls,
                            wxString& proxyHost, uint32_t& proxyPort) {
  proxyHost.clear();
  proxyPort = 0;
  if (pacAddress.empty()) return DetectProxyWithLibproxy(targetUrl, host, tls, proxyHost, proxyPort);
  std::string source;
  if (!GetPacScript(pacAddress, source)) {
    wxLogError(transport_text::kProxyDetectFailed, static_cast<int>(kScriptDownloadFailed));
    return false;
  }
  PacScript script;
  wxString answer;
  wxString error;
  // The short-circuit keeps a script that did not load from being run; either failure leaves its
  // text in `error`.
  if (!script.Load(source, error) || !script.FindProxyForUrl(targetUrl, host, answer, error)) {
    // A script stopped at a limit holds the connection no longer: the
    // target goes on as with a script that named no proxy.
    if (script.GetFailure() == PacScript::kTimedOut)
      wxLogError(transport_text::kProxyScriptTimedOut, pacAddress, static_cast<int>(PacScript::kRunTimeLimit.count()));
    else if (script.GetFailure() == PacScript::kOutOfMemory)
      wxLogError(transport_text::kProxyScriptOutOfMemory, pacAddress, static_cast<unsigned>(PacScript::kHeapByteLimit));
    wxLogVerbose(transport_text::kProxyScriptFailed, error);
    wxLogError(transport_text::kProxyDetectFailed, static_cast<int>(kBadScript));
    return false;
  }
  wxLogVerbose(transport_text::kProxyDetected);
  const wxString proxy = FirstProxyOfPacAnswer(answer);
  if (proxy.empty()) return false;
  // No exclusions are passed, since the script has already decided for this very host.
  return ParseProxyList(proxy, wxString(), host, tls, proxyHost, proxyPort);
}

bool FindProxyForHost(const wxString& host, bool tls, wxString& proxyHost, uint32_t& proxyPort, bool& fromCache) {
  proxyHost.clear();
  proxyPort = 0;
  const int32_t type = GetProxyType();
  const wxString pacAddress = GetProxyPacUrl();
  const wxString setting = GetProxy();
  bool changed = false;
  {
    // The new settings are recorded under the lock, but the clearing waits until it is released:
    // ClearProxyCache takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(Cache().lock);
    changed = type != Cache().type || pacAddress != Cache().pacAddress || setting != Cache().proxySetting;
    if (changed) {
      Cache().type = type;
      Cache().pacAddress = pacAddress;
      Cache().proxySetting = setting;
    }
  }
  if (changed) ClearProxyCache();

  // Serves as cache key, as the URL given to discovery and scripts, and as the log's name for the
  // target. It has no port, so all ports of a host share one answer per scheme.
  const wxString key = wxString::Format("http%s://%s/", tls ? "s" : "", host);
  {
    std::lock_guard<std::mutex> lock(Cache().lock);
    const auto kept = Cache().answers.find(key);
    if (kept != Cache().answers.end() && fromCache) {
      // An empty kept answer records a direct connection; `fromCache` stays true, so the caller
      // sees it was not looked up again.
      if (kept->second.empty()) return false;
      proxyHost = kept->second.BeforeLast(':');
      unsigned long port = 0;
      kept->second.AfterLast(':').ToULong(&port);
      proxyPort = static_cast<uint32_t>(port);
      return true;
    }
  }
  fromCache = false;
  // "http=a:8080;https=b:8443!*.internal" splits at the first '!' into the proxy list and the
  // exclusions; without one the whole setting is the list.
  const wxString proxyList = setting.BeforeFirst('!');
  const wxString exclusions = setting.Find('!') == wxNOT_FOUND ? wxString() : setting.AfterFirst('!');

  bool chosen = false;
  if (type == 3 || type == 4) {
    if (type == 3) {
      wxLogMessage(transport_text::kProxyAutoDetecting, key);
    } else {
      wxLogMessage(transport_text::kProxyUsingPac, pacAddress, key);
    }
    // The address is passed for type 4 only, because an empty one is what selects libproxy; a
    // script address left in the settings must not affect type 3.
    chosen = DetectProxyWithWinHttp(key, type == 4 ? pacAddress : wxString(), host, tls, proxyHost, proxyPort);
  } else if (type == 2) {
    wxLogMessage(transport_text::kProxyDefaultSettings, key);
    chosen = DefaultProxy(host, tls, proxyHost, proxyPort);
  } else if (type == 1) {
    chosen = ParseProxyList(proxyList, exclusions, host, tls, proxyHost, proxyPort);
  }
  if (!chosen && type != 0) wxLogMessage(transport_text::kNoProxyFound, key);

  wxString answer;
  // An excluded host arrives here as chosen with an empty name. It is stored as direct, without
  // the message that no proxy was found.
  if (chosen && !proxyHost.empty()) {
    answer = wxString::Format("%s:%u", proxyHost, static_cast<unsigned>(proxyPort));
    wxLogMessage(type == 1 ? transport_text::kUsingProxy : transport_text::kFoundProxy, answer, key);
  } else {
    proxyHost.clear();
    proxyPort = 0;
  }
  // The lock was free during the lookup, so several threads may have searched for the same target;
  // the last to get here sets the kept answer.
  std::lock_guard<std::mutex> lock(Cache().lock);
  const auto kept = Cache().answers.find(key);
  // Compared before the new answer overwrites the old; a target with nothing kept yields false,
  // even when the result is direct.
  fromCache = kept != Cache().answers.end() && kept->second == answer;
  Cache().answers[key] = answer;
  return !answer.empty();
}
