#include "platform/testing/DiagnosticCapture.h"

#include <mutex>

namespace platform {
namespace testing {
namespace {

// A sink is a plain function, so the lines live here rather than in the
// object.
std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& Collected() {
  static std::vector<std::string> lines;
  return lines;
}

void Collect(const char* line) {
  std::lock_guard<std::mutex> lock(Mutex());
  Collected().push_back(line);
}

}  // namespace

DiagnosticCapture::DiagnosticCapture() {
  {
    std::lock_guard<std::mutex> lock(Mutex());
    Collected().clear();
  }
  previous_ = SetDiagnosticSink(&Collect);
}

DiagnosticCapture::~DiagnosticCapture() { SetDiagnosticSink(previous_); }

std::vector<std::string> DiagnosticCapture::Lines() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return Collected();
}

std::vector<std::string> DiagnosticCapture::Take() {
  std::lock_guard<std::mutex> lock(Mutex());
  std::vector<std::string> lines;
  lines.swap(Collected());
  return lines;
}

}  // namespace testing
}  // namespace platform
