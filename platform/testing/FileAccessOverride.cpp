/*
 * Clears two capabilities in the calling thread's effective set and puts the saved set back on
 * destruction. The permitted set stays as it was, which is what allows them to be raised again.
 * Pid 0 means the caller, so the object must be destroyed on the thread that made it.
 */
#include "platform/testing/FileAccessOverride.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace testing {

namespace {

// Capabilities 1 and 2, so the mask is 6 and lies in the first of the two words.
constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool ReadCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool WriteCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedNoFileAccessOverride::ScopedNoFileAccessOverride() {
  __user_cap_data_struct data[2] = {};
  if (!ReadCapabilities(data)) return;
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  // Nothing to drop counts as dropped, but changed_ stays false and the destructor leaves the
  // thread alone.
  if ((data[0].effective & kOverrides) == 0) {
    dropped_ = true;
    return;
  }
  data[0].effective &= ~kOverrides;
  if (!WriteCapabilities(data)) return;
  changed_ = true;
  dropped_ = true;
}

ScopedNoFileAccessOverride::~ScopedNoFileAccessOverride() {
  if (!changed_) return;
  __user_cap_data_struct data[2] = {};
  if (!ReadCapabilities(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  WriteCapabilities(data);
}

}  // namespace testing
}  // namespace platform
