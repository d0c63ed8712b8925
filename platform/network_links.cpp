// The machine's connectivity and its change notification (see network.h),
// over rtnetlink: one dump each of the links, the addresses and the routes
// answers the query; a socket subscribed to their change groups feeds the
// watch.
#include "platform/network.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/handles.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for one datagram, in the query as in the watch. `Dump` fails on a longer one; the watch's
// reader only needs to know that something came.
constexpr size_t kReceiveBufferSize = 64 * 1024;

// Opens a route socket of the calling thread's namespace; -1 with errno.
int OpenRouteSocket(unsigned groups) {
  // Queries pass 0 for `groups` and get only answers to their own requests; the watch passes the
  // groups it subscribes to. `nl_pid` stays 0, so the kernel picks the port id and several such
  // sockets can be open in one process.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // `close` may overwrite errno, which the callers read after -1.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Sends one dump request (`header` bytes of the request's own header after
// the netlink header, with the address family in its first byte, as every
// one of them has it) and hands each message of the answer to `each`.
// 0 on success, else an errno value.
int Dump(int fd, uint16_t type, size_t header, unsigned char family, uint32_t sequence,
         const std::function<void(const nlmsghdr&)>& each) {
  std::vector<char> request(NLMSG_SPACE(header), 0);
  auto* head = reinterpret_cast<nlmsghdr*>(request.data());
  // The length leaves out the padding after the header: an 8-byte `ifaddrmsg` gives 16 + 8 = 24.
  head->nlmsg_len = NLMSG_LENGTH(header);
  head->nlmsg_type = type;
  head->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  head->nlmsg_seq = sequence;
  static_cast<unsigned char*>(NLMSG_DATA(head))[0] = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request.data(), head->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno;

  std::vector<char> buffer(kReceiveBufferSize);
  for (;;) {
    // Built anew for each datagram, since `recvmsg` overwrites the name length and the flags.
    iovec part{buffer.data(), buffer.size()};
    sockaddr_nl from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = recvmsg(fd, &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The cut-off messages are lost, so the dump fails rather than answer from a part of the list.
    if (message.msg_flags & MSG_TRUNC) return EMSGSIZE;
    if (from.nl_pid != 0) continue;  // not the kernel's
    size_t left = static_cast<size_t>(got);
    // One datagram carries several messages and a dump may take several datagrams; only the end
    // mark or an error message leaves the outer loop from here.
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      // The dumps of a query share one socket, so the number keeps another request's messages out
      // of this answer.
      if (m->nlmsg_seq != sequence) continue;
      if (m->nlmsg_type == NLMSG_DONE) return 0;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        if (error->error == 0) return 0;
        // The kernel sends the errno negated: -13 is returned as 13.
        return -error->error;
      }
      each(*m);
    }
  }
}

// The attributes of a message whose own header is `header` bytes long.
template <typename Visit>
void ForEachAttribute(const nlmsghdr& m, size_t header, Visit visit) {
  // Also keeps the unsigned subtraction below from wrapping round.
  if (m.nlmsg_len < NLMSG_LENGTH(header)) return;
  // Signed, because stepping over the last attribute's padding may take it below zero, which
  // `RTA_OK` then refuses.
  int left = static_cast<int>(m.nlmsg_len - NLMSG_LENGTH(header));
  for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&m)) + NLMSG_ALIGN(header));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    visit(*a);
  }
}

// A payload shorter than four bytes reads as 0.
uint32_t AttributeU32(const rtattr& a) {
  uint32_t value = 0;
  if (RTA_PAYLOAD(&a) >= sizeof value) std::memcpy(&value, RTA_DATA(&a), sizeof value);
  return value;
}

// What one query has found, by family. The local and the internet flag are set independently of
// each other, and `Bits` settles which one is reported.
struct Connectivity {
  bool local4 = false;
  bool local6 = false;
  bool internet4 = false;
  bool internet6 = false;

  // Each family adds at most one level, and internet hides local: `local4`, `internet4` and
  // `local6` together give IPv4 internet plus IPv6 local network.
  DWORD Bits() const {
    DWORD bits = NLM_CONNECTIVITY_DISCONNECTED;
    if (internet4) {
      bits |= NLM_CONNECTIVITY_IPV4_INTERNET;
    } else if (local4) {
      bits |= NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
    }
    if (internet6) {
      bits |= NLM_CONNECTIVITY_IPV6_INTERNET;
    } else if (local6) {
      bits |= NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
    }
    return bits;
  }
};

// 0 or an errno value.
int QueryConnectivity(Connectivity& result) {
  // The links must be dumped first, since addresses and routes count only through a link that
  // does.
  platform::UniqueFd fd(OpenRouteSocket(0));
  if (!fd.Valid()) return errno;
  uint32_t sequence = 1;

  // Links that count: up, running and not the loopback.
  std::map<int, bool> counts;
  int error = Dump(fd.Get(), RTM_GETLINK, sizeof(ifinfomsg), AF_UNSPEC, sequence++, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWLINK || m.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&m));
    const unsigned flags = link->ifi_flags;
    // IFF_RUNNING goes when the carrier is lost, so a link that is set up but whose peer is down
    // doesn't count.
    counts[link->ifi_index] = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  });
  if (error != 0) return error;
  // A link that appeared only after the link dump is unknown here and doesn't count.
  auto counting = [&](int index) {
    const auto found = counts.find(index);
    return found != counts.end() && found->second;
  };

  error = Dump(fd.Get(), RTM_GETADDR, sizeof(ifaddrmsg), AF_UNSPEC, sequence++, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != RTM_NEWADDR || m.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&m));
    if (!counting(static_cast<int>(address->ifa_index))) return;
    // The header has room for only the low eight flag bits; the IFA_FLAGS attribute, where
    // present, holds all 32 and replaces them.
    uint32_t flags = address->ifa_flags;
    ForEachAttribute(m, sizeof(ifaddrmsg), [&](const rtattr& a) {
      if (a.rta_type == IFA_FLAGS) flags = AttributeU32(a);
    });
    // An address still under duplicate detection, or one that failed it, can't be used yet.
    if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
    if (address->ifa_family == AF_INET) result.local4 = true;
    // A higher scope value means a narrower reach: global is 0 and link is 253, so fe80::
    // addresses and ::1 are left out.
    if (address->ifa_family == AF_INET6 && address->ifa_scope < RT_SCOPE_LINK) result.local6 = true;
  });
  if (error != 0) return error;

  // One dump for each family, so the callback knows which flag a route sets.
  for (const unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
    error = Dump(fd.Get(), RTM_GETROUTE, sizeof(rtmsg), family, sequence++, [&](const nlmsghdr& m) {
      if (m.nlmsg_type != RTM_NEWROUTE || m.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&m));
      // Only default routes matter, those with a prefix length of 0; unreachable and blackhole
      // routes have another type and lead nowhere.
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
      // Eight bits only, like the address flags; RTA_TABLE has the full table number.
      uint32_t table = route->rtm_table;
      bool leaves = false;
      ForEachAttribute(m, sizeof(rtmsg), [&](const rtattr& a) {
        if (a.rta_type == RTA_TABLE) table = AttributeU32(a);
        if (a.rta_type == RTA_OIF && !(route->rtm_flags & RTNH_F_LINKDOWN) &&
            counting(static_cast<int>(AttributeU32(a))))
          leaves = true;
        // A route with several next hops lists them here, each with its own flags and link. One
        // usable hop is enough.
        if (a.rta_type == RTA_MULTIPATH) {
          int left = static_cast<int>(RTA_PAYLOAD(&a));
          for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&a)); RTNH_OK(hop, left);
               left -= NLMSG_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
            if (!(hop->rtnh_flags & RTNH_F_LINKDOWN) && counting(hop->rtnh_ifindex)) leaves = true;
          }
        }
      });
      // Tested after the walk, as the attributes may have changed both the table and `leaves`.
      if (table == RT_TABLE_LOCAL || !leaves) return;
      if (family == AF_INET) result.internet4 = true;
      if (family == AF_INET6) result.internet6 = true;
    });
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

namespace platform {

// `*connectivity` is written only on success; a query that fails halfway leaves it as it was.
DWORD GetNetworkConnectivity(DWORD* connectivity) {
  if (!connectivity) return FailWithCode(ERROR_INVALID_PARAMETER);
  Connectivity found;
  const int error = QueryConnectivity(found);
  if (error != 0) return FailWithCode(Win32ErrorFromErrno(error));
  *connectivity = found.Bits();
  return FailWithCode(ERROR_SUCCESS);
}

// The thread that reads the kernel's reports and signals the event; it ends
// when the wake descriptor is written.
class NetworkChangeWatch::Reader {
 public:
  // Takes over both descriptors but only borrows the event. The thread starts in the body, when
  // the members it reads are set.
  Reader(int socket, int wake, HANDLE event) : m_socket(socket), m_wake(wake), m_event(event) {
    m_thread = std::thread([this] { Run(); });
  }
  // The thread's `poll` has no timeout, so without this write `join` could wait for ever.
  ~Reader() {
    const uint64_t one = 1;
    if (write(m_wake.Get(), &one, sizeof one) < 0) {
      // The counter can't overflow from one write; nothing else can fail.
    }
    m_thread.join();
  }

 private:
  void Run() {
    std::vector<char> buffer(kReceiveBufferSize);
    for (;;) {
      pollfd watched[2] = {{m_socket.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so waiting reports don't delay the end.
      if (watched[1].revents) return;
      if (!watched[0].revents) continue;
      bool changed = false;
      // Empties the socket, so a burst of reports gives one signal. Their contents aren't read:
      // the event says that something changed, not what.
      for (;;) {
        const ssize_t got = recv(m_socket.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
          changed = true;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // ENOBUFS: reports were lost; something changed all the same.
        if (got < 0 && errno == ENOBUFS) changed = true;
        break;
      }
      if (changed) SetEvent(m_event);
    }
  }

  UniqueFd m_socket;
  UniqueFd m_wake;
  // Closed by the watch, after this reader is gone.
  HANDLE m_event;
  std::thread m_thread;
};

NetworkChangeWatch::NetworkChangeWatch() = default;

NetworkChangeWatch::~NetworkChangeWatch() {
  // Joins the thread before the handle is closed, so `SetEvent` never gets a closed one.
  m_reader.reset();
  if (m_event) CloseHandle(m_event);
}

BOOL NetworkChangeWatch::Start() {
  // A second start fails and leaves the running watch alone. After a failed start `m_reader` is
  // still empty, so another try is possible.
  if (m_reader) return FailWith(ERROR_INVALID_FUNCTION);
  // The groups cover what a query reads: links, addresses and routes of both families.
  UniqueFd socket(OpenRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                  RTMGRP_IPV6_ROUTE));
  if (!socket.Valid()) return FailWithErrno();
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake.Valid()) return FailWithErrno();
  // Manual reset and not signalled at first. It stays set until the user resets it; resetting
  // before querying keeps a change made in between from being missed.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return FALSE;
  m_event = event;
  m_reader = std::make_unique<Reader>(socket.Release(), wake.Release(), event);
  return TRUE;
}

}  // namespace platform
