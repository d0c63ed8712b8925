#include "testserver/testing/ServerDump.h"

#include <sstream>

namespace testserver_testing {

// A manifest starts with its "manifest …" line; its user values come
// before its "FILES" line; then each file is its name on a line of its own,
// its version lines ("backup:mtime:ctime:size:compressed:hash:patch:attribs")
// and an empty line. The record-sum line of a file has other fields.
std::vector<DumpManifest> ParseServerDump(const std::string& dump) {
  std::vector<DumpManifest> manifests;
  std::istringstream lines(dump);
  std::string line, current;
  bool inFiles = false;
  while (std::getline(lines, line)) {
    if (line.rfind("manifest ", 0) == 0) {
      manifests.emplace_back();
      inFiles = false;
      current.clear();
      continue;
    }
    if (manifests.empty()) continue;
    DumpManifest& manifest = manifests.back();
    if (!inFiles && line.rfind("_hash|", 0) == 0) manifest.hash = line.substr(6);
    if (line == "FILES") {
      inFiles = true;
      continue;
    }
    if (!inFiles) continue;
    if (line.empty()) {
      current.clear();
      continue;
    }
    if (current.empty()) {
      current = line;
      manifest.files[current];
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ':')) fields.push_back(field);
    if (fields.size() != 8) continue;
    manifest.files[current].push_back(
        DumpVersion{std::stoll(fields[0]), std::stoll(fields[3]), std::stoll(fields[4]), fields[5],
                    std::stoll(fields[6])});
  }
  return manifests;
}

}  // namespace testserver_testing
