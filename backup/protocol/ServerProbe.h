// The round trip to the client host, measured at the start of every backup
// run: a page that does not exist is asked for twice, and the time of the
// second exchange, which runs on the connection the first one opened, is
// kept as the connection's probe time (also when it failed: the time it
// took to fail). Nothing is reported otherwise.
#pragma once

#include "backup/protocol/ServerConnection.h"

void ProbeServers(ServerConnection& connection);
