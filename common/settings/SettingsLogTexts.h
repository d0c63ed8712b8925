// The log texts of the settings' code, grouped by the file that logs them.
// They are the lines the support staff search the logs for: each stays as
// it is.
#pragma once

namespace settings_text {

// The configuration database's parameters (ConfigDatabase.cpp).
constexpr const char* kUnableToOpen = "Unable to open config store %s: %s";
// Both placeholders are texts, so swapped arguments would still format: the parameter's name goes
// first, the error second.
constexpr const char* kErrorQuerying = "Error querying config param %s: %s";
// Listing concerns no single parameter, so the error is the only argument.
constexpr const char* kErrorListing = "Error listing config params: %s";
constexpr const char* kUnableToSet = "Unable to set param %s: %s";
constexpr const char* kErrorUpdating = "Error update config db: %s";
constexpr const char* kUnableToClear = "Unable to clear config database: %s";

// Checking, loading and saving the configuration store (ConfigurationStore.cpp).
constexpr const char* kInvalidDatabase = "Invalid config database: %s";
// The file goes first and the reason second; kInvalidDatabase has room for the reason alone.
constexpr const char* kInvalidFile = "Invalid config db %s: %s";
constexpr const char* kKeptCopy = "Kept a copy of the configuration database as %s";
constexpr const char* kFailedToOpen = "Failed to open ConfigurationStore";
// Begins with the whole of kFailedToOpen, so a search for that text finds this line too; only
// "again" tells the second attempt from the first.
constexpr const char* kFailedToOpenAgain = "Failed to open ConfigurationStore again";
constexpr const char* kMissingTables = "Missing tables in configuration";
// Differs from kMissingTables by one letter, but neither contains the other, so a search keeps
// them apart.
constexpr const char* kMissingTable = "Missing table in configuration";
constexpr const char* kFailedToClear = "Failed to clear configuration table";
constexpr const char* kFailedToLocateSets = "Failed to locate backup sets: %s";
// The quotes show where the set's name starts and ends, even if it holds blanks or is empty.
constexpr const char* kFailedToLoadRules = "Failed to load rules for set \"%s\"";
constexpr const char* kFailedToLoadFolders = "Failed to load folders for set \"%s\"";
// Takes the set's name and then the error, unlike the two texts above, which take the name alone.
constexpr const char* kFailedToLoadNames = "Failed to load localized names for set \"%s\": %s";
constexpr const char* kFailedToFindExclusions = "Failed to find set exclusions";
constexpr const char* kFailedToLoadFilesystem = "Failed to load filesystem settings: %s";
constexpr const char* kFailedToLoadNetworkRules = "Failed to load network rules: %s";
// Tells the reader that the rule's date in use is not the stored one.
constexpr const char* kUnreadableDate = "Unreadable date in a rule of set \"%s\"; the load time stands in";
constexpr const char* kFailedToSaveNetworkRules = "Failed to save network rule configuration: %s";
constexpr const char* kFailedToSaveFilesystem = "Failed to save filesystem configuration: %s";
constexpr const char* kFailedToSaveSets = "Failed to save the backup set configuration: %s";

// The temporary directories and files (FileLocations.cpp).
constexpr const char* kUsingTempDir = "Using temp dir: %s";
// A text and then a number; the argument types have to keep that order.
constexpr const char* kTempDirDropped = "Cannot access temp dir %s - removing from consideration (%d)";
// The first argument is the temp dir, the second the directory in it that was refused.
constexpr const char* kTempDirRefused = "Refusing temp dir %s: %s is not a private directory of this program";
// The other way round from kTempDirRefused: the private directory comes first, then the temp dir,
// then the error number.
constexpr const char* kPrivateDirFailed = "Cannot create the private directory %s in temp dir %s (%d)";
constexpr const char* kTempFileFailed = "Cannot create temp file %s (%d)";
// Has no placeholder, so the line names neither the directory nor an error.
constexpr const char* kCleanFailed = "Unable to open temp directory to clean out prepared files";

// Merging a downloaded server configuration (ServerConfiguration.cpp).
constexpr const char* kInvalidServerConfiguration =
    "Unable to apply configuration settings - invalid server configuration.";
// Shares its beginning with kInvalidServerConfiguration; the words after the dash say whether the
// downloaded or the local side is at fault.
constexpr const char* kCorruptLocalConfiguration =
    "Unable to apply configuration settings - local configuration is corrupt.";
constexpr const char* kForcingClientUpgrade =
    "Downloaded server configuration cannot be applied to this client install; forcing client upgrade.";
constexpr const char* kEncodingChangeFailed = "Failed to change the encoding of server configuration: %s";
constexpr const char* kOptionsSkipped = "Options auto-configuration skipped.";
// The only argument is the option's name; the value is not logged.
constexpr const char* kSixtyFourBitOption =
    "Unable to apply option %s; it is stored as a 64-bit integer instead of a string.";
constexpr const char* kVssChecksumFailed = "Failed to get VSS set checksum: %s";
constexpr const char* kCopyParamsFailed = "Error copying params to target database: %s";
constexpr const char* kCopyFilesystemFailed = "Error copying fs config to target database: %s";
constexpr const char* kCopySetsFailed = "Error copying sets to target database: %s";
// Copying and merging sets have texts of their own, so the log shows at which of the two steps an
// error arose.
constexpr const char* kMergeSetsFailed = "Error merging sets to target database: %s";
constexpr const char* kMergeNetworkRulesFailed = "Error merging network rules to target database: %s";

// Protecting stored values (StoredValueCipher.cpp).
constexpr const char* kProtectFailedLog = "Failed to encrypt value with crypto: %d";
// Only the error number goes into this text and its counterpart above. Keep it so: the value is
// one that is stored protected and must not reach the log.
constexpr const char* kUnprotectFailedLog = "Failed to decrypt value with crypto: %d";

}  // namespace settings_text
