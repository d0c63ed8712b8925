/*
 * Answers a client's calls to logind's manager through a bus vtable whose callbacks get the
 * FakeLogind as userdata. The idle state lives in atomics that the test sets and the property
 * getters read, while the pipe ends and the request texts are shared under one mutex. Whether an
 * inhibitor is still held is worked out from its pipe when the test asks.
 */
#include "platform/testing/FakeLogind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <ctime>

namespace platform {
namespace testing {

namespace {

FakeLogind& Logind(void* userdata) { return *static_cast<FakeLogind*>(userdata); }

int LogindIdleHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  // The bus type "b" is read from the variable arguments as an int, so the flag is kept as an int
  // and loaded out of the atomic here.
  return sd_bus_message_append(reply, "b", Logind(userdata).idle.load());
}

int LogindIdleSince(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "t", Logind(userdata).idleSinceUs.load());
}

int LogindGetSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
  ++Logind(userdata).sessionQueries;
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/session/_331");
}

int LogindInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  const int read = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (read < 0) return read;
  const int descriptor = Logind(userdata).Inhibit(std::string(what) + " " + who + " " + why + " " + mode);
  if (descriptor < 0) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "no pipe");
  const int replied = sd_bus_reply_method_return(m, "h", descriptor);
  // sd-bus duplicates a descriptor appended as "h", so this one is still ours to close. Left open,
  // it would keep the pipe from hanging up and the inhibitor would count as held after the client
  // let go.
  close(descriptor);
  return replied;
}

const sd_bus_vtable kLogindManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", LogindIdleHint, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", LogindIdleSince, 0, 0),
    SD_BUS_METHOD("GetSession", "s", "o", LogindGetSession, 0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", LogindInhibit, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind() {
  service_ = std::make_unique<BusService>("org.freedesktop.login1", [this](sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    kLogindManager, this) >= 0;
  });
}

FakeLogind::~FakeLogind() {
  // The vtable was registered with `this`, and service_ is declared before the mutex and the
  // vectors, so by default it would outlive them. Resetting it by hand makes it go first.
  service_.reset();
  for (int end : inhibitReadEnds_) close(end);
}

// The caller owns the returned write end and must close it. On -1 nothing has been recorded.
int FakeLogind::Inhibit(const std::string& request) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  std::lock_guard<std::mutex> guard(inhibitLock_);
  inhibitReadEnds_.push_back(ends[0]);
  inhibitRequests_.push_back(request);
  return ends[1];
}

// A hang-up is reported though only POLLIN is asked for: with three inhibitors handed out and one
// closed, two polls return 0 and one returns 1, so the result is 2.
int FakeLogind::HeldInhibitors() {
  std::lock_guard<std::mutex> guard(inhibitLock_);
  int held = 0;
  for (int end : inhibitReadEnds_) {
    pollfd watch{end, POLLIN, 0};
    // The read end reports a hang-up once every write end is closed.
    if (poll(&watch, 1, 0) == 0) ++held;
  }
  return held;
}

std::vector<std::string> FakeLogind::InhibitRequests() {
  std::lock_guard<std::mutex> guard(inhibitLock_);
  return inhibitRequests_;
}

uint64_t FakeLogind::MonotonicMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 5 s and 2,500,999 ns give 5,002,500: the rest of a microsecond is cut off.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void FakeLogind::SetIdleFor(uint64_t microseconds) {
  // The moment is stored before the flag, so a reader that sees idle set also finds the new
  // moment.
  idleSinceUs = MonotonicMicroseconds() - microseconds;
  idle = 1;
}

}  // namespace testing
}  // namespace platform
