// What a session keeps of one shadow-copy writer's metadata: its identity,
// its components with their file patterns, the files it wants left
// out and how it wants to be restored. The records are read once, while the
// session starts; the backup then marks in them which components take part.
#pragma once

#include "platform/types.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// One file pattern as the writer gives it: path may hold environment
// variables; filespec is a wildcard pattern.
struct VssFileDescriptor {
  wxString filespec;
  wxString path;
  wxString alternateLocation;  // may be empty
  bool recursive = false;
};
typedef std::vector<VssFileDescriptor> VssFileDescriptorList;

struct VssComponentRecord {
  int32_t type = 0;  // VSS_COMPONENT_TYPE
  wxString logicalPath;
  wxString name;  // backup-set entries name components by it
  wxString caption;
  bool restoreMetadata = false;
  bool notifyOnBackupComplete = false;  // only such components hear of a backup's success
  bool selectable = false;
  VssFileDescriptorList files;
  VssFileDescriptorList databaseFiles;
  VssFileDescriptorList logFiles;
  // Backup: added to the backup document; restore: selected for restore.
  bool added = false;
  // Backup: the files are to be collected; restore: the component is to be
  // restored.
  bool backUpFiles = false;
  // Takes part, added itself or lying under an added component.
  bool included = false;
  // Backup: adding it failed; restore: selecting it for restore failed.
  bool addFailed = false;
  int32_t restoreResult = 0;
  uint32_t restoreFlags = 0;
};

// The components of one writer, in the order its metadata lists them, with
// the hierarchy their logical paths make.
class VssComponentList : public std::vector<VssComponentRecord> {
 public:
  // True when component b lies under component a: a's logical path, with a
  // backslash after it, begins b's (ignoring case). A component with an
  // empty logical path lies above every one whose path is not empty; none
  // lies above one with an equal path.
  bool IsAncestorOf(size_t a, size_t b) const;
};

struct VssRestoreMethod {
  int32_t method = 0;  // VSS_RESTOREMETHOD_ENUM
  wxString service;    // the service to stop
  wxString userProcedure;
  int32_t writerRestore = 0;  // VSS_WRITERRESTORE_ENUM
  bool rebootRequired = false;
};

// S_FALSE: no status gathered yet.
constexpr int32_t kVssNoWriterStatus = 1;

struct VssWriterRecord {
  GUID writerId = {};    // the writer class id
  GUID instanceId = {};  // the writer instance id
  wxString name;
  int32_t usage = 0;   // VSS_USAGE_TYPE
  int32_t source = 0;  // VSS_SOURCE_TYPE
  VssComponentList components;
  VssFileDescriptorList excludeFiles;
  VssRestoreMethod restoreMethod;
  VssFileDescriptorList alternateMappings;
  // The last VSS_WRITER_STATE and failure GatherWriterStatus found.
  int32_t state = 0;
  int32_t failure = kVssNoWriterStatus;
};
typedef std::vector<VssWriterRecord> VssWriterList;
