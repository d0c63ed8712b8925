// A user of the machine's own account database, made for one test (useradd,
// with a private group of its own and no home) and removed again: for the
// tests that need the kernel to check a real uid, which the layer's
// fixture accounts of the machine root are not to the C library.
#pragma once

#include "platform/system.h"
#include "platform/testing/SystemAccounts.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testing_support {

class SystemUser {
 public:
  // No group besides the user's own, as the id no group has.
  static constexpr std::uint32_t kNoGroup = static_cast<std::uint32_t>(-1);

  // `prefix` and the process id name the user; `memberOf`, when given, is a
  // group the user is a member of besides its own.
  explicit SystemUser(const std::string& prefix = "rst", std::uint32_t memberOf = kNoGroup)
      : m_name(prefix + std::to_string(GetCurrentProcessId())) {
    const std::string groups = memberOf == kNoGroup ? std::string() : " -G " + std::to_string(memberOf);
    const std::string add = "useradd -M -U" + groups + " -s /usr/sbin/nologin " + m_name + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    platform::testing::SystemAccount account;
    if (platform::testing::FindSystemAccount(m_name, account)) {
      m_uid = account.uid;
      m_gid = account.gid;
      m_made = true;
    }
  }
  ~SystemUser() {
    if (m_made) std::system(("userdel " + m_name + " >/dev/null 2>&1").c_str());
  }
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool Made() const { return m_made; }
  std::uint32_t Uid() const { return m_uid; }
  std::uint32_t Gid() const { return m_gid; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  std::uint32_t m_uid = 0;
  std::uint32_t m_gid = 0;
  bool m_made = false;
};

}  // namespace testing_support
