// The message channels of one configuration on the real engine: a WebKit user content manager
// whose script message handlers are the app's. A message arrives with its frame through the web
// process extension; one that reaches WebKit's own handler around the extension comes from a frame
// nobody can name, so it is delivered as from an unknown frame (not the main one, no origin),
// which the app's sender checks refuse.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"

namespace velto::sim::webkit {

class WebKitEngine;

class RealContentController final : public platform::UserContentController {
 public:
  explicit RealContentController(WebKitEngine& engine);
  ~RealContentController() override;
  RealContentController(const RealContentController&) = delete;
  RealContentController& operator=(const RealContentController&) = delete;

  void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                               const std::string& name) override;
  void removeScriptMessageHandlerForName(const std::string& name) override;

  WebKitUserContentManager* manager() const { return manager_; }
  // A message the page posted, traced, then handed to its handler in a task of its own while
  // `shown` (the view's flag) is up.
  void deliver(const std::string& name, platform::JSONValue body, const platform::FrameInfo& frame,
               std::shared_ptr<const SafetyFlag> shown);
  // A message as WebKit's own handler got it, without its frame.
  void deliverUnframed(const std::string& name, JSCValue* value);
  void setShown(std::shared_ptr<const SafetyFlag> shown) { shown_ = std::move(shown); }

 private:
  WebKitEngine& engine_;
  WebKitUserContentManager* manager_;
  std::map<std::string, std::weak_ptr<platform::ScriptMessageHandler>> handlers_;
  std::shared_ptr<const SafetyFlag> shown_;
  Lifetime lifetime_;
};

// A page's value as the platform gives it: text as text, other values by their JSON; absent for
// undefined (and for what has no JSON form).
std::optional<platform::JSONValue> toJSON(JSCValue* value);
// The frame and origin of a frame's address.
platform::FrameInfo frameOf(bool isMainFrame, const std::string& url);

}  // namespace velto::sim::webkit
