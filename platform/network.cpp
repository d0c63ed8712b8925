/*
 * Builds the adapter list of GetAdaptersInfo from the kernel's interface directories. ListAdapters
 * chooses the directory, lets ReadAdapter accept or refuse each entry, and sorts what remains;
 * GetAdaptersInfo then lays the result out in the caller's buffer. Nothing is cached, so a call
 * that asks for the size and the call that follows each read the directories afresh and can see
 * different adapters.
 */
#include "platform/network.h"

#include "platform/errors.h"
#include "platform/root.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kNetworkClass = "/sys/class/net";
// addr_assign_type: the address the hardware was made with.
constexpr long kPermanentAddress = 0;

// Index 0 and type MIB_IF_TYPE_OTHER stay in place when the matching attribute can't be used.
struct Adapter {
  std::string name;
  std::vector<BYTE> address;
  DWORD index = 0;
  UINT type = MIB_IF_TYPE_OTHER;
};

std::string NetworkClassDirectory() {
  const std::string override = platform::MachineRootFile(platform::kNetworkClassOverride);
  struct stat info;
  if (stat(override.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return override;
  return kNetworkClass;
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The first line of a sysfs attribute, without its line end; false when it
// can't be read (sysfs refuses reads of some attributes of a downed link).
bool ReadAttribute(const std::string& path, std::string& value) {
  std::ifstream file(path);
  // An empty file fails here, but a file holding just a line end succeeds with an empty value.
  if (!file || !std::getline(file, value)) return false;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return true;
}

// The whole text must be a decimal number: "12x" is refused, though value has been overwritten
// with 12 by then. Without the check for empty text, strtol would stop at the NUL at once and
// report a valid 0, which for addr_assign_type means a permanent address.
bool ReadNumber(const std::string& path, long& value) {
  std::string text;
  if (!ReadAttribute(path, text) || text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff": two hex digits per byte, separated by colons.
bool ParseHardwareAddress(const std::string& text, std::vector<BYTE>& bytes) {
  // "0a:ff" gives 0 * 16 + 10 = 10, steps over the colon, then gives 15 * 16 + 15 = 255. A lone
  // digit, another separator, a trailing colon and an empty text are refused; bytes may then hold
  // the part already parsed.
  bytes.clear();
  for (size_t i = 0; i < text.size();) {
    if (i + 1 >= text.size()) return false;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<BYTE>(high * 16 + low));
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return false;
      ++i;
      if (i == text.size()) return false;
    }
  }
  return !bytes.empty();
}

// On false the adapter may be partly filled, so the caller has to discard it.
bool ReadAdapter(const std::string& directory, const std::string& name, Adapter& adapter) {
  const std::string base = directory + "/" + name + "/";
  if (!Exists(base + "device")) return false;
  long assignType = -1;
  if (!ReadNumber(base + "addr_assign_type", assignType) || assignType != kPermanentAddress) return false;
  std::string address;
  if (!ReadAttribute(base + "address", address) || !ParseHardwareAddress(address, adapter.address)) return false;
  if (std::all_of(adapter.address.begin(), adapter.address.end(), [](BYTE b) { return b == 0; })) return false;
  // Keeps the address within the Address field of IP_ADAPTER_INFO; the memcpy in GetAdaptersInfo
  // relies on this limit. A 20-byte address keeps its first 8 bytes.
  if (adapter.address.size() > MAX_ADAPTER_ADDRESS_LENGTH) adapter.address.resize(MAX_ADAPTER_ADDRESS_LENGTH);
  adapter.name = name;
  long index = 0;
  if (ReadNumber(base + "ifindex", index) && index > 0) adapter.index = static_cast<DWORD>(index);
  long arpType = 0;
  // ARPHRD_ETHER; a wireless card is an Ethernet device with a wireless side.
  if (ReadNumber(base + "type", arpType) && arpType == 1)
    adapter.type = Exists(base + "wireless") || Exists(base + "phy80211") ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
  return true;
}

std::vector<Adapter> ListAdapters() {
  std::vector<Adapter> adapters;
  const std::string directory = NetworkClassDirectory();
  DIR* list = opendir(directory.c_str());
  if (!list) return adapters;
  while (const dirent* entry = readdir(list)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Declared inside the loop so that no value from a refused entry carries over to the next.
    Adapter adapter;
    if (ReadAdapter(directory, name, adapter)) adapters.push_back(adapter);
  }
  closedir(list);
  // readdir promises no order. Names compare character by character, so eth10 comes before eth2.
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.name < b.name; });
  return adapters;
}

// Cuts a long name to leave room for the NUL. The capacity must be at least 1, or capacity - 1
// would wrap around.
void CopyName(const std::string& name, char* out, size_t capacity) {
  const size_t length = std::min(name.size(), capacity - 1);
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, PULONG size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = ListAdapters();
  // Tested before the buffer, so a machine without adapters gives ERROR_NO_DATA even to a call
  // that only asks for the size.
  if (adapters.empty()) return ERROR_NO_DATA;
  const ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
  if (!adapterInfo || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  // Clears every field the loop leaves unset, such as the IP lists and lease times.
  std::memset(adapterInfo, 0, needed);
  for (size_t i = 0; i < adapters.size(); ++i) {
    IP_ADAPTER_INFO& info = adapterInfo[i];
    const Adapter& adapter = adapters[i];
    // The links point into the caller's own array, so they do not survive copying the entries
    // elsewhere.
    info.Next = i + 1 < adapters.size() ? &adapterInfo[i + 1] : nullptr;
    info.ComboIndex = adapter.index;
    CopyName(adapter.name, info.AdapterName, sizeof info.AdapterName);
    CopyName(adapter.name, info.Description, sizeof info.Description);
    info.AddressLength = static_cast<UINT>(adapter.address.size());
    std::memcpy(info.Address, adapter.address.data(), adapter.address.size());
    info.Index = adapter.index;
    info.Type = adapter.type;
  }
  return ERROR_SUCCESS;
}
