// The few JavaScriptCore functions the simulated web engine needs beyond its GLib API, which
// offers no hook for a promise rejected without a handler and no way to stop a script that never
// ends. The library exports them: the C API's unhandled-rejection callback and execution time
// limit (declared in a private header of its C API that is not installed), and the GLib API's own
// bridge from its context to the C API's. They are declared here and nowhere else; the build
// checks at configure time that the library still links with them (CMakeLists.txt).
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

extern "C" {
// Called when code has run past the time limit: true stops it, false gives it another period.
using JSShouldTerminateCallback = bool (*)(JSContextRef context, void* data);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback, void* data);
// `function` is called with (promise, reason) for each promise still without a handler once the
// microtasks queued by an entry into the context have run.
void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef context, JSObjectRef function,
                                                  JSValueRef* exception);
}

// C++ functions of the library's (not extern "C"): the C API's context behind a GLib one, and
// the C API's value behind a GLib one (which keeps it from the collector while it lives).
JSGlobalContextRef jscContextGetJSContext(JSCContext* context);
JSValueRef jscValueGetJSValue(JSCValue* value);
