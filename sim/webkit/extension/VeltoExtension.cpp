// The web process extension of the real web engine. WebKitGTK's script messages do not say which
// frame posted them, so in every frame this module puts its own `postMessage` on each of the app's
// message handlers (an own property the page can neither overwrite nor delete) that sends the
// body to the view together with the frame: main or not, and its address. It also hands the
// page's console lines and its uncaught errors (exceptions, promises rejected without a handler)
// to the view, which prints them in the timeline.
//
// It runs inside WebKit's web process, so it uses nothing of the simulator.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The handler names the view registered, from the extension's start-up data.
std::vector<std::string>& handlerNames() {
  static std::vector<std::string> names;
  return names;
}

// What a native function installed in one frame sends with.
struct Binding {
  WebKitWebPage* page;
  WebKitFrame* frame;
  std::string handler;
};

void releaseBinding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_object_unref(binding->page);
  g_object_unref(binding->frame);
  delete binding;
}

Binding* bind(WebKitWebPage* page, WebKitFrame* frame, std::string handler) {
  return new Binding{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame)),
                     std::move(handler)};
}

void sendToView(WebKitWebPage* page, const char* name, GVariant* parameters) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr,
                                       nullptr, nullptr);
}

// postMessage(body): (handler, is main frame, frame URL, body is text, text or JSON).
void postMessage(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCValue* body = arguments->len > 0 ? JSC_VALUE(g_ptr_array_index(arguments, 0)) : nullptr;
  const bool isText = body != nullptr && jsc_value_is_string(body);
  char* text = nullptr;
  if (isText) {
    text = jsc_value_to_string(body);
  } else if (body != nullptr && !jsc_value_is_undefined(body)) {
    text = jsc_value_to_json(body, 0);
  }
  const char* uri = webkit_frame_get_uri(binding->frame);
  sendToView(
      binding->page, "velto.message",
      g_variant_new("(sbsbs)", binding->handler.c_str(), webkit_frame_is_main_frame(binding->frame),
                    uri != nullptr ? uri : "", isText, text != nullptr ? text : "null"));
  g_free(text);
}

// The first argument's text, sent to the view as `name`: (is main frame, text).
void forwardText(GPtrArray* arguments, Binding* binding, const char* name) {
  char* text = arguments->len > 0 ? jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, 0)))
                                  : g_strdup("");
  sendToView(binding->page, name,
             g_variant_new("(bs)", webkit_frame_is_main_frame(binding->frame), text));
  g_free(text);
}

// A console line of the page.
void consoleLine(GPtrArray* arguments, gpointer data) {
  forwardText(arguments, static_cast<Binding*>(data), "velto.console");
}

// An uncaught error of the page's: what and where.
void pageError(GPtrArray* arguments, gpointer data) {
  forwardText(arguments, static_cast<Binding*>(data), "velto.error");
}

JSCValue* nativeFunction(JSCContext* context, GCallback callback, Binding* binding) {
  return jsc_value_new_function_variadic(context, nullptr, callback, binding, releaseBinding,
                                         G_TYPE_NONE);
}

// The handler objects given their own postMessage, held for as long as their frame shows the
// document: WebKit makes a handler's script object anew once nothing holds it, and the new one
// would have only the prototype's postMessage.
using Held = std::unique_ptr<JSCValue, decltype(&g_object_unref)>;
std::map<guint64, std::vector<Held>>& heldHandlers() {
  static std::map<guint64, std::vector<Held>> held;
  return held;
}

void guardHandlers(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
  auto& held = heldHandlers()[webkit_frame_get_id(frame)];
  held.clear();
  JSCValue* handlers =
      jsc_context_evaluate(context, "(window.webkit && window.webkit.messageHandlers) || null", -1);
  if (!jsc_value_is_object(handlers)) {
    g_object_unref(handlers);
    return;
  }
  for (const auto& name : handlerNames()) {
    JSCValue* handler = jsc_value_object_get_property(handlers, name.c_str());
    if (jsc_value_is_object(handler)) {
      JSCValue* post = nativeFunction(context, G_CALLBACK(postMessage), bind(page, frame, name));
      // Neither writable nor configurable: the page cannot put another in its place.
      jsc_value_object_define_property_data(handler, "postMessage", JSCValuePropertyFlags(0), post);
      g_object_unref(post);
      held.emplace_back(JSC_VALUE(g_object_ref(handler)), &g_object_unref);
    }
    g_object_unref(handler);
  }
  g_object_unref(handlers);
}

constexpr const char* kConsoleWrapper = R"js((function (send) {
  const text = (value) => {
    if (typeof value === 'string') return value;
    try { const json = JSON.stringify(value); return json === undefined ? String(value) : json; }
    catch (e) { return String(value); }
  };
  for (const level of ['log', 'info', 'debug', 'warn', 'error']) {
    console[level] = function (...args) { send(args.map(text).join(' ')); };
  }
}))js";

// The window's error events, heard before the page's own listeners: an uncaught exception (a
// syntax error too) as "TypeError: … (URL:LINE)", a rejection as the simulated engine writes it.
constexpr const char* kErrorListeners = R"js((function (send) {
  const text = (value) => {
    try { return String(value); } catch (e) { return 'a value without a text form'; }
  };
  addEventListener('error', (event) => {
    if (event instanceof ErrorEvent) {
      send(event.message + ' (' + event.filename + ':' + event.lineno + ')');
    }
  });
  addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    const where = reason instanceof Error && typeof reason.sourceURL === 'string'
        ? ' (' + reason.sourceURL + ':' + reason.line + ')' : '';
    send('unhandled rejection: ' + text(reason) + where);
  });
}))js";

// Calls the function `source` makes with a native `callback` bound to the frame.
void install(JSCContext* context, const char* source, GCallback callback, WebKitWebPage* page,
             WebKitFrame* frame) {
  JSCValue* wrapper = jsc_context_evaluate(context, source, -1);
  JSCValue* send = nativeFunction(context, callback, bind(page, frame, ""));
  JSCValue* result = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  g_object_unref(result);
  g_object_unref(send);
  g_object_unref(wrapper);
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  guardHandlers(context, page, frame);
  install(context, kConsoleWrapper, G_CALLBACK(consoleLine), page, frame);
  install(context, kErrorListeners, G_CALLBACK(pageError), page, frame);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* data) {
  if (data != nullptr && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("as"))) {
    gsize count = 0;
    const gchar** names = g_variant_get_strv(const_cast<GVariant*>(data), &count);
    for (gsize i = 0; i < count; ++i) {
      handlerNames().emplace_back(names[i]);
    }
    g_free(names);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
