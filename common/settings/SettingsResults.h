// The result codes the settings' code returns: the servers' short replies,
// the import of a set definition file and the merge of a downloaded server
// configuration.
#pragma once

#include <cstdint>

namespace settings_result {

// "OK" from the servers, a set file imported, a configuration applied.
constexpr int32_t kResultSuccess = 0;

// The servers' short replies (ServerResponse.h).
// A reply that is neither "OK" nor starts with "ERROR: ".
constexpr int32_t kResultUnrecognizedServerResponse = -252;
// An "ERROR: " reply whose reason is not known.
constexpr int32_t kResultUnrecognizedServerError = -253;

// The import of a set definition file (SetDefinitionFile.h).
constexpr int32_t kResultSetFileCannotOpen = 1;
constexpr int32_t kResultSetFileNameTaken = 2;
constexpr int32_t kResultSetFileInvalid = 3;
constexpr int32_t kResultSetFileBadCharset = 4;
constexpr int32_t kResultSetFileConfigurationFailed = 5;

// The merge of a downloaded server configuration (ServerConfiguration.h).
// The downloaded file is no usable configuration database (or could not be
// re-encoded for the local one).
constexpr int32_t kResultServerConfigurationInvalid = -20;
// The local configuration database can neither be opened nor recreated.
constexpr int32_t kResultLocalConfigurationCorrupt = -21;
// Every step ran, but at least one table group could not be merged (its
// error is logged and the group was left as it was): the configuration is
// not applied as a whole, and the caller should not record it as applied.
constexpr int32_t kResultServerConfigurationMergeFailed = -22;
// The download needs a newer client ("state.config_version" above 1).
constexpr int32_t kResultServerConfigurationNeedsUpgrade = 15;

}  // namespace settings_result
