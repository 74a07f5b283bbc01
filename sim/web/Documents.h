// The documents the simulated web engine shows: the page table (which page each address serves),
// the host a committed document sees of its web view (its timers and its pending scripts die
// with it), and the scripted document that records what the app runs and answers as told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/foundation/Lifetime.h"
#include "sim/trace/Trace.h"
#include "sim/web/Document.h"

namespace velto::sim {

class Device;
class ScriptCalls;
class SimWebView;
class ScriptedDocument;

// A page the run is meant to load, as `PageTable::neverLoaded` names it.
struct RequiredPage {
  std::string url;  // normalised
  TraceField what;  // what was served there, such as script=FILE
};

// Documents by normalised URL (query and fragment ignored). The table also keeps what loads
// looked up, so that a page served for the run and never loaded can be named.
class PageTable {
 public:
  // A later page at the same address replaces the earlier one.
  void serve(const std::string& url, DocumentFactory factory);
  // The same, for a page the run must load: `neverLoaded` names it until a load finds it (not
  // one that replaced it).
  void serveRequired(const std::string& url, DocumentFactory factory, TraceField what);
  // The page served at `url`, if any, for a load of it in the main frame or in a subframe.
  const DocumentFactory* find(const std::string& url, bool mainFrame);

  // The required pages no load found, in the order served.
  std::vector<RequiredPage> neverLoaded() const;
  // The addresses main-frame loads looked up (served or not), as the table keys them: each once,
  // in the order first loaded.
  const std::vector<std::string>& mainFrameLoads() const { return mainFrameLoads_; }

 private:
  struct Entry {
    DocumentFactory factory;
    std::uint64_t serial = 0;  // which serving this is: a page that replaced another is not it
  };
  struct Required {
    RequiredPage page;
    std::uint64_t serial = 0;
  };

  std::map<std::string, Entry> pages_;
  std::uint64_t nextSerial_ = 1;
  // The servings a load found.
  std::set<std::uint64_t> found_;
  std::vector<Required> required_;
  std::vector<std::string> mainFrameLoads_;
};

// A page whose documents are the engine's scripted document.
DocumentFactory scriptedPageFactory();

// What one committed document sees of its web view.
class DocHost final : public DocumentHost {
 public:
  DocHost(Device& device, ScriptCalls& scripts, SimWebView& view, std::string url);
  ~DocHost() override;
  DocHost(const DocHost&) = delete;
  DocHost& operator=(const DocHost&) = delete;

  // DocumentHost
  platform::URL url() const override { return parsed_; }
  platform::SecurityOrigin origin() const override;
  std::vector<std::string> messageHandlerNames() const override;
  void postMessage(const std::string& name, platform::JSONValue body,
                   std::optional<platform::FrameInfo> frame) override;
  void navigate(const std::string& url, platform::NavigationType type) override;
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override;
  void clearTimeout(std::uint64_t id) override;
  void log(const std::string& text) override;
  void pageError(const std::string& text) override;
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

  Device& device_;
  ScriptCalls& scripts_;
  SimWebView& view_;
  std::string url_;
  platform::URL parsed_;
  std::unique_ptr<Document> document_;
  // The document when it is the scripted one, which runs scripts under their numbers.
  ScriptedDocument* scripted_ = nullptr;
  std::map<std::uint64_t, Timer> timers_;
  std::uint64_t nextTimer_ = 1;
  std::map<std::uint64_t, platform::ScriptCompletion> pending_;
  // Down once the document is unloaded: what it left behind does nothing.
  std::shared_ptr<SafetyFlag> loaded_ = SafetyFlag::create();
};

}  // namespace velto::sim
