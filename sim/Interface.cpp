/*
 * Keeps an application object for the device and otherwise does nothing: windows and views come
 * back null, and calls about presenting or the app's state have no effect, so a completion passed
 * in is not called.
 */
#include "sim/Interface.h"

#include "sim/Device.h"

namespace velto::sim {

class Interface::SimApplication : public platform::Application {
 public:
  void openURL(const platform::URL&, const platform::OpenURLOptions&,
               std::function<void(bool)>) override {}
};
class Interface::SimWindow {};

// Placeholder until the interface is built.
Interface::Interface(Device& device)
    : device_(device), application_(std::make_unique<SimApplication>()) {}
// Defined after the nested classes, so that owning pointers to them meet complete types.
Interface::~Interface() = default;
const platform::Screen& Interface::screen() const { return *screen_; }
platform::Application& Interface::application() { return *application_; }
std::shared_ptr<platform::Window> Interface::makeWindow(platform::Rect) { return nullptr; }
std::shared_ptr<platform::View> Interface::makeView(platform::Rect) { return nullptr; }
void Interface::present(platform::ViewController&, std::shared_ptr<platform::ViewController>, bool,
                        std::function<void()>) {}
void Interface::viewControllerDidSetView(platform::ViewController&) {}
void Interface::appDidEnterForeground() {}
void Interface::appTerminated() {}

}  // namespace velto::sim
