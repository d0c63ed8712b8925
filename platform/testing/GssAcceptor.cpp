/*
 * Plays the server in an NTLM or Negotiate exchange and turns the outcome into a proxy's answers.
 * GssProxyGate::Decide takes the token from the request's header, decodes it and hands it to a
 * GssAcceptor, which keeps its GSSAPI context from one token to the next until the exchange is
 * accepted or rejected. A reply token that continues the exchange travels back Base64-coded in a
 * 407, while acceptance records the user and returns an empty string. The record of users is
 * guarded by a mutex, since it may be read from another thread.
 */
#include "platform/testing/GssAcceptor.h"

#include "platform/testing/MachineRoot.h"

#include <gssapi/gssapi_ext.h>
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

namespace platform {
namespace testing {

namespace {

// The length must equal the number of bytes in the literal without its terminator. The cast is
// there because the descriptor's pointer isn't const.
gss_OID_desc g_acceptorNtlmssp = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc g_acceptorSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

}  // namespace

bool GssNtlmInstalled() {
  OM_uint32 minor = 0;
  gss_OID_set installed = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &installed))) return false;
  int present = 0;
  gss_test_oid_set_member(&minor, &g_acceptorNtlmssp, installed, &present);
  gss_release_oid_set(&minor, &installed);
  return present != 0;
}

ScopedNtlmUsers::ScopedNtlmUsers() {
  const std::string path = MakeTestDirectory("ntlm") + "/users";
  std::ofstream file(path);
  file << kTestNtlmDomain << ':' << kTestNtlmUser << ':' << kTestNtlmPassword << '\n';
  // Closing before the check brings out errors that buffering would otherwise hide until the
  // destructor.
  file.close();
  if (!file) throw std::runtime_error("can't write the NTLM users file");
  environment_.Set("NTLM_USER_FILE", path.c_str());
  environment_.Set("NTLMUSER", kTestNtlmUser);
}

// Only the exact text "Negotiate" selects SPNEGO; every other package name selects NTLMSSP.
GssAcceptor::GssAcceptor(const char* package)
    : mechanism_(std::string(package) == "Negotiate" ? &g_acceptorSpnego : &g_acceptorNtlmssp) {
  gss_OID_set_desc mechanisms = {1, mechanism_};
  OM_uint32 minor = 0;
  if (GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT, &credential_,
                                 nullptr, nullptr)))
    throw std::runtime_error("no acceptor credentials for " + std::string(package));
}

GssAcceptor::~GssAcceptor() {
  Reset();
  OM_uint32 minor = 0;
  gss_release_cred(&minor, &credential_);
}

void GssAcceptor::Reset() {
  OM_uint32 minor = 0;
  if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  context_ = GSS_C_NO_CONTEXT;
}

GssAcceptor::Step GssAcceptor::Accept(const std::string& token, std::string& reply) {
  reply.clear();
  gss_buffer_desc input = {token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  // `context_` goes in and out: GSS_C_NO_CONTEXT starts a new exchange, and the library stores the
  // partial context there for the client's next token.
  const OM_uint32 major = gss_accept_sec_context(&minor, &context_, credential_, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                                 &source, nullptr, &output, nullptr, nullptr, nullptr);
  // GSSAPI owns the output buffer, so the bytes are copied before the release. This comes before
  // the error check, so a rejected token can leave a reply as well.
  if (output.length > 0) reply.assign(static_cast<const char*>(output.value), output.length);
  gss_release_buffer(&minor, &output);
  if (GSS_ERROR(major)) {
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    Reset();
    return Step::kRejected;
  }
  if (major & GSS_S_CONTINUE_NEEDED) return Step::kContinue;
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  if (source != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
    user_.assign(static_cast<const char*>(name.value), name.length);
    // gss-ntlmssp counts the terminator in the name's length.
    while (!user_.empty() && user_.back() == '\0') user_.pop_back();
    gss_release_buffer(&minor, &name);
  }
  if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
  // The context has served its purpose once the name is copied. Dropping it lets the next token
  // start a new exchange, with the same credentials.
  Reset();
  return Step::kAccepted;
}

GssProxyGate::GssProxyGate(Options options) : options_(std::move(options)) {}

GssProxyGate::~GssProxyGate() = default;

// Builds a complete 407 without a body. For package "NTLM" and the token bytes "abc", the first
// challenge reads "Proxy-Authenticate: NTLM YWJj"; with an empty token it is just the package
// name.
std::string GssProxyGate::Challenge(const std::string& token, bool close) const {
  std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + options_.package;
  if (!token.empty()) answer += " " + TestBase64Encode(token);
  answer += "\r\n";
  for (const std::string& other : options_.otherChallenges) answer += "Proxy-Authenticate: " + other + "\r\n";
  if (close) answer += "Connection: close\r\n";
  return answer + "Content-Length: 0\r\n\r\n";
}

std::string GssProxyGate::Decide(const ProxyRequest& request) {
  const std::string prefix = options_.package + " ";
  // The prefix includes the space and is compared case-sensitively, so a missing header, another
  // scheme or the bare package name gets the first challenge. An exchange under way is left as it
  // is.
  if (request.proxyAuthorization.compare(0, prefix.size(), prefix) != 0) return Challenge(std::string(), false);
  // An exchange lives on one connection: a token on another starts anew.
  if (!acceptor_ || connection_ != request.connection) {
    acceptor_ = std::make_unique<GssAcceptor>(options_.package.c_str());
    connection_ = request.connection;
  }
  std::string reply;
  switch (acceptor_->Accept(TestBase64Decode(request.proxyAuthorization.substr(prefix.size())), reply)) {
    case GssAcceptor::Step::kContinue: return Challenge(reply, options_.closeAfterToken);
    case GssAcceptor::Step::kAccepted: {
      // The lock covers `accepted_` alone; the acceptor and its connection number are used only by
      // Decide.
      const std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(acceptor_->User());
      return std::string();
    }
    case GssAcceptor::Step::kRejected: break;
  }
  return Challenge(std::string(), false);
}

std::vector<std::string> GssProxyGate::AcceptedUsers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::string TestBase64Encode(const std::string& bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. For 4 input
  // bytes the buffer is 4 * ((4 + 2) / 3) + 1 = 9, cut to 8 afterwards.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return text;
}

std::string TestBase64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::string();
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::string();
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "YQ==" gives
  // length 3, less 2 for the padding, which leaves the single byte "a".
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

}  // namespace testing
}  // namespace platform
