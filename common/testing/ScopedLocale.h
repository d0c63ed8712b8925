// The C library's locale set to the one named while the object lives, when
// the machine has it, and the one before it back afterwards: text that is
// stored, summed or hashed must come out the same under any of them.
#pragma once

#include <clocale>
#include <string>

namespace testing_support {

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr)) {
    m_set = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // False when the machine has no such locale; the previous one stays then.
  bool IsSet() const { return m_set; }

 private:
  std::string m_previous;
  bool m_set;
};

}  // namespace testing_support
