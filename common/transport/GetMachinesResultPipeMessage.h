// The account's machines, the service's answer to a GetMachinesPipeMessage.
//
// Body, in order:
//
//   int32  result (0 on success, else the machine-list request's failure)
//   int64  count of entries
//   per entry, in list order: int64 id count, the machine id, int64 name
//          count, the name, int64 third count, the third text, 1 byte flag
//
// 12 bytes and, per entry, 25 and its three byte counts.
#pragma once

#include "common/transport/MachineListEntry.h"
#include "common/transport/PipeMessage.h"

class GetMachinesResultPipeMessage : public PipeMessageBase {
 public:
  // `machines` is taken in its order, which its maker keeps by name.
  GetMachinesResultPipeMessage(int32_t result, MachineList machines);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Each entry read is inserted by its name, so the list comes out ordered
  // whatever order the frame holds.
  static std::unique_ptr<GetMachinesResultPipeMessage> Read(const MemoryBuffer& body);

  int32_t GetResult() const { return m_result; }
  const MachineList& GetMachines() const { return m_machines; }

 private:
  int32_t m_result;
  MachineList m_machines;
};
