#include "common/transport/PacScript.h"

#include "platform/winsock.h"

#include <duktape.h>
#include <wx/tokenzr.h>

namespace {

// The standard helpers of proxy scripts, in their own JavaScript.
constexpr const char* kHelpers = R"js(
function isPlainHostName(host) { return host.indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function convert_addr(ip) {
  var parts = ip.split('.');
  return ((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | (parts[3] | 0)) >>> 0;
}
function isInNet(host, pattern, mask) {
  var ip = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
  if (ip === null) return false;
  var m = convert_addr(mask);
  return ((convert_addr(ip) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
}
function shExpMatch(text, pattern) {
  var expression = pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + expression + '$').test(text);
}
function pac_now(args) {
  var gmt = args.length > 0 && args[args.length - 1] === 'GMT';
  return { date: new Date(), gmt: gmt, count: gmt ? args.length - 1 : args.length };
}
function weekdayRange() {
  var days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var now = pac_now(arguments);
  var today = now.gmt ? now.date.getUTCDay() : now.date.getDay();
  var first = days.indexOf(arguments[0]);
  var last = now.count > 1 ? days.indexOf(arguments[1]) : first;
  if (first < 0 || last < 0) return false;
  return first <= last ? (today >= first && today <= last) : (today >= first || today <= last);
}
function timeRange() {
  var now = pac_now(arguments);
  var hour = now.gmt ? now.date.getUTCHours() : now.date.getHours();
  if (now.count === 1) return hour === arguments[0];
  if (now.count === 2) return arguments[0] <= arguments[1] ? (hour >= arguments[0] && hour < arguments[1])
                                                           : (hour >= arguments[0] || hour < arguments[1]);
  return false;
}
function dateRange() {
  var months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  var now = pac_now(arguments);
  var d = now.gmt ? now.date.getUTCDate() : now.date.getDate();
  var m = now.gmt ? now.date.getUTCMonth() : now.date.getMonth();
  var y = now.gmt ? now.date.getUTCFullYear() : now.date.getFullYear();
  function value(a) {
    if (typeof a === 'string') return { kind: 'month', v: months.indexOf(a) };
    return a > 31 ? { kind: 'year', v: a } : { kind: 'day', v: a };
  }
  function current(kind) { return kind === 'month' ? m : kind === 'year' ? y : d; }
  if (now.count === 1) { var one = value(arguments[0]); return current(one.kind) === one.v; }
  if (now.count === 2) {
    var a = value(arguments[0]), b = value(arguments[1]);
    if (a.kind !== b.kind) return false;
    var c = current(a.kind);
    return a.v <= b.v ? (c >= a.v && c <= b.v) : (c >= a.v || c <= b.v);
  }
  return false;
}
)js";

// dnsResolve(host): the host's first IPv4 address as text, or null.
duk_ret_t DnsResolve(duk_context* context) {
  const char* host = duk_safe_to_string(context, 0);
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    duk_push_null(context);
    return 1;
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const ULONG ip = ntohl(address->sin_addr.S_un.S_addr);
  const std::string text = std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
                           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
  freeaddrinfo(found);
  duk_push_string(context, text.c_str());
  return 1;
}

// myIpAddress(): the layer reports no interface addresses, so scripts see
// the loopback address, as a machine without a network would.
duk_ret_t MyIpAddress(duk_context* context) {
  duk_push_string(context, "127.0.0.1");
  return 1;
}

wxString ErrorText(duk_context* context) {
  return wxString::FromUTF8(duk_safe_to_string(context, -1));
}

}  // namespace

struct PacScript::Heap {
  duk_context* context = nullptr;
  ~Heap() {
    if (context) duk_destroy_heap(context);
  }
};

PacScript::PacScript() : m_heap(std::make_unique<Heap>()) {
  m_heap->context = duk_create_heap_default();
  if (!m_heap->context) return;
  duk_push_c_function(m_heap->context, DnsResolve, 1);
  duk_put_global_string(m_heap->context, "dnsResolve");
  duk_push_c_function(m_heap->context, MyIpAddress, 0);
  duk_put_global_string(m_heap->context, "myIpAddress");
  if (duk_peval_string(m_heap->context, kHelpers) != 0) {
    duk_destroy_heap(m_heap->context);
    m_heap->context = nullptr;
    return;
  }
  duk_pop(m_heap->context);
}

PacScript::~PacScript() = default;

bool PacScript::Load(const std::string& source, wxString& error) {
  duk_context* context = m_heap->context;
  if (!context) {
    error = "no script interpreter";
    return false;
  }
  duk_push_lstring(context, source.data(), source.size());
  duk_push_string(context, "proxy.pac");
  if (duk_pcompile(context, 0) != 0 || duk_pcall(context, 0) != 0) {
    error = ErrorText(context);
    duk_pop(context);
    return false;
  }
  duk_pop(context);
  return true;
}

bool PacScript::FindProxyForUrl(const wxString& url, const wxString& host, wxString& answer, wxString& error) {
  duk_context* context = m_heap->context;
  if (!context) {
    error = "no script interpreter";
    return false;
  }
  if (!duk_get_global_string(context, "FindProxyForURL") || !duk_is_function(context, -1)) {
    duk_pop(context);
    error = "the script has no FindProxyForURL";
    return false;
  }
  duk_push_string(context, url.utf8_str());
  duk_push_string(context, host.utf8_str());
  if (duk_pcall(context, 2) != 0) {
    error = ErrorText(context);
    duk_pop(context);
    return false;
  }
  answer = wxString::FromUTF8(duk_safe_to_string(context, -1));
  duk_pop(context);
  return true;
}

bool PacScript::Evaluate(const std::string& expression, wxString& value, wxString& error) {
  duk_context* context = m_heap->context;
  if (!context) return false;
  if (duk_peval_lstring(context, expression.data(), expression.size()) != 0) {
    error = ErrorText(context);
    duk_pop(context);
    return false;
  }
  value = wxString::FromUTF8(duk_safe_to_string(context, -1));
  duk_pop(context);
  return true;
}

wxString FirstProxyOfPacAnswer(const wxString& answer) {
  wxStringTokenizer choices(answer, ";");
  while (choices.HasMoreTokens()) {
    wxString choice = choices.GetNextToken().Trim(false).Trim(true);
    if (choice.empty()) continue;
    const wxString kind = choice.BeforeFirst(' ').Upper();
    const wxString where = choice.AfterFirst(' ').Trim(false).Trim(true);
    if (kind == "DIRECT") return wxString();
    if ((kind == "PROXY" || kind == "HTTPS" || kind == "HTTP") && !where.empty()) return where;
  }
  return wxString();
}
