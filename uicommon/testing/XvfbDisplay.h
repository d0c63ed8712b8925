// One X server for a test program: Xvfb on a display it picks itself, with
// a fixed screen size, and GTK's theme and font fixed for this process, so
// every window test lays its windows out the same on every machine. The
// server is stopped by its process id when the object goes.
#pragma once

#include "platform/testing/ChildProcess.h"
#include "platform/testing/ScopedEnvironment.h"

#include <string>

namespace testing_support {

class XvfbDisplay {
 public:
  static constexpr const char* kScreen = "1280x1024x24";
  static constexpr const char* kTheme = "Adwaita";
  static constexpr const char* kFont = "DejaVu Sans 10";

  XvfbDisplay() = default;
  ~XvfbDisplay() { Stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Starts the server and points this process at it (DISPLAY, GTK's
  // settings); before the framework opens its display. False, with the
  // reason, when the server did not come up.
  bool Start(std::string* error);
  // Ends the server and puts the environment back.
  void Stop();

  // ":N".
  const std::string& GetDisplay() const { return m_display; }

 private:
  platform::testing::ChildProcess m_server;
  platform::testing::ScopedEnvironment m_environment;
  std::string m_display;
  std::string m_settingsFolder;
};

}  // namespace testing_support
