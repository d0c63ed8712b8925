// The client host: the requests under "/client/", the server probe's page,
// the bandwidth test's upload and the update download, over HTTP on a kept
// connection (one request after the other until the client closes or asks
// to close).
#pragma once

#include "testserver/Server.h"

namespace testserver {

class Channel;

void ServeHttp(const ServerContext& context, Channel& channel, const std::string& who, bool updatesOnly);

}  // namespace testserver
