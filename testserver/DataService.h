// The data host: the line protocol of the data connection. After an
// optional version negotiation, one command after the other, each answered
// before the next is read: manifest, manifest2, manifest_hash2,
// user_spaceused, backup and backup2 (batch uploads) and restore.
#pragma once

#include "testserver/Server.h"

namespace testserver {

class Channel;

void ServeData(const ServerContext& context, Channel& channel, const std::string& who);

}  // namespace testserver
