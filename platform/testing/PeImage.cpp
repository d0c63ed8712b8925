/*
 * Sorts resources into a tree of types, names and languages, lays the tree out as the bytes of a
 * .rsrc section, and puts PE headers in front. A first pass reserves every directory and data
 * entry, so their offsets are known; a second appends name texts and data and fills in the entries
 * pointing to them. Both passes must walk the sorted tree in the same order, because flat lists of
 * offsets connect them.
 */
#include "platform/testing/PeImage.h"

#include <algorithm>
#include <utility>

namespace platform {
namespace testing {
namespace {

bool KeyBefore(const ResourceKey& a, const ResourceKey& b) {
  // Named entries come first, then numbers ascending, as in PE files.
  if (a.name.empty() != b.name.empty()) return !a.name.empty();
  // Texts compare by character value, so upper and lower case differ.
  return a.name.empty() ? a.id < b.id : a.name < b.name;
}

}  // namespace

// Overwrites bytes in place and never grows the string, so the caller sizes it first. Bits above
// the low 16 are dropped.
void Put16(std::string& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
// Low half first: 0x12345678 is stored as 78 56 34 12.
void Put32(std::string& bytes, size_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Starts at the highest byte. The cast to uint8_t keeps a byte of 0x80 or more from being
  // sign-extended over the others.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

std::string BuildImage(const std::vector<ResourceItem>& items, ImageLayout* layout, bool pe32) {
  struct NameNode {
    ResourceKey key;
    std::vector<std::pair<WORD, std::string>> languages;
  };
  struct TypeNode {
    ResourceKey key;
    std::vector<NameNode> names;
  };
  auto sameKey = [](const ResourceKey& a, const ResourceKey& b) { return a.id == b.id && a.name == b.name; };
  std::vector<TypeNode> types;
  for (const ResourceItem& item : items) {
    auto type = std::find_if(types.begin(), types.end(), [&](const TypeNode& t) { return sameKey(t.key, item.type); });
    // insert may move the vector's elements, so the iterator it returns replaces the old one.
    if (type == types.end()) type = types.insert(types.end(), TypeNode{item.type, {}});
    auto name = std::find_if(type->names.begin(), type->names.end(),
                             [&](const NameNode& n) { return sameKey(n.key, item.name); });
    if (name == type->names.end()) name = type->names.insert(type->names.end(), NameNode{item.name, {}});
    name->languages.emplace_back(item.language, item.data);
  }
  std::sort(types.begin(), types.end(), [](const TypeNode& a, const TypeNode& b) { return KeyBefore(a.key, b.key); });
  for (TypeNode& type : types) {
    std::sort(type.names.begin(), type.names.end(),
              [](const NameNode& a, const NameNode& b) { return KeyBefore(a.key, b.key); });
    // Pairs sort by language, then by data. Items equal in type, name and language are not merged;
    // each keeps its own entry.
    for (NameNode& name : type.names) std::sort(name.languages.begin(), name.languages.end());
  }

  std::string rsrc;
  // Appends zeroed space rounded up to 4 bytes and returns its offset; 5 bytes take 8. Callers
  // keep offsets, not pointers, because growing rsrc can move its buffer.
  auto reserve = [&](size_t size) {
    const size_t at = rsrc.size();
    rsrc.resize(at + ((size + 3) & ~size_t{3}), '\0');
    return static_cast<uint32_t>(at);
  };
  // A directory is a 16-byte header, whose last two 16-bit fields are these counts, followed by 8
  // bytes for each entry.
  auto writeDirectory = [&](uint32_t at, size_t named, size_t numbered) {
    Put16(rsrc, at + 12, static_cast<uint32_t>(named));
    Put16(rsrc, at + 14, static_cast<uint32_t>(numbered));
  };
  auto namedCount = [](const auto& nodes) {
    return static_cast<size_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return !n.key.name.empty(); }));
  };

  // With one resource under numeric keys, the root lies at 0, the type's directory at 24, the
  // language directory at 48, the data entry at 72 and the data at 88.
  const uint32_t root = reserve(16 + 8 * types.size());
  writeDirectory(root, namedCount(types), types.size() - namedCount(types));
  std::vector<uint32_t> typeDirectories, languageDirectories, dataEntries;
  for (const TypeNode& type : types) {
    typeDirectories.push_back(reserve(16 + 8 * type.names.size()));
    writeDirectory(typeDirectories.back(), namedCount(type.names), type.names.size() - namedCount(type.names));
  }
  for (const TypeNode& type : types) {
    for (const NameNode& name : type.names) {
      languageDirectories.push_back(reserve(16 + 8 * name.languages.size()));
      writeDirectory(languageDirectories.back(), 0, name.languages.size());
    }
  }
  for (const TypeNode& type : types) {
    for (const NameNode& name : type.names) {
      for (size_t i = 0; i < name.languages.size(); ++i) dataEntries.push_back(reserve(16));
    }
  }
  // A number is stored as it is. A text goes into the section as a 16-bit length and 16-bit
  // characters, without a terminator, and the high bit marks the field as an offset to it.
  auto keyField = [&](const ResourceKey& key) {
    if (key.name.empty()) return uint32_t{key.id};
    const uint32_t at = reserve(2 + 2 * key.name.size());
    Put16(rsrc, at, static_cast<uint32_t>(key.name.size()));
    for (size_t i = 0; i < key.name.size(); ++i) Put16(rsrc, at + 2 + 2 * i, static_cast<uint32_t>(key.name[i]));
    return 0x80000000u | at;
  };

  // Both counters run on across types, matching the order in which the language directories and
  // data entries were reserved.
  size_t nameIndex = 0, leafIndex = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    const uint32_t entry = root + 16 + 8 * static_cast<uint32_t>(t);
    Put32(rsrc, entry, keyField(types[t].key));
    // The high bit says that the offset leads to another directory; the language level leaves it
    // clear, as it leads to a data entry.
    Put32(rsrc, entry + 4, 0x80000000u | typeDirectories[t]);
    for (size_t n = 0; n < types[t].names.size(); ++n, ++nameIndex) {
      const NameNode& name = types[t].names[n];
      const uint32_t nameEntry = typeDirectories[t] + 16 + 8 * static_cast<uint32_t>(n);
      Put32(rsrc, nameEntry, keyField(name.key));
      Put32(rsrc, nameEntry + 4, 0x80000000u | languageDirectories[nameIndex]);
      for (size_t l = 0; l < name.languages.size(); ++l, ++leafIndex) {
        const uint32_t languageEntry = languageDirectories[nameIndex] + 16 + 8 * static_cast<uint32_t>(l);
        Put32(rsrc, languageEntry, name.languages[l].first);
        Put32(rsrc, languageEntry + 4, dataEntries[leafIndex]);
        const std::string& data = name.languages[l].second;
        const uint32_t at = reserve(data.size());
        std::copy(data.begin(), data.end(), rsrc.begin() + at);
        // A data entry holds an address in the loaded image, not a section offset: data at 88
        // (0x58) gets 0x1058.
        Put32(rsrc, dataEntries[leafIndex], kResourceRva + at);
        Put32(rsrc, dataEntries[leafIndex] + 4, static_cast<uint32_t>(data.size()));
      }
    }
  }

  // Rounded up to the file alignment, so a section of 0x5C bytes takes 0x200 in the file.
  const size_t rawSize = (rsrc.size() + 0x1FF) & ~size_t{0x1FF};
  std::string file(kHeadersSize + rawSize, '\0');
  const size_t pe = 0x80;
  const uint32_t optionalSize = pe32 ? 224 : 240;
  file[0] = 'M';
  file[1] = 'Z';
  Put32(file, 0x3C, pe);
  // The explicit length keeps the two zero bytes, at which a plain literal would end.
  file.replace(pe, 4, std::string("PE\0\0", 4));
  Put16(file, pe + 4, pe32 ? 0x14C : 0x8664);  // machine
  Put16(file, pe + 6, 1);                      // one section
  Put16(file, pe + 20, optionalSize);
  Put16(file, pe + 22, 0x2102);  // executable, DLL
  const size_t optional = pe + 24;
  Put16(file, optional, pe32 ? 0x10B : 0x20B);
  Put32(file, optional + 32, 0x1000);  // section alignment
  Put32(file, optional + 36, 0x200);   // file alignment
  // The image size ends on a section alignment boundary: 0x5C bytes of resources give 0x2000.
  Put32(file, optional + 56, static_cast<uint32_t>(kResourceRva + ((rsrc.size() + 0xFFF) & ~size_t{0xFFF})));
  Put32(file, optional + 60, kHeadersSize);
  // PE32+ has four stack and heap sizes of 8 bytes instead of 4, which moves this count 16 bytes
  // further on.
  const size_t countOffset = optional + (pe32 ? 92 : 108);
  Put32(file, countOffset, 16);
  if (!items.empty()) {
    // Directory entries are 8 bytes each and follow the 4-byte count; index 2 is the resource
    // directory.
    Put32(file, countOffset + 4 + 2 * 8, kResourceRva);
    Put32(file, countOffset + 8 + 2 * 8, static_cast<uint32_t>(rsrc.size()));
  }
  const size_t section = optional + optionalSize;
  file.replace(section, 5, ".rsrc");
  Put32(file, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(file, section + 12, kResourceRva);
  Put32(file, section + 16, static_cast<uint32_t>(rawSize));
  Put32(file, section + 20, kHeadersSize);
  Put32(file, section + 36, 0x40000040);  // initialised data, readable
  std::copy(rsrc.begin(), rsrc.end(), file.begin() + kHeadersSize);

  if (layout) {
    layout->peOffset = pe;
    layout->optionalOffset = optional;
    layout->sectionOffset = section;
    layout->resourceOffset = kHeadersSize;
    layout->typeEntry = root + 16;
    // Refers to an entry only when there are at least two types; with one, offset 24 is already
    // the first type's directory.
    layout->secondTypeEntry = root + 24;
    layout->nameDirectory = typeDirectories.empty() ? 0 : typeDirectories[0];
    layout->nameEntry = layout->nameDirectory + 16;
    layout->languageDirectory = languageDirectories.empty() ? 0 : languageDirectories[0];
    layout->languageEntry = layout->languageDirectory + 16;
    layout->dataEntry = dataEntries.empty() ? 0 : dataEntries[0];
  }
  return file;
}

}  // namespace testing
}  // namespace platform
