// PE files for tests: a minimal image with one section, .rsrc, holding the
// resource tree of a list of resources, so that each test has exactly the
// module it needs. The layout tells where the structures of the first (and
// second) type ended up, so that a test can damage exactly one of them.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace testing {

// A resource type or name: a number, or a text when `name` is not empty.
struct ResourceKey {
  // Implicit, since most keys are numbers: {6, 63, language, data} reads as
  // a string block's resource.
  ResourceKey(WORD number = 0) : id(number) {}
  explicit ResourceKey(std::wstring text) : name(std::move(text)) {}

  WORD id = 0;
  std::wstring name;
};
inline ResourceKey Id(WORD id) { return ResourceKey(id); }
inline ResourceKey Name(const wchar_t* name) { return ResourceKey(std::wstring(name)); }

struct ResourceItem {
  ResourceKey type;
  ResourceKey name;
  WORD language;
  std::string data;
};

struct ImageLayout {
  size_t peOffset = 0;
  size_t optionalOffset = 0;
  size_t sectionOffset = 0;
  size_t resourceOffset = 0;  // file offset of the resource section
  // Offsets within the resource section.
  uint32_t typeEntry = 0;  // first entry of the root directory
  uint32_t secondTypeEntry = 0;
  uint32_t nameDirectory = 0;  // of the first type
  uint32_t nameEntry = 0;
  uint32_t languageDirectory = 0;  // of the first name
  uint32_t languageEntry = 0;
  uint32_t dataEntry = 0;
};

constexpr uint32_t kResourceRva = 0x1000;
constexpr size_t kHeadersSize = 0x400;

// Little-endian fields of a file's bytes.
void Put16(std::string& bytes, size_t at, uint32_t value);
void Put32(std::string& bytes, size_t at, uint32_t value);
uint32_t Get32(const std::string& bytes, size_t at);

// The image: PE32+ for x64, or PE32 for x86. Named keys come before
// numbered ones at each level, numbers ascending, as in PE files; an empty
// list gives an image without a resource directory.
std::string BuildImage(const std::vector<ResourceItem>& items, ImageLayout* layout = nullptr, bool pe32 = false);

}  // namespace testing
}  // namespace platform
