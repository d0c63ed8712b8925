/*
 * Fills the machine root with a small, known set of users and groups, and forwards two identity
 * calls to the platform layer.
 */
#include "platform/testing/FixtureAccounts.h"

#include "platform/root.h"
#include "platform/security_internal.h"

#include <fstream>
#include <stdexcept>

namespace platform {
namespace testing {

void WriteFixtureAccounts() {
  std::ofstream passwd(MachineRootFile("passwd"));
  passwd << "root:x:0:0:root:/root:/bin/bash\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
            "ann:x:1001:1001:Ann Example,Room 1,,:/home/ann:/bin/bash\n"
            "bob:x:1002:1002:Bob Example:"
         << MachineRootFile("home/bob") << ":/bin/sh\n";
  std::ofstream group(MachineRootFile("group"));
  group << "root:x:0:\n"
           "sudo:x:27:ann\n"
           "staff:x:50:ann,bob\n"
           "ann:x:1001:\n"
           "bob:x:1002:\n"
           "nogroup:x:65534:\n";
  // Flushing makes buffered write errors visible here, where they can still throw; a stream that
  // never opened fails this check too.
  if (!passwd.flush() || !group.flush()) throw std::runtime_error("cannot write the fixture accounts");
}

// The platform:: qualifier is needed: an unqualified call would find this function itself and
// recurse.
uid_t CurrentUid() { return platform::CurrentUid(); }

HANDLE CreateUserToken(uid_t uid, gid_t gid) { return platform::CreateUserToken(uid, gid); }

}  // namespace testing
}  // namespace platform
