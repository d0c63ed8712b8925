// The log texts of the shadow-copy sessions. They are the system's own
// lines: a text changes only with what the log's readers expect of it.
#pragma once

namespace vss_text {

// The shadow-copy interface bound at a session's start (VssSession).
constexpr const char* kApiNotLoaded = "Unable to dynamically load VSS API: %d";
constexpr const char* kApiNotLinked = "Unable to dynamically link to VSS backup components.";

}  // namespace vss_text
