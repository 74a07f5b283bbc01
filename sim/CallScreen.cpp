#include "sim/CallScreen.h"

#include "sim/Device.h"

namespace velto::sim {

// Placeholder until the call screen is built.
CallScreen::CallScreen(Device& device) : device_(device) {}
CallScreen::~CallScreen() = default;
std::shared_ptr<platform::CallProvider> CallScreen::makeProvider(
    const platform::ProviderConfiguration&) {
  return nullptr;
}
void CallScreen::appTerminated() {}

}  // namespace velto::sim
