// The offer of a client update, broadcast by the service to its clients.
//
// Body (20 bytes and the command):
//
//   offset 0   int64  version of the offered update
//   offset 8   int32  required: 1 or 0 (the one flag that goes as four bytes)
//   offset 12  int64  n, the byte count of the command
//   offset 20  n      the command line that installs the update
//
// The command is the servers' text as the service passes it on. This class
// only carries it: whatever acts on an offer decides what, if anything, it
// runs, and must not take the text as a command line on trust.
#pragma once

#include "common/transport/PipeMessage.h"

class UpdatePipeMessage : public PipeMessageBase {
 public:
  UpdatePipeMessage(int64_t version, const wxString& command, bool required);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null for a body shorter than 20 bytes or a command that runs past its
  // end; any non-zero required word reads as required.
  static std::unique_ptr<UpdatePipeMessage> Read(const MemoryBuffer& body);

  int64_t GetVersion() const { return m_version; }
  const wxString& GetCommand() const { return m_command; }
  bool IsRequired() const { return m_required; }

 private:
  int64_t m_version;
  wxString m_command;
  bool m_required;
};
