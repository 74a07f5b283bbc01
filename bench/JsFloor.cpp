// The floor the demo process is measured against: a process that makes one JavaScriptCore context
// and runs the demo page's script in it to its end, and nothing else. The page gets the two
// globals its top level reaches (`window` as the global object, a `setTimeout` whose timers never
// fire), run by the interpreter as the simulated engine runs it; what the demo's phone does beyond
// that is what the benchmark weighs.
#include <jsc/jsc.h>

#include <cstdio>
#include <string>

#include "demo/DemoPages.h"

int main() {
  const auto pages = velto::sim::demoPages("app.velto.example", "accounts.velto.example");
  const auto& page = pages.front();
  const std::string source =
      "var window = globalThis; function setTimeout() { return 0; }\n" + page.source;
  // Interpreted, as the simulated engine runs its pages (sim/jsc/js/ScriptMachine.cpp).
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  JSCContext* context = jsc_context_new();
  JSCValue* result = jsc_context_evaluate_with_source_uri(
      context, source.data(), static_cast<gssize>(source.size()), page.name.c_str(), 1);
  int status = 0;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    char* text = jsc_exception_to_string(exception);
    std::fprintf(stderr, "the page threw: %s\n", text);
    g_free(text);
    status = 1;
  }
  g_object_unref(result);
  g_object_unref(context);
  return status;
}
