#include "sim/web/Documents.h"

#include <algorithm>
#include <utility>

#include "sim/Device.h"
#include "sim/trace/TraceText.h"
#include "sim/web/MessageChannels.h"
#include "sim/web/ScriptCalls.h"
#include "sim/web/Urls.h"
#include "sim/web/View.h"
#include "sim/web/WebEngine.h"

namespace velto::sim {

// ---------------------------------------------------------------------------------------------
// The page table.

void PageTable::serve(const std::string& url, DocumentFactory factory) {
  pages_[urls::pageKey(url).value_or(url)] = Entry{std::move(factory), nextSerial_++};
}

void PageTable::serveRequired(const std::string& url, DocumentFactory factory, TraceField what) {
  // The serial the serving below takes.
  required_.push_back({{urls::normalize(url).value_or(url), std::move(what)}, nextSerial_});
  serve(url, std::move(factory));
}

const DocumentFactory* PageTable::find(const std::string& url, bool mainFrame) {
  const auto key = urls::pageKey(url);
  if (mainFrame && key &&
      std::find(mainFrameLoads_.begin(), mainFrameLoads_.end(), *key) == mainFrameLoads_.end()) {
    mainFrameLoads_.push_back(*key);
  }
  const auto found = key ? pages_.find(*key) : pages_.end();
  if (found == pages_.end()) {
    return nullptr;
  }
  found_.insert(found->second.serial);
  return &found->second.factory;
}

std::vector<RequiredPage> PageTable::neverLoaded() const {
  std::vector<RequiredPage> out;
  for (const auto& required : required_) {
    if (!found_.contains(required.serial)) {
      out.push_back(required.page);
    }
  }
  return out;
}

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
    auto answer = scripts_.record(call, complete);
    if (!answer) {
      held_.push_back(id);
      return;
    }
    // A timer of the document's, so that an answer still on its way dies with the document.
    host_.setTimeout(scripts_.settings().scriptLatency,
                     [this, id, result = *answer, complete = std::move(complete)] {
                       scripts_.markAnswered(id);
                       complete(result);
                     });
  }

 private:
  DocumentHost& host_;
  ScriptCalls& scripts_;
  std::vector<std::uint64_t> held_;
};

DocumentFactory scriptedPageFactory() {
  return [](DocumentHost&) -> std::unique_ptr<Document> { return nullptr; };
}

// ---------------------------------------------------------------------------------------------
// The host of one committed document.

DocHost::DocHost(Device& device, ScriptCalls& scripts, SimWebView& view, std::string url)
    : device_(device),
      scripts_(scripts),
      view_(view),
      url_(std::move(url)),
      parsed_(*platform::URL::fromString(url_)) {}

DocHost::~DocHost() {
  unload(std::nullopt);
}

platform::SecurityOrigin DocHost::origin() const {
  auto host = parsed_.host();
  if (!host) {
    return {};
  }
  // Normalised URLs carry no default port, so an absent port is the default one.
  return {parsed_.scheme().value_or(""), *host, parsed_.port().value_or(0)};
}

std::vector<std::string> DocHost::messageHandlerNames() const {
  return view_.channels().names();
}

void DocHost::postMessage(const std::string& name, platform::JSONValue body,
                          std::optional<platform::FrameInfo> frame) {
  if (!loaded_->alive()) {
    return;
  }
  view_.sendMessage(name, std::move(body), frame.value_or(platform::FrameInfo{true, origin()}));
}

void DocHost::navigate(const std::string& url, platform::NavigationType type) {
  if (!loaded_->alive()) {
    return;
  }
  // The address is the text the page's script gave.
  device_.log(
      area::web, Direction::world, "page navigates",
      {TraceField::page("url", url), {"type", text::navigationType(type)}, {"target", "main"}});
  view_.navigateFromPage(url, type, LinkTarget::mainFrame, true);
}

std::uint64_t DocHost::setTimeout(Duration delay, std::function<void()> callback) {
  if (!loaded_->alive()) {
    return 0;
  }
  const auto id = nextTimer_++;
  auto task = device_.loop().schedule(delay, safeTask(loaded_, [this, id] { fireTimer(id); }));
  // The callback stays here, not in the run loop, so that it goes before the document does.
  timers_.emplace(id, Timer{task, std::move(callback)});
  return id;
}

void DocHost::fireTimer(std::uint64_t id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  auto fire = std::move(found->second.callback);
  timers_.erase(found);
  fire();
}

void DocHost::clearTimeout(std::uint64_t id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) {
    return;
  }
  device_.loop().cancel(found->second.task);
  timers_.erase(found);
}

void DocHost::log(const std::string& text) {
  device_.log(area::web, Direction::world, "page console", {TraceField::page("text", text)});
}

void DocHost::pageError(const std::string& text) {
  device_.webEngine().pageError(text);
}

std::optional<std::chrono::steady_clock::time_point> DocHost::deadline() const {
  return device_.wallClockDeadline();
}

void DocHost::timeRanOut(const std::string& running) {
  device_.timeRanOut(running);
}

void DocHost::stillRunning() {
  // A page that loops keeps the phone busy: what ran before it shows meanwhile.
  device_.stillBusy();
}

std::uint64_t DocHost::randomSeed() {
  return device_.random(area::page)();
}

void DocHost::load(const DocumentFactory& factory) {
  document_ = factory ? factory(*this) : nullptr;
  if (!document_) {
    auto scripted = std::make_unique<ScriptedDocument>(*this, scripts_);
    scripted_ = scripted.get();
    document_ = std::move(scripted);
  }
  document_->start();
}

void DocHost::run(std::uint64_t script, bool async, const std::string& body,
                  const platform::ScriptArguments& arguments,
                  platform::ScriptCompletion completion) {
  pending_.emplace(script, std::move(completion));
  auto complete = safeTask(
      loaded_, [this, script](const platform::ScriptResult& result) { finish(script, result); });
  if (scripted_ != nullptr) {
    scripted_->run(script, async, body, arguments, std::move(complete));
  } else if (async) {
    document_->callAsyncJavaScript(body, arguments, std::move(complete));
  } else {
    document_->evaluateJavaScript(body, std::move(complete));
  }
}

// A document completes each script once; a second completion is its own bug and is ignored.
void DocHost::finish(std::uint64_t script, const platform::ScriptResult& result) {
  auto found = pending_.find(script);
  if (found == pending_.end()) {
    return;
  }
  auto completion = std::move(found->second);
  pending_.erase(found);
  scripts_.deliver(script, std::move(completion), result);
}

bool DocHost::runPageScript(const std::string& source) {
  return document_ && document_->runPageScript(source);
}

void DocHost::moveTo(std::string url) {
  parsed_ = *platform::URL::fromString(url);
  url_ = std::move(url);
}

void DocHost::unload(std::optional<platform::Error> failPending) {
  if (!loaded_->alive()) {
    return;
  }
  loaded_->setNotAlive();
  auto timers = std::exchange(timers_, {});
  for (const auto& [id, timer] : timers) {
    device_.loop().cancel(timer.task);
  }
  timers.clear();
  document_.reset();
  scripted_ = nullptr;
  auto pending = std::exchange(pending_, {});
  if (!failPending || !scripts_.settings().failPendingScriptsOnUnload) {
    return;
  }
  for (auto& [script, completion] : pending) {
    scripts_.deliver(script, std::move(completion),
                     platform::ScriptResult{failPending, std::nullopt});
  }
}

}  // namespace velto::sim
