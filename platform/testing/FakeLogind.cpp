#include "platform/testing/FakeLogind.h"

#include <ctime>

namespace platform {
namespace testing {

namespace {

FakeLogind& Logind(void* userdata) { return *static_cast<FakeLogind*>(userdata); }

int LogindIdleHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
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

const sd_bus_vtable kLogindManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", LogindIdleHint, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", LogindIdleSince, 0, 0),
    SD_BUS_METHOD("GetSession", "s", "o", LogindGetSession, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind() {
  service_ = std::make_unique<BusService>("org.freedesktop.login1", [this](sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    kLogindManager, this) >= 0;
  });
}

FakeLogind::~FakeLogind() { service_.reset(); }

uint64_t FakeLogind::MonotonicMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void FakeLogind::SetIdleFor(uint64_t microseconds) {
  idleSinceUs = MonotonicMicroseconds() - microseconds;
  idle = 1;
}

}  // namespace testing
}  // namespace platform
