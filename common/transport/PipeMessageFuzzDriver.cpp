// Runs the pipe frame fuzz target without libFuzzer: a frame of every
// message type, a few hand-made broken ones, and a fixed number of
// deterministic mutations of them (a fixed seed, so a failure repeats).
// Each input is handed over in a heap block of exactly its size, so the
// sanitizer build catches a read past its end.
//
//   pipe_message_fuzz [iterations]     (default 100000)
#include "common/settings/KeyList.h"
#include "common/transport/EncryptionPipeMessage.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"
#include "common/transport/ValidateShareCredentialsPipeMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to bound - 1; bound must not be 0.
  size_t Below(size_t bound) { return static_cast<size_t>(Next() % bound); }

 private:
  uint64_t m_state;
};

MemoryBuffer BufferOf(const std::string& bytes) {
  MemoryBuffer buffer;
  buffer.AppendData(bytes.data(), bytes.size());
  return buffer;
}

Bytes FrameOf(const PipeMessageBase& message) {
  MemoryBuffer frame;
  message.Serialize(frame);
  const auto* data = static_cast<const uint8_t*>(frame.GetData());
  return Bytes(data, data + frame.GetDataLen());
}

std::vector<Bytes> SeedFrames() {
  std::vector<Bytes> seeds;
  const wxString accented = wxString::FromUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80");
  seeds.push_back(FrameOf(PipeMessage(PipeCode::kStartBackup)));
  seeds.push_back(FrameOf(PipeMessage(PipeCode::kBackupEnded, -9, int64_t{123456789}, 42, "s")));
  seeds.push_back(FrameOf(PipeMessage(PipeCode::kPrepareFile, accented)));
  seeds.push_back(FrameOf(UpdatePipeMessage(5001002, "setup.exe /quiet", true)));
  seeds.push_back(FrameOf(LoginPipeMessage("ann@example.com", BufferOf("secret"), true, "old-machine")));
  MachineKeyMap keys;
  keys["b"] = {"second", BufferOf("key-b")};
  keys["a"] = {accented, BufferOf(std::string(56, '\x5A'))};
  seeds.push_back(FrameOf(LoginResultPipeMessage(0, 1048576, 2048, 17, keys, BufferOf("downloaded"))));
  KeyList legacy;
  legacy.Add(BufferOf("first legacy key"));
  legacy.Add(BufferOf(std::string(1024, '\x01')));
  seeds.push_back(FrameOf(EncryptionPipeMessage(17, BufferOf(std::string(32, '\x7F')), true, legacy)));
  seeds.push_back(FrameOf(EncryptionPipeMessage(0, MemoryBuffer(), false, KeyList())));
  seeds.push_back(FrameOf(LoginTokenResultPipeMessage(0, "https://example.com/login?t=1")));
  seeds.push_back(FrameOf(StatePipeMessage({"a", accented, ""}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x7FFFFF)));
  seeds.push_back(FrameOf(SetProxyAuthInfoPipeMessage("proxy password")));
  seeds.push_back(FrameOf(SetNetworkSharePasswordPipeMessage("\\\\server\\share", "pw")));
  seeds.push_back(FrameOf(ValidateShareCredentialsPipeMessage("\\\\server\\share", "user", "pw")));
  MachineList machines;
  InsertMachineListEntry(machines, {"id1", "beta", "x", true});
  InsertMachineListEntry(machines, {"id2", "alpha", "", false});
  seeds.push_back(FrameOf(GetMachinesResultPipeMessage(0, machines)));
  seeds.push_back(FrameOf(GetMachinesPipeMessage("ann", "pw")));
  // A body at the receiver's limit, and one just past it.
  seeds.push_back(FrameOf(PipeMessage(PipeCode::kSendFile, wxString('x', kMaxPipeMessageBodyLength - 24))));
  seeds.push_back(FrameOf(PipeMessage(PipeCode::kSendFile, wxString('x', kMaxPipeMessageBodyLength - 23))));
  // Bare headers: too short, and one that announces more than follows.
  seeds.push_back(Bytes{0x4C, 0, 0, 0, 0x10});
  seeds.push_back(Bytes{0, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0});
  return seeds;
}

void StoreLittleEndian(Bytes& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i, value >>= 8) {
    bytes[offset + i] = static_cast<uint8_t>(value & 0xFF);
  }
}

// Values that make counts lie: zero, small, the limits and their
// neighbours, negative and huge.
uint64_t InterestingValue(Random& random, const Bytes& bytes) {
  const uint64_t values[] = {0,
                             1,
                             7,
                             8,
                             12,
                             20,
                             24,
                             4095,
                             4096,
                             4097,
                             0xFFFFFFFFull,
                             0x100000018ull,
                             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                             static_cast<uint64_t>(std::numeric_limits<int64_t>::min()),
                             ~0ull,
                             ~0ull - 7,
                             bytes.size(),
                             bytes.size() - PipeMessageHeader::kSize,
                             random.Next()};
  return values[random.Below(sizeof values / sizeof values[0])];
}

void FixBodyLength(Bytes& bytes) {
  if (bytes.size() >= PipeMessageHeader::kSize) StoreLittleEndian(bytes, 4, bytes.size() - PipeMessageHeader::kSize, 8);
}

void Mutate(Random& random, Bytes& bytes) {
  const size_t steps = 1 + random.Below(4);
  for (size_t step = 0; step < steps; ++step) {
    switch (random.Below(8)) {
      case 0:  // flip a bit
        if (!bytes.empty()) bytes[random.Below(bytes.size())] ^= static_cast<uint8_t>(1u << random.Below(8));
        break;
      case 1:  // set a byte
        if (!bytes.empty()) bytes[random.Below(bytes.size())] = static_cast<uint8_t>(random.Next());
        break;
      case 2:  // a lying 64-bit count somewhere
        if (!bytes.empty()) StoreLittleEndian(bytes, random.Below(bytes.size()), InterestingValue(random, bytes), 8);
        break;
      case 3:  // a lying 32-bit field somewhere
        if (!bytes.empty()) StoreLittleEndian(bytes, random.Below(bytes.size()), InterestingValue(random, bytes), 4);
        break;
      case 4:  // cut short
        bytes.resize(random.Below(bytes.size() + 1));
        break;
      case 5: {  // grow
        const size_t added = 1 + random.Below(64);
        for (size_t i = 0; i < added; ++i) bytes.push_back(static_cast<uint8_t>(random.Next()));
        break;
      }
      case 6:  // another type code, mostly a valid one
        if (bytes.size() >= 4) {
          const uint64_t code = random.Below(4) == 0 ? random.Next() : random.Below(PipeCode::kHighest + 8);
          StoreLittleEndian(bytes, 0, code, 4);
        }
        break;
      default:  // a header that tells the truth, so the lies reach the body
        FixBodyLength(bytes);
        break;
    }
  }
  // Most inputs keep an honest header, or the readers would seldom run.
  if (random.Below(4) != 0) FixBodyLength(bytes);
}

// How the inputs fared, so a run shows that the mutations reach the
// message readers rather than stopping at the header.
struct Tally {
  unsigned long broken = 0;
  unsigned long dropped = 0;
  unsigned long messages = 0;
};

void RunOne(const Bytes& input, Tally& tally) {
  // Exactly the input's size: a read past its end is a heap overflow.
  const auto block = std::make_unique<uint8_t[]>(input.size());
  if (!input.empty()) std::memcpy(block.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(block.get(), input.size());

  std::unique_ptr<PipeMessageBase> message;
  if (ReadPipeMessageFrame(block.get(), input.size(), message) != PipeFrameResult::kFrameRead) {
    ++tally.broken;
  } else if (!message) {
    ++tally.dropped;
  } else {
    ++tally.messages;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::vector<Bytes> seeds = SeedFrames();
  Tally tally;
  for (const Bytes& seed : seeds) RunOne(seed, tally);

  Random random(0x5049504546555A5Aull);
  for (unsigned long i = 0; i < iterations; ++i) {
    Bytes input = seeds[random.Below(seeds.size())];
    Mutate(random, input);
    RunOne(input, tally);
  }
  std::printf("pipe message fuzz: %zu seeds and %lu mutated inputs passed: %lu broken frames, %lu frames "
              "without a message, %lu messages\n",
              seeds.size(), iterations, tally.broken, tally.dropped, tally.messages);
  return 0;
}
