// The fake service as a real process of a test: started on the test's
// machine root with a script, waited for until its pipe waits for
// clients, its frame log read back, and ended and reaped by the fixture.
// The test target defines FAKESERVICE_PATH.
#pragma once

#include "common/testing/WaitFor.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "uicommon/testing/FakeServiceThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class FakeServiceProcess {
 public:
  ~FakeServiceProcess() { Kill(); }

  // Call through ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& script) {
    static int s_runs = 0;
    const std::string folder = platform::testing::MakeTestDirectory("fakeservice" + std::to_string(++s_runs));
    const std::string scriptPath = folder + "/script.txt";
    m_log = folder + "/frames.jsonl";
    std::ofstream(scriptPath) << script;
    platform::testing::ChildPipes pipes;
    pipes.output = true;
    // A test program that dies takes its fake service with it.
    platform::testing::ProcessOptions options;
    options.endsWithTest = true;
    m_process = platform::testing::ChildProcess(FAKESERVICE_PATH, {scriptPath, m_log}, options, pipes);
    ASSERT_TRUE(m_process.Started());
    std::string output;
    ASSERT_TRUE(WaitFor([&] {
      output += m_process.ReadOutput(std::chrono::milliseconds(50));
      return output.find(FakeServiceThread::kReadyLine) != std::string::npos || !m_process.Running();
    }));
    ASSERT_NE(output.find(FakeServiceThread::kReadyLine), std::string::npos) << output;
  }
  // Ends it at once, as a crashed or killed service ends.
  void Kill() {
    if (!m_process.Started()) return;
    m_process.Signal(platform::testing::ChildSignal::Kill);
    EXPECT_TRUE(m_process.Wait(std::chrono::seconds(10)).Ended());
    m_process = platform::testing::ChildProcess();
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(m_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& line, std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
    return WaitFor(
        [&] {
          for (const std::string& logged : LogLines()) {
            if (logged == line) return true;
          }
          return false;
        },
        patience);
  }

 private:
  std::string m_log;
  platform::testing::ChildProcess m_process;
};

}  // namespace testing_support
