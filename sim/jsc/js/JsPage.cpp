#include "sim/jsc/js/JsPage.h"

#include <jsc/jsc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "sim/foundation/Lifetime.h"
#include "sim/jsc/js/Location.h"
#include "sim/jsc/js/ScriptMachine.h"
#include "sim/web/Errors.h"

namespace velto::sim {

// Generated from page-environment.js at build time.
namespace js {
std::string_view page_environment_js();
std::string_view message_body_js();
}  // namespace js

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
using Value = std::unique_ptr<JSCValue, Unref>;
using Context = std::unique_ptr<JSCContext, Unref>;
using Text = std::unique_ptr<char, Free>;

std::string takeText(char* text) {
  Text owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

platform::Error unsupportedResultError() {
  return webKitError(WebKitError::javaScriptResultTypeIsUnsupported,
                     "JavaScript execution returned a result of an unsupported type");
}

// A parameter name goes into the function's parameter list, so only a plain identifier will do;
// anything else could smuggle code in. Reserved words fail later as syntax errors.
bool isPlainIdentifier(std::string_view name) {
  auto isStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  auto isPart = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
  if (name.empty() || !isStart(name.front())) {
    return false;
  }
  for (char c : name.substr(1)) {
    if (!isPart(c)) {
      return false;
    }
  }
  return true;
}

// The window the page sees, from page-environment.js beside this file.
std::string_view windowSource() {
  return js::page_environment_js();
}

Value stringValue(JSCContext* context, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  Value value(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  return value;
}

Value arrayValue(JSCContext* context, std::vector<Value> items) {
  GPtrArray* array = g_ptr_array_new_full(static_cast<guint>(items.size()), g_object_unref);
  for (auto& item : items) {
    g_ptr_array_add(array, item.release());
  }
  Value value(jsc_value_new_array_from_garray(context, array));
  g_ptr_array_unref(array);
  return value;
}

Value call(JSCValue* function, std::vector<JSCValue*> arguments) {
  return Value(
      jsc_value_function_callv(function, static_cast<guint>(arguments.size()), arguments.data()));
}

// What a person reads for an uncaught exception: the error with where it was thrown. A place in
// the window's own sources (a timer's text that does not parse) would only mislead.
std::string describe(JSCException* exception) {
  std::string text = takeText(jsc_exception_to_string(exception));
  const char* uri = jsc_exception_get_source_uri(exception);
  if (uri != nullptr && *uri != '\0' && !std::string_view(uri).starts_with("velto:")) {
    text += " (" + std::string(uri) + ":" +
            std::to_string(jsc_exception_get_line_number(exception)) + ")";
  }
  return text;
}

// The app's scripts, compiled once per document: `compile` makes the async function of a script's
// parameter names and body (or reports the error that making it throws), `run` calls it with the
// argument values and reports how it settles through the window's `report`. The primitives are
// taken before the page's own source runs, so that a page cannot change them.
constexpr std::string_view kScriptRunnerSource = R"js((function (report) {
  'use strict';
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const then = Promise.prototype.then;
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  function compile(id, parameters) {
    try {
      return construct(AsyncFunction, parameters);
    } catch (e) {
      report(id, false, e);
      return undefined;
    }
  }
  function run(id, body, values) {
    try {
      apply(then, apply(body, undefined, values),
            [(value) => report(id, true, value), (error) => report(id, false, error)]);
    } catch (e) {
      report(id, false, e);
    }
  }
  return {compile, run};
}))js";

// The page's chance: its generator takes 32 bits, which all of the host's seed bits stir.
double seedNumber(std::uint64_t seed) {
  return static_cast<double>(static_cast<std::uint32_t>(seed ^ (seed >> 32)));
}

}  // namespace

platform::Error javaScriptExceptionError(const std::string& description) {
  return webKitError(WebKitError::javaScriptExceptionOccurred,
                     "A JavaScript exception occurred: " + description);
}

struct JsDocument::Impl {
  Impl(DocumentHost& documentHost, std::string pageSource, std::string pageSourceName,
       ScriptMachine& machine);
  ~Impl();

  // What the page's code is entered for, named when time runs out in it: "timer 3".
  struct Entry {
    std::string_view what;
    std::uint64_t number = 0;
  };
  // Every entry into JavaScript goes through here: what the page asked for while it ran
  // (navigation, script completions) is handed out once the outermost entry has returned, and
  // the microtasks it queued have run; the promises it left rejected without a handler are
  // reported then, after its own exception. Code still running at the host's deadline is stopped,
  // and none of the document's runs after it.
  template <typename Work>
  void enter(Entry entry, Work&& work);
  void flush();
  void stop();
  // The context's pending exception, taken away (none when it is the machine's stop).
  std::optional<std::string> takeException();
  // An exception the page's own code threw and nothing caught: a page error.
  void reportUncaught();
  void rejectedWithoutHandler(std::string description);

  // The async function of `body` with the arguments' names, compiled on its first use in this
  // document; null when compiling threw (then reported as script `scriptId`'s error).
  JSCValue* compiledScript(JSCValue* scriptId, const std::string& body,
                           const platform::ScriptArguments& arguments);
  void fireTimer(std::uint64_t id);
  void completeScript(std::uint64_t id, platform::ScriptResult result);
  std::uint64_t addScript(platform::ScriptCompletion complete);

  // Native primitives the window is built from.
  static void nativeLog(const char* level, const char* text, gpointer self);
  static void nativePost(const char* name, const char* json, gpointer self);
  static void nativeSchedule(double id, double delay, gpointer self);
  static void nativeCancel(double id, gpointer self);
  static void nativeNavigate(const char* url, const char* how, gpointer self);
  static char* nativeLocationPart(const char* part, gpointer self);
  static void nativeSettle(double id, const char* kind, const char* text, gpointer self);
  static double nativeClock(gpointer self);
  static char* nativeHandlerNames(gpointer self);
  static void nativeStop(gpointer self);

  DocumentHost& host;
  ScriptMachine& machine;
  const std::string source;
  const std::string sourceName;
  bool started = false;
  Context context;
  Value fire, report, hide;
  // The app's scripts compiled so far, by their parameter names and body (kScriptRunnerSource).
  Value compile, runCompiled;
  std::map<std::string, Value, std::less<>> compiled;
  // Page timer id to host timer id.
  std::map<std::uint64_t, std::uint64_t> timers;
  std::map<std::uint64_t, platform::ScriptCompletion> scripts;
  std::uint64_t nextScript = 1;
  int depth = 0;
  Entry entered;  // the outermost entry, the one under way
  bool halted = false;
  std::optional<std::pair<std::string, platform::NavigationType>> navigation;
  std::vector<std::function<void()>> outbox;
  std::vector<std::string> rejections;
  // Callbacks that outlive the document do nothing.
  Lifetime lifetime;
};

JsDocument::Impl::Impl(DocumentHost& documentHost, std::string pageSource,
                       std::string pageSourceName, ScriptMachine& scriptMachine)
    : host(documentHost),
      machine(scriptMachine),
      source(std::move(pageSource)),
      sourceName(std::move(pageSourceName)),
      context(machine.newContext()) {
  JSCContext* ctx = context.get();
  auto native = [&](const char* name, auto callback, GType returns, auto... parameters) {
    return Value(jsc_value_new_function(ctx, name, G_CALLBACK(callback), this, nullptr, returns,
                                        static_cast<guint>(sizeof...(parameters)), parameters...));
  };
  Value natives[] = {
      native("log", nativeLog, G_TYPE_NONE, G_TYPE_STRING, G_TYPE_STRING),
      native("post", nativePost, G_TYPE_NONE, G_TYPE_STRING, G_TYPE_STRING),
      native("schedule", nativeSchedule, G_TYPE_NONE, G_TYPE_DOUBLE, G_TYPE_DOUBLE),
      native("cancel", nativeCancel, G_TYPE_NONE, G_TYPE_DOUBLE),
      native("navigate", nativeNavigate, G_TYPE_NONE, G_TYPE_STRING, G_TYPE_STRING),
      native("locationPart", nativeLocationPart, G_TYPE_STRING, G_TYPE_STRING),
      native("settle", nativeSettle, G_TYPE_NONE, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING),
      native("clock", nativeClock, G_TYPE_DOUBLE),
      Value(jsc_value_new_number(ctx, seedNumber(host.randomSeed()))),
      native("handlerNames", nativeHandlerNames, G_TYPE_STRING),
      native("stopLoading", nativeStop, G_TYPE_NONE),
  };
  const auto encoder = js::message_body_js();
  Value makeEncoder(jsc_context_evaluate_with_source_uri(
      ctx, encoder.data(), static_cast<gssize>(encoder.size()), "velto:message-body", 1));
  Value messageBody = call(makeEncoder.get(), {});
  const auto window = windowSource();
  Value builder(jsc_context_evaluate_with_source_uri(
      ctx, window.data(), static_cast<gssize>(window.size()), "velto:window", 1));
  std::vector<JSCValue*> arguments;
  for (auto& value : natives) {
    arguments.push_back(value.get());
  }
  arguments.push_back(messageBody.get());
  Value helpers = call(builder.get(), arguments);
  if (auto failure = takeException()) {
    // Only a fault in the window source itself gets here.
    host.log("window set-up failed: " + *failure);
    return;
  }
  fire.reset(jsc_value_object_get_property(helpers.get(), "fire"));
  report.reset(jsc_value_object_get_property(helpers.get(), "report"));
  hide.reset(jsc_value_object_get_property(helpers.get(), "hide"));
  Value runnerBuilder(jsc_context_evaluate_with_source_uri(
      ctx, kScriptRunnerSource.data(), static_cast<gssize>(kScriptRunnerSource.size()),
      "velto:scripts", 1));
  Value runner = call(runnerBuilder.get(), {report.get()});
  if (auto failure = takeException()) {
    host.log("window set-up failed: " + *failure);
    return;
  }
  compile.reset(jsc_value_object_get_property(runner.get(), "compile"));
  runCompiled.reset(jsc_value_object_get_property(runner.get(), "run"));
  reportUnhandledRejections(ctx, lifetime.wrap([this](std::string description) {
    rejectedWithoutHandler(std::move(description));
  }));
}

JsDocument::Impl::~Impl() {
  for (const auto& [id, hostId] : timers) {
    host.clearTimeout(hostId);
  }
  // Values hold the context, so they go first.
  compiled.clear();
  compile.reset();
  runCompiled.reset();
  fire.reset();
  report.reset();
  hide.reset();
  context.reset();
}

template <typename Work>
void JsDocument::Impl::enter(Entry entry, Work&& work) {
  if (halted) {
    return;
  }
  if (depth == 0) {
    entered = entry;
    machine.watch(host.deadline(), [this] { host.stillRunning(); });
  }
  ++depth;
  work();
  --depth;
  if (depth > 0) {
    return;
  }
  if (machine.stopped()) {
    stop();
    return;
  }
  for (const auto& description : std::exchange(rejections, {})) {
    host.pageError("unhandled rejection: " + description);
  }
  flush();
}

void JsDocument::Impl::stop() {
  halted = true;
  machine.retire();
  rejections.clear();
  outbox.clear();
  navigation.reset();
  const std::string what = entered.number == 0 ? std::string(entered.what)
                                               : fmt::format("{} {}", entered.what, entered.number);
  host.timeRanOut(
      fmt::format("page script {} at {} ({})", sourceName, host.url().absoluteString(), what));
}

void JsDocument::Impl::flush() {
  // A completion may end this document (the app navigates, say), so everything is taken first.
  auto work = std::exchange(outbox, {});
  auto go = std::exchange(navigation, std::nullopt);
  if (go) {
    host.navigate(go->first, go->second);
  }
  for (auto& item : work) {
    item();
  }
}

std::optional<std::string> JsDocument::Impl::takeException() {
  JSCException* exception = jsc_context_get_exception(context.get());
  if (exception == nullptr) {
    return std::nullopt;
  }
  if (machine.stopped()) {
    jsc_context_clear_exception(context.get());
    return std::nullopt;
  }
  std::string text = describe(exception);
  jsc_context_clear_exception(context.get());
  return text;
}

void JsDocument::Impl::reportUncaught() {
  if (auto text = takeException()) {
    host.pageError(*text);
  }
}

void JsDocument::Impl::rejectedWithoutHandler(std::string description) {
  if (depth > 0) {
    rejections.push_back(std::move(description));
  } else {
    // Another document's code ran the microtask of this one's promise.
    host.pageError("unhandled rejection: " + description);
  }
}

void JsDocument::Impl::fireTimer(std::uint64_t id) {
  if (!fire) {
    return;
  }
  timers.erase(id);
  enter({"timer", id}, [&] {
    Value page_id(jsc_value_new_number(context.get(), static_cast<double>(id)));
    call(fire.get(), {page_id.get()});
    reportUncaught();
  });
}

std::uint64_t JsDocument::Impl::addScript(platform::ScriptCompletion complete) {
  const std::uint64_t id = nextScript++;
  if (complete) {
    scripts.emplace(id, std::move(complete));
  }
  return id;
}

void JsDocument::Impl::completeScript(std::uint64_t id, platform::ScriptResult result) {
  auto found = scripts.find(id);
  if (found == scripts.end()) {
    return;
  }
  outbox.push_back(
      [complete = std::move(found->second), result = std::move(result)] { complete(result); });
  scripts.erase(found);
}

void JsDocument::Impl::nativeLog(const char* level, const char* text, gpointer self) {
  static_cast<Impl*>(self)->host.logAtLevel(level != nullptr ? level : "log",
                                            text != nullptr ? text : "");
}

void JsDocument::Impl::nativePost(const char* name, const char* json, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  auto body = platform::JSONObjectWithData(json != nullptr ? json : "null");
  if (!body) {
    // Text the JSON reader refuses, such as a lone surrogate: no clone of it can be made.
    jsc_context_throw_with_name(impl.context.get(), "DataCloneError",
                                "The object can not be cloned.");
    return;
  }
  impl.host.postMessage(name != nullptr ? name : "", std::move(*body));
}

void JsDocument::Impl::nativeSchedule(double id, double delay, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  const auto pageId = static_cast<std::uint64_t>(id);
  const auto wait =
      std::chrono::round<Duration>(std::chrono::duration<double, std::milli>(std::max(delay, 0.0)));
  impl.timers[pageId] = impl.host.setTimeout(
      wait, impl.lifetime.wrap([target = &impl, pageId] { target->fireTimer(pageId); }));
}

void JsDocument::Impl::nativeCancel(double id, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  auto found = impl.timers.find(static_cast<std::uint64_t>(id));
  if (found != impl.timers.end()) {
    impl.host.clearTimeout(found->second);
    impl.timers.erase(found);
  }
}

void JsDocument::Impl::nativeStop(gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  // A navigation this entry asked for has not started yet: it is stopped with the rest.
  impl.navigation.reset();
  impl.host.stopLoading();
}

void JsDocument::Impl::nativeNavigate(const char* url, const char* how, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  auto target = locationTarget(impl.host.url().absoluteString(), url != nullptr ? url : "");
  if (!target) {
    jsc_context_throw_with_name(impl.context.get(), "SyntaxError",
                                "The string did not match the expected pattern.");
    return;
  }
  const auto type = std::string_view(how != nullptr ? how : "") == "reload"
                        ? platform::NavigationType::reload
                        : platform::NavigationType::other;
  // The last assignment in a script wins, as in a browser.
  impl.navigation.emplace(std::move(*target), type);
}

char* JsDocument::Impl::nativeLocationPart(const char* part, gpointer self) {
  const auto text = locationPart(static_cast<Impl*>(self)->host.url().absoluteString(),
                                 part != nullptr ? part : "");
  return g_strdup(text.c_str());
}

char* JsDocument::Impl::nativeHandlerNames(gpointer self) {
  // As JSON, so that any name the app gave comes through whole.
  boost::json::array names;
  for (const auto& name : static_cast<Impl*>(self)->host.messageHandlerNames()) {
    names.emplace_back(name);
  }
  return g_strdup(boost::json::serialize(names).c_str());
}

double JsDocument::Impl::nativeClock(gpointer) {
  return std::chrono::duration<double, std::milli>(VirtualClock::now().time_since_epoch()).count();
}

void JsDocument::Impl::nativeSettle(double id, const char* kind, const char* text, gpointer self) {
  auto& impl = *static_cast<Impl*>(self);
  const std::string_view how = kind != nullptr ? kind : "";
  const std::string_view detail = text != nullptr ? text : "";
  platform::ScriptResult result;
  if (how == "value") {
    if (auto value = platform::JSONObjectWithData(detail)) {
      result.value = std::move(*value);
    } else {
      result.error = unsupportedResultError();
    }
  } else if (how == "error") {
    result.error = javaScriptExceptionError(std::string(detail));
  } else if (how == "unsupported") {
    result.error = unsupportedResultError();
  }
  impl.completeScript(static_cast<std::uint64_t>(id), std::move(result));
}

JsDocument::JsDocument(DocumentHost& host, std::string source, std::string sourceName)
    : JsDocument(host, std::move(source), std::move(sourceName),
                 std::make_shared<ScriptMachine>()) {}

JsDocument::JsDocument(DocumentHost& host, std::string source, std::string sourceName,
                       std::shared_ptr<ScriptMachine> machine)
    : machine_(std::move(machine)),
      impl_(std::make_unique<Impl>(host, std::move(source), std::move(sourceName), *machine_)) {}

JsDocument::~JsDocument() = default;

void JsDocument::start() {
  Impl& impl = *impl_;
  if (impl.started || !impl.fire) {
    return;
  }
  impl.started = true;
  impl.enter({"loading"}, [&] {
    Value result(jsc_context_evaluate_with_source_uri(impl.context.get(), impl.source.data(),
                                                      static_cast<gssize>(impl.source.size()),
                                                      impl.sourceName.c_str(), 1));
    impl.reportUncaught();
  });
}

void JsDocument::pageHide() {
  Impl& impl = *impl_;
  if (!impl.hide) {
    return;
  }
  impl.enter({"pagehide"}, [&] {
    call(impl.hide.get(), {});
    impl.reportUncaught();
  });
}

bool JsDocument::runPageScript(const std::string& source) {
  Impl& impl = *impl_;
  if (!impl.fire) {
    return false;
  }
  impl.enter({"page run"}, [&] {
    Value result(jsc_context_evaluate_with_source_uri(
        impl.context.get(), source.data(), static_cast<gssize>(source.size()), "page-script", 1));
    impl.reportUncaught();
  });
  return true;
}

JSCValue* JsDocument::Impl::compiledScript(JSCValue* scriptId, const std::string& body,
                                           const platform::ScriptArguments& arguments) {
  // Names cannot hold a comma or a line break, so this key names one list of parameters.
  std::string key;
  for (const auto& [name, value] : arguments) {
    key += name;
    key += ',';
  }
  key += '\n';
  key += body;
  if (auto found = compiled.find(key); found != compiled.end()) {
    return found->second.get();
  }
  JSCContext* ctx = context.get();
  std::vector<Value> parameters;
  for (const auto& [name, value] : arguments) {
    parameters.push_back(stringValue(ctx, name));
  }
  parameters.push_back(stringValue(ctx, body));
  Value parameterList = arrayValue(ctx, std::move(parameters));
  Value function = call(compile.get(), {scriptId, parameterList.get()});
  if (!jsc_value_is_function(function.get())) {
    return nullptr;
  }
  return compiled.emplace(std::move(key), std::move(function)).first->second.get();
}

void JsDocument::callAsyncJavaScript(const std::string& body,
                                     const platform::ScriptArguments& arguments,
                                     platform::ScriptCompletion complete) {
  Impl& impl = *impl_;
  const std::uint64_t id = impl.addScript(std::move(complete));
  impl.enter({"callAsyncJavaScript"}, [&] {
    for (const auto& [name, value] : arguments) {
      if (!isPlainIdentifier(name)) {
        impl.completeScript(id, {javaScriptExceptionError("SyntaxError: '" + name +
                                                          "' is not a valid argument name"),
                                 std::nullopt});
        return;
      }
    }
    if (!impl.runCompiled) {
      impl.completeScript(id, {javaScriptExceptionError("the page has no window"), std::nullopt});
      return;
    }
    JSCContext* ctx = impl.context.get();
    Value scriptId(jsc_value_new_number(ctx, static_cast<double>(id)));
    JSCValue* function = impl.compiledScript(scriptId.get(), body, arguments);
    if (function == nullptr) {
      return;  // the body does not compile: reported as the script's error
    }
    std::vector<Value> values;
    values.reserve(arguments.size());
    for (const auto& [name, value] : arguments) {
      values.push_back(stringValue(ctx, value));
    }
    Value valueList = arrayValue(ctx, std::move(values));
    call(impl.runCompiled.get(), {scriptId.get(), function, valueList.get()});
    if (auto failure = impl.takeException()) {
      impl.completeScript(id, {javaScriptExceptionError(*failure), std::nullopt});
    }
  });
}

void JsDocument::evaluateJavaScript(const std::string& script,
                                    platform::ScriptCompletion complete) {
  Impl& impl = *impl_;
  const std::uint64_t id = impl.addScript(std::move(complete));
  impl.enter({"evaluateJavaScript"}, [&] {
    JSCContext* ctx = impl.context.get();
    Value result(jsc_context_evaluate_with_source_uri(
        ctx, script.data(), static_cast<gssize>(script.size()), "user-script", 1));
    if (auto failure = impl.takeException()) {
      impl.completeScript(id, {javaScriptExceptionError(*failure), std::nullopt});
      return;
    }
    if (!impl.report) {
      impl.completeScript(id, {javaScriptExceptionError("the page has no window"), std::nullopt});
      return;
    }
    Value scriptId(jsc_value_new_number(ctx, static_cast<double>(id)));
    Value fulfilled(jsc_value_new_boolean(ctx, TRUE));
    call(impl.report.get(), {scriptId.get(), fulfilled.get(), result.get()});
    if (auto failure = impl.takeException()) {
      impl.completeScript(id, {javaScriptExceptionError(*failure), std::nullopt});
    }
  });
}

DocumentFactory javaScriptPage(std::string source, std::string sourceName) {
  return [source = std::move(source), sourceName = std::move(sourceName),
          machine =
              std::make_shared<ScriptMachine>()](DocumentHost& host) -> std::unique_ptr<Document> {
    return std::make_unique<JsDocument>(host, source, sourceName, machine);
  };
}

}  // namespace velto::sim
