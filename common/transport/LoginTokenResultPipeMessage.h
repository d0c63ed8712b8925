// The sign-in link for the account's web pages, the service's answer to the
// generic request for a login token.
//
// Body (12 bytes and the link):
//
//   offset 0   int32  result of the login-address request (0 on success)
//   offset 4   int64  n, the byte count of the link
//   offset 12  n      the link (empty on failure)
#pragma once

#include "common/transport/PipeMessage.h"

class LoginTokenResultPipeMessage : public PipeMessageBase {
 public:
  LoginTokenResultPipeMessage(int32_t result, const wxString& link);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null for a body shorter than 12 bytes or a link that runs past its end.
  static std::unique_ptr<LoginTokenResultPipeMessage> Read(const MemoryBuffer& body);

  int32_t GetResult() const { return m_result; }
  const wxString& GetLink() const { return m_link; }

 private:
  int32_t m_result;
  wxString m_link;
};
