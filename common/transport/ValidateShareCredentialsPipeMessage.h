// A client's request to test credentials for a network share; the service
// answers with the generic reply kValidateShareCredentialsResult.
//
// Body: every text's int64 byte count first, then the texts' bytes, in
// the order: the share's path, the user, the password.
#pragma once

#include "common/transport/PipeMessage.h"

class ValidateShareCredentialsPipeMessage : public PipeMessageBase {
 public:
  ValidateShareCredentialsPipeMessage(const wxString& share, const wxString& user, const wxString& password);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null when a count or a text runs past the body's end.
  static std::unique_ptr<ValidateShareCredentialsPipeMessage> Read(const MemoryBuffer& body);

  const wxString& GetShare() const { return m_share; }
  const wxString& GetUser() const { return m_user; }
  const wxString& GetPassword() const { return m_password; }

 private:
  wxString m_share;
  wxString m_user;
  wxString m_password;
};
