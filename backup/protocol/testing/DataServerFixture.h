// The fixture of the data connection's tests: the project's test server as
// a real process (as for the client requests), named in the options as the
// data host too, restartable with its own command line, and the lines its
// request log keeps of the data connections.
#pragma once

#include "backup/protocol/testing/TestServerFixture.h"

#include <fstream>
#include <string>
#include <vector>

namespace data_connection_testing {

class DataServerTest : public account_request_testing::TestServerClientTest {
 protected:
  void SetUp() override {
    TestServerClientTest::SetUp();
    NameDataHost();
  }

  // Starts the server again on the same state with these arguments.
  void RestartWith(const std::vector<std::string>& arguments) {
    if (server_) {
      EXPECT_EQ(0, server_->Terminate());
    }
    server_.reset();
    server_ = std::make_unique<testserver_testing::ServerProcess>(setup_, arguments);
    ASSERT_TRUE(server_->Ready());
    SetClientHost("localhost:" + std::to_string(server_->ClientPort()));
    NameDataHost();
  }

  void NameDataHost() {
    {
      SettingsSection options("options", false);
      options.SetString("thost", wxString::FromUTF8(("localhost:" + std::to_string(server_->DataPort())).c_str()));
      // No upload cap (the default is 1 Mbit/s) and no schedule.
      options.SetInt64("speedcap", -1);
      options.SetString("throttle", "0:86400:-1");
      options.SetInt("pelufactor", 100);
      options.SetInt("backupcompletetimeout", 60);
    }
    ReloadSettings();
  }

  // The data connections' lines of the request log, without their
  // connection names ("protocol_version 1", "manifest2 <redacted>:M1").
  std::vector<std::string> DataLines() const {
    std::ifstream in(setup_.stateDirectory + "/requests.log", std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 5, "data#") == 0) lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }
  // How many data lines begin with the text.
  size_t CountDataLines(const std::string& start) const {
    size_t count = 0;
    for (const std::string& line : DataLines()) count += line.compare(0, start.size(), start) == 0 ? 1 : 0;
    return count;
  }
  // The number of data connections the server saw.
  size_t DataConnections() const {
    std::ifstream in(setup_.stateDirectory + "/requests.log", std::ios::binary);
    std::vector<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 5, "data#") != 0) continue;
      const std::string name = line.substr(0, line.find(' '));
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
    }
    return seen.size();
  }
};

}  // namespace data_connection_testing
