// The scans of the backup sets, which fill the scan cache.
//
// ScanBackupSetContents walks the folders the sets select and records in
// the scan cache each file that some set takes; ScanFilesystemContents does
// the same for the store's file-system selection. Both write the scan
// cache, so they live here, a floor above the store. Walks never follow a
// symbolic link to a directory and never enter mount points or system
// exclusions.
#pragma once

#include "common/foundation/PathSet.h"

#include <cstdint>

class BackupSet;
class ConfigurationStore;
class StatMachine;

// Walks the folders the sets select (only `onlySet` when given, else every
// set of the store that is not excluded) and records the files the sets take
// in the scan cache's set contents. A full scan (no only set, no filter)
// replaces the set contents, also when it found nothing, and clears the
// state setting set_scan once they are recorded; a narrower one adds to
// them. A cancelled scan records nothing. With a counter, it receives the
// number of files found.
void ScanBackupSetContents(ConfigurationStore* store, StatMachine* provider, const BackupSet* onlySet = nullptr,
                           int32_t* fileCount = nullptr, const PathSet* filter = nullptr);

// Walks the store's file-system selection and records what it finds in the
// scan cache's file-system contents. A full scan (no filter) writes the
// state setting lastscan (the time it began) and clears fs_scan when it
// completes; a cancelled scan keeps the batches already written.
void ScanFilesystemContents(ConfigurationStore& store, StatMachine* provider, const PathSet* filter = nullptr);
