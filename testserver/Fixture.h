// What the server serves besides what clients upload: the accounts with
// their passwords, quotas and configuration, the headers of get_config, the
// update file, the bandwidth test's credential and the faults to start
// with, read from the accounts file given on the command line.
//
// The file is lines of a keyword and its values; "#" starts a comment line.
// Lines before the first "account" apply to every account:
//   header <Name>: <value>        a get_config header (also per account)
//   update <url path> <file>      the update program, served at the path
//   bandwidth-test <user> <password>
//   fault <target> <action> [values] [times <n>]   (Faults.h)
//   account <qualified user name>
//     password <text> | password-hex <hex>
//     quota <KB or -1>
//     login-href <text>
//     config-db <file>            the configuration database get_config sends
//     seed <serial> <status word> a seed device the servers know
// File names are relative to the accounts file's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Account {
  std::string name;  // the qualified user name
  std::string key;   // sha1 hex of the name: how clients name the account
  std::string password;
  int64_t quotaKb = -1;
  std::string loginHref;
  std::string configDb;
  HeaderList headers;
  std::vector<std::pair<std::string, std::string>> seeds;  // serial, status word
};

struct UpdateFile {
  std::string urlPath;
  std::string bytes;
  std::string md5;
};

struct Fixture {
  std::vector<Account> accounts;
  HeaderList headers;
  std::optional<UpdateFile> update;
  std::string bandwidthUser;
  std::string bandwidthPassword;
  std::vector<std::string> faults;
};

// Reads the file; a line it does not understand or a file it cannot read
// throws std::runtime_error naming the line.
Fixture LoadFixture(const std::string& path);

}  // namespace testserver
