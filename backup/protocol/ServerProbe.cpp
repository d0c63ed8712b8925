#include "backup/protocol/ServerProbe.h"

#include "backup/protocol/ClientRequest.h"
#include "common/foundation/DataHelpers.h"

void ProbeServers(ServerConnection& connection) {
  ClientRequest request(connection, "/404.html");
  request.Http().SetMethod(HttpRequest::kHead);
  // Neither the result nor the status counts: only the time.
  static_cast<void>(request.PerformOnly());
  const int64_t start = GetTimeMilliseconds();
  static_cast<void>(request.PerformOnly());
  connection.probeTime = static_cast<int32_t>(GetTimeMilliseconds() - start);
}
