// The JavaScript machine behind a page's documents, and what the page's code is watched for beyond
// what JavaScriptCore's GLib API reports: promises rejected without a handler, and code still
// running at the run's deadline (an endless loop), which is stopped.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/web/ErrorPlace.h"

namespace velto::sim {

// The documents of one page share a virtual machine, made with the first and gone with the page:
// each gets a global object of its own, but the engine's start-up and its compiled code for the
// same sources (the window, the script runner, the page's own) are paid once, not per document.
class ScriptMachine {
 public:
  ScriptMachine();
  ~ScriptMachine();
  ScriptMachine(const ScriptMachine&) = delete;
  ScriptMachine& operator=(const ScriptMachine&) = delete;

  using Clock = std::chrono::steady_clock;

  // A new context (a global object of its own) in the machine; the caller owns it.
  JSCContext* newContext();

  // Code entered from now on is stopped once `deadline` has passed (none: it may run as long as
  // it takes). The machine looks at the clock after each tenth of a second the code has run, and
  // calls `stillRunning` at each look that lets it go on.
  void watch(std::optional<Clock::time_point> deadline, std::function<void()> stillRunning = {});
  // The code entered last was stopped at its deadline: an exception the context holds now is that
  // stop, and the machine is not used again (its next context is made in a fresh one).
  bool stopped() const { return stopped_; }
  void retire();

 private:
  static bool pastDeadline(JSContextRef context, void* self);

  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  std::unique_ptr<JSCVirtualMachine, Unref> machine_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> stillRunning_;
  bool stopped_ = false;
};

// What a person reads for a value thrown by code called through the C API, as for an exception
// the GLib API holds: "TypeError: x is not a function (my-page.js:3:5)" and the error's stack;
// no place in the window's own sources. Places go through `map` to where they were written.
PageError describeThrown(JSContextRef context, JSValueRef thrown, const PlaceMap& map = {});

// From now on `report` is called with the description of each promise of `context` that is
// rejected and still has no handler once the code that rejected it has returned (as a browser
// reports it): "Error: nope (my-page.js:3:16)". `report` and `map` live as long as the context.
void reportUnhandledRejections(JSCContext* context, PlaceMap map,
                               std::function<void(PageError)> report);

}  // namespace velto::sim
