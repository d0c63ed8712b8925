// The manifests in the test server's "dump" answer, as tests and the demo
// read them: per machine (in the dump's order) its running hash and, per
// file, its versions in the order the dump lists them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testserver_testing {

struct DumpVersion {
  int64_t backupTime = 0;
  int64_t size = 0;
  int64_t compressedSize = 0;
  std::string hash;
  // The patch's own size: that of the changed pages of a patch version,
  // the file's for a version sent whole.
  int64_t patchSize = 0;
};

struct DumpManifest {
  std::string hash;  // the "_hash" user value
  std::map<std::string, std::vector<DumpVersion>> files;
};

std::vector<DumpManifest> ParseServerDump(const std::string& dump);

}  // namespace testserver_testing
