// Faults the tests and the demo script, per endpoint or command:
//   <target> <action> [values] [times <n>]
// The target is the name of a "/client/" endpoint (machine_get_info,
// get_config, ...), "404.html", "dev/null" or "update" on the client host,
// or a data-connection command: protocol_version, manifest, manifest2,
// manifest_hash2, user_spaceused, backup (both forms), restore, DONE.
// Actions:
//   status <code>            HTTP: that status with an empty body (503)
//   body <text>              HTTP: status 200 with this body instead; in
//                            the text "\n" stands for a line feed, "\r"
//                            for a carriage return, "\\" for a backslash
//   omit-header <name>       HTTP: leave this header (or machine_get_info
//                            line) out
//   reply <line>             data: this line instead of the reply (an
//                            "ERROR:<n>[:text]", a refused negotiation, a
//                            broken reply); escapes as for body, so it
//                            may hold several lines
//   version <a.b.c.d>        protocol_version: advertise this version
//   bad-chunk <k> <line>     manifest2: the manifest in chunks of one line
//                            each, the size line of chunk k (1-based, the
//                            closing 0 counted) replaced by this text
//   delay <ms>               HTTP: hold the reply this long (at most a
//                            minute), or until the client hangs up
//   split <bytes>            write the reply in pieces of this size, paused
//   close-mid-reply          write half of the reply, then close
//   keepalive <n>            restore: n "keepalive" lines before each file
//   close-mid-object         backup: close halfway through the first object
//   delay-acks <ms>          backup: hold each acknowledgement this long
//   partial <i> <j> ...      backup: request only these fragments
//   refuse-path <path>       backup: "ERROR:5" for the file
//   bad-patch <path>         backup: acknowledge its object with "ERROR:14"
// Without "times" a fault stays until cleared; with it, it fires n times.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testserver {

struct Fault {
  std::string target;
  std::string action;
  std::string value;  // what follows the action, as written
  int remaining = -1;  // -1: until cleared
};

class Faults {
 public:
  // False when the line is not a fault.
  bool Add(const std::string& line);
  void Clear();
  // The first fault of this target and action, counted as fired.
  std::optional<Fault> Take(const std::string& target, const std::string& action);
  // Whether one with this value is set, counted as fired when it is.
  bool TakeValue(const std::string& target, const std::string& action, const std::string& value);

 private:
  std::mutex lock_;
  std::vector<Fault> faults_;
};

}  // namespace testserver
