// A user of the machine's own account database, made for one test (useradd,
// with a private group of its own and no home) and removed again: for the
// tests that need the kernel to check a real uid, which the layer's
// fixture accounts of the machine root are not to the C library.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testing_support {

class SystemUser {
 public:
  // `prefix` and the process id name the user; `memberOf`, when given, is a
  // group the user is a member of besides its own.
  explicit SystemUser(const std::string& prefix = "rst", gid_t memberOf = static_cast<gid_t>(-1))
      : m_name(prefix + std::to_string(getpid())) {
    const std::string groups =
        memberOf == static_cast<gid_t>(-1) ? std::string() : " -G " + std::to_string(memberOf);
    const std::string add = "useradd -M -U" + groups + " -s /usr/sbin/nologin " + m_name + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    struct passwd* entry = getpwnam(m_name.c_str());
    if (entry) {
      m_uid = entry->pw_uid;
      m_gid = entry->pw_gid;
      m_made = true;
    }
  }
  ~SystemUser() {
    if (m_made) std::system(("userdel " + m_name + " >/dev/null 2>&1").c_str());
  }
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool Made() const { return m_made; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_made = false;
};

}  // namespace testing_support
