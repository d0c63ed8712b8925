/*
 * Drives the handle-based client calls through real GSSAPI exchanges and through their refusals.
 * Small helpers build the Windows-style structures for one acquire or one leg, and a loop passes
 * tokens back and forth between the client and an acceptor in the same process. The environment
 * chooses which accounts and mechanisms GSSAPI sees, so each test sets it up before its first
 * acquire and keeps it until the test or block ends.
 */
#include "platform/sspi.h"

#include "platform/testing/GssAcceptor.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::testing::GssAcceptor;
using platform::testing::ScopedEnvironment;
using platform::testing::ScopedNtlmUsers;

// Tests on this fixture are skipped, not failed, where gss-ntlmssp is missing.
class SspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::GssNtlmInstalled()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  }
};

struct Identity {
  std::wstring user, domain, password;
  // The result points into this object's strings, so the Identity must outlive it and stay
  // unchanged. An empty string still gives a valid pointer, with length 0. The lengths leave out
  // the terminator.
  SEC_WINNT_AUTH_IDENTITY_W Get() {
    return {&user[0], static_cast<ULONG>(user.size()), &domain[0], static_cast<ULONG>(domain.size()),
            &password[0], static_cast<ULONG>(password.size()), SEC_WINNT_AUTH_IDENTITY_UNICODE};
  }
};

SECURITY_STATUS Acquire(const wchar_t* package, Identity* identity, CredHandle& credential) {
  SEC_WINNT_AUTH_IDENTITY_W data{};
  // The data lives on this frame, which is enough because it is read only during the acquire call.
  // Without an identity a null pointer is passed below, which selects the current account.
  if (identity) data = identity->Get();
  TimeStamp expiry{};
  return AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(package), SECPKG_CRED_OUTBOUND, nullptr,
                                   identity ? &data : nullptr, nullptr, nullptr, &credential, &expiry);
}

// One leg: the peer's token in (none on the first), the client's out.
SECURITY_STATUS Leg(CredHandle& credential, CtxtHandle& context, bool first, const std::string& in,
                    std::string& out, ULONG capacity = 4096) {
  std::vector<char> outBytes(capacity);
  SecBuffer outBuffer = {capacity, SECBUFFER_TOKEN, outBytes.data()};
  SecBufferDesc output = {SECBUFFER_VERSION, 1, &outBuffer};
  // The token buffer takes a pointer to non-const data, hence the copy.
  std::string inCopy = in;
  SecBuffer inBuffer = {static_cast<ULONG>(inCopy.size()), SECBUFFER_TOKEN, &inCopy[0]};
  SecBufferDesc input = {SECBUFFER_VERSION, 1, &inBuffer};
  ULONG attributes = 0;
  TimeStamp expiry{};
  // An array, since the parameter is a non-const string. It holds no slash, so it reaches GSSAPI
  // as it stands.
  wchar_t target[] = L"backup.example:443";
  // The first leg passes a null context and receives the new handle in `context`; later legs pass
  // the same variable as both the old and the new one.
  const SECURITY_STATUS status =
      InitializeSecurityContextW(&credential, first ? nullptr : &context, target, ISC_REQ_CONFIDENTIALITY, 0,
                                 SECURITY_NATIVE_DREP, first ? nullptr : &input, 0, &context, &output, &attributes,
                                 &expiry);
  // By now cbBuffer is the token's length, no longer the capacity. On failure `out` keeps its old
  // value.
  if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) out.assign(outBytes.data(), outBuffer.cbBuffer);
  return status;
}

// Runs a whole exchange against GSSAPI's acceptor; the acceptor's verdict.
GssAcceptor::Step Exchange(const char* package, CredHandle& credential, std::string& user) {
  GssAcceptor acceptor(package);
  CtxtHandle context;
  // Marks the handle as none, so the cleanup below can tell whether a first leg ever gave a
  // context.
  SecInvalidateHandle(&context);
  std::string token, reply;
  // Starting at "rejected" makes an exchange that breaks off before the acceptor has spoken count
  // as a failure.
  GssAcceptor::Step step = GssAcceptor::Step::kRejected;
  // The limit stops an exchange that never settles. NTLM needs two legs: the first token brings
  // back a challenge, and the second carries the proof that the acceptor judges.
  for (int leg = 0; leg < 6; ++leg) {
    const SECURITY_STATUS status = Leg(credential, context, leg == 0, reply, token);
    EXPECT_TRUE(status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) << std::hex << status;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) break;
    if (leg == 0) {
      EXPECT_EQ(CompleteAuthToken(&context, nullptr), SEC_E_OK);
    }
    // The client has nothing more to send, so the acceptor's last answer stands.
    if (token.empty()) break;
    step = acceptor.Accept(token, reply);
    if (step != GssAcceptor::Step::kContinue) break;
  }
  user = acceptor.User();
  if (SecIsValidHandle(&context)) {
    EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
  }
  return step;
}

// The wrong password is still acquired without error: the client has nobody to check it against,
// and only the acceptor's verdict at the end of the exchange exposes it.
TEST_F(SspiTest, NtlmAndNegotiateProveTheGivenOrTheCurrentAccountsCredentialsToTheAcceptor) {
  const ScopedNtlmUsers users;
  struct Case {
    const wchar_t* package;
    const char* acceptor;
    bool identity;
    const wchar_t* password;
    GssAcceptor::Step expected;
  } cases[] = {
      {L"NTLM", "NTLM", true, L"Secret-1", GssAcceptor::Step::kAccepted},
      {L"NTLM", "NTLM", false, nullptr, GssAcceptor::Step::kAccepted},
      {L"NTLM", "NTLM", true, L"wrong", GssAcceptor::Step::kRejected},
      {L"Negotiate", "Negotiate", true, L"Secret-1", GssAcceptor::Step::kAccepted},
      {L"Negotiate", "Negotiate", false, nullptr, GssAcceptor::Step::kAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.identity ? "identity " : "current account ") << c.acceptor);
    // A wstring can't be built from a null pointer, so the cases without a password get an empty
    // one; their identity is not passed on anyway.
    Identity identity{L"alice", L"TESTDOM", c.password ? c.password : L""};
    CredHandle credential;
    ASSERT_EQ(Acquire(c.package, c.identity ? &identity : nullptr, credential), SEC_E_OK);
    std::string user;
    EXPECT_EQ(Exchange(c.acceptor, credential, user), c.expected);
    if (c.expected == GssAcceptor::Step::kAccepted) {
      EXPECT_EQ(user, "TESTDOM\\alice");
    }
    EXPECT_EQ(FreeCredentialsHandle(&credential), SEC_E_OK);
    // The first free erased the table entry, so the same two words no longer find anything.
    EXPECT_EQ(FreeCredentialsHandle(&credential), SEC_E_INVALID_HANDLE);
  }
}

TEST_F(SspiTest, BadPackagesUsesHandlesAndTokensAreRefused) {
  const ScopedNtlmUsers users;
  CredHandle credential;
  EXPECT_EQ(Acquire(L"Kerberos5", nullptr, credential), SEC_E_SECPKG_NOT_FOUND);
  // The handle was never initialised here, so this shows that a failed acquire sets it to none
  // itself.
  EXPECT_FALSE(SecIsValidHandle(&credential));
  TimeStamp expiry{};
  wchar_t ntlm[] = L"NTLM";
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, ntlm, SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                      &credential, &expiry),
            SEC_E_UNSUPPORTED_FUNCTION);

  ASSERT_EQ(Acquire(L"NTLM", nullptr, credential), SEC_E_OK);
  CtxtHandle context;
  SecInvalidateHandle(&context);
  std::string token;
  // A token that doesn't fit the caller's buffer.
  EXPECT_EQ(Leg(credential, context, true, "", token, 8), SEC_E_BUFFER_TOO_SMALL);
  // The failed leg filed no context, and the credential remains good for the retry below.
  EXPECT_FALSE(SecIsValidHandle(&context));

  ASSERT_EQ(Leg(credential, context, true, "", token), SEC_I_CONTINUE_NEEDED);
  EXPECT_FALSE(token.empty());
  // A context is no credential, nor the other way round.
  std::string ignored;
  // The arguments are swapped: the context's kind fails the credential lookup, before the one-byte
  // token is looked at.
  EXPECT_EQ(Leg(context, credential, false, "x", ignored), SEC_E_INVALID_HANDLE);
  // A challenge that is no NTLM message fails the leg; the context stays
  // the caller's to delete.
  EXPECT_NE(Leg(credential, context, false, std::string("not a challenge at all"), ignored), SEC_E_OK);
  EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_OK);
  EXPECT_EQ(DeleteSecurityContext(&context), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(CompleteAuthToken(&context, nullptr), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(FreeCredentialsHandle(&credential), SEC_E_OK);
  // A first leg needs a live credential too, and this one has just been freed.
  EXPECT_EQ(Leg(credential, context, true, "", token), SEC_E_INVALID_HANDLE);
}

// The mechanism is installed here, so the refusal comes from acquiring the credential and not from
// the package lookup.
TEST_F(SspiTest, WithoutTheMechanismOrTheAccountsCredentialsNoHandleIsGiven) {
  CredHandle credential;
  {
    // No users file: the current account has no NTLM credentials.
    const ScopedEnvironment environment({{"NTLM_USER_FILE", nullptr}, {"NTLMUSER", nullptr}, {"USER", "nobody"}});
    EXPECT_EQ(Acquire(L"NTLM", nullptr, credential), SEC_E_NO_CREDENTIALS);
  }
}

// Deliberately not on the fixture: it needs NTLM to be absent from GSSAPI's list, so it also runs
// where gss-ntlmssp is not installed.
TEST(SspiUnavailable, APackageWhoseMechanismIsNotInstalledIsNotFound) {
  // GSSAPI reads its list of mechanisms once, at the process's first call:
  // this test runs in a process of its own.
  const std::string empty = platform::testing::MakeTestDirectory("gss") + "/mech";
  // Creates an empty file, a configuration that lists no extra mechanisms.
  std::ofstream(empty).close();
  const std::string noTicket = "FILE:" + platform::testing::MakeTestDirectory("krb5") + "/none";
  // Must be in place before anything in this process calls GSSAPI, or the normal list would
  // already be loaded.
  const ScopedEnvironment environment({{"GSS_MECH_CONFIG", empty.c_str()}, {"KRB5CCNAME", noTicket.c_str()}});
  const ScopedNtlmUsers users;
  Identity identity{L"alice", L"TESTDOM", L"Secret-1"};
  CredHandle credential;
  // This is the same account and password that the exchange test sees accepted, so only the
  // missing mechanism can explain the refusal.
  EXPECT_EQ(Acquire(L"NTLM", &identity, credential), SEC_E_SECPKG_NOT_FOUND);
  // Negotiate is GSSAPI's own, but with NTLM gone it has only Kerberos, and
  // the account holds no ticket.
  EXPECT_EQ(Acquire(L"Negotiate", nullptr, credential), SEC_E_NO_CREDENTIALS);
}

}  // namespace
