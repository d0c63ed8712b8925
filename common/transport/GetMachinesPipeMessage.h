// A client's request for the account's machines; answered with a
// GetMachinesResultPipeMessage.
//
// Body: every text's int64 byte count first, then the texts' bytes, in
// the order: the user name, the password.
#pragma once

#include "common/transport/PipeMessage.h"

class GetMachinesPipeMessage : public PipeMessageBase {
 public:
  GetMachinesPipeMessage(const wxString& userName, const wxString& password);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null when a count or a text runs past the body's end.
  static std::unique_ptr<GetMachinesPipeMessage> Read(const MemoryBuffer& body);

  const wxString& GetUserName() const { return m_userName; }
  const wxString& GetPassword() const { return m_password; }

 private:
  wxString m_userName;
  wxString m_password;
};
