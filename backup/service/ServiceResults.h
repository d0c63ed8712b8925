// The results the service's shell adds to the run's (backup/run's
// RunResults.h, which it uses as they are): the answers of the account
// requests and the stop reason of the service's own stop. Each code is
// defined here once, named by what it means.
#pragma once

#include <cstdint>

namespace service_result {

// The configuration the servers sent needs a newer client.
constexpr int32_t kResultConfigurationNeedsNewerClient = -19;
// The runs were stopped because the service stops.
constexpr int32_t kResultServiceStop = -30;
// The result an account request of an ordinary user is answered with: the
// request needs an administrator.
constexpr int32_t kResultNeedsAdministrator = static_cast<int32_t>(0x80070005u);

}  // namespace service_result
