// The seed writer of a run that seeds its data to local seed devices: each
// batch the send stage hands over becomes files on the devices instead of
// an upload.
//
// Layout under a device's seed directory (GetSeedDirectoryName):
//   dat\ab\cd\<fragment hash>.<i>.<file hash>.dat  every fragment file of
//       every encoded file, hard-linked into a store of two levels named by
//       the first four hex digits of the file's hash ("00\00" for a hash
//       shorter than four);
//   patches.<n>.<sha1>.enc  a batch's patch list, encrypted with Blowfish
//       under the seed key; n counts the lists of the seed from 1, sha1 is
//       the SHA-1 hex of the plain text.
// The plain patch list is "USER\n\nFILES\n", then per file the path as the
// manifest keeps it, "|", its patch line with the backup time, ":" and the
// record checksum as 8 lower-case hex digits, "\n", and "\n\n" at the end.
//
// The fragment files are the prepare stage's, made in the writer's
// temporary directories (the seed directory's Temp on each device), so a
// fragment and its store name lie on one volume; they are linked through
// their handles, as they have no name while open. A patch list is linked
// only once it was written whole: a list cut short by a full device, a
// device removed or a stop is never left where a later run would read it.
//
// Per device the writer counts the fragment files it stored and their bytes
// and keeps the totals in the state setting seedfragstats ("id:files:bytes"),
// so that a continued seed goes on from them and the seed-completion report
// sends them. A batch that failed adds nothing to them.
//
// Used by the send stage's thread alone; a stop request of that thread ends
// a batch with foundation_result::kResultStopped.
#pragma once

#include "backup/run/SeedWriter.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SeedDevices.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <set>

struct SeedDeviceCounts {
  int64_t fragments = 0;
  int64_t bytes = 0;
};
// Seed device id -> its totals, ordered by id.
typedef std::map<wxString, SeedDeviceCounts> SeedDeviceCountMap;

class SeedDeviceWriter : public SeedWriter {
 public:
  // The devices (id -> drive root) as the run found them. A continuing seed
  // goes on after the highest patch list number on the devices and from the
  // stored totals; a new one starts at 0 with none, so its first batch
  // replaces whatever an earlier seed stored.
  SeedDeviceWriter(const SeedDeviceMap& devices, bool continuing);

  [[nodiscard]] int32_t WriteBatch(EncodedFileBatch& batch, RunDetails* details,
                                   const BlowfishKeySchedule* seedKey) override;

  // Adds a batch's counts to the totals and saves them.
  void MergeCounts(const SeedDeviceCountMap& counts);
  void LoadCounts();
  void SaveCounts() const;

  const SeedDeviceCountMap& GetCounts() const { return m_counts; }
  // The seed devices' temporary directories, where the prepare stage makes
  // the fragment files.
  const TempDirList& GetTempDirs() const { return m_tempDirs; }
  int64_t GetHighestPatchList() const { return m_highestPatchList; }

 private:
  // The drive root ("S:\") of the seed temporary directory on the volume
  // of the open file; empty when none is.
  wxString DriveOfFile(HANDLE file) const;
  // The store directory for the hash on the drive, made when missing;
  // empty after an error line.
  wxString StoreDirectory(const wxString& drive, const wxString& fileHash);

  SeedDeviceMap m_devices;
  TempDirList m_tempDirs;
  // The volume serial number of each temporary directory -> its drive root.
  std::map<DWORD, wxString> m_volumeDrives;
  int64_t m_highestPatchList = 0;
  // Per drive letter, the store keys whose directories exist.
  std::map<wxChar, std::set<uint16_t>> m_madeDirectories;
  SeedDeviceCountMap m_counts;
};
