/*
 * Ties together a view's loader, its committed document and the events the front hears.
 * Navigations become loader requests; `commit` then swaps the old document for a new one and
 * reports it before the new page loads. Scripts go to the current document, or fail at once when
 * there is none. Every teardown passes through `stop`.
 */
#include "sim/jsc/View.h"

#include <utility>

#include "sim/jsc/CommittedDocument.h"
#include "sim/jsc/EngineState.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"
#include "sim/web/Errors.h"
#include "sim/web/Urls.h"

namespace velto::sim::jsc {

// `loader_` is the last member, so the others are built before it receives `*this`, and it is
// destroyed first.
View::View(EngineState& web, ViewEvents& events)
    : web_(web), events_(events), engine_(events.flags().engine), loader_(web, *this) {}

// The view shares ownership of the flag, so it can still be read once the engine has gone; the
// stop, which needs the engine's state, is then skipped.
View::~View() {
  if (engine_->alive()) {
    stop(Loader::Abandon::silently,
         webKitError(WebKitError::webViewInvalidated, "The web view was invalidated"));
  }
}

void View::load(const platform::URLRequest& request) {
  loader_.request(request.url->absoluteString(), request, platform::NavigationType::other,
                  LinkTarget::mainFrame, false);
}

std::optional<std::string> View::documentURL() const {
  if (!doc_) {
    return std::nullopt;
  }
  return doc_->urlText();
}

void View::runScript(Script script, platform::ScriptCompletion completion) {
  if (!doc_) {
    web_.scripts.deliver(
        script.id, std::move(completion),
        {processEnded_ ? webKitError(WebKitError::webContentProcessTerminated,
                                     "The web content process ended")
                       : webKitError(WebKitError::unknown, "No document is loaded"),
         std::nullopt});
    return;
  }
  // This copy keeps the document alive should the script make the view drop it.
  auto host = doc_;
  host->run(script.id, script.async, script.body, script.arguments, std::move(completion));
}

// Without a document, or when it gives no answer, `done` is not called.
void View::missingGlobals(const std::vector<std::string>& names, MissingGlobals done) {
  if (doc_) {
    if (auto missing = doc_->missingGlobals(names)) {
      done(std::move(*missing));
    }
  }
}

platform::FrameInfo View::mainFrame() const {
  return platform::FrameInfo{true, doc_ ? doc_->origin() : platform::SecurityOrigin{}};
}

void View::navigateAsPage(const std::string& url, platform::NavigationType type, LinkTarget target,
                          bool byUser) {
  navigateFromPage(url, type, target, !byUser);
}

void View::navigateFromPage(const std::string& url, platform::NavigationType type,
                            LinkTarget target, bool byPage) {
  std::optional<std::string> base;
  if (doc_) {
    base = doc_->urlText();
  } else if (url_) {
    // After the content process ends there is no document, but relative addresses still resolve
    // against the last committed one.
    base = url_->absoluteString();
  }
  loader_.request(urls::resolve(url, base), platform::URLRequest{}, type, target, byPage);
}

void View::postAsFrame(const std::string& handler, platform::JSONValue body,
                       const platform::FrameInfo& frame) {
  events_.message(handler, std::move(body), frame);
}

bool View::runPageScript(const std::string& source) {
  return doc_ && doc_->runPageScript(source);
}

void View::evaluateForTool(const std::string& script, ToolAnswered done) {
  if (!doc_) {
    done({std::nullopt, "no page is loaded"});
    return;
  }
  // The shared pointer keeps the document while its page runs.
  auto shown = doc_;
  auto answer = shown->evaluateForTool(script);
  std::string why = answer ? std::string() : "the page has no script of its own";
  done({std::move(answer), std::move(why)});
}

void View::commit(const std::string& url, bool byPage) {
  if (doc_) {
    // The shared pointer keeps it while its page runs.
    auto leaving = doc_;
    leaving->hide();
  }
  // If the page's code already unloaded the document while hiding, this does nothing.
  unload(webKitError(WebKitError::unknown, "The document was unloaded"));
  url_ = platform::URL::fromString(url);
  processEnded_ = false;
  const auto* served = web_.pages.find(url, true);
  // A copy: the page may serve others while it loads. None: the scripted document.
  const DocumentFactory factory = served != nullptr ? *served : DocumentFactory{};
  // Whatever the simulated engine commits was served whole.
  events_.committed({"url", url, byPage}, served != nullptr ? "served" : "scripted", 200);
  auto host =
      std::make_shared<CommittedDocument>(web_.kernel, web_.front, web_.scripts, *this, url);
  // Set before the load, so that page code calling back into the view finds its own document;
  // `host` keeps it alive if that code replaces it.
  doc_ = host;
  host->load(factory);
}

void View::stopLoading() {
  loader_.abandon(Loader::Abandon::superseded);
}

// A document must be shown. Both copies of the address change together, as `documentURL` reads one
// and `url` the other.
void View::moveWithinDocument(const std::string& url) {
  doc_->moveTo(url);
  url_ = platform::URL::fromString(url);
}

void View::unload(std::optional<platform::Error> failPending) {
  // Emptied first, so that a call back during the unload sees no document and cannot unload it
  // twice.
  auto host = std::exchange(doc_, nullptr);
  if (host) {
    host->unload(std::move(failPending));
  }
}

void View::stop(Loader::Abandon how, std::optional<platform::Error> failPending) {
  loader_.abandon(how);
  unload(std::move(failPending));
}

bool View::endContentProcess() {
  if (!doc_ && !loader_.loading()) {
    return false;
  }
  stop(Loader::Abandon::processEnded,
       webKitError(WebKitError::webContentProcessTerminated, "The web content process ended"));
  // Set before the event, so that a script run in answer to it fails as terminated, not as having
  // no document.
  processEnded_ = true;
  events_.didTerminate();
  return true;
}

void View::appEnded() {
  stop(Loader::Abandon::silently, std::nullopt);
}

}  // namespace velto::sim::jsc
