/*
 * Saves a variable's value at its first change and writes it back in Restore, which the destructor
 * also calls. Changes are process-wide.
 */
#include "platform/testing/ScopedEnvironment.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace testing {

ScopedEnvironment::ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
  for (const auto& value : values) Set(value.first, value.second);
}

void ScopedEnvironment::Set(const char* name, const char* value) {
  const auto same = [name](const Saved& saved) { return saved.name == name; };
  if (std::none_of(saved_.begin(), saved_.end(), same)) {
    const char* old = std::getenv(name);
    // Copies the old value, as setenv may invalidate getenv's pointer; existed tells an empty
    // variable from an absent one.
    saved_.push_back(Saved{name, old != nullptr, old ? old : ""});
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void ScopedEnvironment::Restore() {
  for (const Saved& saved : saved_) {
    if (saved.existed)
      setenv(saved.name.c_str(), saved.value.c_str(), 1);
    else
      unsetenv(saved.name.c_str());
  }
  // Emptied so that a later Set saves afresh.
  saved_.clear();
}

ScopedLocaleEnvironment::ScopedLocaleEnvironment() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANG"}) Set(name, nullptr);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) : variable_("TZ", zone) { tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  // Restored explicitly, because variable_'s own destructor would run only after tzset had read
  // the test's zone.
  variable_.Restore();
  tzset();
}

}  // namespace testing
}  // namespace platform
