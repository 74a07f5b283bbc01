// The page-to-app message channels of one web view configuration (the user content controller):
// the app's handlers by name, held weakly, registered and removed on the main thread, and the one
// delivery of what a page posts to them, on every engine (the back end's part of the channels is
// told of the handlers, and reports messages through the view or `post`).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/web/Backend.h"

namespace velto::sim {

class Kernel;

class MessageChannels final : public platform::UserContentController {
 public:
  explicit MessageChannels(Kernel& kernel) : kernel_(kernel) {}

  // The back end's part, told of every handler added or removed from now on.
  void attach(std::unique_ptr<BackendChannels> backend) { backend_ = std::move(backend); }
  BackendChannels* backend() const { return backend_.get(); }

  // platform::UserContentController
  void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandlerForName(const std::string& name) override;

  // The names registered now, in order.
  std::vector<std::string> names() const;

  // What a page posts to the handler `name` from `frame`, traced. It reaches the app in a task of
  // its own while the app's process lives and `shown` (the web view's flag) is up; dropped, and
  // traced so, when no handler of that name is registered, now or when the task runs. As it
  // reaches the handler, `messageDelivered` is published (the contract checker hears it).
  void post(const std::string& name, platform::JSONValue body, const platform::FrameInfo& frame,
            std::shared_ptr<const SafetyFlag> shown);

 private:
  void deliver(const platform::ScriptMessage& message);

  Kernel& kernel_;
  std::unique_ptr<BackendChannels> backend_;
  std::map<std::string, std::weak_ptr<platform::ScriptMessageHandler>> handlers_;
  Lifetime lifetime_;
};

}  // namespace velto::sim
