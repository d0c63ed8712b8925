#include "platform/testing/SystemAccounts.h"

#include <pwd.h>

#include <vector>

namespace platform {
namespace testing {
namespace {

// Big enough for any passwd line getpwnam_r is asked to hold.
constexpr size_t kEntryBufferSize = 16384;

}  // namespace

bool FindSystemAccount(const std::string& name, SystemAccount& account) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kEntryBufferSize);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  return true;
}

}  // namespace testing
}  // namespace platform
