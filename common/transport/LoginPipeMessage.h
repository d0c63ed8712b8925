// A client's request to sign in with a user name and password.
//
// Body, in order:
//
//   int64  c1, byte count of the user name
//   int64  c2, byte count of the credential
//   c1     the user name
//   c2     the credential (the password's UTF-8 bytes)
//   1      setup flag
//   int64  c3, byte count of the machine to replace
//   c3     the machine to replace
//
// Senders write every field. The last two came later, so a reader takes
// the flag only when a byte remains (else false) and the machine only when
// eight bytes remain after the flag (else none).
//
// The setup wizard sets the setup flag: the service then also fetches the
// server configuration, the encryption settings and keys and the first
// manifest. A machine to replace makes the sign-in take over that
// machine's identity on the account.
#pragma once

#include "common/transport/PipeMessage.h"

class LoginPipeMessage : public PipeMessageBase {
 public:
  LoginPipeMessage(const wxString& userName, const MemoryBuffer& credential, bool setup,
                   const wxString& machineToReplace);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  static std::unique_ptr<LoginPipeMessage> Read(const MemoryBuffer& body);

  const wxString& GetUserName() const { return m_userName; }
  const MemoryBuffer& GetCredential() const { return m_credential; }
  bool IsSetup() const { return m_setup; }
  const wxString& GetMachineToReplace() const { return m_machineToReplace; }

 private:
  wxString m_userName;
  MemoryBuffer m_credential;
  bool m_setup;
  wxString m_machineToReplace;
};
