/*
 * Serves two vtables: the manager object, whose methods record each call and change the declared
 * units, and a fallback for the paths under the unit prefix, whose getters work out the unit's
 * name from the path. LoadUnit gives a path even for a unit that was not declared; the client
 * learns from LoadState that it is "not-found". The test and the callbacks share the units and the
 * call list under one lock.
 */
#include "platform/testing/FakeSystemd.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace testing {

namespace {

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

FakeSystemd& Fake(void* userdata) { return *static_cast<FakeSystemd*>(userdata); }

// Escapes the name into one path element: "x.service" ends the path as "x_2eservice". The encoder
// allocates the string, so it is copied and freed.
std::string UnitPath(const std::string& name) {
  char* path = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, name.c_str(), &path) < 0) return kUnitPrefix;
  std::string result(path);
  std::free(path);
  return result;
}

std::string UnitOfPath(const char* path) {
  char* name = nullptr;
  // Zero means that the path is not under the prefix and a negative value is an error; both give
  // an empty name.
  if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0) return std::string();
  std::string result(name);
  std::free(name);
  return result;
}

int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "252");
}

int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  {
    // The lock covers just the recording, since the path is built from the name alone.
    std::lock_guard<std::mutex> guard(Fake(userdata).lock);
    Fake(userdata).calls.push_back(std::string("LoadUnit ") + name);
  }
  return sd_bus_reply_method_return(m, "o", UnitPath(name).c_str());
}

// The common body of StartUnit and StopUnit. The lock is held from the recording to the reply, so
// the call list and the unit's state change together for a test that looks at them.
int Job(sd_bus_message* m, void* userdata, sd_bus_error* error, bool stop) {
  const char* name = nullptr;
  const char* mode = nullptr;
  const int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  FakeSystemd& fake = Fake(userdata);
  std::lock_guard<std::mutex> guard(fake.lock);
  // Recorded before the lookup, so a call for an undeclared unit, which is answered with
  // NoSuchUnit, shows up in Calls() too.
  fake.calls.push_back(std::string(stop ? "StopUnit " : "StartUnit ") + name + " " + mode);
  const auto found = fake.units.find(name);
  if (found == fake.units.end()) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
  }
  FakeSystemd::Unit& unit = found->second;
  if (stop) {
    // With no reads to wait for, the unit is "inactive" at once; otherwise the ActiveState getter
    // below moves it on. The count is used up by the first stop, so a second stop of the same unit
    // ends at once unless AddUnit sets it again.
    unit.activeState = (unit.stuck || unit.deactivatingReads > 0) ? "deactivating" : "inactive";
  } else {
    unit.activeState = "active";
  }
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int StartUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) { return Job(m, userdata, error, false); }
int StopUnit(sd_bus_message* m, void* userdata, sd_bus_error* error) { return Job(m, userdata, error, true); }

int LoadState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  FakeSystemd& fake = Fake(userdata);
  std::lock_guard<std::mutex> guard(fake.lock);
  return sd_bus_message_append(reply, "s", fake.units.count(UnitOfPath(path)) ? "loaded" : "not-found");
}

int ActiveState(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  FakeSystemd& fake = Fake(userdata);
  std::lock_guard<std::mutex> guard(fake.lock);
  const auto found = fake.units.find(UnitOfPath(path));
  // An undeclared unit reads as "inactive" on the bus, while the test's own ActiveState() gives an
  // empty string for it.
  if (found == fake.units.end()) return sd_bus_message_append(reply, "s", "inactive");
  FakeSystemd::Unit& unit = found->second;
  // The answer is copied before the count goes down, so the read that uses up the count still says
  // "deactivating". With deactivatingReads 2, the first two reads after a stop say "deactivating"
  // and the third "inactive". A stuck unit skips the count.
  const std::string state = unit.activeState;
  if (state == "deactivating" && !unit.stuck && --unit.deactivatingReads <= 0) unit.activeState = "inactive";
  return sd_bus_message_append(reply, "s", state.c_str());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "s", Version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, 0),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, 0),
    SD_BUS_METHOD("StopUnit", "ss", "o", StopUnit, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", LoadState, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", ActiveState, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeSystemd::FakeSystemd() {
  // Serving needs both registrations to succeed. The null slots leave their lifetime to the bus
  // connection, so there is nothing to release here.
  service_ = std::make_unique<BusService>("org.freedesktop.systemd1", [this](sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                    kManager, this) >= 0 &&
           sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", kUnit, nullptr,
                                      this) >= 0;
  });
}

FakeSystemd::~FakeSystemd() { service_.reset(); }

void FakeSystemd::AddUnit(const std::string& name) { AddUnit(name, Unit()); }

// Declaring a name again replaces the whole unit, its state as well as its remaining reads.
void FakeSystemd::AddUnit(const std::string& name, Unit unit) {
  std::lock_guard<std::mutex> guard(lock);
  units[name] = unit;
}

// Looks at the state without using up one of the "deactivating" reads, unlike a read over the bus.
std::string FakeSystemd::ActiveState(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = units.find(name);
  return found == units.end() ? std::string() : found->second.activeState;
}

std::vector<std::string> FakeSystemd::Calls() {
  std::lock_guard<std::mutex> guard(lock);
  return calls;
}

}  // namespace testing
}  // namespace platform
