// Local accounts for tests: the machine root's own `passwd` and `group`
// files, which the layer reads instead of the system's databases, so tests
// make users without touching /etc.
#pragma once

#include "platform/types.h"

#include <string>
#include <sys/types.h>

namespace platform {
namespace testing {

// The fixture users: root, nobody, ann (uid 1001, a member of sudo and
// staff) and bob (uid 1002, in staff only), each with a private group of
// the same number. ann's home is /home/ann; bob's is home/bob below the
// machine root.
constexpr uid_t kNobodyUid = 65534;
constexpr uid_t kAnnUid = 1001;
constexpr uid_t kBobUid = 1002;
constexpr gid_t kStaffGid = 50;
constexpr gid_t kSudoGid = 27;

// Writes the two files into the current machine root.
void WriteFixtureAccounts();

// The user the test process runs as, and a new token of a user and group,
// as the layer's identities make them: for tests that act as another user.
uid_t CurrentUid();
HANDLE CreateUserToken(uid_t uid, gid_t gid);

}  // namespace testing
}  // namespace platform
