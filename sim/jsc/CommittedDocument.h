// A document the simulated engine has committed, as the page sees its web view (its timers and
// its pending scripts die with it), and the scripted document that records what the app runs and
// answers as told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"
#include "sim/web/Backend.h"
#include "sim/web/Document.h"

namespace velto::sim {
class Kernel;
}  // namespace velto::sim

namespace velto::sim::jsc {

class ScriptCalls;
class View;
class ScriptedDocument;

// What one committed document sees of its web view.
class CommittedDocument final : public DocumentHost {
 public:
  CommittedDocument(Kernel& kernel, WebFront& front, ScriptCalls& scripts, View& view,
                    std::string url);
  ~CommittedDocument() override;
  CommittedDocument(const CommittedDocument&) = delete;
  CommittedDocument& operator=(const CommittedDocument&) = delete;

  // DocumentHost
  platform::URL url() const override { return parsed_; }
  platform::SecurityOrigin origin() const override;
  std::vector<std::string> messageHandlerNames() const override;
  void postMessage(const std::string& name, platform::JSONValue body,
                   std::optional<platform::FrameInfo> frame) override;
  void navigate(const std::string& url, platform::NavigationType type) override;
  void stopLoading() override;
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override;
  void clearTimeout(std::uint64_t id) override;
  void log(const std::string& text) override;
  void logAtLevel(const std::string& level, const std::string& text) override;
  void pageError(const PageError& error) override;
  std::optional<std::chrono::steady_clock::time_point> deadline() const override;
  void timeRanOut(const std::string& running) override;
  void stillRunning() override;
  std::uint64_t randomSeed() override;

  // Makes the document (the scripted one when the factory gives none) and starts it.
  void load(const DocumentFactory& factory);
  // Runs the app's script `script` in the document.
  void run(std::uint64_t script, bool async, const std::string& body,
           const platform::ScriptArguments& arguments, platform::ScriptCompletion completion);
  bool runPageScript(const std::string& source);
  std::optional<std::string> evaluateForTool(const std::string& script);
  std::optional<std::vector<std::string>> missingGlobals(
      const std::vector<std::string>& names) const;
  // A new document is about to replace this one: its page hears `pagehide`.
  void hide();
  // A same-document navigation moved the document to another fragment of its address.
  void moveTo(std::string url);
  // Drops the document. Its pending scripts complete with `failPending` when given and the
  // engine is set to do so; otherwise they never complete.
  void unload(std::optional<platform::Error> failPending);

  const std::string& urlText() const { return url_; }

 private:
  struct Timer {
    RunLoop::TaskId task = 0;
    std::function<void()> callback;
  };

  void fireTimer(std::uint64_t id);
  void finish(std::uint64_t script, const platform::ScriptResult& result);

  Kernel& kernel_;
  WebFront& front_;
  ScriptCalls& scripts_;
  View& view_;
  std::string url_;
  platform::URL parsed_;
  std::unique_ptr<Document> document_;
  // The document when it is the scripted one, which runs scripts under their numbers.
  ScriptedDocument* scripted_ = nullptr;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextTimer_ = 1;
  // Being replaced: a navigation it asks for is not made.
  bool hidden_ = false;
  std::map<std::uint64_t, platform::ScriptCompletion> pending_;
  // Down once the document is unloaded: what it left behind does nothing.
  std::shared_ptr<SafetyFlag> loaded_ = SafetyFlag::create();
};

}  // namespace velto::sim::jsc
