// A proxy auto-configuration script: the JavaScript an administrator's
// address serves, whose FindProxyForURL(url, host) names the proxies for a
// target ("PROXY host:port; DIRECT"). It runs in an embedded interpreter
// (Duktape) that can reach nothing but the standard PAC helpers, with the
// two that look at the network (dnsResolve, myIpAddress) answered here.
#pragma once

#include <wx/string.h>

#include <memory>
#include <string>

class PacScript {
 public:
  PacScript();
  ~PacScript();
  PacScript(const PacScript&) = delete;
  PacScript& operator=(const PacScript&) = delete;

  // Compiles and runs the script; false with the interpreter's message.
  bool Load(const std::string& source, wxString& error);
  // The script's answer for the target, or false with the message.
  bool FindProxyForUrl(const wxString& url, const wxString& host, wxString& answer, wxString& error);
  // Any expression, for the helpers' tests: its value as text.
  bool Evaluate(const std::string& expression, wxString& value, wxString& error);

 private:
  struct Heap;
  std::unique_ptr<Heap> m_heap;
};

// The first proxy of a script's answer as a proxy list item ("host:port"),
// or empty when the answer's first choice is DIRECT (or names none).
wxString FirstProxyOfPacAnswer(const wxString& answer);
