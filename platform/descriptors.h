// Descriptor helpers for the layer's own files (drives.conf, the machine
// SID file, modules read as data files).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result, for writes whose close must succeed.
  bool Close();
  void Reset();

 private:
  int fd_;
};

// Writes all of the text, going on after interrupted and partial writes.
// False (errno set) when a write fails or writes nothing.
bool WriteAll(int fd, const char* data, size_t size);
bool WriteAll(int fd, const std::string& text);

}  // namespace platform
