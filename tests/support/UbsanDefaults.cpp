// Built into every binary of a build under the undefined-behaviour sanitiser: the system
// JavaScriptCore makes false reports there (javascriptcore.ubsan.supp beside the tests says why),
// and every binary that runs pages (the tool, the explorer, the tests) reads their suppressions.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" VELTO_UBSAN_SUPPRESSIONS;
}
