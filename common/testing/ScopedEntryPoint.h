// One entry of the optional entry points' table replaced for a test: null
// makes the entry point absent, as on an older system; anything else is the
// stand-in the wrappers call. The entry is restored when the object ends.
#pragma once

#include "common/foundation/CompatApi.h"

#include <gtest/gtest.h>

namespace testing_support {

// A function as the table holds it.
template <typename Function>
FARPROC AsFarProc(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

class ScopedEntryPoint {
 public:
  ScopedEntryPoint(const char* name, FARPROC address) : name_(name) {
    EXPECT_TRUE(compat_testing::ReplaceOptionalApi(name, address, &previous_)) << name;
  }
  ~ScopedEntryPoint() {
    // The entry was replaced by the constructor, so putting the previous
    // one back finds it.
    static_cast<void>(compat_testing::ReplaceOptionalApi(name_, previous_, nullptr));
  }
  ScopedEntryPoint(const ScopedEntryPoint&) = delete;
  ScopedEntryPoint& operator=(const ScopedEntryPoint&) = delete;

 private:
  const char* name_;
  FARPROC previous_ = nullptr;
};

}  // namespace testing_support
