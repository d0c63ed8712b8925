// The change monitor daemon as a process of a test, in the test's machine
// root: its service key (its log in a data directory, empty rule files
// until the service hands over its own), its start, and its stop and reap
// at the end, whatever the test did.
#pragma once

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The monitor daemon's service key as an installation leaves it, named as
// the daemon names itself (its program's name): its log filter_raw.log and
// the empty start rule files in the data directory (its Linux path), until
// the service hands it its own rules. False when the key could not be
// written.
[[nodiscard]] inline bool WriteMonitorServiceKey(const std::string& program, const std::wstring& prefix,
                                                 const std::string& dataDirectory) {
  std::ofstream(dataDirectory + "/start.flt", std::ios::binary | std::ios::trunc);
  std::ofstream(dataDirectory + "/start.blk", std::ios::binary | std::ios::trunc);
  const std::wstring name = std::filesystem::path(program).filename().wstring();
  const std::wstring keyPath = L"System\\CurrentControlSet\\Services\\" + name;
  const std::wstring data = L"\\??\\" + platform::testing::WindowsPathOf(dataDirectory);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const auto setString = [&](const wchar_t* value, const std::wstring& text) {
    return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  const DWORD start = 3;
  bool ok = RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start) ==
            ERROR_SUCCESS;
  ok = setString(L"OEM", prefix) && ok;
  ok = setString(L"LogFile", data + L"\\filter_raw.log") && ok;
  ok = setString(L"FilterFile", data + L"\\start.flt") && ok;
  ok = setString(L"BlacklistFile", data + L"\\start.blk") && ok;
  RegCloseKey(key);
  return ok;
}

class MonitorDaemon {
 public:
  // The program and the product prefix its key names (the OEM value).
  MonitorDaemon(std::string program, std::wstring prefix) : m_program(std::move(program)), m_prefix(std::move(prefix)) {}
  ~MonitorDaemon() { Stop(); }
  MonitorDaemon(const MonitorDaemon&) = delete;
  MonitorDaemon& operator=(const MonitorDaemon&) = delete;

  // Writes the service key under the program's own name (see
  // WriteMonitorServiceKey).
  void WriteServiceKey(const std::string& dataDirectory) {
    EXPECT_TRUE(WriteMonitorServiceKey(m_program, m_prefix, dataDirectory));
  }

  // Starts the daemon in the machine root; false when it could not be
  // started.
  [[nodiscard]] bool Start(const std::vector<std::string>& arguments) {
    platform::testing::ProcessOptions options;
    options.environment = {{"PLATFORM_ROOT", platform::MachineRootPath()}};
    m_process = platform::testing::ChildProcess(m_program, arguments, options);
    return m_process.Started();
  }

  // Waits until the daemon's control device takes an open (at most 20 s):
  // a slow start (a sanitizer build, a loaded machine) is not taken for a
  // missing monitor. False when the daemon ended first or the time ran out.
  [[nodiscard]] bool WaitUntilServing(const std::wstring& device) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!m_process.Running()) return false;
      HANDLE opened = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (opened != INVALID_HANDLE_VALUE) {
        CloseHandle(opened);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends and reaps it; its exit code, or -1 when it was not running or a
  // signal ended it.
  int Stop() {
    if (!m_process.Started()) return -1;
    const int code = m_process.End(std::chrono::seconds(10)).Code();
    m_process = platform::testing::ChildProcess();
    return code;
  }

 private:
  std::string m_program;
  std::wstring m_prefix;
  platform::testing::ChildProcess m_process;
};

}  // namespace testing_support
