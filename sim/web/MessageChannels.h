// The page-to-app message channels of one web view configuration (the user content controller):
// the app's handlers by name, held weakly, registered and removed on the main thread, and the
// delivery of what a page posts to them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"

namespace velto::sim {

class Device;

class MessageChannels final : public platform::UserContentController {
 public:
  explicit MessageChannels(Device& device) : device_(device) {}

  // platform::UserContentController
  void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandlerForName(const std::string& name) override;

  // The names registered now, in order.
  std::vector<std::string> names() const;

  // What a page posts to the handler `name` from `frame`, traced. It reaches the app in a task of
  // its own while the app's process lives and `shown` (the web view's flag) is up; dropped, and
  // traced so, when no handler of that name is registered, now or when the task runs.
  void post(const std::string& name, platform::JSONValue body, const platform::FrameInfo& frame,
            std::shared_ptr<const SafetyFlag> shown);

 private:
  void deliver(const platform::ScriptMessage& message);

  Device& device_;
  std::map<std::string, std::weak_ptr<platform::ScriptMessageHandler>> handlers_;
  Lifetime lifetime_;
};

}  // namespace velto::sim
