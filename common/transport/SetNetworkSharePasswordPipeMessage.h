// A client's password for a network share; an empty password removes the
// stored one.
//
// Body: every text's int64 byte count first, then the texts' bytes, in
// the order: the share's path, the password.
#pragma once

#include "common/transport/PipeMessage.h"

class SetNetworkSharePasswordPipeMessage : public PipeMessageBase {
 public:
  SetNetworkSharePasswordPipeMessage(const wxString& share, const wxString& password);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null when a count or a text runs past the body's end.
  static std::unique_ptr<SetNetworkSharePasswordPipeMessage> Read(const MemoryBuffer& body);

  const wxString& GetShare() const { return m_share; }
  const wxString& GetPassword() const { return m_password; }

 private:
  wxString m_share;
  wxString m_password;
};
