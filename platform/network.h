// Network adapters (GetAdaptersInfo) and the machine's connectivity with
// its change notification.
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
#include <memory>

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

// --- Connectivity ---------------------------------------------------------------
//
// The machine's connectivity in the Network List Manager's terms, worked out
// from the kernel's links, addresses and routes (rtnetlink) of the calling
// thread's network namespace. A link counts when it is up and running
// (carrier) and is not the loopback. Per address family:
// - local network: a counting link has an address (IPv4: any; IPv6: one of
//   global or site scope, the link-local addresses every link gets alone
//   being no network);
// - internet: a default route (destination length 0, unicast, any table
//   but the local one) leaves through a counting link, and not as a
//   next hop marked link-down.
// A machine with neither is NLM_CONNECTIVITY_DISCONNECTED.

typedef enum NLM_CONNECTIVITY {
  NLM_CONNECTIVITY_DISCONNECTED = 0,
  NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
  NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
  NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
  NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
  NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
  NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
  NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
  NLM_CONNECTIVITY_IPV6_INTERNET = 0x400,
} NLM_CONNECTIVITY;

namespace platform {

// The connectivity now, as NLM_CONNECTIVITY bits in *connectivity. The
// result is ERROR_SUCCESS or the error of the kernel query (the last error
// is set to it as well); *connectivity is then left alone.
DWORD GetNetworkConnectivity(DWORD* connectivity);

// A watch over the links, addresses and routes of the calling thread's
// network namespace: while it lives, its manual-reset event is signalled
// by every change the kernel reports (and by a lost report, when changes
// came faster than the watch read them). The owner resets the event, then
// queries, then waits again, so no change between query and wait is lost.
class NetworkChangeWatch {
 public:
  NetworkChangeWatch();
  ~NetworkChangeWatch();
  NetworkChangeWatch(const NetworkChangeWatch&) = delete;
  NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

  // Subscribes to the kernel's reports; false, with the last error, when it
  // can't. Once only.
  BOOL Start();
  // The event; null before a successful Start.
  HANDLE GetEvent() const { return m_event; }

 private:
  class Reader;
  HANDLE m_event = nullptr;
  std::unique_ptr<Reader> m_reader;
};

}  // namespace platform
