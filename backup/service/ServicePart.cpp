#include "backup/service/ServicePart.h"

#include "backup/changes/FilterHandler.h"

namespace {

// The change journal's keeper: the process's one FilterHandler, made with
// the part and ended with it.
class FilterHandlerPart : public ServicePart {
 public:
  bool Start() override { return m_handler.Start(); }
  void Stop() override { m_handler.Stop(); }

 private:
  FilterHandler m_handler;
};

}  // namespace

std::unique_ptr<ServicePart> CreateFilterHandler() { return std::make_unique<FilterHandlerPart>(); }
