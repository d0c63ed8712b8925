// The service host as a real process of a test: in its console mode ("/d")
// on a data directory of the test's machine root, with the fixture
// accounts; its program log read back, and the process ended and reaped
// when the test ends. The test target defines SERVICE_HOST_PATH.
#pragma once

#include "common/testing/DataDirectory.h"
#include "common/testing/WaitFor.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

class ServiceProcess {
 public:
  static constexpr const char* kStartLine = "Nimbus Backup service is starting...";

  ~ServiceProcess() { Stop(); }

  // Call through ASSERT_NO_FATAL_FAILURE, before the settings are written:
  // the data directory's value is one of them.
  void Prepare() {
    platform::testing::AdoptOrphans();
    platform::testing::WriteFixtureAccounts();
    ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(MakeDataDirectory("data", &m_data));
    m_log = m_data + "/nb.log";
  }
  // Starts the host and waits for its start line.
  void Start() {
    m_pid = platform::testing::StartProcess(SERVICE_HOST_PATH, {"/d"}, {});
    ASSERT_GT(m_pid, 0);
    ASSERT_TRUE(Logged(kStartLine)) << Log();
  }
  void Stop() {
    if (m_pid > 0) {
      EXPECT_EQ(platform::testing::StopProcess(m_pid, 30000), 0);
    }
    m_pid = -1;
  }

  const std::string& DataDirectory() const { return m_data; }
  std::string Log() const {
    std::ifstream in(m_log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  bool Logged(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(30)) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, patience);
  }
  // Waits until the text is in the log more often than `before`.
  bool LoggedAgain(const std::string& text, size_t before) const {
    return WaitFor([&] { return Count(text) > before; }, std::chrono::seconds(30));
  }

 private:
  std::string m_data;
  std::string m_log;
  pid_t m_pid = -1;
};

}  // namespace testing_support
