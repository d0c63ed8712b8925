#include "platform/testing/RequireRoot.h"

#include <unistd.h>

namespace platform {
namespace testing {

bool RunsAsRoot() { return geteuid() == 0; }

}  // namespace testing
}  // namespace platform
