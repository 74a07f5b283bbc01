// Pages that run real JavaScript: each document gets a fresh JavaScriptCore context with what a
// browser page sees of its window (timers on virtual time, the console, location, the message
// handlers the app registered) and runs the app's scripts as the web view does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "sim/web/Document.h"

namespace velto::sim {

// The engine's machine that the documents of one page share (`javaScriptPage`).
class ScriptMachine;
class SourceMap;

// The engine stays out of this header: the JavaScript library is private to the simulator.
class JsDocument : public Document {
 public:
  // Makes the document's context and its window; the page's own source runs at `start`.
  JsDocument(DocumentHost& host, std::string source, std::string sourceName);
  // The same in `machine`, made with its first document.
  JsDocument(DocumentHost& host, std::string source, std::string sourceName,
             std::shared_ptr<ScriptMachine> machine,
             std::shared_ptr<const SourceMap> sourceMap = nullptr);
  // Clears the page's pending timers through the host and drops the context.
  ~JsDocument() override;
  JsDocument(const JsDocument&) = delete;
  JsDocument& operator=(const JsDocument&) = delete;

  // Runs the page's source once; an uncaught exception (a syntax error too) is a page error.
  void start() override;
  // Completions run when the script's entry into JavaScript ends, never in the middle of it.
  void callAsyncJavaScript(const std::string& body, const platform::ScriptArguments& arguments,
                           platform::ScriptCompletion complete) override;
  void evaluateJavaScript(const std::string& script, platform::ScriptCompletion complete) override;
  // The page's own code; an uncaught exception is a page error.
  bool runPageScript(const std::string& source) override;
  // The tool's look at the page: its value as text; what it throws is its own, not a page error.
  std::optional<std::string> evaluateForTool(const std::string& script) override;
  std::optional<std::vector<std::string>> missingGlobals(
      const std::vector<std::string>& names) const override;
  // Runs the window's `onpagehide`, if the page set one.
  void pageHide() override;

  struct Impl;

 private:
  std::shared_ptr<ScriptMachine> machine_;  // before impl_, so that it outlives the context
  std::unique_ptr<Impl> impl_;
};

struct KeptMachine;

// While one lives, the pages' engines on this thread are kept across runs (the command line's
// files, a benchmark's plays) instead of made for each: a later run of the same page starts on
// an engine already warm. Ended in order, before the process exits (the engines end with it).
class PageMachines {
 public:
  PageMachines();
  ~PageMachines();
  PageMachines(const PageMachines&) = delete;
  PageMachines& operator=(const PageMachines&) = delete;

 private:
  std::vector<KeptMachine>* outer_;
  std::unique_ptr<std::vector<KeptMachine>> kept_;
};

// A PageMachines as a handle, for the command line: the binary reaches it through the simulated
// engine's module (sim/jsc/JscEntry.h), which knows the type.
std::shared_ptr<void> keepPageMachines();

// A page whose documents run `source`; `sourceName` names it in exception reports, or the file,
// line and column `sourceMap` gives for a place in it.
DocumentFactory javaScriptPage(std::string source, std::string sourceName,
                               std::shared_ptr<const SourceMap> sourceMap = nullptr);

// The error a script gets for an exception or a rejected promise, with its description.
platform::Error javaScriptExceptionError(const std::string& description);

}  // namespace velto::sim
