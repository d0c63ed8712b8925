/*
 * Reads a line-based text file into a Fixture, loading the files it names as it goes. Each line is
 * a keyword and the rest after the first space. An account line opens an account that later lines
 * fill in, so fixture-wide settings must come before the first one. An unreadable file or a line
 * that does not parse throws std::runtime_error.
 */
#include "testserver/Fixture.h"

#include "testserver/Text.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testserver {

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// "data/set.txt" gives "data" and "set.txt" gives ".". "/set.txt" gives an empty string, which
// Resolve still joins correctly as "/" + name.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Resolve(const std::string& folder, const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : folder + "/" + name;
}

}  // namespace

Fixture LoadFixture(const std::string& path) {
  Fixture fixture;
  const std::string folder = Folder(path);
  std::istringstream lines(ReadWholeFile(path));
  std::string line;
  int number = 0;
  // Null until the first account line; the branches below use it to tell fixture-wide lines from
  // account lines.
  Account* account = nullptr;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string keyword = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // Captures by reference, so the message carries the current line and its number, counting
    // blank and comment lines too.
    const auto bad = [&]() { return std::runtime_error(path + ":" + std::to_string(number) + ": cannot read '" + line + "'"); };
    if (keyword == "account") {
      fixture.accounts.emplace_back();
      // Growing the vector may move the accounts, so the pointer is taken afresh after each
      // emplace_back.
      account = &fixture.accounts.back();
      account->name = rest;
      account->key = Sha1Hex(rest);
    } else if (keyword == "header") {
      const size_t colon = rest.find(": ");
      if (colon == std::string::npos) throw bad();
      (account ? account->headers : fixture.headers).emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
    } else if (keyword == "update" && !account) {
      const size_t split = rest.find(' ');
      if (split == std::string::npos || rest[0] != '/') throw bad();
      UpdateFile update;
      update.urlPath = rest.substr(0, split);
      update.bytes = ReadWholeFile(Resolve(folder, rest.substr(split + 1)));
      update.md5 = Md5Hex(update.bytes);
      // A later update line replaces an earlier one, whereas faults, headers and seeds add up.
      fixture.update = update;
    } else if (keyword == "bandwidth-test" && !account) {
      const size_t split = rest.find(' ');
      if (split == std::string::npos) throw bad();
      fixture.bandwidthUser = rest.substr(0, split);
      fixture.bandwidthPassword = rest.substr(split + 1);
    } else if (keyword == "fault" && !account) {
      fixture.faults.push_back(rest);
    } else if (account && keyword == "password") {
      account->password = rest;
    } else if (account && keyword == "password-hex") {
      // Hex lets a password hold bytes that a text line cannot, such as a line feed.
      const std::optional<std::string> bytes = BytesOfHex(rest);
      if (!bytes) throw bad();
      account->password = *bytes;
    } else if (account && keyword == "quota") {
      const std::optional<int64_t> quota = ParseInt(rest);
      if (!quota) throw bad();
      account->quotaKb = *quota;
    } else if (account && keyword == "login-href") {
      account->loginHref = rest;
    } else if (account && keyword == "config-db") {
      account->configDb = ReadWholeFile(Resolve(folder, rest));
    } else if (account && keyword == "seed") {
      const size_t split = rest.find(' ');
      if (split == std::string::npos) throw bad();
      account->seeds.emplace_back(rest.substr(0, split), rest.substr(split + 1));
    } else {
      // Reached by unknown keywords, and also by known ones in the wrong place, such as a quota
      // before any account or a fault after one.
      throw bad();
    }
  }
  return fixture;
}

}  // namespace testserver
