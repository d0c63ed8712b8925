// Files' owners, groups and permission bits for tests: what a test sets up
// for a user other than root and checks the system left, without the test
// reaching into Linux's own calls.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace testing {

// What a test checks of a file. A path that isn't there (or can't be
// looked at) has `exists` false and the rest zero.
struct FileStatus {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  bool link = false;  // only from LinkStatusOf: a followed link is its target
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  unsigned mode = 0;  // the permission bits with set-id and sticky (07777)
  std::int64_t size = 0;
  std::int64_t writeSeconds = 0;  // the last write, in seconds since 1970
};

// The file a path leads to, links followed.
FileStatus StatusOf(const std::string& path);
// The path itself: a symbolic link is the link, not its target.
FileStatus LinkStatusOf(const std::string& path);

// Each is false when the system refused.
bool SetOwner(const std::string& path, std::uint32_t owner, std::uint32_t group);
bool SetMode(const std::string& path, unsigned mode);
// A directory or a named pipe made with the bits (less the umask), as
// mkdir(2) and mkfifo(3) make them.
bool MakeDirectory(const std::string& path, unsigned mode);
bool MakeFifo(const std::string& path, unsigned mode);

// Lets every user pass through the folders on the way down to `path`: each
// of it and the folders above it that root owns gets the search bit for
// the group and others, and all of root's own (a test's machine root is
// root's, closed to the users a test drops to). False when one of them can't be looked at.
bool OpenTheWayDown(const std::string& path);

// What the calling process may do with a file as its own user, links not
// followed: make it new (it must not exist; it is left behind), and open it
// to read or to write.
bool CanCreateFile(const std::string& path);
bool CanOpenForReading(const std::string& path);
bool CanOpenForWriting(const std::string& path);

}  // namespace testing
}  // namespace platform
