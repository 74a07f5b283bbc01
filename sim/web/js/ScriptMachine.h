// The JavaScript machine behind a page's documents, and what the page's code is watched for beyond
// what JavaScriptCore's GLib API reports: promises rejected without a handler.
#pragma once

#include <jsc/jsc.h>

#include <functional>
#include <memory>
#include <string>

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

  // A new context (a global object of its own) in the machine; the caller owns it.
  JSCContext* newContext();

 private:
  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  std::unique_ptr<JSCVirtualMachine, Unref> machine_;
};

// From now on `report` is called with the description of each promise of `context` that is
// rejected and still has no handler once the code that rejected it has returned (as a browser
// reports it): "Error: nope (my-page.js:3)". `report` lives as long as the context.
void reportUnhandledRejections(JSCContext* context, std::function<void(std::string)> report);

}  // namespace velto::sim
