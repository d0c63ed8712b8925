// The server's side of an NTLM or Negotiate exchange, for tests of a
// client's answers: GSSAPI's own acceptor (gss-ntlmssp's NTLMSSP, or SPNEGO
// over it) checks what the client proves against the test's users file,
// independently of the client's code.
#pragma once

#include "platform/testing/LoopbackProxy.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gssapi/gssapi.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace testing {

// The one user of the test's NTLM users file.
constexpr const char* kTestNtlmDomain = "TESTDOM";
constexpr const char* kTestNtlmUser = "alice";
constexpr const char* kTestNtlmPassword = "Secret-1";

// Whether GSSAPI has the mechanism of the package ("NTLM" or "Negotiate")
// with NTLMSSP under it: tests of these answers need gss-ntlmssp.
bool GssNtlmInstalled();

// Writes the users file below the current machine root and names it in
// NTLM_USER_FILE, with NTLMUSER naming the test user (the current
// account's own NTLM credentials), for the object's life.
class ScopedNtlmUsers {
 public:
  ScopedNtlmUsers();
  ScopedNtlmUsers(const ScopedNtlmUsers&) = delete;
  ScopedNtlmUsers& operator=(const ScopedNtlmUsers&) = delete;

 private:
  ScopedEnvironment environment_;
};

class GssAcceptor {
 public:
  enum class Step { kContinue, kAccepted, kRejected };

  // "NTLM" or "Negotiate". Throws std::runtime_error when GSSAPI can't
  // give acceptor credentials for it.
  explicit GssAcceptor(const char* package);
  ~GssAcceptor();
  GssAcceptor(const GssAcceptor&) = delete;
  GssAcceptor& operator=(const GssAcceptor&) = delete;

  // Takes the client's token (raw bytes); kContinue leaves the next token
  // for the client in `reply`, kAccepted a final one (often empty) and the
  // user in User(). A rejected exchange ends; the next token starts anew.
  Step Accept(const std::string& token, std::string& reply);
  // "DOMAIN\user" of the last accepted exchange.
  const std::string& User() const { return user_; }
  // Forgets an exchange under way.
  void Reset();

 private:
  gss_OID mechanism_;
  gss_cred_id_t credential_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  std::string user_;
};

// Decides a LoopbackProxy's requests as a proxy that wants NTLM or
// Negotiate: a request without the package's answer gets a 407 offering the
// package (and the extra challenges); an answer goes to a GssAcceptor of its
// connection, whose next token comes back in a 407 that keeps the
// connection (or closes it, when asked); an accepted exchange opens the
// tunnel (an empty decision); a rejected one gets the bare 407 again.
// Its Decide runs on the proxy's thread; AcceptedUsers may be called from
// any.
class GssProxyGate {
 public:
  struct Options {
    std::string package = "NTLM";
    std::vector<std::string> otherChallenges;  // further Proxy-Authenticate values, such as "Basic realm=\"p\""
    bool closeAfterToken = false;              // close the connection after each 407 that carries a token
  };
  explicit GssProxyGate(Options options);
  ~GssProxyGate();
  GssProxyGate(const GssProxyGate&) = delete;
  GssProxyGate& operator=(const GssProxyGate&) = delete;

  std::string Decide(const ProxyRequest& request);
  // The users of the accepted exchanges, in order.
  std::vector<std::string> AcceptedUsers() const;

 private:
  std::string Challenge(const std::string& token, bool close) const;

  const Options options_;
  std::unique_ptr<GssAcceptor> acceptor_;
  int connection_ = 0;  // the connection the acceptor's exchange is on
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
};

// Standard Base64 with padding, and back (empty on bad input), for tokens
// in headers.
std::string TestBase64Encode(const std::string& bytes);
std::string TestBase64Decode(const std::string& text);

}  // namespace testing
}  // namespace platform
