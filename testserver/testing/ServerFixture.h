// What the test server's tests share: a fixture that starts the server
// in the test's machine root with two accounts, clients of its three ports,
// and the byte forms of a batch upload and a restore spoken by hand.
#pragma once

#include "testserver/testing/ServerProcess.h"
#include "testserver/testing/WireClient.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testserver_testing {

constexpr char kUser[] = "7 alice";
constexpr char kPassword[] = "pa:ss word";
constexpr char kMachine[] = "M1";
constexpr char kOtherUser[] = "bob";
constexpr char kOtherPassword[] = "bobpass";

// The accounts file of every test: alice (partner 7) with a quota of
// 100,000 KB, a configuration database, a login address and a seed device;
// bob with a quota of 10 KB; the bandwidth test's user; two get_config
// headers and an update file.
std::string DefaultAccounts();

// One version of a file as its FILES line sends it.
struct FileLine {
  std::string path;  // with real line feeds; the line escapes them
  int64_t mtime = 1600000000;
  int64_t ctime = 1500000000;
  int64_t size = 0;
  int64_t csize = -1;
  std::string hash;
  int64_t psize = 0;
  int attributes = 040;
  std::string crc;  // 8 hex digits, or empty for none
};

// A whole-file version of the encoded data.
FileLine WholeFile(const std::string& path, const std::string& data, int64_t mtime = 1600000000);
// A patch version: the header lines and the pages over the previous
// version's data (offset, bytes), cut to `size`.
std::string PatchData(const std::vector<std::pair<int64_t, std::string>>& pages, int64_t size);
FileLine PatchFile(const std::string& path, const std::string& patch, int64_t size, int64_t mtime);
FileLine DeletionOf(const std::string& path);

std::string PatchList(const std::vector<FileLine>& lines, const std::string& user = "client|1\n");

// The server's first two reply lines and its request list to a batch.
struct BatchReply {
  std::string first;  // "backuptime <N>" or an error line
  std::string second;
  std::vector<std::string> requests;  // as sent: "<hash>[ <i> ...]"
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The server must end cleanly: a sanitizer's report makes its exit code
  // non-zero.
  void TearDown() override;
  // (Re)starts the server on the test's state directory.
  void Start(const std::vector<std::string>& arguments = {});
  std::unique_ptr<WireClient> Client();  // the client host (TLS)
  std::unique_ptr<WireClient> Data();    // the data host (TLS)
  std::unique_ptr<WireClient> Plain();   // the update listener
  std::unique_ptr<WireClient> Negotiated(const std::string& expectedVersion = "3.0.0.0");
  std::string CredentialLine(const std::string& machine = kMachine) const;
  std::string RequestLog() const;

  // Sends the batch command, its line and the change list; reads the
  // reply lines and the request list.
  BatchReply SendBatch(WireClient& data, const std::string& command, const std::string& version,
                       const std::vector<FileLine>& lines, const std::string& machine = kMachine,
                       const std::string& user = "client|1\n");
  // Uploads every requested object of the data (interleaved with backup2,
  // else per fragment) and returns the acknowledgements.
  std::vector<std::string> SendObjects(WireClient& data, bool interleaved, bool withSha1, const BatchReply& reply,
                                       const std::vector<std::string>& objects);
  // The whole batch in the newest form; "OK" on success.
  std::string Upload(const std::vector<FileLine>& lines, const std::vector<std::string>& objects,
                     const std::string& machine = kMachine);
  // The files the restore command returns: path|timestamp -> data.
  std::vector<std::pair<std::string, std::string>> RestoreFiles(
      const std::vector<std::pair<int64_t, std::string>>& wanted, const std::string& machine = kMachine);
  std::string ManifestText(const std::string& machine = kMachine);

  std::string directory_;
  ServerSetup setup_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace testserver_testing
