// The test server's upload path: batches of 100 and 1,000 objects of about
// 1 MiB of fragments each (1 GiB in all for 1,000) sent through the data
// connection by a raw TLS client in the interleaved form, until the last
// acknowledgement and until DONE is confirmed (the pack synced and the
// batch committed). Reported: MB/s both ways (goal: at least 400 MB/s to
// the last acknowledgement), and the server's peak resident memory, which
// stays flat in the number of objects, and the server's CPU seconds per
// GB, which tell its own cost on a busy machine.
#include "BenchmarkEnvironment.h"

#include "testserver/testing/ServerProcess.h"
#include "testserver/testing/WireClient.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace testserver_testing;

// 174 whole blocks and a last one of 3,438 bytes: fragments of 89,470
// bytes, 1,073,640 bytes an object.
constexpr int64_t kEncodedBytes = 174 * 4608 + 3438;

const char kAccounts[] = "account bench\npassword benchpass\nquota -1\n";

long ServerPeakKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User and system CPU seconds the process has used.
double ServerCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t value = random();
    bytes.replace(i, 8, reinterpret_cast<const char*>(&value), 8);
  }
  return bytes;
}

void Upload(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  const std::string data = RandomBytes(static_cast<size_t>(kEncodedBytes));
  const std::array<std::string, 12> fragments = Fragments(data);
  const size_t length = fragments[0].size();
  // The stripes are the same for every object; only the names differ.
  std::string names;
  for (int i = 0; i < 12; ++i) names += ":" + std::to_string(i) + "." + Sha1HexOf(fragments[i]);
  std::string stripes;
  for (size_t offset = 0; offset < length; offset += 65536) {
    const size_t size = std::min<size_t>(65536, length - offset);
    for (int i = 0; i < 12; ++i) {
      const uint32_t header[2] = {htonl(static_cast<uint32_t>(i)), htonl(static_cast<uint32_t>(size))};
      stripes.append(reinterpret_cast<const char*>(header), sizeof header);
      stripes.append(fragments[i], offset, size);
    }
  }
  double ackSeconds = 0, doneSeconds = 0, sent = 0, cpu = 0;
  long peak = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string directory = std::filesystem::temp_directory_path().string() + "/testserver-bench-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(round++);
    std::filesystem::create_directories(directory);
    {
      const ServerSetup setup = PrepareServer(directory, kAccounts);
      ServerProcess server(setup);
      WireClient client(server.DataPort(), setup.caPem);
      if (!server.Ready() || !client.Connected()) {
        state.SkipWithError("the server did not start");
        return;
      }
      std::string line;
      client.Send("protocol_version\n1\n");
      client.ReadLine(line);
      client.ReadLine(line);
      std::string list = "USER\n\nFILES\n";
      std::vector<std::string> hashes;
      for (int n = 0; n < objects; ++n) {
        hashes.push_back(Sha1HexOf("bench object " + std::to_string(n)));
        list += "C:\\bench\\file" + std::to_string(n) + "|0:1600000000:1600000000:" + std::to_string(kEncodedBytes) +
                ":-1:" + hashes.back() + ":" + std::to_string(kEncodedBytes) + ":40\n";
      }
      list += "\n\n";
      const double cpuBefore = ServerCpuSeconds(server.Pid());
      const auto start = Clock::now();
      client.Send("backup2\n3.0.0.0:" + Credential("bench", "benchpass") + ":BENCH\n" + ChangeList(list));
      std::string requests;
      client.ReadLine(line);
      client.ReadLine(line);
      client.ReadExact(requests, std::stoul(line));
      for (const std::string& hash : hashes) {
        if (!client.Send(hash + "." + std::to_string(length) + names + "\n") || !client.Send(stripes)) {
          state.SkipWithError("the upload failed");
          return;
        }
      }
      // The acknowledgements wait in the socket until all is sent.
      for (int n = 0; n < objects; ++n) {
        if (!client.ReadLine(line) || line != "ack") {
          state.SkipWithError(("no acknowledgement: " + line).c_str());
          return;
        }
      }
      const auto acknowledged = Clock::now();
      client.Send("DONE\n");
      client.ReadLine(line);
      const auto done = Clock::now();
      if (line != "OK") {
        state.SkipWithError(("DONE answered " + line).c_str());
        return;
      }
      ackSeconds += std::chrono::duration<double>(acknowledged - start).count();
      doneSeconds += std::chrono::duration<double>(done - start).count();
      sent += static_cast<double>(objects) * 12 * static_cast<double>(length);
      state.SetIterationTime(std::chrono::duration<double>(done - start).count());
      peak = std::max(peak, ServerPeakKilobytes(server.Pid()));
      cpu += ServerCpuSeconds(server.Pid()) - cpuBefore;
    }
    std::filesystem::remove_all(directory);
  }
  state.counters["fragment MB"] = sent / state.iterations() / 1e6;
  state.counters["MB/s to last ack"] = sent / ackSeconds / 1e6;
  state.counters["MB/s to DONE"] = sent / doneSeconds / 1e6;
  state.counters["server peak rss kB"] = static_cast<double>(peak);
  // What the server would take on a core of its own, whatever else runs.
  state.counters["server CPU s per GB"] = cpu / (sent / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  benchmark::RegisterBenchmark("Upload", Upload)
      ->Arg(100)
      ->Arg(1000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
