// A JavaScript document compiles each of the app's scripts once and calls it again: every call
// still gets its own argument values, its own result and its own error.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/foundation/RunLoop.h"
#include "sim/jsc/js/JsPage.h"

namespace velto::sim {
namespace {

using platform::JSONValue;
using platform::ScriptResult;

// The least a document needs of its web view: timers on the test's run loop, the console and the
// page's errors kept.
class QuietHost final : public DocumentHost {
 public:
  explicit QuietHost(RunLoop& loop) : loop_(loop) {}
  platform::URL url() const override { return *platform::URL::fromString("https://a.example/"); }
  platform::SecurityOrigin origin() const override { return {"https", "a.example", 0}; }
  std::vector<std::string> messageHandlerNames() const override { return {}; }
  void postMessage(const std::string&, JSONValue, std::optional<platform::FrameInfo>) override {}
  void navigate(const std::string&, platform::NavigationType) override {}
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override {
    return loop_.schedule(delay, std::move(callback));
  }
  void clearTimeout(std::uint64_t id) override { loop_.cancel(id); }
  void log(const std::string& text) override { logs.push_back(text); }
  void pageError(const PageError& error) override { logs.push_back(error.text); }
  std::uint64_t randomSeed() override { return 1; }

  std::vector<std::string> logs;

 private:
  RunLoop& loop_;
};

struct Page {
  explicit Page(const std::string& source) : host(loop) {
    document = std::make_unique<JsDocument>(host, source, "page.js");
    document->start();
  }
  ScriptResult call(const std::string& body, const platform::ScriptArguments& arguments) {
    std::vector<ScriptResult> results;
    document->callAsyncJavaScript(body, arguments,
                                  [&results](const ScriptResult& r) { results.push_back(r); });
    loop.runAll();
    EXPECT_EQ(results.size(), 1u) << body;
    return results.empty() ? ScriptResult{} : results.front();
  }

  RunLoop loop;
  ScopedCurrentRunLoop current{loop};
  QuietHost host;
  std::unique_ptr<JsDocument> document;
};

struct Step {
  const char* body;
  platform::ScriptArguments arguments;
  const char* value;  // the JSON of the result; null when an error is expected
  const char* error;  // a part of the error's description
};

// Each step runs in the same document after the ones before it.
TEST(JsScriptReuse, EachCallOfACompiledScriptIsItsOwn) {
  Page page("window.count = 0; window.bump = () => ++window.count;");
  const std::vector<Step> steps = {
      // The same body again: the new values, not the first call's.
      {"return [a, b]", {{"a", "1"}, {"b", "2"}}, R"(["1","2"])", nullptr},
      {"return [a, b]", {{"a", "x"}, {"b", "y"}}, R"(["x","y"])", nullptr},
      // The same body with other names is another function.
      {"return [typeof a, typeof b]", {{"a", "1"}}, R"(["string","undefined"])", nullptr},
      {"return [typeof a, typeof b]", {{"b", "1"}}, R"(["undefined","string"])", nullptr},
      // The page's state moves on between calls of one compiled script.
      {"return window.bump()", {}, "1", nullptr},
      {"return window.bump()", {}, "2", nullptr},
      // A body that does not compile fails every time, and fails alone.
      {"return (", {}, nullptr, "SyntaxError"},
      {"return (", {}, nullptr, "SyntaxError"},
      {"return 3", {}, "3", nullptr},
      // A rejection on one call does not stick to the next.
      {"if (a === 'no') throw new Error('refused ' + a); return a",
       {{"a", "no"}},
       nullptr,
       "refused no"},
      {"if (a === 'no') throw new Error('refused ' + a); return a",
       {{"a", "yes"}},
       R"("yes")",
       nullptr},
  };
  for (const auto& step : steps) {
    const auto result = page.call(step.body, step.arguments);
    if (step.value != nullptr) {
      ASSERT_FALSE(result.error) << step.body << ": " << result.error->localizedDescription;
      ASSERT_TRUE(result.value) << step.body;
      EXPECT_EQ(*result.value, boost::json::parse(step.value)) << step.body;
    } else {
      ASSERT_TRUE(result.error) << step.body;
      EXPECT_NE(result.error->localizedDescription.find(step.error), std::string::npos)
          << step.body << ": " << result.error->localizedDescription;
    }
  }
}

// What the scripts are compiled and run with is taken before the page's own source runs.
TEST(JsScriptReuse, APageThatReplacesTheBuiltInsDoesNotChangeHowScriptsRun) {
  Page page(R"js(
    Reflect.construct = () => { throw new Error('construct replaced'); };
    Reflect.apply = () => { throw new Error('apply replaced'); };
    Promise.prototype.then = function () { throw new Error('then replaced'); };
  )js");
  for (int i = 0; i < 2; ++i) {
    const auto result = page.call("return a + '!'", {{"a", "ok"}});
    ASSERT_FALSE(result.error) << result.error->localizedDescription;
    EXPECT_EQ(*result.value, JSONValue("ok!"));
  }
}

}  // namespace
}  // namespace velto::sim
