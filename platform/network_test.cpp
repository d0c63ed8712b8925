/*
 * Checks `GetAdaptersInfo`: which interfaces it lists, what it fills in and how it asks for a
 * larger buffer. `AddInterface` writes a made-up interface as a directory of small text files
 * below the machine root, and `Adapters` then fetches the list with a size query followed by the
 * real call. The exact counts hold only if the root has no interfaces from another test. The last
 * test adds none and looks at the running system, so it checks only what holds on any machine.
 */
#include "platform/network.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The numbers are kept as text because they are written to files as they stand. A null `address`,
// like a null `assignType`, leaves its file out.
struct FakeInterface {
  const char* name;
  const char* address;
  const char* assignType;  // null: no such file
  // Makes an empty `device` directory, the mark by which hardware is told from software
  // interfaces.
  bool hasDevice;
  const char* arpType;
  const char* index;
  bool wireless;
};

// One interface as the kernel describes it, in the machine root's stand-in
// for the interface list.
void AddInterface(const FakeInterface& i) {
  const fs::path directory = fs::path(platform::MachineRootFile(platform::kNetworkClassOverride)) / i.name;
  fs::create_directories(directory);
  if (i.hasDevice) fs::create_directories(directory / "device");
  if (i.wireless) fs::create_directories(directory / "phy80211");
  // The line end is part of the imitation: the kernel ends these values with one, and the reader
  // has to cope with it.
  if (i.address) platform::testing::WriteFileBytes((directory / "address").string(), std::string(i.address) + "\n");
  if (i.assignType)
    platform::testing::WriteFileBytes((directory / "addr_assign_type").string(), std::string(i.assignType) + "\n");
  platform::testing::WriteFileBytes((directory / "type").string(), std::string(i.arpType) + "\n");
  platform::testing::WriteFileBytes((directory / "ifindex").string(), std::string(i.index) + "\n");
}

// The adapters GetAdaptersInfo lists, through the size query as callers do.
std::vector<IP_ADAPTER_INFO> Adapters(DWORD& result) {
  ULONG size = 0;
  result = GetAdaptersInfo(nullptr, &size);
  // Another result, such as ERROR_NO_DATA, goes back through `result` with an empty list.
  if (result != ERROR_BUFFER_OVERFLOW) return {};
  // Elements rather than bytes, for the alignment. The extra one rounds up and keeps the buffer
  // from being empty: a size of exactly two adapters gives three elements.
  std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
  result = GetAdaptersInfo(buffer.data(), &size);
  std::vector<IP_ADAPTER_INFO> list;
  if (result != ERROR_SUCCESS) return list;
  // The copies keep their `Next` pointers into `buffer`, which is gone after the return, so
  // callers must go by position in the vector.
  for (const IP_ADAPTER_INFO* a = buffer.data(); a; a = a->Next) list.push_back(*a);
  return list;
}

std::string AddressOf(const IP_ADAPTER_INFO& adapter) {
  std::string text;
  // Holds the longest piece, a colon and two digits such as ":3c", and the terminator.
  char byte[4];
  for (UINT i = 0; i < adapter.AddressLength; ++i) {
    std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", adapter.Address[i]);
    text += byte;
  }
  return text;
}

TEST(Network, ListsHardwareAdaptersWithPermanentAddressesByName) {
  // Only wlp2s0 and enp3s0 should remain of the eleven. The others lack a device, a usable address
  // or an assign type of "0"; eth7, for one, differs from a good adapter only in having no assign
  // type file.
  const FakeInterface interfaces[] = {
      {"wlp2s0", "3c:22:fb:00:11:22", "0", true, "1", "3", true},
      {"lo", "00:00:00:00:00:00", "0", false, "772", "1", false},
      {"enp3s0", "00:1B:21:AA:BB:CC", "0", true, "1", "2", false},
      {"docker0", "02:42:ac:11:00:01", "3", false, "1", "4", false},
      {"br-lan", "52:54:00:12:34:56", "0", false, "1", "5", false},  // software, though its address looks fixed
      {"veth12ab", "6a:10:de:ad:be:ef", "1", false, "1", "6", false},
      {"tun0", nullptr, "0", false, "65534", "7", false},
      {"enx001122334455", "7a:aa:bb:cc:dd:ee", "3", true, "1", "8", false},  // address set by hand
      {"eth9", "00:00:00:00:00:00", "0", true, "1", "9", false},
      {"eth8", "not-an-address", "0", true, "1", "10", false},
      {"eth7", "00:11:22:33:44:55", nullptr, true, "1", "11", false},
  };
  for (const FakeInterface& i : interfaces) AddInterface(i);

  DWORD result = 0;
  const std::vector<IP_ADAPTER_INFO> list = Adapters(result);
  ASSERT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(list.size(), 2u);
  // Sorted by name: wlp2s0 was added first but comes second.
  EXPECT_STREQ(list[0].AdapterName, "enp3s0");
  EXPECT_STREQ(list[0].Description, "enp3s0");
  // Given in capitals above; the text is made anew from the bytes, in lower case.
  EXPECT_EQ(AddressOf(list[0]), "00:1b:21:aa:bb:cc");
  EXPECT_EQ(list[0].Index, 2u);
  EXPECT_EQ(list[0].ComboIndex, 2u);
  EXPECT_EQ(list[0].Type, static_cast<UINT>(MIB_IF_TYPE_ETHERNET));
  EXPECT_STREQ(list[1].AdapterName, "wlp2s0");
  EXPECT_EQ(AddressOf(list[1]), "3c:22:fb:00:11:22");
  // Both adapters have the type "1" in their files, so it is the `phy80211` directory that makes
  // this one wireless.
  EXPECT_EQ(list[1].Type, static_cast<UINT>(IF_TYPE_IEEE80211));
  // No IP address is reported: the pointer is null and the list's first entry holds empty text.
  EXPECT_EQ(list[1].CurrentIpAddress, nullptr);
  EXPECT_STREQ(list[1].IpAddressList.IpAddress.String, "");
}

TEST(Network, BufferSizeProtocol) {
  AddInterface({"eth0", "00:11:22:33:44:55", "0", true, "1", "2", false});
  AddInterface({"eth1", "00:11:22:33:44:66", "0", true, "1", "3", false});

  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));

  std::vector<IP_ADAPTER_INFO> buffer(2);
  // Room for one of the two adapters: the call must fail and put the full size in `small`, just as
  // the query without a buffer does.
  ULONG small = sizeof(IP_ADAPTER_INFO);
  EXPECT_EQ(GetAdaptersInfo(buffer.data(), &small), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(small, size);

  ASSERT_EQ(GetAdaptersInfo(buffer.data(), &size), static_cast<DWORD>(ERROR_SUCCESS));
  // The entries are chained inside the caller's own buffer, and the last one ends the list with
  // null.
  EXPECT_EQ(buffer[0].Next, &buffer[1]);
  EXPECT_EQ(buffer[1].Next, nullptr);
}

TEST(Network, NoAdaptersIsNoData) {
  fs::create_directories(platform::MachineRootFile(platform::kNetworkClassOverride));
  // The only interface is one that isn't listed, so even the size query answers ERROR_NO_DATA
  // instead of asking for a buffer.
  AddInterface({"lo", "00:00:00:00:00:00", "0", false, "772", "1", false});
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
}

TEST(Network, SystemListHasNoLoopback) {
  // Without the machine root's stand-in the kernel's own list is read.
  DWORD result = 0;
  const std::vector<IP_ADAPTER_INFO> list = Adapters(result);
  // A machine or container may have no hardware adapter at all, so an empty answer passes too and
  // the loop below has nothing to check.
  EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_NO_DATA) << result;
  for (const IP_ADAPTER_INFO& adapter : list) {
    EXPECT_STRNE(adapter.AdapterName, "lo");
    EXPECT_GT(adapter.AddressLength, 0u);
  }
}

}  // namespace
