#include "sim/PushService.h"

#include "sim/Device.h"

namespace velto::sim {

struct PushService::Delivery {};

// Placeholder until the push service is built.
PushService::PushService(Device& device) : device_(device) {}
PushService::~PushService() = default;
std::shared_ptr<platform::PushRegistry> PushService::makeRegistry(
    std::shared_ptr<platform::DispatchQueue>) {
  return nullptr;
}
void PushService::appTerminated() {}

}  // namespace velto::sim
