// The layer's diagnostic lines collected while the object lives, instead of
// going to standard error: tests check what was reported, and the ones that
// feed damaged files make thousands of lines.
#pragma once

#include "platform/diagnostics.h"

#include <string>
#include <vector>

namespace platform {
namespace testing {

class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // The lines so far, from any thread.
  std::vector<std::string> Lines() const;
  // The lines so far, which are then forgotten.
  std::vector<std::string> Take();

 private:
  DiagnosticSink previous_;
};

}  // namespace testing
}  // namespace platform
