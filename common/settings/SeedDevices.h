// Data-seed devices: the drives a first backup is written to instead of the
// servers, and what the service keeps on them.
//
// A seed device is a fixed or removable drive of the volume table whose root
// holds the device id file "seed-dev.id": the id (1 to 4094 ASCII letters,
// digits or blanks) and one line feed as the file's last byte. The system
// never writes that file. On a device the run keeps a per-machine seed
// directory, the root followed by the SHA-1 hex of the qualified account
// user name, "-" and the machine id, holding "dat" (the seeded data),
// "client.ver" (the product version and a line feed) and "Temp" (the
// prepare stage's temporary files while seeding).
//
// Nothing is kept between calls: the drives are listed and the id files
// read afresh each time. Drive roots are "Q:\" (a letter, a colon and a
// backslash).
#pragma once

#include "common/settings/FileLocations.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <set>

// Seed device id -> the root of the drive that holds it, ordered by id.
typedef std::map<wxString, wxString> SeedDeviceMap;

// The status number of an exact, case-sensitive status word: "pending" 0,
// "shipped" 1, "seeding" 2, "seeded" 3, "received" 4, "loading" 5,
// "loaded" 6, "canceling" 7, "canceled" 8, "completed" 9, "error" 10;
// -1 for any other text.
int32_t ParseSeedState(const wxString& word);

// A drive name without its backslash ("A:") whose device is a floppy drive.
bool IsFloppyDevice(const wxString& name);
// The id of the device whose root is given; empty when its id file is
// missing, unreadable or malformed.
wxString ReadSeedDeviceId(const wxString& root);
// The roots of the fixed and removable drives (not floppies), sorted
// case-sensitively: the drives that may be seed devices.
std::set<wxString> DetectSeedDevices();
// The root of the first drive (in root order) holding the id; empty when
// none does.
wxString FindSeedDevice(const wxString& id);
// Every drive with a readable id; a later drive with the same id replaces
// an earlier one.
SeedDeviceMap GetSeedDevices();
// The id of the drive at the root in the map (null: GetSeedDevices); empty
// when none.
wxString GetSeedDeviceId(const wxString& root, const SeedDeviceMap* devices = nullptr);

// Whether a volume of this file-system name (GetFileSystemName) keeps hard
// links, which the seed writer's store is made of.
bool SupportsHardLinks(const wxString& fileSystemName);

// The per-machine seed directory on the drive, without a trailing
// backslash.
wxString GetSeedDirectoryName(const wxString& root);
// Makes the seed directory and its dat directory (existing ones are fine);
// false after an error line.
[[nodiscard]] bool CreateSeedDirectory(const wxString& root);
// The seed directory, its dat directory and its client.ver file exist.
bool IsSeedDirectoryReady(const wxString& root);
// Writes client.ver; false after an error line.
[[nodiscard]] bool WriteSeedClientVersion(const wxString& root);
// Removes the seed directory and everything in it, read-only files too. A
// symbolic link or a mount point inside it is removed itself (a mount point
// can't be) and never descended, so nothing outside the seed directory is
// ever touched; a seed directory that is itself a link loses the link
// alone. Stops at the first entry that can't be removed (error line, false);
// what is already gone counts as removed.
[[nodiscard]] bool RemoveSeedDirectory(const wxString& root);
// The Temp directories of the devices' seed directories (made when
// missing), one per volume, each carrying its device id.
TempDirList GetSeedTempDirs(const SeedDeviceMap& devices);
