#include "sim/jsc/CommittedDocument.h"
#include "sim/trace/EventNames.h"

#include <algorithm>
#include <utility>

#include "sim/jsc/ScriptCalls.h"
#include "sim/jsc/View.h"
#include "sim/kernel/Kernel.h"
#include "sim/trace/TraceText.h"

namespace velto::sim::jsc {

// ---------------------------------------------------------------------------------------------
// A document without script of its own: it records what the app runs and answers as told.

class ScriptedDocument final : public Document {
 public:
  ScriptedDocument(DocumentHost& host, ScriptCalls& scripts) : host_(host), scripts_(scripts) {}

  ~ScriptedDocument() override {
    for (auto id : held_) {
      scripts_.forget(id);
    }
  }

  // Takes a fresh number, for a caller that has none; CommittedDocument::run calls run below
  // directly with the number it was given.
  void callAsyncJavaScript(const std::string& body, const platform::ScriptArguments& arguments,
                           platform::ScriptCompletion complete) override {
    run(scripts_.nextId(), true, body, arguments, std::move(complete));
  }

  void evaluateJavaScript(const std::string& script, platform::ScriptCompletion complete) override {
    run(scripts_.nextId(), false, script, {}, std::move(complete));
  }

  // Runs the app's script under the number the trace gives it.
  void run(std::uint64_t id, bool async, const std::string& body,
           const platform::ScriptArguments& arguments, platform::ScriptCompletion complete) {
    const ScriptCall call{id, async, body, arguments, host_.url().absoluteString(), false};
    // No answer means the script is held: its number is kept so that the destructor can have it
    // forgotten. The completion is not moved here, because the timer below needs it when there is
    // an answer.
    auto answer = scripts_.record(call, complete);
    if (!answer) {
      held_.push_back(id);
      return;
    }
    // A timer of the document's, so that an answer still on its way dies with the document.
    host_.setTimeout(scripts_.settings().scriptLatency,
                     [this, id, result = *answer, complete = std::move(complete)] {
                       // Marked before completing, since the completion can lead to an unload that
                       // destroys this document, after which its members must not be touched.
                       scripts_.markAnswered(id);
                       complete(result);
                     });
  }

 private:
  DocumentHost& host_;
  ScriptCalls& scripts_;
  std::vector<std::uint64_t> held_;
};

// ---------------------------------------------------------------------------------------------
// The host of one committed document.

CommittedDocument::CommittedDocument(Kernel& kernel, WebFront& front, ScriptCalls& scripts,
                                     View& view, std::string url)
    : kernel_(kernel),
      front_(front),
      scripts_(scripts),
      view_(view),
      url_(std::move(url)),
      parsed_(*platform::URL::fromString(url_)) {}

// With no error to pass on, scripts still pending are dropped uncalled. After an earlier unload
// this does nothing.
CommittedDocument::~CommittedDocument() {
  unload(std::nullopt);
}

// An explicit port 8443 stays 8443 and an absent one becomes 0. An address without a host gives
// the default, empty origin.
platform::SecurityOrigin CommittedDocument::origin() const {
  auto host = parsed_.host();
  if (!host) {
    return {};
  }
  // Normalised URLs carry no default port, so an absent port is the default one.
  return {parsed_.scheme().value_or(""), *host, parsed_.port().value_or(0)};
}

std::vector<std::string> CommittedDocument::messageHandlerNames() const {
  return view_.events().handlerNames();
}

// Without a frame, the message counts as sent by the main frame with this document's origin.
void CommittedDocument::postMessage(const std::string& name, platform::JSONValue body,
                                    std::optional<platform::FrameInfo> frame) {
  if (!loaded_->alive()) {
    return;
  }
  view_.events().message(name, std::move(body),
                         frame.value_or(platform::FrameInfo{true, origin()}));
}

void CommittedDocument::navigate(const std::string& url, platform::NavigationType type) {
  if (!loaded_->alive() || hidden_) {
    return;
  }
  // The address is the text the page's script gave.
  kernel_.log(
      area::web, Direction::world, event::web::pageNavigates,
      {TraceField::page("url", url), {"type", text::navigationType(type)}, {"target", "main"}});
  view_.navigateFromPage(url, type, LinkTarget::mainFrame, true);
}

void CommittedDocument::stopLoading() {
  if (loaded_->alive() && !hidden_) {
    view_.stopLoading();
  }
}

// Takes effect once, and only with a document loaded. The flag goes up before the page hears
// pagehide, so a navigate or stopLoading called from its handler is already ignored.
void CommittedDocument::hide() {
  if (!loaded_->alive() || hidden_ || !document_) {
    return;
  }
  hidden_ = true;
  document_->pageHide();
}

// Returns 0 once unloaded. Numbers start at 1, so 0 never names a timer and clearing it does
// nothing.
std::uint64_t CommittedDocument::setTimeout(Duration delay, std::function<void()> callback) {
  if (!loaded_->alive()) {
    return 0;
  }
  const auto id = nextTimer_++;
  auto task = kernel_.loop().schedule(delay, safeTask(loaded_, [this, id] { fireTimer(id); }));
  // The callback stays here, not in the run loop, so that it goes before the document does.
  timers_.emplace(id, Timer{task, std::move(callback)});
  return id;
}

void CommittedDocument::fireTimer(std::uint64_t id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  // The callback is moved out and its entry erased before it runs, so it may clear its own number,
  // set new timers or cause an unload without destroying itself.
  auto fire = std::move(found->second.callback);
  timers_.erase(found);
  fire();
}

// A number that has fired, was cleared or never existed is ignored.
void CommittedDocument::clearTimeout(std::uint64_t id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  kernel_.loop().cancel(found->second.task);
  timers_.erase(found);
}

void CommittedDocument::log(const std::string& text) {
  logAtLevel("log", text);
}

void CommittedDocument::logAtLevel(const std::string& level, const std::string& text) {
  view_.events().consoleLine(level, text, true);
}

void CommittedDocument::pageError(const PageError& error) {
  front_.pageError(error, true);
}

std::optional<std::chrono::steady_clock::time_point> CommittedDocument::deadline() const {
  return kernel_.wallClockDeadline();
}

void CommittedDocument::timeRanOut(const std::string& running) {
  kernel_.timeRanOut(running);
}

void CommittedDocument::stillRunning() {
  // A page that loops keeps the phone busy: what ran before it shows meanwhile.
  kernel_.stillBusy();
}

// Each call draws the next value from the kernel's generator for the page area.
std::uint64_t CommittedDocument::randomSeed() {
  return kernel_.random(area::page)();
}

void CommittedDocument::load(const DocumentFactory& factory) {
  // An empty factory and one that returns null both lead to the scripted document.
  document_ = factory ? factory(*this) : nullptr;
  if (!document_) {
    auto scripted = std::make_unique<ScriptedDocument>(*this, scripts_);
    scripted_ = scripted.get();
    document_ = std::move(scripted);
  }
  // Started only once document_ is set, so that a call such as hide made during the start finds
  // it.
  document_->start();
}

void CommittedDocument::run(std::uint64_t script, bool async, const std::string& body,
                            const platform::ScriptArguments& arguments,
                            platform::ScriptCompletion completion) {
  // Entered before the document is asked, so that an answer given inside the call finds its
  // completion.
  pending_.emplace(script, std::move(completion));
  auto complete = safeTask(
      loaded_, [this, script](const platform::ScriptResult& result) { finish(script, result); });
  // Only the scripted document takes the script's number; the others get the text through the
  // plain Document calls.
  if (scripted_ != nullptr) {
    scripted_->run(script, async, body, arguments, std::move(complete));
  } else if (async) {
    document_->callAsyncJavaScript(body, arguments, std::move(complete));
  } else {
    document_->evaluateJavaScript(body, std::move(complete));
  }
}

// A document completes each script once; a second completion is its own bug and is ignored.
void CommittedDocument::finish(std::uint64_t script, const platform::ScriptResult& result) {
  auto found = pending_.find(script);
  if (found == pending_.end()) {
    return;
  }
  // Taken out of the map before delivery, so whatever the completion sets off finds this script no
  // longer pending.
  auto completion = std::move(found->second);
  pending_.erase(found);
  scripts_.deliver(script, std::move(completion), result);
}

bool CommittedDocument::runPageScript(const std::string& source) {
  return document_ && document_->runPageScript(source);
}

std::optional<std::string> CommittedDocument::evaluateForTool(const std::string& script) {
  return document_ ? document_->evaluateForTool(script) : std::nullopt;
}

std::optional<std::vector<std::string>> CommittedDocument::missingGlobals(
    const std::vector<std::string>& names) const {
  return document_ ? document_->missingGlobals(names) : std::nullopt;
}

void CommittedDocument::moveTo(std::string url) {
  // Parsed before the text is moved from. The text must be a valid URL, as the result is used
  // unchecked.
  parsed_ = *platform::URL::fromString(url);
  url_ = std::move(url);
}

void CommittedDocument::unload(std::optional<platform::Error> failPending) {
  if (!loaded_->alive()) {
    return;
  }
  // Lowered first, so that calls the document makes while being destroyed, such as postMessage or
  // setTimeout, do nothing.
  loaded_->setNotAlive();
  // The map is emptied before its callbacks are destroyed, and they go before the document they
  // may refer to.
  auto timers = std::exchange(timers_, {});
  for (const auto& [id, timer] : timers) {
    kernel_.loop().cancel(timer.task);
  }
  timers.clear();
  document_.reset();
  scripted_ = nullptr;
  auto pending = std::exchange(pending_, {});
  // Both the error and the setting are needed; otherwise the completions are destroyed uncalled on
  // return.
  if (!failPending || !scripts_.settings().failPendingScriptsOnUnload) {
    return;
  }
  for (auto& [script, completion] : pending) {
    scripts_.deliver(script, std::move(completion),
                     platform::ScriptResult{failPending, std::nullopt});
  }
}

}  // namespace velto::sim::jsc
