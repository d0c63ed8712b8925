// The socket layer and the TLS context for a test: started as the service
// starts them, after the test's certificate authority has been put into
// the machine's extra-roots file (owned by root, writable by it alone, as
// the client requires), and stopped at the end.
#pragma once

#include "common/transport/SSLSocketClient.h"
#include "common/transport/SocketClient.h"
#include "platform/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// Writes the PEM text as the machine's extra trusted roots.
inline void WriteExtraRoots(const std::string& pem) {
  namespace fs = std::filesystem;
  const fs::path file = platform::MachineRootFile(SSLSocketClient::kExtraRootsFile);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << pem;
  fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

class ScopedSockets {
 public:
  // With `extraRootsPem`, those roots are trusted besides the built-in ones.
  explicit ScopedSockets(const std::string& extraRootsPem = std::string()) {
    if (!extraRootsPem.empty()) WriteExtraRoots(extraRootsPem);
    EXPECT_TRUE(InitSockets());
  }
  ~ScopedSockets() { ShutdownSockets(); }
  ScopedSockets(const ScopedSockets&) = delete;
  ScopedSockets& operator=(const ScopedSockets&) = delete;
};

}  // namespace testing_support
