// A launcher for OpenUrl that starts nothing and keeps every argument
// vector it is given, for the test's life.
#pragma once

#include "uicommon/OpenUrl.h"

#include <vector>

class RecordingLauncher {
 public:
  RecordingLauncher() {
    previous_ = SetUrlLauncher([this](const std::vector<wxString>& argv) {
      launches_.push_back(argv);
      return true;
    });
  }
  ~RecordingLauncher() { SetUrlLauncher(previous_); }
  RecordingLauncher(const RecordingLauncher&) = delete;
  RecordingLauncher& operator=(const RecordingLauncher&) = delete;

  const std::vector<std::vector<wxString>>& Launches() const { return launches_; }

 private:
  UrlLauncher previous_;
  std::vector<std::vector<wxString>> launches_;
};
