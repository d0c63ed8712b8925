// Environment variables changed for a test: each variable the object sets or
// removes gets back, when the object ends, the value it had before (or its
// absence), so no test leaks its settings into the next.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // Sets the variable; a null value removes it.
  ScopedEnvironment(const char* name, const char* value) { Set(name, value); }
  // Sets each variable in turn; a null value removes it.
  explicit ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values);
  ~ScopedEnvironment() { Restore(); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Sets the variable; a null value removes it. The first change of a
  // variable remembers what it was.
  void Set(const char* name, const char* value);
  // Puts every changed variable back as it was, now rather than at the end.
  void Restore();

 private:
  struct Saved {
    std::string name;
    bool existed;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// The variables the layer reads the user's locale and languages from
// (LANGUAGE, LC_ALL, LC_MESSAGES, LC_NUMERIC and LANG), all removed for the
// test, so that it sees only what it sets.
class ScopedLocaleEnvironment : public ScopedEnvironment {
 public:
  ScopedLocaleEnvironment();
};

// TZ for the test, with the C library's zone state following each change.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  ScopedEnvironment variable_;
};

}  // namespace testing
}  // namespace platform
