// The service host as a real process of a test: in its console mode ("/d")
// on a data directory of the test's machine root, with the fixture
// accounts; its program log read back, and the process ended and reaped
// when the test ends. The test target defines SERVICE_HOST_PATH.
#pragma once

#include "common/testing/DataDirectory.h"
#include "common/testing/WaitFor.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
    std::error_code opened;
    std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755), opened);
    ASSERT_FALSE(opened) << opened.message();
    ASSERT_NO_FATAL_FAILURE(MakeDataDirectory("data", &m_data));
    m_log = m_data + "/nb.log";
  }
  // Starts the host and waits for its start line.
  void Start() {
    m_process = platform::testing::ChildProcess(SERVICE_HOST_PATH, {"/d"});
    ASSERT_TRUE(m_process.Started());
    ASSERT_TRUE(Logged(kStartLine)) << Log();
  }
  void Stop() {
    if (m_process.Started()) {
      const platform::testing::ChildExit exit = m_process.End(std::chrono::seconds(30));
      EXPECT_EQ(exit.Code(), 0) << exit;
    }
    m_process = platform::testing::ChildProcess();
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
  platform::testing::ChildProcess m_process;
};

}  // namespace testing_support
