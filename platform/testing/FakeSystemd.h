// A stand-in of systemd's manager on the test's own system bus
// (PrivateSystemBus): the units the test declares, each with its active
// state; a stop leaves a unit "deactivating" for as many state reads as
// the test asks, then "inactive"; a start makes it "active". Every call of
// LoadUnit, StartUnit and StopUnit is recorded.
#pragma once

#include "platform/testing/PrivateSystemBus.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace testing {

class FakeSystemd {
 public:
  struct Unit {
    std::string activeState = "active";
    int deactivatingReads = 0;  // reads of "deactivating" after a stop
    bool stuck = false;          // stays "deactivating"
  };

  FakeSystemd();
  ~FakeSystemd();

  bool Serving() const { return service_ && service_->Serving(); }
  // A unit in the state "active".
  void AddUnit(const std::string& name);
  void AddUnit(const std::string& name, Unit unit);
  std::string ActiveState(const std::string& name);
  // "StopUnit x.service replace", "LoadUnit x.service" ... in order.
  std::vector<std::string> Calls();

  // For the bus callbacks.
  std::mutex lock;
  std::map<std::string, Unit> units;
  std::vector<std::string> calls;

 private:
  std::unique_ptr<BusService> service_;
};

}  // namespace testing
}  // namespace platform
