// What a page is to the simulated web engine: a document, and what it can do to the web view that
// shows it (its host). A page implements `Document`; the engine gives it a `DocumentHost`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/foundation/RunLoop.h"
#include "sim/web/ErrorPlace.h"

namespace velto::sim {

// What a document can do to the web view that shows it.
class DocumentHost {
 public:
  virtual ~DocumentHost() = default;
  virtual platform::URL url() const = 0;
  virtual platform::SecurityOrigin origin() const = 0;
  // The names under which the app has message handlers registered now; the app may add and
  // remove them while the document lives.
  virtual std::vector<std::string> messageHandlerNames() const = 0;
  // Posts `body` to the app's handler `name` as the given frame (the main frame of this document
  // when absent). Dropped, and traced so, when no such handler is registered at the time.
  virtual void postMessage(const std::string& name, platform::JSONValue body,
                           std::optional<platform::FrameInfo> frame = std::nullopt) = 0;
  // Starts a navigation of the main frame, as `location.href = url` or a tapped link does.
  virtual void navigate(const std::string& url, platform::NavigationType type) = 0;
  // Stops the main frame's load under way, as `window.stop()` does; the document stays.
  virtual void stopLoading() {}
  // Timers on virtual time; they die with the document.
  virtual std::uint64_t setTimeout(Duration delay, std::function<void()> callback) = 0;
  virtual void clearTimeout(std::uint64_t id) = 0;
  // A line of the page's console, at the console's plain level.
  virtual void log(const std::string& text) = 0;
  // A line of the page's console at `level` (log, info, debug, warn, error).
  virtual void logAtLevel(const std::string& /*level*/, const std::string& text) { log(text); }
  // An error of the page's own code that nothing caught (an exception, a syntax error, a promise
  // rejected without a handler), with where it came from, "TypeError: x (my-page.js:12:5)", and
  // the frames that led there.
  virtual void pageError(const PageError& error) = 0;
  // When the run must end on the wall clock, if it has a limit: page code still running then is
  // stopped, and `timeRanOut` names what it was running. No page code of the document runs after.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const {
    return std::nullopt;
  }
  virtual void timeRanOut(const std::string& /*running*/) {}
  // The page's code has been running a while without returning (looked at with the deadline).
  virtual void stillRunning() {}
  // The seed of the document's chance (Math.random, crypto), from the run's seed, so that a run
  // repeats and another seed gives other numbers.
  virtual std::uint64_t randomSeed() = 0;
};

// What a loaded page does.
class Document {
 public:
  virtual ~Document() = default;
  // Runs once the document is committed.
  virtual void start() {}
  // `complete` may run later, or never for a promise that does not settle.
  virtual void callAsyncJavaScript(const std::string& body,
                                   const platform::ScriptArguments& arguments,
                                   platform::ScriptCompletion complete) = 0;
  virtual void evaluateJavaScript(const std::string& script,
                                  platform::ScriptCompletion complete) = 0;
  // Runs `source` as the page's own code (its controls, such as hanging up). False for a page
  // without script of its own.
  virtual bool runPageScript(const std::string& /*source*/) { return false; }
  // The tool's `script`, whose completion value is a string (`toolEvaluationScript`); none for a
  // page without script of its own.
  virtual std::optional<std::string> evaluateForTool(const std::string& /*script*/) {
    return std::nullopt;
  }
  // Which of `names` the window has no property of, read without running the page's code; none
  // known for a page without script of its own.
  virtual std::optional<std::vector<std::string>> missingGlobals(
      const std::vector<std::string>& /*names*/) const {
    return std::nullopt;
  }
  // The document is about to be replaced by a navigation's new one (the page's `pagehide`); it
  // is still the one shown and posts as itself.
  virtual void pageHide() {}
};

// Makes a page's document for its host. A factory that gives no document leaves the page to the
// engine's scripted document (see `WebEngine::scriptedPage`).
using DocumentFactory = std::function<std::unique_ptr<Document>(DocumentHost& host)>;

}  // namespace velto::sim
