/*
 * Carries a result code and a list of machines across the pipe as one frame. Serialize first
 * converts the entries to bytes and sums their sizes, because the frame writer takes the body
 * length before any field; then it writes the fields in the order in which Read takes them. Read
 * rebuilds the list through InsertMachineListEntry, so the order of the list does not depend on
 * the sender.
 */
#include "common/transport/GetMachinesResultPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

namespace {

// The result and the count of entries.
constexpr size_t kGetMachinesResultPipeMessageFixedSize = 12;

}  // namespace

GetMachinesResultPipeMessage::GetMachinesResultPipeMessage(int32_t result, MachineList machines)
    : PipeMessageBase(PipeClassId::kGetMachinesResult), m_result(result), m_machines(std::move(machines)) {}

void GetMachinesResultPipeMessage::Serialize(MemoryBuffer& buffer) const {
  using namespace pipe_wire;
  struct EntryBytes {
    std::string id;
    std::string name;
    std::string third;
    bool flag;
  };
  std::vector<EntryBytes> entries;
  size_t bodyLength = kGetMachinesResultPipeMessageFixedSize;
  for (const MachineListEntry& machine : m_machines) {
    entries.push_back({TextBytes(machine.machineId), TextBytes(machine.name), TextBytes(machine.third), machine.flag});
    const EntryBytes& added = entries.back();
    // Three 8-byte counts and the flag byte make 25: an entry of "id2", "bob" and an empty third
    // text adds 25 + 3 + 3 + 0 = 31.
    bodyLength += 3 * kInt64Size + kFlagSize + added.id.size() + added.name.size() + added.third.size();
  }
  FrameWriter frame(buffer, PipeTypeCode::kGetMachinesResult, bodyLength);
  frame.AppendInt32(m_result);
  frame.AppendCount(entries.size());
  for (const EntryBytes& entry : entries) {
    frame.AppendCounted(entry.id);
    frame.AppendCounted(entry.name);
    frame.AppendCounted(entry.third);
    frame.AppendFlag(entry.flag);
  }
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> GetMachinesResultPipeMessage::Clone() const {
  return std::make_unique<GetMachinesResultPipeMessage>(m_result, m_machines);
}

std::unique_ptr<GetMachinesResultPipeMessage> GetMachinesResultPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const int32_t result = reader.ReadInt32();
    // The count is not trusted: every entry needs at least 25 bytes, so a
    // huge count ends at the body's end through the reader's check.
    const auto count = static_cast<uint64_t>(reader.ReadInt64());
    MachineList machines;
    // A negative count has become a huge unsigned one in the cast, so it too runs until the reader
    // throws.
    for (uint64_t i = 0; i < count; ++i) {
      MachineListEntry entry;
      entry.machineId = pipe_wire::ReadCountedText(reader);
      entry.name = pipe_wire::ReadCountedText(reader);
      entry.third = pipe_wire::ReadCountedText(reader);
      entry.flag = reader.ReadFlag();
      InsertMachineListEntry(machines, entry);
    }
    return std::make_unique<GetMachinesResultPipeMessage>(result, std::move(machines));
  } catch (const BinaryReader::InputPastEndException&) {
    // Entries read so far are dropped; a body cut short gives no partial list.
    return nullptr;
  }
}
