// What every benchmark program sets up before its work: a machine root of
// its own (removed at the end), the UTF-8 locale, the benchmark library, the
// framework, and drive Q: mapped to a folder of the root.
#pragma once

#include "platform/paths.h"
#include "platform/system.h"
#include "platform/testing/MachineRoot.h"

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

class BenchmarkEnvironment {
 public:
  BenchmarkEnvironment(int* argc, char** argv) {
    platform::SetUtf8Locale();
    benchmark::Initialize(argc, argv);
    m_framework = std::make_unique<wxInitializer>();
  }
  BenchmarkEnvironment(const BenchmarkEnvironment&) = delete;
  BenchmarkEnvironment& operator=(const BenchmarkEnvironment&) = delete;

  // True when the framework runs and Q: is mapped; otherwise the reason is
  // on stderr.
  bool Start() {
    if (!m_framework->IsOk()) {
      std::fprintf(stderr, "cannot initialise the framework\n");
      return false;
    }
    m_drive = m_root.Path() + "/q";
    std::filesystem::create_directories(m_drive);
    if (!platform::SetDriveMapping(L'Q', m_drive)) {
      std::fprintf(stderr, "cannot map drive Q:\n");
      return false;
    }
    return true;
  }

  // The Linux folder that Q: stands for.
  const std::string& Drive() const { return m_drive; }

 private:
  // Declared first: it outlives the framework.
  platform::testing::ScopedMachineRoot m_root;
  std::unique_ptr<wxInitializer> m_framework;
  std::string m_drive;
};
