/*
 * Gives fuzz targets a process-wide start-up, a scratch folder and a local TCP peer. The folder is
 * made by whichever call needs it first, and making it also sets PLATFORM_ROOT. The peer expects a
 * fixed order: get the port, connect the client, then serve the reply on that waiting connection.
 * Failing to make the folder, the framework or the listener aborts the process.
 */
#include "platform/testing/FuzzSupport.h"

#include "platform/paths.h"
#include "platform/system.h"

#include <wx/init.h>
#include <wx/log.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace testing {

namespace {

std::string MakeFolder() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern` holds
  // the real folder name afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) {
    std::perror("fuzz scratch folder");
    std::abort();
  }
  const std::string root = pattern + "/machine";
  mkdir(root.c_str(), 0700);
  setenv("PLATFORM_ROOT", root.c_str(), 1);
  // Static because the exit handler captures nothing. It is constructed before the handler is
  // registered, so it is destroyed only after the handler has run.
  static std::string removed;
  removed = pattern;
  std::atexit([] {
    // The error_code overload reports failure without throwing; an exception leaving an exit
    // handler would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(removed, ignored);
  });
  return pattern;
}

}  // namespace

void InitializeFuzzTarget() {
  // Every target has a machine root of its own, never the machine's.
  FuzzScratchFolder();
  platform::SetUtf8Locale();
  static wxInitializer framework;
  if (!framework.IsOk()) std::abort();
  wxLog::EnableLogging(false);
}

const std::string& FuzzScratchFolder() {
  static const std::string folder = MakeFolder();
  return folder;
}

std::wstring FuzzScratchWindowsPath(const std::string& name) {
  std::wstring path;
  if (!LinuxPathToWindows(FuzzScratchFolder() + "/" + name, path)) std::abort();
  return path;
}

void WriteFuzzScratchFile(const std::string& name, const void* data, size_t size) {
  std::ofstream out(FuzzScratchFolder() + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

namespace {

int Listener() {
  static const int fd = [] {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 16) != 0) {
      std::perror("fuzz peer");
      std::abort();
    }
    return listener;
  }();
  return fd;
}

}  // namespace

uint16_t FuzzPeerPort() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(Listener(), reinterpret_cast<sockaddr*>(&address), &length) != 0) std::abort();
  return ntohs(address.sin_port);
}

void ServeFuzzReply(const void* data, size_t size) {
  static int served = -1;
  if (served >= 0) close(served);
  served = -1;
  // The client has connected already; a bounded wait all the same.
  pollfd ready{Listener(), POLLIN, 0};
  // The kernel completes the client's connect from the listen backlog, so one thread can connect
  // first and accept here afterwards.
  if (poll(&ready, 1, 5000) != 1) {
    std::fprintf(stderr, "fuzz peer: no connection came\n");
    std::abort();
  }
  served = accept4(Listener(), nullptr, nullptr, SOCK_CLOEXEC);
  if (served < 0) std::abort();
  // Asks for 4 MiB (4 << 20 = 4194304 bytes) so that a large reply can be queued before the client
  // reads; the kernel may grant less.
  const int buffer = 4 << 20;
  setsockopt(served, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = send(served, bytes, size, MSG_NOSIGNAL);
    if (written <= 0) break;  // the client went away: it has read what it wanted
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  // Ends only the sending side: the client reads the bytes and then end of stream. A full close
  // with client data still unread could reset the connection and lose the reply.
  shutdown(served, SHUT_WR);
}

}  // namespace testing
}  // namespace platform
