// The change monitor's cost to writers: 1,000,000 writes of 4 KiB spread
// over 1,000 files of a watched tree (each file opened once, its writes
// cycling over its first 64 pages so the tree stays at 256 MiB), first
// without the daemon, then with it running (as root, with fanotify where
// the kernel allows it).
//
// Reported: the writers' seconds each way and their slowdown (goal: at
// most 10 %), the daemon's CPU time per 1,000 writes and its peak resident
// memory.
#include "BenchmarkEnvironment.h"
#include "RateReporter.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filter_device.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/RequireRoot.h"
#include "platform/volumes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 1000;
constexpr int kWritesPerFile = 1000;
constexpr int kPages = 64;
constexpr size_t kPage = 4096;

std::string tree;
// The writers' seconds of each repetition without the daemon: the slowdown
// is taken against their median, not against whichever ran last.
std::vector<double> secondsWithout;

void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() * sizeof(wchar_t)));
}

std::vector<unsigned char> Utf16Le(const std::string& text) {
  std::vector<unsigned char> out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

// The service key and rule files: the tree T of Q: watched.
bool Configure(const std::string& data) {
  wchar_t target[256] = {};
  if (QueryDosDeviceW(L"Q:", target, 256) == 0) return false;
  std::string rule;
  for (const wchar_t* c = target; *c; ++c) rule += static_cast<char>(*c);
  rule += ":\\T\n";
  const std::vector<unsigned char> bytes = Utf16Le(rule);
  std::ofstream(data + "/nb.flt", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  std::ofstream(data + "/nb.blk", std::ios::binary).flush();
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\nbfilter", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD start = 3;
  RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
  SetString(key, L"OEM", L"nb");
  SetString(key, L"LogFile", L"\\??\\L:\\filter_raw.log");
  SetString(key, L"FilterFile", L"\\??\\L:\\nb.flt");
  SetString(key, L"BlacklistFile", L"\\??\\L:\\nb.blk");
  RegCloseKey(key);
  return true;
}

double Write() {
  std::vector<char> page(kPage, 'w');
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFiles; ++f) {
    const std::string path = tree + "/f" + std::to_string(f);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    for (int w = 0; w < kWritesPerFile; ++w)
      if (::pwrite(fd, page.data(), kPage, static_cast<off_t>((w % kPages) * kPage)) != static_cast<ssize_t>(kPage))
        return -1;
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system time of a process, in seconds.
double CpuOf(platform::testing::ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double PeakKiB(platform::testing::ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6));
  return 0;
}

void BM_WritesWithoutDaemon(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = Write();
    if (seconds < 0) {
      state.SkipWithError("a write failed");
      return;
    }
    secondsWithout.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["writes_per_s"] = kFiles * kWritesPerFile / secondsWithout.back();
}

void BM_WritesWithDaemon(benchmark::State& state) {
  if (!platform::testing::RunsAsRoot()) {
    state.SkipWithError("the daemon runs as root");
    return;
  }
  platform::testing::ProcessOptions options;
  options.environment = {{"PLATFORM_ROOT", platform::MachineRootPath()}};
  platform::testing::ChildProcess daemon(FILTER_DAEMON_PATH, {}, options);
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    HANDLE device = CreateFileW(L"\\\\.\\nbfilter", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ready = device != INVALID_HANDLE_VALUE;
    if (ready) CloseHandle(device);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) {
    daemon.End();
    state.SkipWithError("the daemon did not start");
    return;
  }
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = CpuOf(daemon.Id());
    seconds = Write();
    // The daemon's share: what it spent until it has caught up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu = CpuOf(daemon.Id()) - before;
    state.SetIterationTime(seconds);
  }
  state.counters["writes_per_s"] = kFiles * kWritesPerFile / seconds;
  const double without = Median(secondsWithout);
  state.counters["slowdown_pct"] = without > 0 ? (seconds / without - 1) * 100 : 0;
  state.counters["daemon_cpu_ms_per_1000_writes"] = cpu * 1000 / (kFiles * kWritesPerFile / 1000.0);
  state.counters["daemon_peak_KiB"] = PeakKiB(daemon.Id());
  daemon.End();
}

BENCHMARK(BM_WritesWithoutDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritesWithDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  tree = environment.Drive() + "/T";
  const std::string data = platform::MachineRootPath() + "/data";
  std::filesystem::create_directories(tree);
  std::filesystem::create_directories(data);
  if (!platform::SetDriveMapping(L'L', data) || !Configure(data)) {
    std::fprintf(stderr, "cannot configure the daemon\n");
    return 1;
  }
  // The files exist before either run, so both runs rewrite the same pages.
  if (Write() < 0) {
    std::fprintf(stderr, "cannot write the tree\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
