#include "sim/jsc/js/ScriptMachine.h"

#include <cmath>
#include <utility>

#include "sim/jsc/js/JscPrivate.h"

namespace velto::sim {

namespace {

// Seconds of running code between two looks at the clock.
constexpr double kWatchPeriod = 0.1;

// The text of any value, as String(value) gives it; a value without one (a symbol, an object
// whose toString throws) is named as such.
std::string valueText(JSContextRef context, JSValueRef value) {
  JSValueRef failure = nullptr;
  JSStringRef text = JSValueToStringCopy(context, value, &failure);
  if (text == nullptr) {
    return "a value without a text form";
  }
  std::string out(JSStringGetMaximumUTF8CStringSize(text), '\0');
  const auto written = JSStringGetUTF8CString(text, out.data(), out.size());
  out.resize(written > 0 ? written - 1 : 0);
  JSStringRelease(text);
  return out;
}

JSValueRef property(JSContextRef context, JSValueRef value, const char* name) {
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  JSValueRef failure = nullptr;
  JSValueRef found =
      JSObjectGetProperty(context, JSValueToObject(context, value, nullptr), key, &failure);
  JSStringRelease(key);
  return failure == nullptr ? found : nullptr;
}

// A number property of an error (its line or column), 0 when it has none.
int numberProperty(JSContextRef context, JSValueRef value, const char* name) {
  JSValueRef found = property(context, value, name);
  const double number = found != nullptr ? JSValueToNumber(context, found, nullptr) : 0;
  return std::isfinite(number) && number > 0 && number < 1e9 ? static_cast<int>(number) : 0;
}

}  // namespace

PageError describeThrown(JSContextRef context, JSValueRef thrown, const PlaceMap& map) {
  PageError error{valueText(context, thrown), {}};
  if (!JSValueIsObject(context, thrown)) {
    return error;
  }
  // Where it was thrown is what the object says, in any type, as the GLib API reads it. A place
  // in the window's own sources (a timer's text that does not parse) would only mislead.
  JSValueRef url = property(context, thrown, "sourceURL");
  if (url != nullptr && !JSValueIsUndefined(context, url) && !JSValueIsNull(context, url)) {
    error.text = withPlace(std::move(error.text), valueText(context, url),
                           numberProperty(context, thrown, "line"),
                           numberProperty(context, thrown, "column"), map);
  }
  JSValueRef stack = property(context, thrown, "stack");
  if (stack != nullptr && JSValueIsString(context, stack)) {
    error.stack = readableStack(valueText(context, stack), map);
  }
  return error;
}

namespace {

struct Report {
  PlaceMap map;
  std::function<void(PageError)> report;
};

// The callback is a function object of the C API's whose private data is the report.
JSValueRef rejected(JSContextRef context, JSObjectRef function, JSObjectRef, size_t count,
                    const JSValueRef arguments[], JSValueRef*) {
  auto* report = static_cast<Report*>(JSObjectGetPrivate(function));
  if (report != nullptr && count >= 2) {
    report->report(describeThrown(context, arguments[1], report->map));
  }
  return JSValueMakeUndefined(context);
}

void forget(JSObjectRef function) {
  delete static_cast<Report*>(JSObjectGetPrivate(function));
}

JSClassRef rejectionCallbackClass() {
  static JSClassRef made = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "UnhandledRejection";
    definition.callAsFunction = rejected;
    definition.finalize = forget;
    return JSClassCreate(&definition);
  }();
  return made;
}

}  // namespace

ScriptMachine::ScriptMachine() = default;
ScriptMachine::~ScriptMachine() = default;

JSCContext* ScriptMachine::newContext() {
  // The pages' scripts are small and short-lived: the interpreter runs them sooner than the
  // optimising compilers (and their threads) would, with the same results.
  static const bool interpreted = jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  (void)interpreted;
  const bool fresh = !machine_;
  if (fresh) {
    machine_.reset(jsc_virtual_machine_new());
  }
  JSCContext* context = jsc_context_new_with_virtual_machine(machine_.get());
  if (fresh) {
    // Before any script runs in the machine, so that all its code is watched. The machine's group
    // is reached through a context of it.
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(jscContextGetJSContext(context)),
                                        kWatchPeriod, pastDeadline, this);
  }
  return context;
}

void ScriptMachine::watch(std::optional<Clock::time_point> deadline,
                          std::function<void()> stillRunning) {
  deadline_ = deadline;
  stillRunning_ = std::move(stillRunning);
  stopped_ = false;
}

void ScriptMachine::retire() {
  machine_.reset();
}

// Called on the thread running the code, once it has run for a period.
bool ScriptMachine::pastDeadline(JSContextRef context, void* self) {
  auto& machine = *static_cast<ScriptMachine*>(self);
  if (machine.deadline_ && Clock::now() >= *machine.deadline_) {
    machine.stopped_ = true;
    return true;
  }
  if (machine.stillRunning_) {
    machine.stillRunning_();
  }
  // Answering false alone would leave the code unwatched from now on: another period starts.
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context), kWatchPeriod, pastDeadline, self);
  return false;
}

void reportUnhandledRejections(JSCContext* context, PlaceMap map,
                               std::function<void(PageError)> report) {
  JSGlobalContextRef global = jscContextGetJSContext(context);
  JSObjectRef callback =
      JSObjectMake(global, rejectionCallbackClass(), new Report{std::move(map), std::move(report)});
  JSGlobalContextSetUnhandledRejectionCallback(global, callback, nullptr);
}

}  // namespace velto::sim
