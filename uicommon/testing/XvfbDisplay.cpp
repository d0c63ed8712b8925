#include "uicommon/testing/XvfbDisplay.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

namespace {

constexpr const char* kServer = "/usr/bin/Xvfb";
// How long the server may take to name its display.
constexpr std::chrono::seconds kStartPatience(20);

}  // namespace

bool XvfbDisplay::Start(std::string* error) {
  // -displayfd: the server takes the first free display itself and names
  // it on standard output once it accepts clients, so tests of several
  // programs running at once never race for a number.
  platform::testing::ChildPipes pipes;
  pipes.output = true;
  // A test program that dies takes its server with it.
  platform::testing::ProcessOptions options;
  options.endsWithTest = true;
  m_server = platform::testing::ChildProcess(
      kServer, {"-displayfd", "1", "-screen", "0", kScreen, "-nolisten", "tcp", "-noreset"}, options, pipes);
  if (!m_server.Started()) {
    *error = "Xvfb did not start";
    return false;
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    output += m_server.ReadOutput(std::chrono::milliseconds(200));
    if (!m_server.Running()) break;
  }
  const size_t end = output.find('\n');
  if (end == std::string::npos || end == 0) {
    *error = "Xvfb named no display: " + output;
    m_server.End();
    return false;
  }
  m_display = ":" + output.substr(0, end);

  // GTK reads its theme and font from the settings file of
  // XDG_CONFIG_HOME when no settings daemon runs, as under Xvfb.
  std::string folder = (std::filesystem::temp_directory_path() / "uicommon-gtk-XXXXXX").string();
  std::vector<char> pattern(folder.begin(), folder.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) {
    *error = "no folder for GTK's settings";
    Stop();
    return false;
  }
  m_settingsFolder = pattern.data();
  std::filesystem::create_directories(m_settingsFolder + "/gtk-3.0");
  std::ofstream settings(m_settingsFolder + "/gtk-3.0/settings.ini");
  settings << "[Settings]\ngtk-theme-name=" << kTheme << "\ngtk-font-name=" << kFont
           << "\ngtk-enable-animations=false\n";
  settings.close();

  m_environment.Set("DISPLAY", m_display.c_str());
  m_environment.Set("GDK_BACKEND", "x11");
  m_environment.Set("GTK_THEME", kTheme);
  m_environment.Set("XDG_CONFIG_HOME", m_settingsFolder.c_str());
  // No accessibility bus under test: GTK would look for one on D-Bus.
  m_environment.Set("NO_AT_BRIDGE", "1");
  return true;
}

void XvfbDisplay::Stop() {
  m_environment.Restore();
  if (m_server.Started()) m_server.End();
  m_server = platform::testing::ChildProcess();
  if (!m_settingsFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_settingsFolder, ignored);
    m_settingsFolder.clear();
  }
}

}  // namespace testing_support
