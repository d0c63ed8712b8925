/*
 * Runs a proxy script in a Duktape heap of its own and picks a proxy out of the script's answer.
 * The constructor creates the heap and installs the helpers; Load then defines the script's
 * functions as globals, which FindProxyForUrl and Evaluate use on the same heap. Each of these
 * steps goes through RunProtected, which sets the deadline, catches what is thrown and records the
 * failure. The Heap object is shared with the engine as its user data: the allocator callbacks and
 * the clock callback find their limits and flags there.
 */
#include "common/transport/PacScript.h"

#include "common/transport/DuktapeEngine.h"
#include "platform/winsock.h"

#include <wx/tokenzr.h>

#include <cstddef>
#include <cstdlib>
#include <type_traits>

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
  // Turns an argument of another type into text instead of throwing, so a script may pass
  // anything.
  const char* host = duk_safe_to_string(context, 0);
  struct addrinfo hints {};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  // A failed lookup is an answer, not an error: isResolvable and isInNet compare the result with
  // null. Returning 1 tells the engine that the top of the stack is the function's value.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    duk_push_null(context);
    return 1;
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const ULONG ip = ntohl(address->sin_addr.S_un.S_addr);
  const std::string text = std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
                           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
  // Freed before the push, since a push that fails for want of memory doesn't come back here.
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

// Reads the top of the stack and leaves it there, so it must be called before the error value is
// popped.
wxString ErrorText(duk_context* context) {
  return wxString::FromUTF8(duk_safe_to_string(context, -1));
}

// Heap blocks carry their size in front of them, so the heap's account
// follows every free and reallocation.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

// Takes the start of the allocated block, not the engine's pointer, which lies kBlockHeader bytes
// further on. A header as large as the strictest alignment keeps that pointer aligned for any
// type.
size_t& SizeOf(unsigned char* block) { return *reinterpret_cast<size_t*>(block); }

}  // namespace

// One interpreter heap with its limits. The engine reads the clock at the
// start of the heap's user data (this object) while a script runs, and the
// heap's allocations go through the account below.
struct PacScript::Heap {
  // Must stay the first member; the static_assert in the constructor stops the build if it moves.
  DuktapeClock clock;
  std::chrono::milliseconds runTimeLimit;
  size_t byteLimit;
  // The far end of the clock outside a run, so work between runs never times out.
  std::chrono::steady_clock::time_point deadline;
  // The sum of the sizes the engine asked for, headers not counted. It never exceeds byteLimit, so
  // the subtractions from the limit below can't wrap.
  size_t bytesHeld = 0;
  bool timedOut = false;
  // Says only that the account turned down a request during this run. The run may still succeed
  // after a garbage collection, so the flag counts only when the run fails.
  bool refusedMemory = false;
  duk_context* context = nullptr;

  Heap(std::chrono::milliseconds timeLimit, size_t bytes)
      : clock{&TimeIsUp}, runTimeLimit(timeLimit), byteLimit(bytes), deadline(Unlimited()) {}
  ~Heap() {
    // A script's finalizers run as the heap goes: they get one run's time.
    StartRun();
    // The context is null when the heap couldn't be created or the constructor has already
    // destroyed it. Destroying calls Free and the clock with this object, so it happens while the
    // members still exist.
    if (context) duk_destroy_heap(context);
  }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  static std::chrono::steady_clock::time_point Unlimited() { return std::chrono::steady_clock::time_point::max(); }

  void StartRun() {
    deadline = std::chrono::steady_clock::now() + runTimeLimit;
    timedOut = false;
    refusedMemory = false;
  }
  void EndRun() { deadline = Unlimited(); }

  // Once past the deadline the answer stays yes until the next run, so the
  // script can't catch its way back into running.
  static int TimeIsUp(void* data) {
    Heap& heap = *static_cast<Heap*>(data);
    if (!heap.timedOut && std::chrono::steady_clock::now() >= heap.deadline) heap.timedOut = true;
    return heap.timedOut ? 1 : 0;
  }

  static void* Allocate(void* data, duk_size_t size) {
    Heap& heap = *static_cast<Heap*>(data);
    if (size == 0) return nullptr;
    // Compared by subtraction, because a sum with a huge size could wrap. With a limit of 4194304
    // and 4000000 held, 194304 are left and a request for 200000 is refused.
    if (size > heap.byteLimit - heap.bytesHeld) {
      // The engine collects its garbage and asks again before it gives up.
      heap.refusedMemory = true;
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + size));
    if (!block) return nullptr;
    SizeOf(block) = size;
    heap.bytesHeld += size;
    return block + kBlockHeader;
  }

  static void* Reallocate(void* data, void* pointer, duk_size_t size) {
    // The two edge cases of realloc: no block means a plain allocation, and size 0 means a free.
    if (!pointer) return Allocate(data, size);
    if (size == 0) {
      Free(data, pointer);
      return nullptr;
    }
    Heap& heap = *static_cast<Heap*>(data);
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    const size_t held = SizeOf(block);
    // Only growth is charged: going from 100 to 160 bytes needs 60 free, and shrinking passes even
    // at the limit.
    if (size > held && size - held > heap.byteLimit - heap.bytesHeld) {
      heap.refusedMemory = true;
      return nullptr;
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(block, kBlockHeader + size));
    // The old block stays valid and in the engine's hands, so its header and the account must not
    // change.
    if (!moved) return nullptr;
    SizeOf(moved) = size;
    heap.bytesHeld = heap.bytesHeld - held + size;
    return moved + kBlockHeader;
  }

  static void Free(void* data, void* pointer) {
    if (!pointer) return;
    Heap& heap = *static_cast<Heap*>(data);
    unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
    heap.bytesHeld -= SizeOf(block);
    std::free(block);
  }
};

namespace {

// Bridges the engine's C callback to a std::function. It returns no value, so the engine fills the
// one result slot that RunProtected asks for with undefined.
duk_ret_t RunBody(duk_context* context, void* body) {
  (*static_cast<const std::function<void(duk_context*)>*>(body))(context);
  return 0;
}

}  // namespace

PacScript::PacScript(std::chrono::milliseconds runTimeLimit, size_t heapByteLimit)
    : m_heap(std::make_unique<Heap>(runTimeLimit, heapByteLimit)) {
  static_assert(std::is_standard_layout<Heap>::value && offsetof(Heap, clock) == 0,
                "the engine finds the clock at the start of the heap's user data");
  // Creating the heap already allocates through the account, with no deadline set yet. If it
  // fails, the context stays null and later calls report that there is no interpreter.
  m_heap->context =
      duk_create_heap(&Heap::Allocate, &Heap::Reallocate, &Heap::Free, m_heap.get(), nullptr);
  if (!m_heap->context) return;
  wxString error;
  const bool ready = RunProtected(
      [](duk_context* context) {
        // The last number is the argument count: the engine pads or cuts the script's arguments to
        // it, so index 0 exists in DnsResolve even for a call without arguments.
        duk_push_c_function(context, DnsResolve, 1);
        duk_put_global_string(context, "dnsResolve");
        duk_push_c_function(context, MyIpAddress, 0);
        duk_put_global_string(context, "myIpAddress");
        duk_eval_string_noresult(context, kHelpers);
      },
      error);
  // Without its helpers the heap is of no use. Clearing the pointer keeps the Heap destructor from
  // destroying it a second time.
  if (!ready) {
    duk_destroy_heap(m_heap->context);
    m_heap->context = nullptr;
  }
}

// Defined here, where Heap is complete, as the unique_ptr needs for its deletion.
PacScript::~PacScript() = default;

bool PacScript::RunProtected(const std::function<void(duk_context*)>& body, wxString& error) {
  duk_context* context = m_heap->context;
  if (!context) {
    error = "no script interpreter";
    m_failure = kScriptFailed;
    return false;
  }
  // A heap a limit stopped may hold a script's state half made: it runs
  // nothing more.
  if (m_failure == kTimedOut || m_failure == kOutOfMemory) {
    error = "the script was stopped";
    return false;
  }
  m_heap->StartRun();
  // One result is left on the stack either way, undefined on success or the error value on
  // failure, so the single pop below balances both.
  const bool succeeded = duk_safe_call(context, RunBody, const_cast<std::function<void(duk_context*)>*>(&body), 0,
                                       1) == DUK_EXEC_SUCCESS;
  // Still inside the run: turning an error into text or popping it can run script code, which the
  // deadline must cover.
  if (!succeeded) error = ErrorText(context);
  duk_pop(context);
  m_heap->EndRun();
  // Tested before the outcome, because a run can time out and still succeed: an endless toString
  // is stopped inside duk_safe_to_string, which turns the error into text. Only then is there no
  // message yet.
  if (m_heap->timedOut) {
    m_failure = kTimedOut;
    if (succeeded) error = "execution timeout";
    return false;
  }
  if (!succeeded) {
    m_failure = m_heap->refusedMemory ? kOutOfMemory : kScriptFailed;
    return false;
  }
  m_failure = kNoFailure;
  return true;
}

bool PacScript::Load(const std::string& source, wxString& error) {
  return RunProtected(
      [&source](duk_context* context) {
        duk_push_lstring(context, source.data(), source.size());
        duk_push_string(context, "proxy.pac");
        // Compiling takes the source and the file name off the stack and leaves a function, the
        // call replaces that with its result, and the pop empties the stack again.
        duk_compile(context, 0);
        duk_call(context, 0);
        duk_pop(context);
      },
      error);
}

bool PacScript::FindProxyForUrl(const wxString& url, const wxString& host, wxString& answer, wxString& error) {
  const std::string urlText(url.utf8_str());
  const std::string hostText(host.utf8_str());
  std::string text;
  const bool found = RunProtected(
      [&](duk_context* context) {
        // The lookup pushes a value even when the name is missing. The type error doesn't return,
        // and the protected call clears the stack.
        if (!duk_get_global_string(context, "FindProxyForURL") || !duk_is_function(context, -1))
          (void)duk_type_error(context, "the script has no FindProxyForURL");
        duk_push_string(context, urlText.c_str());
        duk_push_string(context, hostText.c_str());
        duk_call(context, 2);
        // An answer that isn't a string is converted, which may run the script's own toString
        // within the same run.
        text = duk_safe_to_string(context, -1);
        duk_pop(context);
      },
      error);
  // The caller's answer is left as it was when the run fails.
  if (found) answer = wxString::FromUTF8(text.c_str(), text.size());
  return found;
}

bool PacScript::Evaluate(const std::string& expression, wxString& value, wxString& error) {
  std::string text;
  const bool evaluated = RunProtected(
      [&](duk_context* context) {
        // Evaluated in the global scope, so the expression sees what a loaded script defined and
        // can change it.
        duk_eval_lstring(context, expression.data(), expression.size());
        text = duk_safe_to_string(context, -1);
        duk_pop(context);
      },
      error);
  if (evaluated) value = wxString::FromUTF8(text.c_str(), text.size());
  return evaluated;
}

// Goes through the choices from left to right and skips the kinds it doesn't know: "SOCKS s:1080;
// PROXY p4:81" gives "p4:81". The kind is compared in upper case, so "proxy" counts as well.
wxString FirstProxyOfPacAnswer(const wxString& answer) {
  wxStringTokenizer choices(answer, ";");
  while (choices.HasMoreTokens()) {
    wxString choice = choices.GetNextToken().Trim(false).Trim(true);
    if (choice.empty()) continue;
    // Without a space the whole choice is the kind and the address is empty, which is how a lone
    // "DIRECT" is recognised and a "PROXY" without an address is passed over.
    const wxString kind = choice.BeforeFirst(' ').Upper();
    const wxString where = choice.AfterFirst(' ').Trim(false).Trim(true);
    if (kind == "DIRECT") return wxString();
    if ((kind == "PROXY" || kind == "HTTPS" || kind == "HTTP") && !where.empty()) return where;
  }
  return wxString();
}
