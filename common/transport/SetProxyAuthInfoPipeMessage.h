// A client's new proxy password; the service stores it as its encrypted
// proxy-password setting.
//
// Body: every text's int64 byte count first, then the texts' bytes, in
// the order: the proxy password.
#pragma once

#include "common/transport/PipeMessage.h"

class SetProxyAuthInfoPipeMessage : public PipeMessageBase {
 public:
  SetProxyAuthInfoPipeMessage(const wxString& password);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null when a count or a text runs past the body's end.
  static std::unique_ptr<SetProxyAuthInfoPipeMessage> Read(const MemoryBuffer& body);

  const wxString& GetPassword() const { return m_password; }

 private:
  wxString m_password;
};
