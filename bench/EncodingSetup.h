// What the encoding benchmarks share: a temporary drive for the fragment
// files beside the benchmark's Q:, a large file of random bytes, and a
// fixed AES key.
#pragma once

#include "BenchmarkEnvironment.h"

#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "platform/files.h"

#include <wx/arrstr.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// T: mapped to a folder beside Q:'s, and T:\tmp written as the one
// temporary directory. The options are read (and the temporary directories
// made) by the caller, once it has written any other value.
inline void MapFragmentDrive(const BenchmarkEnvironment& environment) {
  const std::string tempRoot = environment.Drive() + "/../t";
  std::filesystem::create_directories(tempRoot + "/tmp");
  platform::SetDriveMapping(L'T', std::filesystem::canonical(tempRoot).string());
  RefreshVolumeTable();
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  wxArrayString list;
  list.push_back("T:\\tmp");
  if (!options.Create() || !options.SetMultiStringValue("tempdir", list)) {
    std::fprintf(stderr, "cannot set the temporary folder\n");
    std::exit(1);
  }
}

// A file of `size` random bytes (a given seed gives the same bytes).
inline bool WriteRandomFile(const std::string& linuxPath, int64_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 17);
  FILE* out = std::fopen(linuxPath.c_str(), "wb");
  if (!out) return false;
  bool written = true;
  for (int64_t at = 0; written && at < size; at += static_cast<int64_t>(block.size() * 8)) {
    for (auto& word : block) word = random();
    const size_t words = static_cast<size_t>(std::min<int64_t>(size - at, block.size() * 8) / 8);
    written = std::fwrite(block.data(), 8, words, out) == words;
  }
  return std::fclose(out) == 0 && written;
}

inline void SetBenchmarkAesKey(AesKeySchedule& aes) {
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 5 + 3);
  aes.SetKey(key, true);
}
