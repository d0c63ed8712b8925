// A 256 MiB body over HTTPS from a loopback server, once through the
// client's HttpRequest and once with curl from the same server in the same
// run: both rates, their ratio (goal: at least 0.9 of curl's), and the
// client's peak resident memory beside the body's size (goal: flat in it).
#include "BenchmarkEnvironment.h"
#include "RateReporter.h"

#include "common/testing/ScopedSockets.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/SSLSocketClient.h"
#include "common/transport/SocketClient.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/TestPki.h"

#include <benchmark/benchmark.h>
#include <wx/stream.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The shift runs in 64 bits and gives 268,435,456 bytes. Keep it a whole multiple of kWriteBytes
// (here 4,096 pieces): ServeBody announces exactly this length but sends only full pieces.
constexpr int64_t kBodyBytes = int64_t{256} << 20;
constexpr size_t kWriteBytes = 65536;

using Clock = std::chrono::steady_clock;

// Counts and discards the body.
class CountingSink : public wxOutputStream {
 public:
  int64_t count = 0;

 protected:
  // Returning the full size tells wxOutputStream that everything was accepted; a smaller value
  // would count as a short write.
  size_t OnSysWrite(const void*, size_t size) override {
    count += static_cast<int64_t>(size);
    return size;
  }
};

// Takes the field name without its colon and returns the number after it: "VmHWM:   5120 kB" gives
// 5120, as stol skips the blanks and stops at the unit. A field that is not found gives -1.
long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// On Linux, writing 5 here lowers VmHWM to the current resident size. A refused write goes
// unnoticed, and the peak then reaches back to the process's start.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The server: answers every GET with the whole body, written in 64 KiB
// pieces from one buffer.
void ServeBody(platform::testing::LoopbackConnection& connection) {
  // Built once and reused for every piece and connection, so serving never holds a whole body in
  // memory.
  static const std::string piece(kWriteBytes, 'b');
  std::string head;
  // One connection can carry several requests. The head is not examined, so the path does not
  // matter; a failed write ends the handler.
  while (connection.ReadRequestHead(head)) {
    if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n")) return;
    for (int64_t sent = 0; sent < kBodyBytes; sent += static_cast<int64_t>(kWriteBytes)) {
      if (!connection.Write(piece)) return;
    }
  }
}

struct Setup {
  platform::testing::TestPki pki;
  std::string caFile;
  std::unique_ptr<platform::testing::LoopbackServer> server;
};

// Benchmark functions receive only their State, so main passes the setup through this pointer,
// which must be set before the benchmarks run.
Setup* g_setup = nullptr;

void HttpRequestDownload(benchmark::State& state) {
  double seconds = 0;
  long peak = 0;
  // Read once, before the first download, as the baseline for all iterations.
  const long before = StatusKilobytes("VmRSS");
  for (auto _ : state) {
    ResetPeakMemory();
    CountingSink sink;
    HttpRequest request("localhost", g_setup->server->Port(), &sink, true);
    request.SetPath("/big");
    request.SetHeader("Host", "localhost", true);
    const auto start = Clock::now();
    const int32_t result = request.Perform(true);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // A zero result alone is not enough: the byte count must also match, so a truncated body
    // cannot pass as a fast download.
    if (result != 0 || sink.count != kBodyBytes) {
      state.SkipWithError("the download failed");
      return;
    }
    seconds += elapsed;
    peak = std::max(peak, StatusKilobytes("VmHWM"));
    state.SetIterationTime(elapsed);
  }
  // Total bytes over total seconds: three downloads taking 1.5 s together give 512 MiB/s.
  const double rate = static_cast<double>(kBodyBytes) * static_cast<double>(state.iterations()) / seconds;
  state.counters["MiB/s"] = rate / (1 << 20);
  state.counters["rss before kB"] = static_cast<double>(before);
  state.counters["peak rss kB"] = static_cast<double>(peak);
  state.counters["body kB"] = static_cast<double>(kBodyBytes / 1024);
}

double CurlRate() {
  const std::string url = "https://localhost:" + std::to_string(g_setup->server->Port()) + "/big";
  // With -s and the body discarded, standard output holds just the speed in bytes per second,
  // which stod can parse directly. A non-zero exit becomes 0, which the caller treats as failure.
  const platform::testing::ProcessResult result = platform::testing::RunProcess(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "--cacert", g_setup->caFile, "-w", "%{speed_download}", url});
  if (result.code != 0) return 0;
  return std::stod(result.out);
}

void Curl(benchmark::State& state) {
  double bytesPerSecond = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double rate = CurlRate();
    if (rate <= 0) {
      state.SkipWithError("curl failed (is it installed?)");
      return;
    }
    bytesPerSecond += rate;
    // The iteration time includes starting the curl process, while the rate counter uses curl's
    // own figure, which leaves that start out.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["MiB/s"] = bytesPerSecond / static_cast<double>(state.iterations()) / (1 << 20);
}

// Reports the two rates measured above side by side.
class RatioReporter : public RateReporter {
 public:
  // The counter name must match the one both benchmarks set.
  RatioReporter() : RateReporter("MiB/s") {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = Rate("HttpRequest");
    const double curl = Rate("Curl");
    // Needing both rates above zero also keeps the division defined.
    if (ours > 0 && curl > 0)
      std::printf("HttpRequest %.0f MiB/s, curl %.0f MiB/s: %.2f of curl's rate (goal 0.9)\n", ours, curl,
                  ours / curl);
  }
};

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  {
    Setup setup;
    // The client trusts the test authority as the machine's extra roots.
    testing_support::WriteExtraRoots(setup.pki.CaPem());
    // Curl gets the same roots file as the client, so both verify the server against one
    // authority.
    setup.caFile = platform::MachineRootFile(SSLSocketClient::kExtraRootsFile);
    platform::testing::LoopbackServerOptions options;
    options.tls = true;
    // The name must match the host in the request and in curl's URL, or verification fails.
    options.certificate = setup.pki.Issue("localhost", {"localhost"});
    setup.server = std::make_unique<platform::testing::LoopbackServer>(options, ServeBody);
    g_setup = &setup;
    if (!InitSockets()) {
      std::fprintf(stderr, "the socket layer did not start\n");
      return 1;
    }
    // RatioReporter looks up the rates by these two registered names, so rename them together.
    benchmark::RegisterBenchmark("HttpRequest", HttpRequestDownload)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("Curl", Curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Teardown follows the last run: sockets first, then the server, and the pointer is cleared
    // before the setup it refers to goes out of scope.
    ShutdownSockets();
    setup.server.reset();
    g_setup = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
