// A page's code that is still running at its host's deadline is stopped, wherever it was entered,
// and none of the document's code runs after it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/foundation/RunLoop.h"
#include "sim/jsc/js/JsPage.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
using platform::ScriptResult;

// A host whose run must end a moment from now on the wall clock.
class DeadlineHost final : public DocumentHost {
 public:
  explicit DeadlineHost(RunLoop& loop)
      : loop_(loop), deadline_(std::chrono::steady_clock::now() + 50ms) {}

  platform::URL url() const override {
    return *platform::URL::fromString("https://app.velto.example/app");
  }
  platform::SecurityOrigin origin() const override { return {"https", "app.velto.example", 0}; }
  std::vector<std::string> messageHandlerNames() const override { return {"veltoTalk"}; }
  void postMessage(const std::string&, platform::JSONValue,
                   std::optional<platform::FrameInfo>) override {}
  void navigate(const std::string&, platform::NavigationType) override {}
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override {
    return loop_.schedule(delay, std::move(callback));
  }
  void clearTimeout(std::uint64_t id) override { loop_.cancel(id); }
  void log(const std::string& text) override { logs.push_back(text); }
  void pageError(const PageError& error) override { errors.push_back(error.text); }
  std::uint64_t randomSeed() override { return 1; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }
  void timeRanOut(const std::string& running) override { stops.push_back(running); }

  std::vector<std::string> logs;
  std::vector<std::string> errors;
  std::vector<std::string> stops;

 private:
  RunLoop& loop_;
  std::chrono::steady_clock::time_point deadline_;
};

struct Stopped {
  RunLoop loop;
  ScopedCurrentRunLoop current{loop};
  DeadlineHost host{loop};
  std::unique_ptr<Document> document;
  std::vector<ScriptResult> results;
};

TEST(JsTimeLimit, AnEndlessLoopIsStoppedWhereverThePageIsEntered) {
  struct Case {
    const char* name;
    const char* source;
    // What enters the page's code after its load: a page script, an app's script, or nothing.
    enum { none, pageScript, callAsync, evaluate } then;
    const char* script;
    const char* running;  // what the host is told was running
  };
  const std::vector<Case> cases{
      {"at load", "setTimeout(() => console.log('after'), 1);\nwhile (true) {}", Case::none, "",
       "(loading)"},
      {"in a timer",
       "setTimeout(() => { for (;;) {} }, 10);\nsetTimeout(() => console.log('after'), "
       "20);",
       Case::none, "", "(timer 1)"},
      {"in a page script", "setTimeout(() => console.log('after'), 10);", Case::pageScript,
       "while (true) {}", "(page run)"},
      {"in the app's async script", "setTimeout(() => console.log('after'), 10);", Case::callAsync,
       "for (;;) {}", "(callAsyncJavaScript)"},
      {"in the app's evaluated script", "setTimeout(() => console.log('after'), 10);",
       Case::evaluate, "while (1) {}", "(evaluateJavaScript)"},
      {"in a promise job", "setTimeout(() => console.log('after'), 10);", Case::pageScript,
       "Promise.resolve().then(() => { for (;;) {} })", "(page run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped page;
    page.document = javaScriptPage(c.source, "page.js")(page.host);
    page.document->start();
    const auto collect = [&page](const ScriptResult& r) { page.results.push_back(r); };
    switch (c.then) {
      case Case::none:
        break;
      case Case::pageScript:
        page.document->runPageScript(c.script);
        break;
      case Case::callAsync:
        page.document->callAsyncJavaScript(c.script, {}, collect);
        break;
      case Case::evaluate:
        page.document->evaluateJavaScript(c.script, collect);
        break;
    }
    page.loop.runAll();
    ASSERT_EQ(page.host.stops.size(), 1u) << ::testing::PrintToString(page.host.stops);
    EXPECT_EQ(page.host.stops[0],
              std::string("page script page.js at https://app.velto.example/app ") + c.running);
    // The stop is no error of the page's, no result for the app, and the document is done.
    EXPECT_TRUE(page.host.errors.empty()) << ::testing::PrintToString(page.host.errors);
    EXPECT_TRUE(page.results.empty());
    EXPECT_TRUE(page.host.logs.empty()) << ::testing::PrintToString(page.host.logs);
    page.document->runPageScript("console.log('later')");
    page.loop.runAll();
    EXPECT_TRUE(page.host.logs.empty()) << ::testing::PrintToString(page.host.logs);
  }
}

// The documents of a page share a machine: the next one, on another host, runs in a fresh one.
TEST(JsTimeLimit, ThePagesNextDocumentRunsAfterAStop) {
  const auto factory = javaScriptPage(
      "window.spin = () => Promise.resolve().then(() => { for (;;) {} });\n"
      "console.log('loaded');",
      "page.js");
  Stopped first;
  first.document = factory(first.host);
  first.document->start();
  first.document->runPageScript("spin()");
  ASSERT_EQ(first.host.stops.size(), 1u);

  RunLoop loop;
  ScopedCurrentRunLoop current{loop};
  DeadlineHost next(loop);
  auto document = factory(next);
  document->start();
  document->runPageScript("console.log('still runs')");
  EXPECT_EQ(next.logs, (std::vector<std::string>{"loaded", "still runs"}));
  EXPECT_TRUE(next.stops.empty());
}

}  // namespace
}  // namespace velto::sim
