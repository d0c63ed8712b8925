// Descriptor helpers for the layer's own files (drives.conf, the machine
// SID file, protected.conf, modules read as data files): owning a
// descriptor, whole reads and writes that ride out interruptions, temporary
// files that go unless they were renamed into place, and the one loop that
// fills a buffer from the kernel's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }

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

// Reads from the descriptor to its end into `text` (replacing what it
// held), going on after interrupted reads. False (errno set) when a read
// fails, and with errno EFBIG once the text grows past `limit` bytes, so
// that a file of unexpected size is refused rather than read on and on.
bool ReadAll(int fd, std::string& text, size_t limit = SIZE_MAX);

// The whole file at the path; false (errno set) when it can't be opened or
// read. ENOENT is reported like any other failure.
bool ReadWholeFile(const std::string& path, std::string& text);

// Fills the buffer from getrandom, going on after interrupted and short
// draws; false (errno set) when it fails.
bool FillRandom(void* buffer, size_t size);

// Removes a temporary file when it goes, unless it was committed (renamed
// into place), so that a failed replacement leaves nothing behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& Path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

}  // namespace platform
