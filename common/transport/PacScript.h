// A proxy auto-configuration script: the JavaScript an administrator's
// address serves, whose FindProxyForURL(url, host) names the proxies for a
// target ("PROXY host:port; DIRECT"). It runs in an embedded interpreter
// (Duktape) that can reach nothing but the standard PAC helpers, with the
// two that look at the network (dnsResolve, myIpAddress) answered here.
//
// The script comes from the network and runs on a thread that is about to
// connect: each run (the script's top level, one FindProxyForURL, one
// expression) may take so long and its heap hold so much, and a run past
// either is stopped (the engine's own execution-time check and a counting
// allocator). A script stopped once may have left its state half made:
// it is for the caller to drop it.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct duk_hthread;

class PacScript {
 public:
  // Why the last run failed.
  enum Failure {
    kNoFailure,
    kScriptFailed,  // a compile error, a thrown error, no FindProxyForURL
    kTimedOut,      // stopped at the time limit
    kOutOfMemory,   // stopped at the memory limit
  };

  // What a run may take: a script that decides on a proxy does in
  // milliseconds, and the connection waits meanwhile.
  static constexpr std::chrono::milliseconds kRunTimeLimit{5000};
  // What the heap may hold: the interpreter's own few hundred kilobytes, a
  // script of at most 1 MiB compiled, and room for its tables.
  static constexpr size_t kHeapByteLimit = 32u << 20;

  explicit PacScript(std::chrono::milliseconds runTimeLimit = kRunTimeLimit, size_t heapByteLimit = kHeapByteLimit);
  ~PacScript();
  PacScript(const PacScript&) = delete;
  PacScript& operator=(const PacScript&) = delete;

  // Compiles and runs the script; false with the interpreter's message.
  [[nodiscard]] bool Load(const std::string& source, wxString& error);
  // The script's answer for the target, or false with the message.
  [[nodiscard]] bool FindProxyForUrl(const wxString& url, const wxString& host, wxString& answer, wxString& error);
  // Any expression, for the helpers' tests: its value as text.
  [[nodiscard]] bool Evaluate(const std::string& expression, wxString& value, wxString& error);

  // Why the last Load, FindProxyForUrl or Evaluate failed; kNoFailure
  // after one that succeeded.
  Failure GetFailure() const { return m_failure; }

 private:
  struct Heap;

  // Runs the body on the heap's stack as one run, within the limits; false
  // with the message of what the body or the script threw, or of the limit
  // that stopped it. The body leaves the stack as it found it and holds no
  // object whose destructor must run: an error leaves it where it was
  // thrown.
  [[nodiscard]] bool RunProtected(const std::function<void(duk_hthread*)>& body, wxString& error);

  std::unique_ptr<Heap> m_heap;
  Failure m_failure = kNoFailure;
};

// The first proxy of a script's answer as a proxy list item ("host:port"),
// or empty when the answer's first choice is DIRECT (or names none).
wxString FirstProxyOfPacAnswer(const wxString& answer);
