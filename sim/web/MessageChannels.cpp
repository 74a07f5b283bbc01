#include "sim/web/MessageChannels.h"
#include "sim/trace/EventNames.h"

#include <utility>

#include <boost/json/serialize.hpp>

#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

namespace {

constexpr std::string_view kArea = area::web;

}  // namespace

void MessageChannels::addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                                              const std::string& name) {
  if (!kernel_.requireMainThread(kArea, event::web::addScriptMessageHandler)) {
    return;
  }
  kernel_.log(kArea, Direction::toPlatform, event::web::addScriptMessageHandler, {{"name", name}});
  // The platform throws when a name is taken twice, which ends the app.
  if (handlers_.contains(name)) {
    kernel_.violation(kArea, event::web::handlerNameInUse, {{"name", name}});
    return;
  }
  handlers_.emplace(name, std::move(handler));
  if (backend_) {
    backend_->handlerAdded(name);
  }
}

void MessageChannels::removeScriptMessageHandlerForName(const std::string& name) {
  if (!kernel_.requireMainThread(kArea, event::web::removeScriptMessageHandlerForName)) {
    return;
  }
  kernel_.log(kArea, Direction::toPlatform, event::web::removeScriptMessageHandlerForName,
              {{"name", name}});
  if (handlers_.erase(name) > 0 && backend_) {
    backend_->handlerRemoved(name);
  }
}

std::vector<std::string> MessageChannels::names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : handlers_) {
    out.push_back(name);
  }
  return out;
}

void MessageChannels::post(const std::string& name, platform::JSONValue body,
                           const platform::FrameInfo& frame,
                           std::shared_ptr<const SafetyFlag> shown) {
  kernel_.log(kArea, Direction::world, event::web::pagePostsMessage,
              {{"handler", name},
               {"frame", frame.isMainFrame ? "main" : "subframe"},
               {"origin", text::origin(frame.securityOrigin)},
               text::messageBody(body)});
  if (!handlers_.contains(name)) {
    kernel_.log(kArea, Direction::world, event::web::messageDroppedNoHandler, {{"handler", name}});
    return;
  }
  platform::ScriptMessage message{name, std::move(body), frame};
  auto task = lifetime_.wrap([this, message = std::move(message)] { deliver(message); });
  kernel_.loop().post(kernel_.whileAppLives(safeTask(std::move(shown), std::move(task))));
}

void MessageChannels::deliver(const platform::ScriptMessage& message) {
  auto found = handlers_.find(message.name);
  auto handler = found == handlers_.end() ? nullptr : found->second.lock();
  if (!handler) {
    kernel_.log(kArea, Direction::world, event::web::messageDroppedNoHandler,
                {{"handler", message.name}});
    return;
  }
  kernel_.log(kArea, Direction::toApp, event::web::didReceiveScriptMessage,
              {{"handler", message.name}});
  kernel_.topics().messageDelivered.publish({message});
  handler->didReceiveScriptMessage(*this, message);
}

}  // namespace velto::sim
