#include "sim/jsc/js/JsPage.h"

#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sim/foundation/Lifetime.h"
#include "sim/jsc/js/JscPrivate.h"
#include "sim/jsc/js/Location.h"
#include "sim/jsc/js/ScriptMachine.h"
#include "sim/web/Errors.h"
#include "sim/web/SourceMap.h"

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

// The C API's object behind a function value, which the value keeps alive.
JSObjectRef functionOf(JSGlobalContextRef context, const Value& value) {
  return value ? JSValueToObject(context, jscValueGetJSValue(value.get()), nullptr) : nullptr;
}

// A string of the C API's, released with its owner.
struct JsString {
  explicit JsString(const std::string& text) {
    if (text.find('\0') == std::string::npos) {
      ref = JSStringCreateWithUTF8CString(text.c_str());
      return;
    }
    // The C API reads UTF-8 up to a NUL: text that holds one goes in as UTF-16.
    glong length = 0;
    gunichar2* units =
        g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &length, nullptr);
    static_assert(sizeof(gunichar2) == sizeof(JSChar));
    ref = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units),
                                       units != nullptr ? static_cast<size_t>(length) : 0);
    g_free(units);
  }
  ~JsString() { JSStringRelease(ref); }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;
  JSStringRef ref = nullptr;
};

Value call(JSCValue* function, std::vector<JSCValue*> arguments) {
  return Value(
      jsc_value_function_callv(function, static_cast<guint>(arguments.size()), arguments.data()));
}

// What a person reads for an uncaught exception: the error with where it was thrown, and the
// frames that led there. A place in the window's own sources (a timer's text that does not parse)
// would only mislead. Places in the page's own file go through its source map, when it has one,
// to the file, line and column they were written at.
PageError describe(JSCException* exception, const PlaceMap& map) {
  std::string text = takeText(jsc_exception_to_string(exception));
  const char* uri = jsc_exception_get_source_uri(exception);
  if (uri != nullptr) {
    text =
        withPlace(std::move(text), uri, static_cast<int>(jsc_exception_get_line_number(exception)),
                  static_cast<int>(jsc_exception_get_column_number(exception)), map);
  }
  const char* stack = jsc_exception_get_backtrace_string(exception);
  return {std::move(text), stack != nullptr ? readableStack(stack, map) : std::string()};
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
  std::optional<PageError> takeException();
  // An exception the page's own code threw and nothing caught: a page error.
  void reportUncaught();
  void rejectedWithoutHandler(PageError error);
  // Where a place in the page's own file was written, through its source map.
  std::optional<SourcePlace> original(std::string_view file, int line, int column) const;
  PlaceMap places() const {
    return [this](std::string_view file, int line, int column) {
      return original(file, line, column);
    };
  }

  // The async function of `body` with the arguments' names, compiled on its first use in this
  // document; null when compiling threw (then reported as script `scriptId`'s error).
  JSObjectRef compiledScript(std::uint64_t scriptId, const std::string& body,
                             const platform::ScriptArguments& arguments);
  // Calls one of the window's functions through the C API, which makes no GLib value for the
  // arguments or the result: the description of what it threw, if anything (the machine's stop
  // is nothing).
  std::optional<PageError> callWindow(JSObjectRef function,
                                      std::initializer_list<JSValueRef> arguments);
  void fireTimer(std::uint64_t id);
  void completeScript(std::uint64_t id, platform::ScriptResult result);
  // An error the page threw into one of the app's scripts, with the place it was thrown at (file,
  // line and column, through the page's source map), from the window's JSON report of it.
  std::string thrownText(std::string_view thrown) const;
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
  std::shared_ptr<const SourceMap> sourceMap;  // of the page's own file, if it has one
  bool started = false;
  Context context;
  // The C API's context behind it, which the page's calls go through.
  JSGlobalContextRef js = nullptr;
  Value fire, report, hide;
  // The app's scripts compiled so far, by their parameter names and body (kScriptRunnerSource).
  Value compile, runCompiled;
  // The C API's functions behind the values above, which keep them alive.
  JSObjectRef fireFunction = nullptr, reportFunction = nullptr, hideFunction = nullptr,
              runFunction = nullptr;
  struct Compiled {
    Value value;
    JSObjectRef function = nullptr;
  };
  std::map<std::string, Compiled, std::less<>> compiled;
  // Page timer id to host timer id.
  std::map<std::uint64_t, std::uint64_t> timers;
  std::map<std::uint64_t, platform::ScriptCompletion> scripts;
  std::uint64_t nextScript = 1;
  int depth = 0;
  Entry entered;  // the outermost entry, the one under way
  bool halted = false;
  std::optional<std::pair<std::string, platform::NavigationType>> navigation;
  std::vector<std::function<void()>> outbox;
  std::vector<PageError> rejections;
  // Callbacks that outlive the document do nothing.
  Lifetime lifetime;
};

JsDocument::Impl::Impl(DocumentHost& documentHost, std::string pageSource,
                       std::string pageSourceName, ScriptMachine& scriptMachine)
    : host(documentHost),
      machine(scriptMachine),
      source(std::move(pageSource)),
      sourceName(std::move(pageSourceName)),
      context(machine.newContext()),
      js(jscContextGetJSContext(context.get())) {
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
    host.log("window set-up failed: " + failure->text);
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
    host.log("window set-up failed: " + failure->text);
    return;
  }
  compile.reset(jsc_value_object_get_property(runner.get(), "compile"));
  runCompiled.reset(jsc_value_object_get_property(runner.get(), "run"));
  fireFunction = functionOf(js, fire);
  reportFunction = functionOf(js, report);
  hideFunction = functionOf(js, hide);
  runFunction = functionOf(js, runCompiled);
  reportUnhandledRejections(ctx, places(), lifetime.wrap([this](PageError error) {
    rejectedWithoutHandler(std::move(error));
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
  for (auto& error : std::exchange(rejections, {})) {
    error.text = "unhandled rejection: " + error.text;
    host.pageError(error);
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

std::optional<PageError> JsDocument::Impl::takeException() {
  JSCException* exception = jsc_context_get_exception(context.get());
  if (exception == nullptr) {
    return std::nullopt;
  }
  if (machine.stopped()) {
    jsc_context_clear_exception(context.get());
    return std::nullopt;
  }
  auto error = describe(exception, places());
  jsc_context_clear_exception(context.get());
  return error;
}

void JsDocument::Impl::reportUncaught() {
  if (auto error = takeException()) {
    host.pageError(*error);
  }
}

void JsDocument::Impl::rejectedWithoutHandler(PageError error) {
  if (depth > 0) {
    rejections.push_back(std::move(error));
  } else {
    // Another document's code ran the microtask of this one's promise.
    error.text = "unhandled rejection: " + error.text;
    host.pageError(error);
  }
}

std::optional<SourcePlace> JsDocument::Impl::original(std::string_view file, int line,
                                                      int column) const {
  return sourceMap && file == sourceName ? sourceMap->original(line, column) : std::nullopt;
}

void JsDocument::Impl::fireTimer(std::uint64_t id) {
  if (!fire) {
    return;
  }
  timers.erase(id);
  enter({"timer", id}, [&] {
    if (auto thrown = callWindow(fireFunction, {JSValueMakeNumber(js, static_cast<double>(id))})) {
      host.pageError(*thrown);
    }
  });
}

std::optional<PageError> JsDocument::Impl::callWindow(JSObjectRef function,
                                                      std::initializer_list<JSValueRef> arguments) {
  JSValueRef thrown = nullptr;
  JSObjectCallAsFunction(js, function, nullptr, arguments.size(), arguments.begin(), &thrown);
  if (thrown == nullptr || machine.stopped()) {
    return std::nullopt;
  }
  return describeThrown(js, thrown, places());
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
  } else if (how == "thrown") {
    result.error = javaScriptExceptionError(impl.thrownText(detail));
  } else if (how == "unsupported") {
    result.error = unsupportedResultError();
  }
  impl.completeScript(static_cast<std::uint64_t>(id), std::move(result));
}

std::string JsDocument::Impl::thrownText(std::string_view thrown) const {
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(thrown, ec);
  if (ec || !parsed.is_object()) {
    return std::string(thrown);
  }
  const auto& object = parsed.get_object();
  const auto* text = object.if_contains("text");
  const auto* url = object.if_contains("url");
  const auto* line = object.if_contains("line");
  const auto* column = object.if_contains("column");
  if (text == nullptr || !text->is_string()) {
    return std::string(thrown);
  }
  std::string out(text->get_string());
  if (url == nullptr || !url->is_string() || url->get_string().empty() ||
      url->get_string().starts_with("velto:") || line == nullptr || !line->is_number() ||
      column == nullptr || !column->is_number()) {
    return out;
  }
  return withPlace(std::move(out), url->get_string(), static_cast<int>(line->to_number<double>()),
                   static_cast<int>(column->to_number<double>()), places());
}

JsDocument::JsDocument(DocumentHost& host, std::string source, std::string sourceName)
    : JsDocument(host, std::move(source), std::move(sourceName),
                 std::make_shared<ScriptMachine>()) {}

JsDocument::JsDocument(DocumentHost& host, std::string source, std::string sourceName,
                       std::shared_ptr<ScriptMachine> machine,
                       std::shared_ptr<const SourceMap> sourceMap)
    : machine_(std::move(machine)),
      impl_(std::make_unique<Impl>(host, std::move(source), std::move(sourceName), *machine_)) {
  impl_->sourceMap = std::move(sourceMap);
}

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
    if (auto thrown = impl.callWindow(impl.hideFunction, {})) {
      impl.host.pageError(*thrown);
    }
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

std::optional<std::string> JsDocument::evaluateForTool(const std::string& script) {
  Impl& impl = *impl_;
  if (!impl.fire) {
    return std::nullopt;
  }
  std::optional<std::string> answer;
  impl.enter({"page eval"}, [&] {
    Value result(jsc_context_evaluate_with_source_uri(
        impl.context.get(), script.data(), static_cast<gssize>(script.size()), "page-eval", 1));
    // The wrapper catches what the expression throws; anything left is the machine's stop.
    impl.takeException();
    if (result && jsc_value_is_string(result.get())) {
      answer = takeText(jsc_value_to_string(result.get()));
    }
  });
  return answer;
}

std::optional<std::vector<std::string>> JsDocument::missingGlobals(
    const std::vector<std::string>& names) const {
  Impl& impl = *impl_;
  if (!impl.fire) {
    return std::nullopt;
  }
  // `in` reads no getter: the page's code does not run for the question.
  Value global(jsc_context_get_global_object(impl.context.get()));
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (jsc_value_object_has_property(global.get(), name.c_str()) == FALSE) {
      missing.push_back(name);
    }
  }
  return missing;
}

JSObjectRef JsDocument::Impl::compiledScript(std::uint64_t scriptId, const std::string& body,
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
    return found->second.function;
  }
  // Once per script and document: the GLib API is plenty here.
  JSCContext* ctx = context.get();
  std::vector<Value> parameters;
  for (const auto& [name, value] : arguments) {
    parameters.push_back(stringValue(ctx, name));
  }
  parameters.push_back(stringValue(ctx, body));
  Value parameterList = arrayValue(ctx, std::move(parameters));
  Value id(jsc_value_new_number(ctx, static_cast<double>(scriptId)));
  Value function = call(compile.get(), {id.get(), parameterList.get()});
  if (!jsc_value_is_function(function.get())) {
    return nullptr;
  }
  JSObjectRef object = functionOf(js, function);
  compiled.emplace(std::move(key), Compiled{std::move(function), object});
  return object;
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
    JSObjectRef function = impl.compiledScript(id, body, arguments);
    if (function == nullptr) {
      return;  // the body does not compile: reported as the script's error
    }
    JSGlobalContextRef js = impl.js;
    // Each value goes into the array as soon as it is made: the collector sees the array on the
    // stack, not values kept on the heap.
    JSObjectRef valueList = JSObjectMakeArray(js, 0, nullptr, nullptr);
    unsigned index = 0;
    for (const auto& [name, value] : arguments) {
      const JsString text(value);
      JSObjectSetPropertyAtIndex(js, valueList, index++, JSValueMakeString(js, text.ref), nullptr);
    }
    if (auto failure = impl.callWindow(
            impl.runFunction,
            {JSValueMakeNumber(js, static_cast<double>(id)), function, valueList})) {
      impl.completeScript(id, {javaScriptExceptionError(failure->text), std::nullopt});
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
      impl.completeScript(id, {javaScriptExceptionError(failure->text), std::nullopt});
      return;
    }
    if (!impl.report) {
      impl.completeScript(id, {javaScriptExceptionError("the page has no window"), std::nullopt});
      return;
    }
    JSGlobalContextRef js = impl.js;
    if (auto failure = impl.callWindow(
            impl.reportFunction,
            {JSValueMakeNumber(js, static_cast<double>(id)), JSValueMakeBoolean(js, true),
             result ? jscValueGetJSValue(result.get()) : JSValueMakeUndefined(js)})) {
      impl.completeScript(id, {javaScriptExceptionError(failure->text), std::nullopt});
    }
  });
}

struct KeptMachine {
  std::string source, name;
  std::shared_ptr<ScriptMachine> machine;
};

namespace {

// The machines kept on this thread while a `PageMachines` holds them.
thread_local std::vector<KeptMachine>* keptMachines = nullptr;

// The machine of a page on this thread, kept across runs while a `PageMachines` lives: a run that
// serves the same page again (each scenario of a suite, each play of a benchmark) finds the engine
// started and the window's and the page's code compiled, so a run pays for its documents' global
// objects only. The few pages used last are kept; a machine belongs to the thread that made it.
std::shared_ptr<ScriptMachine> machineFor(const std::string& source, const std::string& name) {
  if (keptMachines == nullptr) {
    return std::make_shared<ScriptMachine>();
  }
  constexpr std::size_t kKept = 4;
  auto& kept = *keptMachines;
  auto found = std::find_if(kept.begin(), kept.end(), [&](const KeptMachine& one) {
    return one.source == source && one.name == name;
  });
  if (found == kept.end()) {
    if (kept.size() == kKept) {
      kept.erase(kept.begin());
    }
    kept.push_back({source, name, std::make_shared<ScriptMachine>()});
  } else {
    std::rotate(found, found + 1, kept.end());
  }
  return kept.back().machine;
}

}  // namespace

PageMachines::PageMachines()
    : outer_(keptMachines), kept_(std::make_unique<std::vector<KeptMachine>>()) {
  keptMachines = kept_.get();
}

PageMachines::~PageMachines() {
  keptMachines = outer_;
}

std::shared_ptr<void> keepPageMachines() {
  return std::make_shared<PageMachines>();
}

DocumentFactory javaScriptPage(std::string source, std::string sourceName,
                               std::shared_ptr<const SourceMap> sourceMap) {
  auto machine = machineFor(source, sourceName);
  return
      [source = std::move(source), sourceName = std::move(sourceName), machine = std::move(machine),
       sourceMap = std::move(sourceMap)](DocumentHost& host) -> std::unique_ptr<Document> {
        return std::make_unique<JsDocument>(host, source, sourceName, machine, sourceMap);
      };
}

}  // namespace velto::sim
