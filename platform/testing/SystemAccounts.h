// Accounts of the machine's own database (the C library's passwd), which
// tests that need the kernel to check a real user look up: the layer reads
// a machine root's fixture files instead when they are there, so it can't
// be asked for these.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace testing {

struct SystemAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // the account's primary group
};

// False when the database has no account of that name.
bool FindSystemAccount(const std::string& name, SystemAccount& account);

}  // namespace testing
}  // namespace platform
