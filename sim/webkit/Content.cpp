#include "sim/webkit/Content.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sim/web/MessageChannels.h"
#include "sim/webkit/WebKitEngine.h"

namespace velto::sim::webkit {

namespace {

struct Unframed {
  RealContentController* controller;
  std::string name;
};

void received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* unframed = static_cast<Unframed*>(data);
  unframed->controller->deliverUnframed(unframed->name,
                                        webkit_javascript_result_get_js_value(result));
}

void release(gpointer data, GClosure*) {
  delete static_cast<Unframed*>(data);
}

}  // namespace

std::optional<platform::JSONValue> toJSON(JSCValue* value) {
  if (value == nullptr || jsc_value_is_undefined(value)) {
    return std::nullopt;
  }
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    platform::JSONValue out(text);
    g_free(text);
    return out;
  }
  char* json = jsc_value_to_json(value, 0);
  if (json == nullptr) {
    return std::nullopt;
  }
  boost::system::error_code error;
  auto parsed = boost::json::parse(json, error);
  g_free(json);
  if (error) {
    return std::nullopt;
  }
  return parsed;
}

platform::FrameInfo frameOf(bool isMainFrame, const std::string& url) {
  platform::FrameInfo frame;
  frame.isMainFrame = isMainFrame;
  auto parsed = platform::URL::fromString(url);
  if (parsed && parsed->host()) {
    const auto scheme = parsed->scheme().value_or("");
    frame.securityOrigin.protocol = scheme;
    frame.securityOrigin.host = *parsed->host();
    const auto port = parsed->port();
    const bool standard = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    frame.securityOrigin.port = port && !standard ? *port : 0;
  }
  return frame;
}

RealContentController::RealContentController(WebKitEngine& engine, MessageChannels& channels)
    : engine_(engine), channels_(channels), manager_(webkit_user_content_manager_new()) {}

RealContentController::~RealContentController() {
  g_signal_handlers_disconnect_matched(manager_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(received), nullptr);
  g_object_unref(manager_);
}

void RealContentController::handlerAdded(const std::string& name) {
  engine_.handlerNames().insert(name);
  webkit_user_content_manager_register_script_message_handler(manager_, name.c_str());
  g_signal_connect_data(manager_, ("script-message-received::" + name).c_str(),
                        G_CALLBACK(received), new Unframed{this, name}, release, GConnectFlags(0));
}

void RealContentController::handlerRemoved(const std::string& name) {
  webkit_user_content_manager_unregister_script_message_handler(manager_, name.c_str());
}

void RealContentController::deliverUnframed(const std::string& name, JSCValue* value) {
  if (!shown_) {
    return;
  }
  engine_.heard();
  channels_.post(name, toJSON(value).value_or(nullptr), platform::FrameInfo{false, {}}, shown_);
}

}  // namespace velto::sim::webkit
