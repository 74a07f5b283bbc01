// The web process extension of the real web engine. WebKitGTK's script messages do not say which
// frame posted them, so in every frame this module puts its own `postMessage` on each of the app's
// message handlers (an own property the page can neither overwrite nor delete) that sends the
// body to the view together with the posting document: its security origin, and whether it is
// the main frame's current document. The body is cloned as
// the simulated engine clones it (message-body.js, shared with it) and sent as the bytes of its
// JSON text, so that nothing in it (a NUL, any character) is cut on the way. It also hands the
// page's console lines and its uncaught errors (exceptions, promises rejected without a handler)
// to the view, which prints them in the timeline.
//
// The clone and the error listeners run in a script world of the extension's own, set up before
// any page script: the page shares the document with them but none of their built-ins, so it can
// neither change how its messages are cloned nor hide its errors by changing a global (such as
// `ErrorEvent[Symbol.hasInstance]`) or by stopping the events first.
//
// Each frame also gets the page's clock (page-clock.js) before any page script runs, set to the
// phone's virtual time; the view moves every frame's clock, fires what is due and reads what is
// still under way with one user message (velto.clock), since only this side reaches subframes.
//
// It runs inside WebKit's web process, so it uses nothing of the simulator but those scripts.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::sim::js {
std::string_view message_body_js();
std::string_view page_clock_js();
}  // namespace velto::sim::js

namespace {

// The handler names the view registered, from the extension's start-up data.
std::vector<std::string>& handlerNames() {
  static std::vector<std::string> names;
  return names;
}

// The extension's own script world, where the page's code never runs.
WebKitScriptWorld* ownWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("velto-extension");
  return world;
}

// One document a frame has shown, numbered as its window object was cleared for it. Its origin is
// read then, from the extension's world: the frame's address at the time of a post is the one it
// is loading (a load under way, stopped, or answered without a document), not the document's.
struct DocumentIdentity {
  guint64 frame = 0;
  guint64 number = 0;
  // The document's security origin as the web platform writes it ("https://host:port", "null").
  std::string origin;
};

// The document each frame shows now, by frame id.
std::map<guint64, guint64>& currentDocuments() {
  static std::map<guint64, guint64> current;
  return current;
}

// A new document in `frame`, whose window object (in the extension's world `own`) was cleared.
std::shared_ptr<const DocumentIdentity> documentShown(WebKitFrame* frame, JSCContext* own) {
  static guint64 next = 1;
  auto identity = std::make_shared<DocumentIdentity>();
  identity->frame = webkit_frame_get_id(frame);
  identity->number = next++;
  JSCValue* origin = jsc_context_evaluate(own, "self.origin", -1);
  if (origin != nullptr && jsc_value_is_string(origin)) {
    char* text = jsc_value_to_string(origin);
    identity->origin = text;
    g_free(text);
  }
  if (jsc_context_get_exception(own) != nullptr) {
    jsc_context_clear_exception(own);
  }
  if (origin != nullptr) {
    g_object_unref(origin);
  }
  currentDocuments()[identity->frame] = identity->number;
  return identity;
}

// The sender of a post by `document`: (is the main frame's current document, its origin). A
// document that is being replaced still posts as itself; one nobody can identify (no origin read)
// is an unknown frame's, never the main frame's.
std::pair<bool, std::string> senderOf(WebKitFrame* frame, const DocumentIdentity* document) {
  if (document == nullptr || document->origin.empty()) {
    return {false, ""};
  }
  const auto current = currentDocuments().find(document->frame);
  const bool shown = current != currentDocuments().end() && current->second == document->number;
  return {shown && webkit_frame_is_main_frame(frame) != FALSE, document->origin};
}

// What a native function installed in one frame sends with.
struct Binding {
  WebKitWebPage* page;
  WebKitFrame* frame;
  std::string handler;
  // The frame's message clone, in the extension's world; null for other functions.
  JSCValue* messageBody = nullptr;
  // The document the function was installed for; null for other functions.
  std::shared_ptr<const DocumentIdentity> document;
};

void releaseBinding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_object_unref(binding->page);
  g_object_unref(binding->frame);
  if (binding->messageBody != nullptr) {
    g_object_unref(binding->messageBody);
  }
  delete binding;
}

Binding* bind(WebKitWebPage* page, WebKitFrame* frame, std::string handler,
              JSCValue* messageBody = nullptr,
              std::shared_ptr<const DocumentIdentity> document = nullptr) {
  return new Binding{
      WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame)), std::move(handler),
      messageBody != nullptr ? JSC_VALUE(g_object_ref(messageBody)) : nullptr, std::move(document)};
}

void sendToView(WebKitWebPage* page, const char* name, GVariant* parameters) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr,
                                       nullptr, nullptr);
}

// The JSON text of a posted value, as bytes; null when it cannot be cloned.
GBytes* messageText(const Binding& binding, JSCValue* value) {
  if (binding.messageBody == nullptr) {
    return nullptr;
  }
  JSCValue* text = jsc_value_function_call(binding.messageBody, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  JSCContext* own = jsc_value_get_context(binding.messageBody);
  if (jsc_context_get_exception(own) != nullptr) {
    jsc_context_clear_exception(own);
  }
  GBytes* bytes =
      text != nullptr && jsc_value_is_string(text) ? jsc_value_to_string_as_bytes(text) : nullptr;
  if (text != nullptr) {
    g_object_unref(text);
  }
  return bytes;
}

// postMessage(body): (handler, is the main frame's current document, the posting document's
// origin, the body's JSON text as bytes). As the platform does, a call without a body and a body
// that cannot be cloned throw in the page.
void postMessage(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCContext* caller = jsc_context_get_current();
  if (arguments->len == 0) {
    jsc_context_throw_with_name(caller, "TypeError", "Not enough arguments");
    return;
  }
  GBytes* body = messageText(*binding, JSC_VALUE(g_ptr_array_index(arguments, 0)));
  if (body == nullptr) {
    jsc_context_throw_with_name(caller, "DataCloneError", "The object can not be cloned.");
    return;
  }
  const auto [main, origin] = senderOf(binding->frame, binding->document.get());
  sendToView(
      binding->page, "velto.message",
      g_variant_new("(sbs@ay)", binding->handler.c_str(), main ? TRUE : FALSE, origin.c_str(),
                    g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body, TRUE)));
  g_bytes_unref(body);
}

// The first argument's text, sent to the view as `name`: (is main frame, text).
void forwardText(GPtrArray* arguments, Binding* binding, const char* name) {
  char* text = arguments->len > 0 ? jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, 0)))
                                  : g_strdup("");
  sendToView(binding->page, name,
             g_variant_new("(bs)", webkit_frame_is_main_frame(binding->frame), text));
  g_free(text);
}

// A console line of the page: its level and text, sent as (is main frame, level, text).
void consoleLine(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  auto argument = [arguments](guint index) {
    return arguments->len > index
               ? jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, index)))
               : g_strdup("");
  };
  char* level = argument(0);
  char* text = argument(1);
  sendToView(binding->page, "velto.console",
             g_variant_new("(bss)", webkit_frame_is_main_frame(binding->frame), level, text));
  g_free(level);
  g_free(text);
}

// An uncaught error of the page's, sent as (is main frame, text, file, line, column, stack): the
// view writes the place, through the source map of the script it names.
void pageError(GPtrArray* arguments, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  auto text = [arguments](guint index) {
    return arguments->len > index
               ? jsc_value_to_string(JSC_VALUE(g_ptr_array_index(arguments, index)))
               : g_strdup("");
  };
  auto number = [arguments](guint index) {
    if (arguments->len <= index) {
      return 0U;
    }
    const double value = jsc_value_to_double(JSC_VALUE(g_ptr_array_index(arguments, index)));
    return value > 0 && value < 1e9 ? static_cast<guint32>(value) : 0U;
  };
  char* message = text(0);
  char* file = text(1);
  char* stack = text(4);
  sendToView(binding->page, "velto.error",
             g_variant_new("(bssuus)", webkit_frame_is_main_frame(binding->frame), message, file,
                           number(2), number(3), stack));
  g_free(message);
  g_free(file);
  g_free(stack);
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

void guardHandlers(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame,
                   JSCValue* messageBody, const std::shared_ptr<const DocumentIdentity>& document) {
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
      JSCValue* post = nativeFunction(context, G_CALLBACK(postMessage),
                                      bind(page, frame, name, messageBody, document));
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
    console[level] = function (...args) { send(level, args.map(text).join(' ')); };
  }
}))js";

// The window's error events, in the extension's world, heard before the page's own listeners (a
// capturing listener added first): an uncaught exception (a syntax error too) as
// "TypeError: … (URL:LINE)", a rejection as the simulated engine writes it (the reason's text, and
// where it was made when it says so).
constexpr const char* kErrorListeners = R"js((function (send) {
  'use strict';
  const ErrorEventType = ErrorEvent;
  const toText = String;
  const text = (value) => {
    try { return toText(value); } catch (e) { return 'a value without a text form'; }
  };
  const isObject = (value) =>
    (typeof value === 'object' && value !== null) || typeof value === 'function';
  // What an error object says of itself; a getter of the page's that throws says nothing.
  const own = (value, name, type) => {
    if (!isObject(value)) return undefined;
    try {
      const found = value[name];
      return typeof found === type ? found : undefined;
    } catch (e) {
      return undefined;
    }
  };
  const number = (value) => (typeof value === 'number' && value > 0 ? value : 0);
  addEventListener('error', (event) => {
    if (event instanceof ErrorEventType) {
      send(event.message, event.filename, event.lineno, number(event.colno),
           own(event.error, 'stack', 'string') || '');
    }
  }, true);
  addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    const url = own(reason, 'sourceURL', 'string');
    const line = own(reason, 'line', 'number');
    send('unhandled rejection: ' + text(reason), url !== undefined && line !== undefined ? url : '',
         number(line), number(own(reason, 'column', 'number')), own(reason, 'stack', 'string') || '');
  }, true);
}))js";

// Calls the function `source` makes with a native `callback` bound to the frame.
// Which frame is about to navigate, and where: the view's policy request does not say. The frame's
// navigate event comes before its policy check, on the same connection to the view, so the view
// hears it first. Same-document moves and downloads are not a document's navigation.
constexpr const char* kNavigateListener = R"js((function (send) {
  'use strict';
  if (typeof navigation !== 'object' || navigation === null) return;
  navigation.addEventListener('navigate', (event) => {
    if (event.hashChange || event.downloadRequest !== null) return;
    send(event.destination.url);
  });
}))js";

void navigating(GPtrArray* arguments, gpointer data) {
  forwardText(arguments, static_cast<Binding*>(data), "velto.navigating");
}

void install(JSCContext* context, const char* source, GCallback callback, WebKitWebPage* page,
             WebKitFrame* frame) {
  JSCValue* wrapper = jsc_context_evaluate(context, source, -1);
  JSCValue* send = nativeFunction(context, callback, bind(page, frame, ""));
  JSCValue* result = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  g_object_unref(result);
  g_object_unref(send);
  g_object_unref(wrapper);
}

// The frame's message clone, made in the extension's world from the script shared with the
// simulated engine.
JSCValue* makeMessageBody(JSCContext* own) {
  const auto source = velto::sim::js::message_body_js();
  JSCValue* maker = jsc_context_evaluate_with_source_uri(
      own, source.data(), static_cast<gssize>(source.size()), "velto:message-body", 1);
  JSCValue* made = jsc_value_function_call(maker, G_TYPE_NONE);
  g_object_unref(maker);
  if (!jsc_value_is_function(made)) {
    g_object_unref(made);
    return nullptr;
  }
  return made;
}

// ---------------------------------------------------------------------------------------------
// The page's clock, one per frame, driven by the view.

struct PageClocks {
  // The phone's time as the view last set it (ms since the epoch): a frame made now starts there.
  double now = 0;
  // Each frame's handle on its clock (page-clock.js), held until the frame goes.
  std::map<guint64, JSCValue*> frames;
};

// Whether the pages' clocks follow the phone's time (from the start-up data).
bool& pagesFollowThePhone() {
  static bool follows = true;
  return follows;
}

// The phone's time when this web process started, from the extension's start-up data.
double& startTime() {
  static double start = 0;
  return start;
}

std::map<guint64, PageClocks>& pageClocks() {
  static std::map<guint64, PageClocks> clocks;
  return clocks;
}

PageClocks& clocksOf(WebKitWebPage* page) {
  auto [found, made] = pageClocks().try_emplace(webkit_web_page_get_id(page));
  if (made) {
    found->second.now = startTime();
  }
  return found->second;
}

void clearException(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
  }
}

// The frame's document gets a clock of its own, at the page's current time.
void installClock(JSCContext* context, WebKitWebPage* page, WebKitFrame* frame) {
  auto& clocks = clocksOf(page);
  const auto source = velto::sim::js::page_clock_js();
  JSCValue* maker = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), "velto:page-clock", 1);
  JSCValue* control = jsc_value_is_function(maker)
                          ? jsc_value_function_call(maker, G_TYPE_DOUBLE, clocks.now, G_TYPE_NONE)
                          : nullptr;
  g_object_unref(maker);
  auto& held = clocks.frames[webkit_frame_get_id(frame)];
  if (held != nullptr) {
    g_object_unref(held);
    held = nullptr;
  }
  if (control != nullptr && jsc_value_is_object(control)) {
    held = control;
  } else if (control != nullptr) {
    g_object_unref(control);
  }
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
  }
}

// Calls the clock's method `name` (with a time when `time` is set) and gives what it returns.
JSCValue* callClock(JSCValue* clock, const char* name, std::optional<double> time = std::nullopt) {
  JSCValue* result =
      time ? jsc_value_object_invoke_method(clock, name, G_TYPE_DOUBLE, *time, G_TYPE_NONE)
           : jsc_value_object_invoke_method(clock, name, G_TYPE_NONE);
  clearException(clock);
  return result;
}

double numberAt(JSCValue* array, guint index) {
  JSCValue* value = jsc_value_object_get_property_at_index(array, index);
  const double number = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  g_object_unref(value);
  return number;
}

struct ClockReply {
  guint64 page;
  WebKitUserMessage* message;
};

// After the page's pending tasks: the next due time over the frames (-1: none), the work under
// way and of it what runs in the page on the real clock, (duu). Frames that have gone are let go.
gboolean replyWithState(gpointer data) {
  std::unique_ptr<ClockReply> reply(static_cast<ClockReply*>(data));
  double due = -1;
  guint32 pending = 0;
  guint32 local = 0;
  auto found = pageClocks().find(reply->page);
  if (found != pageClocks().end()) {
    auto& frames = found->second.frames;
    for (auto it = frames.begin(); it != frames.end();) {
      JSCValue* state = it->second != nullptr ? callClock(it->second, "state") : nullptr;
      const bool readable = state != nullptr && jsc_value_is_array(state);
      JSCValue* gone = readable ? jsc_value_object_get_property_at_index(state, 2) : nullptr;
      if (!readable || jsc_value_to_boolean(gone)) {
        if (it->second != nullptr) {
          g_object_unref(it->second);
        }
        it = frames.erase(it);
      } else {
        const double next = numberAt(state, 0);
        if (next >= 0 && (due < 0 || next < due)) {
          due = next;
        }
        pending += static_cast<guint32>(std::max(0.0, numberAt(state, 1)));
        local += static_cast<guint32>(std::max(0.0, numberAt(state, 3)));
        ++it;
      }
      if (gone != nullptr) {
        g_object_unref(gone);
      }
      if (state != nullptr) {
        g_object_unref(state);
      }
    }
  }
  webkit_user_message_send_reply(
      reply->message,
      webkit_user_message_new("velto.clock", g_variant_new("(duu)", due, pending, local)));
  g_object_unref(reply->message);
  return G_SOURCE_REMOVE;
}

// velto.clock (db): every frame's clock moves to the time given; when asked, each frame fires one
// callback due by then. The answer comes after what that started has had its turn.
gboolean clockMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "velto.clock") != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(db)"))) {
    return FALSE;
  }
  double now = 0;
  gboolean fire = FALSE;
  g_variant_get(parameters, "(db)", &now, &fire);
  auto& clocks = clocksOf(page);
  clocks.now = std::max(clocks.now, now);
  // Copied: a fired callback may make or drop frames.
  std::vector<JSCValue*> frames;
  for (auto& [id, clock] : clocks.frames) {
    if (clock != nullptr) {
      frames.push_back(JSC_VALUE(g_object_ref(clock)));
    }
  }
  for (JSCValue* clock : frames) {
    g_object_unref(callClock(clock, "set", clocks.now));
    if (fire) {
      g_object_unref(callClock(clock, "fire"));
    }
    g_object_unref(clock);
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, replyWithState,
      new ClockReply{webkit_web_page_get_id(page), WEBKIT_USER_MESSAGE(g_object_ref(message))},
      nullptr);
  return TRUE;
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(clockMessage), nullptr);
}

// ---------------------------------------------------------------------------------------------

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (pagesFollowThePhone()) {
    installClock(context, page, frame);
  }
  // The extension's world gets the document's new window now, before any page script runs.
  JSCContext* own = webkit_frame_get_js_context_for_script_world(frame, ownWorld());
  const auto document = documentShown(frame, own);
  JSCValue* messageBody = makeMessageBody(own);
  guardHandlers(context, page, frame, messageBody, document);
  install(context, kConsoleWrapper, G_CALLBACK(consoleLine), page, frame);
  install(own, kErrorListeners, G_CALLBACK(pageError), page, frame);
  install(own, kNavigateListener, G_CALLBACK(navigating), page, frame);
  if (messageBody != nullptr) {
    g_object_unref(messageBody);
  }
  g_object_unref(own);
  g_object_unref(context);
}

}  // namespace

// The start-up data: (the view's handler names, the phone's time in ms since the epoch, whether
// the pages follow it: on the wall clock they keep the browser's own clock).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* given = const_cast<GVariant*>(data);
  if (given != nullptr && g_variant_is_of_type(given, G_VARIANT_TYPE("(asdb)"))) {
    GVariant* list = g_variant_get_child_value(given, 0);
    gsize count = 0;
    const gchar** names = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count; ++i) {
      handlerNames().emplace_back(names[i]);
    }
    g_free(names);
    g_variant_unref(list);
    g_variant_get_child(given, 1, "d", &startTime());
    gboolean follows = TRUE;
    g_variant_get_child(given, 2, "b", &follows);
    pagesFollowThePhone() = follows != FALSE;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
  ownWorld();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
