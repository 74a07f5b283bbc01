// A web view of the simulated engine: its committed address and document, and its loader. The
// front's view (sim/web/WebView) owns it, holds what the app set, and hears what it reports.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web.h"
#include "sim/jsc/Loader.h"
#include "sim/web/Backend.h"

namespace velto::sim::jsc {

class CommittedDocument;
struct EngineState;

class View final : public BackendView {
 public:
  View(EngineState& web, ViewEvents& events);
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // BackendView
  void load(const platform::URLRequest& request) override;
  std::optional<platform::URL> url() const override { return url_; }
  bool showsPage() const override { return doc_ != nullptr; }
  std::optional<std::string> documentURL() const override;
  void runScript(Script script, platform::ScriptCompletion completion) override;
  void missingGlobals(const std::vector<std::string>& names, MissingGlobals done) override;
  void navigateAsPage(const std::string& url, platform::NavigationType type, LinkTarget target,
                      bool byUser) override;
  void postAsFrame(const std::string& handler, platform::JSONValue body,
                   const platform::FrameInfo& frame) override;
  bool runPageScript(const std::string& source) override;
  void evaluateForTool(const std::string& script, ToolAnswered done) override;
  bool endContentProcess() override;
  void appEnded() override;

  ViewEvents& events() const { return events_; }
  // `task`, which does nothing once the view, its engine or the app process has gone.
  template <class Task>
  auto whileShown(Task task) const {
    return sim::whileShown(events_.flags(), std::move(task));
  }
  // The committed document, if any.
  const CommittedDocument* document() const { return doc_.get(); }
  platform::FrameInfo mainFrame() const;

  // A navigation as the page (or the user in it) starts one: `url` as written in the page.
  // `byPage`: the page asked for it, so its address is the page's text in the trace.
  void navigateFromPage(const std::string& url, platform::NavigationType type, LinkTarget target,
                        bool byPage);

  // The loader's side: a new document is committed at `url`, or the shown one moves to another
  // fragment of its address.
  // `byPage`: the address is the page's text (`Loader::Pending::byPage`).
  void commit(const std::string& url, bool byPage);
  // The page stops the main frame's load under way (`window.stop()`): it fails as cancelled.
  void stopLoading();
  void moveWithinDocument(const std::string& url);

  // Stops all the view does: the load under way is abandoned as `how` says and the document is
  // unloaded, its pending scripts failing with `failPending` when given.
  void stop(Loader::Abandon how, std::optional<platform::Error> failPending);

 private:
  void unload(std::optional<platform::Error> failPending);

  EngineState& web_;
  ViewEvents& events_;
  std::shared_ptr<const SafetyFlag> engine_;
  // The committed URL; it stays when the content process ends.
  std::optional<platform::URL> url_;
  std::shared_ptr<CommittedDocument> doc_;
  bool processEnded_ = false;
  Loader loader_;
};

}  // namespace velto::sim::jsc
