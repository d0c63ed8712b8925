// The benchmark process's own figures from /proc.
#pragma once

#include <fstream>
#include <string>

// A line of /proc/self/status in kilobytes ("VmHWM", "VmRSS"); -1 when
// missing.
inline long StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}
