// Network adapters: GetAdaptersInfo.
//
// The adapters are the machine's hardware network interfaces, read from the
// kernel's list of interfaces (/sys/class/net, or the directory `net/` of
// the machine root when it has one: tests describe their adapters there,
// one directory per interface with the kernel's files in it). An interface
// counts as a hardware adapter when a device stands behind it (its entry
// `device` exists) and its address is the one the hardware was made with
// (`addr_assign_type` 0). Loopback, bridges, bonds, tunnels, the veth pairs
// of containers and every other software interface are left out, as is a
// card whose address was randomised or set by hand: what is listed stays
// the same while interfaces come and go beside it.
//
// Per adapter: AdapterName and Description are the interface's name;
// Address and AddressLength its hardware address (at most 8 bytes); Index
// and ComboIndex its interface index; Type MIB_IF_TYPE_ETHERNET, or
// IF_TYPE_IEEE80211 for a wireless card, or MIB_IF_TYPE_OTHER. The IP
// configuration (address lists, gateway, DHCP and WINS servers, leases) is
// not reported: those fields are zero and their texts empty. Adapters come
// in the order of their names.
#pragma once

#include "platform/types.h"

#include <ctime>

#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_ADDRESS_LENGTH 8

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define IF_TYPE_IEEE80211 71

typedef struct {
  char String[16];
} IP_ADDRESS_STRING, *PIP_ADDRESS_STRING, IP_MASK_STRING, *PIP_MASK_STRING;

typedef struct _IP_ADDR_STRING {
  struct _IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
} IP_ADDR_STRING, *PIP_ADDR_STRING;

typedef struct _IP_ADAPTER_INFO {
  struct _IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;

// The adapters as a list linked through Next in the caller's buffer.
// ERROR_NO_DATA when there is none; ERROR_BUFFER_OVERFLOW with the size
// needed in *size when the buffer (null included) is too small;
// ERROR_INVALID_PARAMETER for a null size. The result is the error code;
// the thread's last error is left alone, as on Windows.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, PULONG size);

namespace platform {

// The directory of the machine root that stands for /sys/class/net.
constexpr const char* kNetworkClassOverride = "net";

}  // namespace platform
