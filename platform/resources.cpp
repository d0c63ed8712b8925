// Modules and resources: our own PE reader for data-file modules, the
// layer's system modules and the process's ELF objects.
//
// The PE reader takes the whole file into memory and checks it completely
// before a handle exists: the DOS header and its e_lfanew, the "PE\0\0"
// signature, the COFF header, the optional header (PE32 or PE32+) with its
// data directories, the section table, and then every directory, entry,
// name and data entry of the resource tree, each offset and size against
// the bytes that really exist. What comes out is an index (types, names,
// languages, and for each resource its offset and size in the file), so no
// lookup afterwards ever parses raw bytes again.
//
// The resource tree has exactly three levels (type, name, language), so the
// walk is bounded in depth by its structure: a subdirectory where a data
// entry must be (or the reverse) is a fault. A directory reached twice (a
// loop, or two entries sharing one subtree, which no resource compiler
// writes) is refused too, and the entries of all directories together may not
// exceed what the resource section could hold, so a crafted file can neither
// loop nor make the walk explode.
#include "platform/resources.h"

#include "platform/buffers_internal.h"
#include "platform/diagnostics.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/exports.h"
#include "platform/descriptors.h"
#include "platform/paths.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- Texts -----------------------------------------------------------------

std::wstring UpperCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// --- Little-endian reads over the file's bytes -------------------------------

// Every read goes through a range check first; these only assemble bytes.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Dword(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// True when [offset, offset + length) lies within `size` bytes; written so
// that no sum can overflow.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// --- The index of a data-file module ------------------------------------------

// A type or name: a number, or a text kept in upper case.
struct ResourceKey {
  bool isId = true;
  WORD id = 0;
  std::wstring name;
};

struct ResourceLeaf {
  WORD language;
  uint32_t offset;  // in the file's bytes
  uint32_t size;
};

struct ResourceName {
  ResourceKey key;
  size_t firstLeaf;  // the languages, in directory order, in the module's leaf table
  size_t leafCount;
};

struct ResourceType {
  ResourceKey key;
  std::vector<ResourceName> names;
};

struct Image {
  std::vector<uint8_t> bytes;
  bool hasResources = false;
  std::vector<ResourceType> types;
  std::vector<ResourceLeaf> leaves;
};

struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
};

// Builds the index of one PE file, or says what is wrong with it.
class PeReader {
 public:
  PeReader(const std::vector<uint8_t>& bytes, Image& image) : bytes_(bytes), image_(image) {}

  bool Read(std::string& fault) {
    if (!ReadHeaders()) {
      fault = fault_;
      return false;
    }
    if (resourceRva_ == 0 || resourceSize_ == 0) return true;
    if (!MapResourceDirectory() || !ReadDirectory(0, 0, nullptr)) {
      fault = fault_;
      return false;
    }
    image_.hasResources = true;
    return true;
  }

 private:
  static constexpr uint32_t kDosHeaderSize = 64;
  static constexpr uint32_t kCoffHeaderSize = 20;
  static constexpr uint32_t kSectionHeaderSize = 40;
  static constexpr uint32_t kMaxSections = 96;  // the PE format's own limit
  static constexpr uint32_t kResourceDirectoryIndex = 2;
  static constexpr uint32_t kDirectorySize = 16;
  static constexpr uint32_t kEntrySize = 8;
  static constexpr uint32_t kDataEntrySize = 16;
  static constexpr uint32_t kHighBit = 0x80000000u;

  bool Fail(const std::string& fault) {
    fault_ = fault;
    return false;
  }

  bool ReadHeaders() {
    const uint64_t size = bytes_.size();
    if (size < kDosHeaderSize) return Fail("the file is shorter than a DOS header (" + std::to_string(size) + " bytes)");
    if (bytes_[0] != 'M' || bytes_[1] != 'Z') return Fail("no MZ signature: not a PE file");
    const uint32_t peOffset = Dword(&bytes_[0x3C]);
    if (!Fits(peOffset, 4 + kCoffHeaderSize, size)) {
      return Fail("the PE header offset " + Hex(peOffset) + " lies past the end of the file (" +
                  std::to_string(size) + " bytes)");
    }
    const uint8_t* pe = &bytes_[peOffset];
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return Fail("no PE signature at " + Hex(peOffset));
    const uint8_t* coff = pe + 4;
    const uint32_t sectionCount = Word(coff + 2);
    const uint32_t optionalSize = Word(coff + 16);
    const uint64_t optionalOffset = uint64_t{peOffset} + 4 + kCoffHeaderSize;
    if (sectionCount > kMaxSections) return Fail(std::to_string(sectionCount) + " sections (at most 96 are allowed)");
    if (!Fits(optionalOffset, optionalSize, size)) return Fail("the optional header runs past the end of the file");
    if (optionalSize < 2) return Fail("the optional header is too small (" + std::to_string(optionalSize) + " bytes)");

    const uint8_t* optional = &bytes_[optionalOffset];
    const uint16_t magic = Word(optional);
    uint32_t countOffset;  // of NumberOfRvaAndSizes; the data directories follow it
    if (magic == 0x10B) {
      countOffset = 92;  // PE32
    } else if (magic == 0x20B) {
      countOffset = 108;  // PE32+
    } else {
      return Fail("unknown optional header magic " + Hex(magic));
    }
    if (optionalSize < countOffset + 4) return Fail("the optional header is too small for its data directories");
    const uint32_t directoryCount = Dword(optional + countOffset);
    // Windows reads at most 16 directories, whatever the count claims.
    const uint32_t usedDirectories = std::min<uint32_t>(directoryCount, 16);
    if (uint64_t{countOffset} + 4 + uint64_t{usedDirectories} * 8 > optionalSize) {
      return Fail(std::to_string(directoryCount) + " data directories do not fit in the optional header");
    }
    if (usedDirectories > kResourceDirectoryIndex) {
      const uint8_t* directory = optional + countOffset + 4 + kResourceDirectoryIndex * 8;
      resourceRva_ = Dword(directory);
      resourceSize_ = Dword(directory + 4);
    }

    const uint64_t sectionTable = optionalOffset + optionalSize;
    if (!Fits(sectionTable, uint64_t{sectionCount} * kSectionHeaderSize, size)) {
      return Fail("the section table runs past the end of the file");
    }
    for (uint32_t i = 0; i < sectionCount; ++i) {
      const uint8_t* header = &bytes_[sectionTable + uint64_t{i} * kSectionHeaderSize];
      Section section{Dword(header + 12), Dword(header + 16), Dword(header + 20)};
      if (section.rawSize != 0 && !Fits(section.rawOffset, section.rawSize, size)) {
        return Fail("section " + std::to_string(i + 1) + " (" + SectionName(header) + ") has raw data at " +
                    Hex(section.rawOffset) + " of " + Hex(section.rawSize) + " bytes, past the end of the file (" +
                    std::to_string(size) + " bytes)");
      }
      sections_.push_back(section);
    }
    return true;
  }

  static std::string SectionName(const uint8_t* header) {
    std::string name;
    for (int i = 0; i < 8 && header[i] != 0; ++i) name += (header[i] >= 0x20 && header[i] < 0x7F) ? char(header[i]) : '?';
    return name;
  }

  // The file offset of `length` bytes at an address of the image, when they
  // lie wholly in one section's raw data.
  bool MapRva(uint32_t rva, uint32_t length, uint64_t& fileOffset) const {
    for (const Section& section : sections_) {
      if (rva < section.virtualAddress) continue;
      const uint64_t within = uint64_t{rva} - section.virtualAddress;
      if (within >= section.rawSize && !(within == section.rawSize && length == 0)) continue;
      if (!Fits(within, length, section.rawSize)) return false;
      fileOffset = section.rawOffset + within;
      return true;
    }
    return false;
  }

  bool MapResourceDirectory() {
    for (const Section& section : sections_) {
      if (resourceRva_ < section.virtualAddress) continue;
      const uint64_t within = uint64_t{resourceRva_} - section.virtualAddress;
      if (within >= section.rawSize) continue;
      // The tree may not claim more than the section really holds; the
      // directory size of the header bounds it too.
      resourceOffset_ = section.rawOffset + within;
      resourceLength_ = std::min<uint64_t>(resourceSize_, section.rawSize - within);
      entryBudget_ = resourceLength_ / kEntrySize;
      return true;
    }
    return Fail("the resource directory at " + Hex(resourceRva_) + " lies in no section's data");
  }

  const uint8_t* At(uint64_t offset) const { return &bytes_[resourceOffset_ + offset]; }

  bool ReadKey(uint32_t rawName, uint32_t level, ResourceKey& key) {
    if ((rawName & kHighBit) == 0) {
      key.isId = true;
      key.id = static_cast<WORD>(rawName);
      return true;
    }
    if (level == 2) return Fail("a language entry carries a name instead of a number");
    const uint32_t offset = rawName & ~kHighBit;
    if (!Fits(offset, 2, resourceLength_)) return Fail("a resource name at " + Hex(offset) + " lies past the resource data");
    const uint32_t units = Word(At(offset));
    if (!Fits(uint64_t{offset} + 2, uint64_t{units} * 2, resourceLength_)) {
      return Fail("the resource name at " + Hex(offset) + " (" + std::to_string(units) +
                  " characters) runs past the resource data");
    }
    std::wstring name;
    if (units > 0) name = platform::DecodeUtf16Le(At(uint64_t{offset} + 2), units, platform::LoneSurrogate::kReplace);
    key.isId = false;
    key.name = UpperCase(name);
    return true;
  }

  // Level 0 lists types, 1 the names of a type, 2 the languages of a name.
  bool ReadDirectory(uint32_t offset, uint32_t level, ResourceType* type) {
    if (!Fits(offset, kDirectorySize, resourceLength_)) {
      return Fail("a resource directory at " + Hex(offset) + " lies past the resource data (" +
                  std::to_string(resourceLength_) + " bytes)");
    }
    if (!visited_.insert(offset).second) return Fail("the resource directory at " + Hex(offset) + " is reached twice (a loop)");
    const uint32_t count = uint32_t{Word(At(offset + 12))} + Word(At(offset + 14));
    if (!Fits(uint64_t{offset} + kDirectorySize, uint64_t{count} * kEntrySize, resourceLength_)) {
      return Fail("the " + std::to_string(count) + " entries of the resource directory at " + Hex(offset) +
                  " run past the resource data");
    }
    if (count > entryBudget_) return Fail("the resource directories hold more entries than the resource data can");
    entryBudget_ -= count;

    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = uint64_t{offset} + kDirectorySize + uint64_t{i} * kEntrySize;
      const uint32_t rawName = Dword(At(entry));
      const uint32_t target = Dword(At(entry + 4));
      const bool isDirectory = (target & kHighBit) != 0;
      ResourceKey key;
      if (!ReadKey(rawName, level, key)) return false;
      if (level < 2) {
        if (!isDirectory) return Fail("the resource entry at " + Hex(entry) + " points to data where a directory belongs");
        if (level == 0) {
          image_.types.push_back(ResourceType{key, {}});
          // Index, not pointer: the vector may still grow.
          const size_t index = image_.types.size() - 1;
          if (!ReadDirectory(target & ~kHighBit, 1, &image_.types[index])) return false;
        } else {
          type->names.push_back(ResourceName{key, image_.leaves.size(), 0});
          const size_t index = type->names.size() - 1;
          if (!ReadDirectory(target & ~kHighBit, 2, nullptr)) return false;
          type->names[index].leafCount = image_.leaves.size() - type->names[index].firstLeaf;
        }
        continue;
      }
      if (isDirectory) return Fail("the language entry at " + Hex(entry) + " points to a directory instead of data");
      if (!ReadDataEntry(target, key.id)) return false;
    }
    return true;
  }

  bool ReadDataEntry(uint32_t offset, WORD language) {
    if (!Fits(offset, kDataEntrySize, resourceLength_)) {
      return Fail("a resource data entry at " + Hex(offset) + " lies past the resource data");
    }
    const uint32_t rva = Dword(At(offset));
    const uint32_t size = Dword(At(offset + 4));
    uint64_t fileOffset = 0;
    if (!MapRva(rva, size, fileOffset)) {
      return Fail("the resource data entry at " + Hex(offset) + " names " + Hex(size) + " bytes at " + Hex(rva) +
                  ", outside the file's section data");
    }
    image_.leaves.push_back(ResourceLeaf{language, static_cast<uint32_t>(fileOffset), size});
    return true;
  }

  const std::vector<uint8_t>& bytes_;
  Image& image_;
  std::string fault_;
  std::vector<Section> sections_;
  uint32_t resourceRva_ = 0;
  uint32_t resourceSize_ = 0;
  uint64_t resourceOffset_ = 0;
  uint64_t resourceLength_ = 0;
  uint64_t entryBudget_ = 0;
  std::set<uint32_t> visited_;
};

// --- Loading a file ------------------------------------------------------------

// Data files beyond this size are refused rather than read into memory:
// no resource module comes anywhere near it.
constexpr uint64_t kMaxModuleFile = 512ull << 20;

// Reads and checks a PE file. On failure the last error is set and, for a
// file that is there but unusable, a diagnostic line names it and the fault.
std::unique_ptr<Image> LoadImage(const char* function, const std::wstring& path, DWORD missingError) {
  std::string linuxPath;
  if (!platform::WindowsPathToLinux(path, linuxPath)) return nullptr;
  const platform::UniqueFd file(open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.Get();
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      SetLastError(missingError);
    } else {
      platform::SetLastErrorFromErrno(error);
    }
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    platform::SetLastErrorFromErrno();
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string name = platform::EncodeUtf8(path);
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxModuleFile) {
    platform::ReportDiagnostic((std::string(function) + ": " + name + " is not a module file of a usable size").c_str());
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }

  auto image = std::make_unique<Image>();
  image->bytes.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < image->bytes.size()) {
    const ssize_t n = read(fd, image->bytes.data() + done, image->bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::SetLastErrorFromErrno();
      return nullptr;
    }
    if (n == 0) break;  // the file shrank meanwhile: check what is there
    done += static_cast<size_t>(n);
  }
  image->bytes.resize(done);

  std::string fault;
  PeReader reader(image->bytes, *image);
  if (!reader.Read(fault)) {
    platform::ReportDiagnostic((std::string(function) + ": " + name + " is not a valid module: " + fault).c_str());
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return image;
}

// --- Lookups in an index ---------------------------------------------------------

// A type or name as a caller passes it: a number, "#number", or a text.
ResourceKey KeyOf(LPCWSTR value) {
  ResourceKey key;
  if (IS_INTRESOURCE(value)) {
    key.id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(value));
    return key;
  }
  if (value[0] == L'#' && value[1] != L'\0') {
    unsigned long number = 0;
    const wchar_t* p = value + 1;
    while (*p >= L'0' && *p <= L'9' && number <= 0xFFFF) number = number * 10 + static_cast<unsigned long>(*p++ - L'0');
    if (*p == L'\0' && number <= 0xFFFF) {
      key.id = static_cast<WORD>(number);
      return key;
    }
  }
  key.isId = false;
  key.name = UpperCase(value);
  return key;
}

bool SameKey(const ResourceKey& a, const ResourceKey& b) {
  return a.isId == b.isId && (a.isId ? a.id == b.id : a.name == b.name);
}

const ResourceType* FindType(const Image& image, LPCWSTR type) {
  const ResourceKey key = KeyOf(type);
  for (const ResourceType& entry : image.types) {
    if (SameKey(entry.key, key)) return &entry;
  }
  return nullptr;
}

const ResourceName* FindName(const ResourceType& type, LPCWSTR name) {
  const ResourceKey key = KeyOf(name);
  for (const ResourceName& entry : type.names) {
    if (SameKey(entry.key, key)) return &entry;
  }
  return nullptr;
}

// The leaf of the lowest language that `accept` takes, or null.
template <typename Accept>
const ResourceLeaf* LowestLanguage(const Image& image, const ResourceName& name, Accept accept) {
  const ResourceLeaf* best = nullptr;
  for (size_t i = 0; i < name.leafCount; ++i) {
    const ResourceLeaf& leaf = image.leaves[name.firstLeaf + i];
    if (accept(leaf.language) && (best == nullptr || leaf.language < best->language)) best = &leaf;
  }
  return best;
}

// The requests that ask for no particular language: neutral, the user's and
// the system's default (which the layer does not tell apart from neutral)
// and the invariant language. Other values of the neutral primary language
// (custom locales, the identifier of an unknown locale name) match only
// themselves, so a caller's next preferred language gets its turn.
bool IsUnspecifiedLanguage(WORD language) {
  return language == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL) || language == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) ||
         language == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT) || language == MAKELANGID(LANG_INVARIANT, SUBLANG_NEUTRAL);
}

// The language order described in the header.
const ResourceLeaf* FindLanguage(const Image& image, const ResourceName& name, WORD language) {
  const ResourceLeaf* found = LowestLanguage(image, name, [&](WORD l) { return l == language; });
  if (found) return found;
  const WORD primary = PRIMARYLANGID(language);
  if (primary != LANG_NEUTRAL && primary != LANG_INVARIANT) {
    found = LowestLanguage(image, name, [&](WORD l) { return l == MAKELANGID(primary, SUBLANG_NEUTRAL); });
    if (found) return found;
    return LowestLanguage(image, name, [&](WORD l) { return PRIMARYLANGID(l) == primary; });
  }
  if (!IsUnspecifiedLanguage(language)) return nullptr;
  bool (*const fallbacks[])(WORD) = {
      [](WORD l) { return PRIMARYLANGID(l) == LANG_NEUTRAL; },
      [](WORD l) { return PRIMARYLANGID(l) == LANG_INVARIANT; },
      [](WORD l) { return l == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US); },
      [](WORD) { return true; },
  };
  for (const auto accept : fallbacks) {
    found = LowestLanguage(image, name, accept);
    if (found) return found;
  }
  return nullptr;
}

// The resources of a type, setting the last error as the resource functions
// do when the image has none or none of that type.
const ResourceType* TypeEntryOf(const Image& image, LPCWSTR type) {
  if (!image.hasResources) return platform::FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, nullptr);
  const ResourceType* typeEntry = FindType(image, type);
  if (!typeEntry) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return typeEntry;
}

// The same for the resources of a name of that type.
const ResourceName* NameEntryOf(const Image& image, LPCWSTR type, LPCWSTR name) {
  const ResourceType* typeEntry = TypeEntryOf(image, type);
  if (!typeEntry) return nullptr;
  const ResourceName* nameEntry = FindName(*typeEntry, name);
  if (!nameEntry) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nameEntry;
}

// Finds a resource, setting the last error as FindResourceExW does.
const ResourceLeaf* FindLeaf(const Image& image, LPCWSTR type, LPCWSTR name, WORD language) {
  const ResourceName* nameEntry = NameEntryOf(image, type, name);
  if (!nameEntry) return nullptr;
  const ResourceLeaf* leaf = FindLanguage(image, *nameEntry, language);
  if (!leaf) SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
  return leaf;
}

// --- The module table -------------------------------------------------------------

enum class ModuleKind { DataFile, System };

struct Module {
  ModuleKind kind;
  std::wstring systemName;  // system modules: the name as GetProcAddress passes it on
  std::unique_ptr<Image> image;  // data files
};

// Data-file and system-module handles. The ELF objects are not listed: they
// are recognised by their addresses.
struct ModuleTable {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<Module>> modules;
  std::map<std::wstring, uintptr_t> systemHandles;  // by normalised name
  uintptr_t nextSerial = 1;
};

// The table is built in place and never destroyed: destructors of other
// static objects (a program's branding instance, say) free their modules
// at exit, after a destroyed table would already be gone.
ModuleTable& Table() {
  alignas(ModuleTable) static unsigned char storage[sizeof(ModuleTable)];
  static ModuleTable* const table = ::new (storage) ModuleTable();
  return *table;
}

// Handle values: far below any mapping, 64 KB apart, the low bits telling
// the kind (1: data file, as Windows marks them; 2: system module). ELF
// objects' handles are their page-aligned load addresses.
constexpr uintptr_t kDataFileTag = 1;
constexpr uintptr_t kSystemTag = 2;

HMODULE AddModule(std::shared_ptr<Module> module, uintptr_t tag) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const uintptr_t value = (table.nextSerial++ << 16) | tag;
  table.modules[value] = std::move(module);
  return reinterpret_cast<HMODULE>(value);
}

std::shared_ptr<Module> FindModule(HMODULE handle) {
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto found = table.modules.find(reinterpret_cast<uintptr_t>(handle));
  return found == table.modules.end() ? nullptr : found->second;
}

std::wstring NormalisedSystemName(const std::wstring& name) {
  std::wstring lower;
  for (const wchar_t c : name) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, L".dll") != 0) lower += L".dll";
  return lower;
}

// The handle of a system module, made on first use and kept: the layer's
// system modules are never unloaded.
HMODULE SystemModuleHandle(const std::wstring& name) {
  const std::wstring key = NormalisedSystemName(name);
  ModuleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto found = table.systemHandles.find(key);
  if (found != table.systemHandles.end()) return reinterpret_cast<HMODULE>(found->second);
  auto module = std::make_shared<Module>();
  module->kind = ModuleKind::System;
  module->systemName = key;
  const uintptr_t value = (table.nextSerial++ << 16) | kSystemTag;
  table.modules[value] = std::move(module);
  table.systemHandles[key] = value;
  return reinterpret_cast<HMODULE>(value);
}

// The load address of the program itself: the object that holds its
// program headers.
uintptr_t ProgramBase() {
  static const uintptr_t base = [] {
    Dl_info info;
    const unsigned long headers = getauxval(AT_PHDR);
    if (headers == 0 || dladdr(reinterpret_cast<void*>(headers), &info) == 0) return uintptr_t{0};
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
  }();
  return base;
}

// True when the handle is the load address of an ELF object of the process.
bool IsElfModule(HMODULE handle) {
  if (handle == nullptr) return false;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(handle), &info) == 0) return false;
  return reinterpret_cast<uintptr_t>(info.dli_fbase) == reinterpret_cast<uintptr_t>(handle);
}

// The data-file module behind a handle for the resource functions, with the
// last error set as Windows sets it when there is none.
std::shared_ptr<Module> ResourceModule(HMODULE handle) {
  if (handle == nullptr) handle = reinterpret_cast<HMODULE>(ProgramBase());
  std::shared_ptr<Module> module = FindModule(handle);
  if (module && module->kind == ModuleKind::DataFile) return module;
  // The program, its libraries and the system modules hold no PE resources.
  SetLastError(module || IsElfModule(handle) ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_HANDLE);
  return nullptr;
}

const ResourceLeaf* LeafOf(const Module& module, HRSRC resource) {
  const std::vector<ResourceLeaf>& leaves = module.image->leaves;
  const uintptr_t address = reinterpret_cast<uintptr_t>(resource);
  const uintptr_t first = reinterpret_cast<uintptr_t>(leaves.data());
  if (leaves.empty() || address < first) return nullptr;
  const uintptr_t offset = address - first;
  if (offset % sizeof(ResourceLeaf) != 0 || offset / sizeof(ResourceLeaf) >= leaves.size()) return nullptr;
  return &leaves[offset / sizeof(ResourceLeaf)];
}

// What an enumeration callback receives for a key: a number or a text that
// stays valid during the call.
LPWSTR KeyArgument(const ResourceKey& key, std::wstring& storage) {
  if (key.isId) return MAKEINTRESOURCEW(key.id);
  storage = key.name;
  return &storage[0];
}

bool LinuxPathOfElfObject(HMODULE handle, std::string& path) {
  if (reinterpret_cast<uintptr_t>(handle) == ProgramBase()) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return false;
    path.assign(buffer.data(), static_cast<size_t>(n));
    return true;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(handle), &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return false;
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return false;
  path = resolved;
  std::free(resolved);
  return true;
}

DWORD CopyModuleName(const std::wstring& name, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (name.size() < size) {
    platform::CopyWithNul(name, buffer);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
  }
  std::copy(name.begin(), name.begin() + (size - 1), buffer);
  buffer[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;

}  // namespace

// --- Modules -------------------------------------------------------------------------

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (fileName == nullptr || fileName[0] == L'\0' || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags == 0) {
    if (platform::IsSystemModule(fileName)) return SystemModuleHandle(fileName);
    platform::FailUnsupported("LoadLibraryExW", "loading code from a module other than a system module",
                              ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if ((flags & ~kDataFileFlags) != 0) {
    platform::FailUnsupported("LoadLibraryExW", "flags other than the data-file loads", ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::unique_ptr<Image> image = LoadImage("LoadLibraryExW", fileName, ERROR_MOD_NOT_FOUND);
  if (!image) return nullptr;
  auto module = std::make_shared<Module>();
  module->kind = ModuleKind::DataFile;
  module->image = std::move(image);
  const HMODULE handle = AddModule(std::move(module), kDataFileTag);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

namespace {

// The shared libraries LoadLibraryW opened, by load address, with the
// handle their exports are found through.
struct SharedLibraries {
  std::mutex mutex;
  std::map<uintptr_t, void*> opened;
};

SharedLibraries& Libraries() {
  static SharedLibraries* libraries = new SharedLibraries;  // never unloaded
  return *libraries;
}

void* OpenedLibrary(HMODULE module) {
  SharedLibraries& libraries = Libraries();
  std::lock_guard<std::mutex> lock(libraries.mutex);
  const auto found = libraries.opened.find(reinterpret_cast<uintptr_t>(module));
  return found == libraries.opened.end() ? nullptr : found->second;
}

// Where a library's name leads: a path as given (Windows form), a bare name
// in the program's own directory, as Windows searches first. A name ending
// in ".dll" that is no file stands for the Linux library "lib<name>.so"
// beside it.
std::string SharedLibraryPath(const std::wstring& name) {
  std::string path;
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (!platform::WindowsPathToLinux(name, path)) return std::string();
  } else {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    std::string program(buffer.data(), static_cast<size_t>(n));
    path = program.substr(0, program.rfind('/') + 1) + platform::EncodeUtf8(name);
  }
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return path;
  const size_t slash = path.rfind('/') + 1;
  std::string stem = path.substr(slash);
  if (stem.size() > 4) {
    std::string ending = stem.substr(stem.size() - 4);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == ".dll") return path.substr(0, slash) + "lib" + stem.substr(0, stem.size() - 4) + ".so";
  }
  return path;
}

bool IsElfFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[4] = {};
  return fd.Valid() && read(fd.Get(), magic, sizeof magic) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

typedef BOOL (*DllEntryPoint)(HMODULE instance, DWORD reason, LPVOID reserved);
constexpr DWORD kProcessAttach = 1;

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (platform::IsSystemModule(fileName)) return SystemModuleHandle(fileName);
  const std::string path = SharedLibraryPath(fileName);
  // Only a Linux library can be one: a Windows module's code never runs
  // here, so it counts as missing.
  if (path.empty() || !IsElfFile(path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    platform::ReportDiagnostic(("LoadLibraryW: " + path + ": " + (why ? why : "cannot be loaded")).c_str());
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // The load address, which is the module's handle as for every ELF object.
  HMODULE module = nullptr;
  if (void* anySymbol = dlsym(library, "DllMain")) {
    Dl_info where;
    if (dladdr(anySymbol, &where) != 0) module = reinterpret_cast<HMODULE>(where.dli_fbase);
  }
  if (module == nullptr) {
    platform::FailUnsupported("LoadLibraryW", "a library without a DllMain", ERROR_NOT_SUPPORTED);
    dlclose(library);
    return nullptr;
  }
  bool first;
  {
    SharedLibraries& libraries = Libraries();
    std::lock_guard<std::mutex> lock(libraries.mutex);
    first = libraries.opened.emplace(reinterpret_cast<uintptr_t>(module), library).second;
  }
  if (!first) {
    dlclose(library);  // the count stays with the first load
  } else {
    const auto entry = reinterpret_cast<DllEntryPoint>(dlsym(library, "DllMain"));
    if (!entry(module, kProcessAttach, nullptr)) {
      SetLastError(ERROR_DLL_INIT_FAILED);
      return nullptr;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  ModuleTable& table = Table();
  std::shared_ptr<Module> released;  // destroyed after the lock is left
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.modules.find(reinterpret_cast<uintptr_t>(module));
    if (found != table.modules.end()) {
      if (found->second->kind == ModuleKind::System) return TRUE;
      released = std::move(found->second);
      table.modules.erase(found);
      return TRUE;
    }
  }
  if (IsElfModule(module)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (IS_INTRESOURCE(procName)) {
    platform::FailUnsupported("GetProcAddress", "an export by ordinal", ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const std::shared_ptr<Module> found = FindModule(module);
  if (!found && !IsElfModule(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (found && found->kind == ModuleKind::System) {
    if (const FARPROC address = platform::FindSystemExport(found->systemName.c_str(), procName)) return address;
  }
  if (void* library = found ? nullptr : OpenedLibrary(module)) {
    if (void* address = dlsym(library, procName)) return reinterpret_cast<FARPROC>(address);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(ProgramBase());
  if (platform::IsSystemModule(moduleName)) return SystemModuleHandle(moduleName);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  constexpr DWORD kKnown =
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (module == nullptr || (flags & ~kKnown) != 0 ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    if (module) *module = nullptr;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    *module = GetModuleHandleW(moduleName);
    return *module != nullptr;
  }
  Dl_info info;
  if (moduleName == nullptr || dladdr(reinterpret_cast<const void*>(moduleName), &info) == 0) {
    *module = nullptr;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  *module = reinterpret_cast<HMODULE>(info.dli_fbase);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (module == nullptr) module = reinterpret_cast<HMODULE>(ProgramBase());
  if (const std::shared_ptr<Module> found = FindModule(module)) {
    if (found->kind == ModuleKind::System) {
      const std::wstring windows = platform::WindowsDirectory();
      if (windows.empty()) return 0;
      return CopyModuleName(windows + L"\\system32\\" + found->systemName, fileName, size);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);  // data files are not in the loader's list
    return 0;
  }
  std::string linuxPath;
  if (!IsElfModule(module) || !LinuxPathOfElfObject(module, linuxPath)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::wstring windowsPath;
  if (!platform::LinuxPathToWindows(linuxPath, windowsPath)) return 0;
  return CopyModuleName(windowsPath, fileName, size);
}

// --- Resources -------------------------------------------------------------------------

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  const std::shared_ptr<Module> found = ResourceModule(module);
  if (!found) return nullptr;
  const ResourceLeaf* leaf = FindLeaf(*found->image, type, name, language);
  // The leaf lives in the module's index, which never changes until the
  // module is freed: its address is the resource handle.
  return reinterpret_cast<HRSRC>(const_cast<ResourceLeaf*>(leaf));
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return FindResourceExW(module, type, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
}

BOOL EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  const std::shared_ptr<Module> found = ResourceModule(module);
  if (!found) return FALSE;
  const ResourceType* typeEntry = TypeEntryOf(*found->image, type);
  if (!typeEntry) return FALSE;
  for (const ResourceName& name : typeEntry->names) {
    std::wstring storage;
    if (!callback(module, type, KeyArgument(name.key, storage), param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL EnumResourceLanguagesW(HMODULE module, LPCWSTR type, LPCWSTR name, ENUMRESLANGPROCW callback, LONG_PTR param) {
  const std::shared_ptr<Module> found = ResourceModule(module);
  if (!found) return FALSE;
  const Image& image = *found->image;
  const ResourceName* nameEntry = NameEntryOf(image, type, name);
  if (!nameEntry) return FALSE;
  for (size_t i = 0; i < nameEntry->leafCount; ++i) {
    if (!callback(module, type, name, image.leaves[nameEntry->firstLeaf + i].language, param)) {
      SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
      return FALSE;
    }
  }
  return TRUE;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  const std::shared_ptr<Module> found = ResourceModule(module);
  if (!found) return nullptr;
  const ResourceLeaf* leaf = LeafOf(*found, resource);
  if (!leaf) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The bytes belong to the module, which the handle table keeps alive until
  // FreeLibrary.
  return found->image->bytes.data() + leaf->offset;
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  const std::shared_ptr<Module> found = ResourceModule(module);
  if (!found) return 0;
  const ResourceLeaf* leaf = LeafOf(*found, resource);
  if (!leaf) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return leaf->size;
}

// --- Version information -------------------------------------------------------------

namespace {

// The version resource of a file, read without making a module handle.
bool ReadVersionResource(const char* function, LPCWSTR fileName, std::unique_ptr<Image>& image,
                         const ResourceLeaf*& leaf) {
  if (fileName == nullptr || fileName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  image = LoadImage(function, fileName, ERROR_FILE_NOT_FOUND);
  if (!image) return false;
  leaf = FindLeaf(*image, RT_VERSION, MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  if (leaf && leaf->size == 0) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  return leaf != nullptr;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle) *handle = 0;
  std::unique_ptr<Image> image;
  const ResourceLeaf* leaf = nullptr;
  if (!ReadVersionResource("GetFileVersionInfoSizeW", fileName, image, leaf)) return 0;
  SetLastError(ERROR_SUCCESS);
  return leaf->size;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (data == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::unique_ptr<Image> image;
  const ResourceLeaf* leaf = nullptr;
  if (!ReadVersionResource("GetFileVersionInfoW", fileName, image, leaf)) return FALSE;
  std::memcpy(data, image->bytes.data() + leaf->offset, std::min<DWORD>(length, leaf->size));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
