// A program that logs, trims the log and crashes on purpose, for the
// program-log tests. It starts as the programs of the system do (branding,
// options, InitLogging) on the machine root of its parent test, then plays
// the role its first argument names:
//
//   log COUNT TAG    logs COUNT messages "TAG line N", N from 0
//   rotate COUNT     trims the log COUNT times
//   crash KIND       installs the crash handler for the service's report and
//                    faults: KIND worker (a worker writes through null), main
//                    (the main thread does), overflow (a worker runs out of
//                    stack) or twins (two workers fault at once); the
//                    handler ends the process with 1
//
// Exit codes from 20 on mean the program itself failed.
#include "common/foundation/OemResources.h"
#include "common/foundation/ProgramLog.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/ProgramLogSettings.h"
#include "platform/system.h"

#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kExitSetupFailed = 20;
constexpr int kExitSurvived = 21;

std::atomic<int> g_twinsReady{0};

// The faults are meant: a sanitizer that would stop them first is kept out
// of these functions.
#define DELIBERATE_FAULT __attribute__((noinline, no_sanitize("undefined", "address")))

DELIBERATE_FAULT void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

DELIBERATE_FAULT int Recurse(volatile int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

class FaultingWorker : public WorkerThread {
 public:
  enum Kind { Null, Overflow, Twin };
  explicit FaultingWorker(Kind kind) : m_kind(kind) {}
  ~FaultingWorker() override { Wait(); }

 protected:
  ExitCode Entry() override {
    switch (m_kind) {
      case Null: WriteThroughNull(); break;
      case Overflow: Recurse(0); break;
      case Twin:
        ++g_twinsReady;
        while (g_twinsReady.load() < 2) {
        }
        WriteThroughNull();
        break;
    }
    return nullptr;
  }

 private:
  Kind m_kind;
};

int Crash(const std::string& kind) {
  InstallCrashHandler(MakeCrashDumpPath("backup"), false);
  if (kind == "main") {
    WriteThroughNull();
    return kExitSurvived;
  }
  std::unique_ptr<FaultingWorker> first;
  std::unique_ptr<FaultingWorker> second;
  if (kind == "worker") {
    first = std::make_unique<FaultingWorker>(FaultingWorker::Null);
  } else if (kind == "overflow") {
    first = std::make_unique<FaultingWorker>(FaultingWorker::Overflow);
  } else if (kind == "twins") {
    first = std::make_unique<FaultingWorker>(FaultingWorker::Twin);
    second = std::make_unique<FaultingWorker>(FaultingWorker::Twin);
  } else {
    return kExitSetupFailed;
  }
  for (FaultingWorker* worker : {first.get(), second.get()}) {
    if (worker && (worker->Create() != wxTHREAD_NO_ERROR || worker->Run() != wxTHREAD_NO_ERROR))
      return kExitSetupFailed;
  }
  first->Wait();
  if (second) second->Wait();
  return kExitSurvived;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  if (argc < 3) return kExitSetupFailed;
  wxInitializer framework;
  if (!framework.IsOk()) return kExitSetupFailed;
  LoadOemResources(false);
  LoadBrandingSettings();
  InitOptionsSettings();
  if (!InitLogging()) return kExitSetupFailed;

  const std::string role = argv[1];
  if (role == "log") {
    const int count = std::atoi(argv[2]);
    const wxString tag = argc > 3 ? wxString(argv[3]) : wxString("child");
    for (int i = 0; i < count; ++i) wxLogMessage("%s line %d", tag, i);
    return 0;
  }
  if (role == "rotate") {
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) RotateLog();
    return 0;
  }
  if (role == "crash") return Crash(argv[2]);
  return kExitSetupFailed;
}
