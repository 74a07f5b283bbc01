// The real engine's part of one configuration's message channels: a WebKit user content manager
// that registers each of the app's handlers (the front's channels hold them and deliver). A
// message arrives with its frame through the web process extension; one that reaches WebKit's own
// handler around the extension comes from a frame nobody can name, so it is handed over as from an
// unknown frame (not the main one, no origin), which the app's sender checks refuse. Also the
// conversion of a page's values.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/web.h"
#include "sim/foundation/Lifetime.h"
#include "sim/web/Backend.h"

namespace velto::sim {
class MessageChannels;
}  // namespace velto::sim

namespace velto::sim::webkit {

class WebKitEngine;

class RealContentController final : public BackendChannels {
 public:
  RealContentController(WebKitEngine& engine, MessageChannels& channels);
  ~RealContentController() override;
  RealContentController(const RealContentController&) = delete;
  RealContentController& operator=(const RealContentController&) = delete;

  // BackendChannels
  void handlerAdded(const std::string& name) override;
  void handlerRemoved(const std::string& name) override;

  WebKitUserContentManager* manager() const { return manager_; }
  // A message as WebKit's own handler got it, without its frame, handed to the front's channels
  // while `shown` (the flag of the view using them) is up.
  void deliverUnframed(const std::string& name, JSCValue* value);
  void setShown(std::shared_ptr<const SafetyFlag> shown) { shown_ = std::move(shown); }

 private:
  WebKitEngine& engine_;
  MessageChannels& channels_;
  WebKitUserContentManager* manager_;
  std::shared_ptr<const SafetyFlag> shown_;
};

// A page's value as the platform gives it: text as text, other values by their JSON; absent for
// undefined (and for what has no JSON form).
std::optional<platform::JSONValue> toJSON(JSCValue* value);
// The frame and origin of an address, or of an origin as the web platform writes it
// ("https://host:port").
platform::FrameInfo frameOf(bool isMainFrame, const std::string& url);

}  // namespace velto::sim::webkit
