/*
 * Runs small page scripts in a `JsDocument` and checks everything that crosses the border between
 * page and app. Outward, the page's messages, navigations, console lines, errors and timers go to
 * a fake host that records them. Inward, the tests call scripts as the app would and look at the
 * `ScriptResult` each completion receives. Time is that of a run loop, so a page's timer fires
 * when a test runs or advances the loop, not by waiting. Host and document refer to objects they
 * do not own: the loop must outlive the host, and the host the document.
 */
#include "sim/jsc/js/JsPage.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/foundation/RunLoop.h"
#include "sim/jsc/js/ScriptMachine.h"
#include "sim/web/SourceMap.h"

namespace velto::sim {
namespace {

using namespace std::chrono_literals;
using platform::JSONValue;
using platform::NavigationType;
using platform::ScriptResult;

// What a web view offers a document, recorded; timers run on a run loop of the test's own.
class FakeHost : public DocumentHost {
 public:
  // Keeps a reference to the loop, which must outlive the host. The defaults describe the app's
  // usual page with its one handler.
  explicit FakeHost(RunLoop& loop, std::vector<std::string> handlerNames = {"veltoTalk"},
                    std::string url = "https://app.velto.example/app")
      : names(std::move(handlerNames)), loop_(loop), url_(std::move(url)) {}

  // The parsed address is dereferenced without a check, so a test has to pass one that parses.
  platform::URL url() const override { return *platform::URL::fromString(url_); }
  // Fixed, whatever `url_` says: the port stays 0 even for the test page on port 8443, whose
  // `location.origin` is still expected to show 8443.
  platform::SecurityOrigin origin() const override { return {"https", "app.velto.example", 0}; }
  // Answers from `names` on each call, so a test that assigns a new list changes what the page
  // finds from then on.
  std::vector<std::string> messageHandlerNames() const override { return names; }
  // Records without checking that `name` is registered, which lets a test see messages sent
  // through a handler already removed. The frame is ignored.
  void postMessage(const std::string& name, JSONValue body,
                   std::optional<platform::FrameInfo>) override {
    posted.emplace_back(name, std::move(body));
  }
  void navigate(const std::string& url, NavigationType type) override {
    navigations.emplace_back(url, type);
  }
  // The loop's own id is handed to the page's side, so `clearTimeout` can pass it straight to
  // `cancel`.
  std::uint64_t setTimeout(Duration delay, std::function<void()> callback) override {
    return loop_.schedule(delay, std::move(callback));
  }
  void clearTimeout(std::uint64_t id) override { loop_.cancel(id); }
  void log(const std::string& text) override { logs.push_back(text); }
  // Both lists grow together, also when the stack is empty, so `errors[i]` and `stacks[i]` belong
  // to the same error.
  void pageError(const PageError& error) override {
    errors.push_back(error.text);
    stacks.push_back(error.stack);
  }
  std::uint64_t randomSeed() override { return seed; }

  // The app's handlers, which it may change while the page lives.
  std::vector<std::string> names;
  // Has to be set before the document is built to be sure it counts; the test of chance does it in
  // that order.
  std::uint64_t seed = 1;
  std::vector<std::pair<std::string, JSONValue>> posted;
  // Only noted down: no page is loaded in answer, so the same document stays in place after a
  // navigation.
  std::vector<std::pair<std::string, NavigationType>> navigations;
  std::vector<std::string> logs;
  std::vector<std::string> errors;  // the page's uncaught errors
  std::vector<std::string> stacks;  // of the errors, in their order

 private:
  RunLoop& loop_;
  std::string url_;
};

// One page on a fake host, started.
struct Page {
  // By the end of the constructor the page's top-level code has run, so its logs, messages and
  // errors can be read at once. Its timers still wait for the loop.
  explicit Page(const std::string& source, std::vector<std::string> names = {"veltoTalk"},
                std::string url = "https://app.velto.example/app")
      : host(loop, std::move(names), std::move(url)) {
    document = std::make_unique<JsDocument>(host, source, "page.js");
    document->start();
  }

  // Runs a script as the app does and collects its completions (more than one is a fault).
  std::vector<ScriptResult> callAsync(const std::string& body,
                                      const platform::ScriptArguments& arguments = {}) {
    // Shared with the completion because the document may hold that longer than this call lasts: a
    // promise that stays pending leaves the completion uncalled when the function returns.
    auto results = std::make_shared<std::vector<ScriptResult>>();
    document->callAsyncJavaScript(body, arguments,
                                  [results](const ScriptResult& r) { results->push_back(r); });
    // Fires the page's timers, so a promise that a 500 ms timer resolves has settled before the
    // results are copied.
    loop.runAll();
    return *results;
  }
  // Does not run the loop: the completion is expected within the call, which is also why it may
  // capture the local vector by reference.
  std::vector<ScriptResult> evaluate(const std::string& script) {
    std::vector<ScriptResult> results;
    document->evaluateJavaScript(script, [&](const ScriptResult& r) { results.push_back(r); });
    return results;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // document goes while the host and the loop it cancels its timers on still exist.
  RunLoop loop;
  ScopedCurrentRunLoop current{loop};
  FakeHost host;
  std::unique_ptr<JsDocument> document;
};

// Throws when the text is not valid JSON, so a mistyped expectation fails its test.
JSONValue json(const char* text) {
  return boost::json::parse(text);
}

// With `?.` a page that lacks the function gives undefined, and undefined === true is false, not
// an error. `await` accepts a plain value as well as a promise, and `op` and `id` come from the
// arguments.
const char* const kSystemAction = "return await window.veltoTalkSystemAction?.(op,id) === true";
// The id has 36 characters, 32 digits and 4 hyphens, which one of the cases below checks from
// inside the page.
const platform::ScriptArguments kEnd = {{"op", "end"},
                                        {"id", "6f1c2b0e-8d7a-4f3e-9b21-0a5c4d3e2f10"}};

// Each expression is pasted into a `postMessage` call, so JavaScript itself makes the value and
// the host shows what became of it.
TEST(JsPage, PostedMessagesKeepTheirJavaScriptType) {
  struct Case {
    const char* expression;
    JSONValue expected;
  };
  const Case cases[] = {
      {"'hello'", JSONValue("hello")},
      // Text that looks like JSON is still text: the app parses it itself.
      {"'{\"type\":\"register\"}'", JSONValue("{\"type\":\"register\"}")},
      {"{type: 'ring', video: false, n: [1, 'two', null]}",
       json(R"({"type":"ring","video":false,"n":[1,"two",null]})")},
      {"[true, 'true', 1]", json(R"([true,"true",1])")},
      {"42", JSONValue(42)},
      {"1.5", JSONValue(1.5)},
      {"true", JSONValue(true)},
      {"null", JSONValue(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Page page(std::string("window.webkit.messageHandlers.veltoTalk.postMessage(") + c.expression +
              ");");
    ASSERT_EQ(page.host.posted.size(), 1u) << ::testing::PrintToString(page.host.logs);
    EXPECT_EQ(page.host.posted[0].first, "veltoTalk");
    // The kind is compared as well as the value, because boost::json calls a signed and an
    // unsigned integer of the same amount equal.
    EXPECT_EQ(page.host.posted[0].second.kind(), c.expected.kind())
        << boost::json::serialize(page.host.posted[0].second);
    EXPECT_EQ(page.host.posted[0].second, c.expected);
  }
}

// A function cannot be cloned, so posting one throws in the page and nothing reaches the host: of
// the two posts, the one through `second` is recorded.
TEST(JsPage, MessageHandlersExistOnlyForRegisteredNames) {
  Page page(R"js(
    const handlers = window.webkit.messageHandlers;
    console.log(Object.keys(handlers).sort().join(','), typeof handlers.other);
    handlers.second.postMessage('via second');
    try {
      handlers.veltoTalk.postMessage(() => 1);
    } catch (e) {
      console.log(e.name);
    }
  )js",
            {"veltoTalk", "second"});
  EXPECT_EQ(page.host.logs,
            (std::vector<std::string>{"second,veltoTalk undefined", "DataCloneError"}));
  ASSERT_EQ(page.host.posted.size(), 1u);
  EXPECT_EQ(page.host.posted[0].first, "second");

  // Without any handler, `messageHandlers` is still an object, just one without keys, so a page
  // may look into it without an error.
  Page bare("console.log(Object.keys(window.webkit.messageHandlers).length)", {});
  EXPECT_EQ(bare.host.logs, std::vector<std::string>{"0"});
}

TEST(JsPage, SystemActionCountsOnlyTheBooleanTrue) {
  // `none` means that the completion is not called at all, which differs from being called with an
  // error.
  enum class Outcome { isTrue, isFalse, error, none };
  struct Case {
    const char* name;
    const char* page;
    Outcome outcome;
  };
  const Case cases[] = {
      {"returns true", "window.veltoTalkSystemAction = (op, id) => true;", Outcome::isTrue},
      {"returns false", "window.veltoTalkSystemAction = (op, id) => false;", Outcome::isFalse},
      {"returns the text true", "window.veltoTalkSystemAction = () => 'true';", Outcome::isFalse},
      {"returns 1", "window.veltoTalkSystemAction = () => 1;", Outcome::isFalse},
      {"resolves true after a timer",
       "window.veltoTalkSystemAction = () => new Promise(r => setTimeout(() => r(true), 500));",
       Outcome::isTrue},
      {"checks its arguments",
       "window.veltoTalkSystemAction = (op, id) => op === 'end' && id.length === 36;",
       Outcome::isTrue},
      {"throws", "window.veltoTalkSystemAction = () => { throw new Error('no call'); };",
       Outcome::error},
      {"rejects", "window.veltoTalkSystemAction = async () => { throw new TypeError('bad'); };",
       Outcome::error},
      {"is not defined", "", Outcome::isFalse},
      {"never settles", "window.veltoTalkSystemAction = () => new Promise(() => {});",
       Outcome::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.page);
    const auto results = page.callAsync(kSystemAction, kEnd);
    // A promise that stays pending gives no result even after the loop has run dry: no error is
    // made up in its place.
    if (c.outcome == Outcome::none) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    const ScriptResult& result = results[0];
    // A throw and a rejected promise look alike to the app: same domain, same code, and no value
    // beside the error.
    if (c.outcome == Outcome::error) {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(result.error->domain, "WKErrorDomain");
      EXPECT_EQ(result.error->code, 4);
      EXPECT_FALSE(result.value.has_value());
      continue;
    }
    // The description is read only when the check fails, which is when there is an error to read
    // it from.
    EXPECT_FALSE(result.error.has_value()) << result.error->localizedDescription;
    ASSERT_TRUE(result.value.has_value());
    EXPECT_EQ(*result.value, JSONValue(c.outcome == Outcome::isTrue));
  }
}

// Two ways to fail: an Error thrown at once, whose name and message must both show, and a promise
// rejected with a bare string, whose text must show although it is no Error.
TEST(JsPage, ErrorsDescribeWhatThePageThrew) {
  Page page(R"js(
    window.veltoTalkSystemAction = () => { throw new Error('no such call'); };
    window.veltoTalkWakeAction = () => Promise.reject('line busy');
  )js");
  auto thrown = page.callAsync(kSystemAction, kEnd);
  ASSERT_EQ(thrown.size(), 1u);
  ASSERT_TRUE(thrown[0].error);
  EXPECT_NE(thrown[0].error->localizedDescription.find("Error: no such call"), std::string::npos)
      << thrown[0].error->localizedDescription;

  auto rejected = page.callAsync("return await window.veltoTalkWakeAction?.('answer',id) === true",
                                 {{"id", "x"}});
  ASSERT_EQ(rejected.size(), 1u);
  ASSERT_TRUE(rejected[0].error);
  EXPECT_NE(rejected[0].error->localizedDescription.find("line busy"), std::string::npos);
}

// An error a bridge function throws names the file, line and column it was thrown at, through
// the page's source map when it has one; a thrown value that is not an error has no place.
TEST(JsPage, AnErrorThrownIntoTheAppsScriptNamesWhereItWasThrown) {
  const std::string source =
      "window.veltoTalkSystemAction = () => {\n"
      "  return null.f();\n"
      "};\n"
      "window.veltoTalkWakeAction = async () => { throw new RangeError('busy'); };\n"
      "window.veltoTalkRegisterDevice = () => { throw 'plain'; };\n";
  // Line 2 from app.ts 7:3 and line 4 from app.ts 9:1 ("O" is 7, "E" 2; "C" 1, "F" -2).
  const auto map = std::make_shared<const SourceMap>(
      *SourceMap::parse(R"({"version":3,"sources":["app.ts"],"mappings":";AAME;;AAEF"})"));
  struct Case {
    const char* body;
    std::shared_ptr<const SourceMap> map;
    const char* ends;
  };
  // Each mapped line has a single segment that starts at its first column, so every column in it
  // leads to the same place: 2:14 becomes 7:3 and 4:64 becomes 9:1. The thrown string ends without
  // any place.
  const Case cases[] = {
      {kSystemAction, nullptr, "(evaluating 'null.f') (page.js:2:14)"},
      {"return await window.veltoTalkWakeAction?.('answer', 'x') === true", nullptr,
       "RangeError: busy (page.js:4:64)"},
      {"return window.veltoTalkRegisterDevice()", nullptr, ": plain"},
      {kSystemAction, map, "(evaluating 'null.f') (app.ts:7:3)"},
      {"return await window.veltoTalkWakeAction?.('answer', 'x') === true", map,
       "RangeError: busy (app.ts:9:1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Built by hand because `Page` has no way to pass a source map. Each case gets a loop, a host
    // and a script machine of its own.
    RunLoop loop;
    ScopedCurrentRunLoop current{loop};
    FakeHost host(loop, {"veltoTalk"}, "https://app.velto.example/app");
    JsDocument document(host, source, "page.js", std::make_shared<ScriptMachine>(), c.map);
    document.start();
    std::vector<ScriptResult> results;
    document.callAsyncJavaScript(c.body, {{"op", "end"}, {"id", "x"}},
                                 [&](const ScriptResult& r) { results.push_back(r); });
    loop.runAll();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error);
    EXPECT_TRUE(results[0].error->localizedDescription.ends_with(c.ends))
        << results[0].error->localizedDescription;
  }
}

TEST(JsPage, ArgumentsReachThePageAsStringsNeverAsCode) {
  // Replaces `alert` so that an argument run as code would leave a line in the log; the log must
  // still be empty at the end, after both calls.
  Page page("window.alert = () => console.log('alert ran');");
  // `escape` and `other` try to close the string and the function around them. They would break
  // out if the values were pasted into the script's text.
  const platform::ScriptArguments arguments = {
      {"quote", "it's \"quoted\" and \\ back\\slashed"},
      {"escape", "\"); alert(1); (\""},
      {"other", "'); alert(2); ('` ${alert(3)} \n}); alert(4); (function(){"},
  };
  const auto results =
      page.callAsync("return [typeof quote, quote, escape, other, typeof escape]", arguments);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].error) << results[0].error->localizedDescription;
  ASSERT_TRUE(results[0].value);
  // The values must come back character for character, line break and backslashes included, and
  // `typeof` must say string.
  boost::json::array expected = {"string", arguments.at("quote"), arguments.at("escape"),
                                 arguments.at("other"), "string"};
  EXPECT_EQ(*results[0].value, JSONValue(expected));

  // A name that is not a plain identifier is refused instead of written into the function.
  const auto refused = page.callAsync("return 1", {{"a = alert(5)", "x"}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].error);
  EXPECT_TRUE(page.host.logs.empty()) << ::testing::PrintToString(page.host.logs);
}

TEST(JsPage, AsyncResultsKeepTheirType) {
  struct Case {
    const char* body;
    // No value is not the same as JSON null: `return undefined` and an empty body give none, and
    // neither is an error.
    std::optional<JSONValue> value;  // absent: no value
    bool error;
  };
  // The body `}); (function() {` could pass if it were merely pasted between the two halves of a
  // function, so it must be refused as a body that does not parse. A function as result is an
  // error too, since it has no JSON form.
  const Case cases[] = {
      {"return true", JSONValue(true), false},
      {"return 'true'", JSONValue("true"), false},
      {"return 1", JSONValue(1), false},
      {"return {a: [1, null]}", json(R"({"a":[1,null]})"), false},
      {"return await new Promise(r => setTimeout(() => r('later'), 10))", JSONValue("later"),
       false},
      {"return undefined", std::nullopt, false},
      {"", std::nullopt, false},
      {"return (", std::nullopt, true},
      {"}); (function() {", std::nullopt, true},
      {"return () => 1", std::nullopt, true},
      {"return await window.noSuchFunction()", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Page page("");
    const auto results = page.callAsync(c.body);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error.has_value(), c.error);
    EXPECT_EQ(results[0].value, c.value);
    // The kind can be compared only when a value is expected; the check above has already dealt
    // with its absence.
    if (c.value) {
      EXPECT_EQ(results[0].value->kind(), c.value->kind());
    }
  }
}

TEST(JsPage, EvaluatedScriptsGiveTheirValueOrAnError) {
  // `var` makes the counter global, so scripts evaluated later share it. It goes from 41 to 42
  // once and must still be 42 in the log line at the end, after the failed scripts in between.
  Page page("var counter = 41;");
  auto value = page.evaluate("++counter");
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value[0].value, JSONValue(42));

  auto same = page.evaluate("window === globalThis && self === window");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_TRUE(same[0].isTrue());

  // Calling a missing function through `?.` gives undefined, which arrives as neither a value nor
  // an error.
  auto none = page.evaluate("window.veltoTalkUnregisterDevice?.()");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].error);
  EXPECT_FALSE(none[0].value);

  auto thrown = page.evaluate("null.x");
  ASSERT_EQ(thrown.size(), 1u);
  ASSERT_TRUE(thrown[0].error);
  EXPECT_EQ(thrown[0].error->code, 4);

  // A script that does not parse still gets its one completion, with the error in it.
  auto syntax = page.evaluate("counter +");
  ASSERT_EQ(syntax.size(), 1u);
  EXPECT_TRUE(syntax[0].error);

  // Without a completion the script still runs.
  page.document->evaluateJavaScript("console.log('ran', counter)", {});
  page.document->callAsyncJavaScript("console.log('async ran', n)", {{"n", "7"}}, {});
  EXPECT_EQ(page.host.logs, (std::vector<std::string>{"ran 42", "async ran 7"}));
}

TEST(JsPage, PromiseJobsRunAtTheEndOfTheTimerThatSettlesThem) {
  Page page(R"js(
    window.veltoTalkWakeAction = (what, id) => new Promise(resolve => setTimeout(() => {
      console.log('answered ' + id);
      resolve(true);
    }, 300));
  )js");
  // Calls the document directly, since `callAsync` would run the loop and hide the moment at which
  // the result arrives.
  std::vector<ScriptResult> results;
  page.document->callAsyncJavaScript(
      "return await window.veltoTalkWakeAction?.('answer',id) === true", {{"id", "abc"}},
      [&](const ScriptResult& r) { results.push_back(r); });
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(page.loop.pendingCount(), 1u);

  // One step of the loop has to be enough. The timer's callback resolves the promise, and the
  // awaiting script must finish within that same step, without a further task on the loop.
  ASSERT_TRUE(page.loop.runNext());  // the page's timer, and nothing else
  EXPECT_EQ(page.loop.elapsed(), 300ms);
  EXPECT_EQ(page.host.logs, std::vector<std::string>{"answered abc"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].isTrue());
}

// `console.error` goes to the logs like `console.log`, while uncaught errors go to `errors`. The
// throw at load does not cancel the timers set before it, and neither does the one that throws at
// 10 ms: the next still logs at 20 ms.
TEST(JsPage, ConsoleLinesAndUncaughtExceptionsReachTheHostApart) {
  Page page(R"js(
    console.log('text', 1, {a: [2]}, null, undefined, true, new Error('shown'));
    console.error('bad', 'news');
    setTimeout(() => { throw new TypeError('late'); }, 10);
    setTimeout(() => console.log('still running'), 20);
    throw new Error('boom');
  )js");
  page.loop.runAll();
  EXPECT_EQ(page.host.logs,
            (std::vector<std::string>{R"(text 1 {"a":[2]} null undefined true Error: shown)",
                                      "bad news", "still running"}));
  EXPECT_EQ(page.host.errors, (std::vector<std::string>{"Error: boom (page.js:6:20)",
                                                        "TypeError: late (page.js:4:43)"}));
}

// Whatever a timer throws reaches the host as its text, with where it was thrown when the value
// says so (an error does, a plain value does not).
TEST(JsPage, WhatATimerThrowsIsNamedAsThrown) {
  // The last case is a plain object that carries `sourceURL` and `line` itself. Its place is taken
  // from those, and as it has no column, none is printed.
  const struct {
    const char* thrown;
    const char* error;
  } cases[] = {
      {"'plain text'", "plain text"},
      {"42", "42"},
      {"{toString() { return 'an object'; }}", "an object"},
      {"new RangeError('far')", "RangeError: far (page.js:2:40)"},
      {"{sourceURL: 'elsewhere.js', line: 7, toString() { return 'placed'; }}",
       "placed (elsewhere.js:7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thrown);
    Page page(std::string("\nsetTimeout(() => { throw ") + c.thrown + "; }, 10);");
    page.loop.runAll();
    EXPECT_EQ(page.host.errors, std::vector<std::string>{c.error});
  }
}

// A page served again, as each run serves it, shares nothing with the documents of the first.
TEST(JsPage, APageServedAgainStartsFromItsSource) {
  // Its engine is kept across the runs, as the command line keeps it.
  const PageMachines kept;
  RunLoop loop;
  FakeHost host(loop);
  // Looks before it writes: a window shared with an earlier run would log "number" from the second
  // run on.
  const std::string source = "console.log(typeof window.leftover); window.leftover = 1;";
  // Each document ends with its turn of the loop, while the host stays and collects the lines of
  // all three.
  for (int run = 0; run < 3; ++run) {
    auto document = javaScriptPage(source, "page.js")(host);
    document->start();
  }
  EXPECT_EQ(host.logs, (std::vector<std::string>{"undefined", "undefined", "undefined"}));
}

// Wherever the page's own code is entered and fails without a catch, the host hears it once, with
// where it failed; what fails inside the app's scripts is the script's result instead.
TEST(JsPage, UncaughtErrorsAndUnhandledRejectionsArePageErrors) {
  // Each case loads `source` and then runs whichever of the two scripts is given. `errors` holds
  // how each expected error begins, in order; an empty list means that the host must hear nothing.
  struct Case {
    const char* name;
    const char* source;
    const char* pageScript;  // run as the page's own code after the load, when given
    const char* appScript;   // called as the app does after the load, when given
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {"a throw at load",
       "let a = 1;\nnull.f();",
       nullptr,
       nullptr,
       {"TypeError: null is not an object (evaluating 'null.f') (page.js:2:5)"}},
      {"a syntax error",
       "let a = 1;\nlet b = ;\n",
       nullptr,
       nullptr,
       {"SyntaxError: Unexpected token ';' (page.js:2)"}},
      {"a throw in a timer",
       "setTimeout(() => {\n  undefinedFunction();\n}, 5);",
       nullptr,
       nullptr,
       {"ReferenceError: Can't find variable: undefinedFunction (page.js:2:20)"}},
      {"a timer's text that does not parse",
       "setTimeout('}', 5);",
       nullptr,
       nullptr,
       {"SyntaxError: Parser error"}},
      {"a throw in a page script",
       "",
       "throw new RangeError('page run')",
       nullptr,
       {"RangeError: page run (page-script:1:21)"}},
      {"a promise rejected at load",
       "\n\nPromise.reject(new Error('nope'));",
       nullptr,
       nullptr,
       {"unhandled rejection: Error: nope (page.js:3:25)"}},
      {"an async function that throws in a timer",
       "setTimeout(async () => { await null; throw new Error('later'); }, 5);",
       nullptr,
       nullptr,
       {"unhandled rejection: Error: later (page.js:1:53)"}},
      {"a rejection of a value that is not an error",
       "Promise.reject(42);",
       nullptr,
       nullptr,
       {"unhandled rejection: 42"}},
      {"a handler the app calls leaves a promise rejected",
       "window.veltoTalkSystemAction = () => { Promise.reject(new Error('dropped')); return true; "
       "};",
       nullptr,
       kSystemAction,
       {"unhandled rejection: Error: dropped (page.js:1:64)"}},
      {"both, in the order they happen",
       "Promise.reject(new Error('second'));\nthrow new Error('first');",
       nullptr,
       nullptr,
       {"Error: first (page.js:2:16)", "unhandled rejection: Error: second (page.js:1:25)"}},
      {"a rejection handled before the page's code returns",
       "const p = Promise.reject(new Error('x'));\np.catch(() => {});",
       nullptr,
       nullptr,
       {}},
      {"a caught exception", "try { null.f(); } catch (e) {}", nullptr, nullptr, {}},
      {"a handler the app calls throws: the app's script fails instead",
       "window.veltoTalkSystemAction = () => { throw new Error('no call'); };",
       nullptr,
       kSystemAction,
       {}},
      {"an app script that does not parse", "", nullptr, "return (", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.source);
    if (c.pageScript != nullptr) {
      // True is expected even for the script that throws: the result does not tell whether the
      // script succeeded, and the error goes to the host.
      EXPECT_TRUE(page.document->runPageScript(c.pageScript));
    }
    if (c.appScript != nullptr) {
      // One result is expected whatever happens, also for a script that does not parse. What is
      // wrong with it shows there and not in the host's errors.
      EXPECT_EQ(page.callAsync(c.appScript, kEnd).size(), 1u);
    }
    page.loop.runAll();
    // Stops the case when the counts differ, since the loop below uses one index for both lists.
    ASSERT_EQ(page.host.errors.size(), c.errors.size())
        << ::testing::PrintToString(page.host.errors);
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_TRUE(page.host.errors[i].starts_with(c.errors[i])) << page.host.errors[i];
      // The comparison above looks at the beginning only, so this search covers the rest of the
      // text as well.
      EXPECT_EQ(page.host.errors[i].find("velto:"), std::string::npos) << page.host.errors[i];
    }
  }
}

// Each way the page's code is entered hands its error's frames over (the window's own left out),
// when more than one call led to it.
TEST(JsPage, UncaughtErrorsCarryTheFramesThatLedToThem) {
  const std::string nested =
      "function inner() {\n  null.g();\n}\nfunction outer() {\n  inner();\n}\n";
  struct Case {
    const char* name;
    std::string source;
    const char* stack;
  };
  // Frames run from the innermost outward. At load the outermost is the page's global code; in a
  // timer it is the callback itself, as nothing of the page called it. A single frame gives an
  // empty stack.
  const Case cases[] = {
      {"at load", nested + "outer();",
       "inner@page.js:2:7\nouter@page.js:5:8\nglobal code@page.js:7:6"},
      {"in a timer", nested + "setTimeout(outer, 5);", "inner@page.js:2:7\nouter@page.js:5:8"},
      {"a rejection",
       "function inner() {\n  return Promise.reject(new Error('x'));\n}\n"
       "function outer() {\n  return inner();\n}\nsetTimeout(outer, 5);",
       "inner@page.js:2:34\nouter@page.js:5:15"},
      {"one frame", "setTimeout(() => { null.h(); }, 5);", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.source);
    page.loop.runAll();
    // The error with one frame counts here too: the host still receives it, with an empty string
    // as its stack.
    ASSERT_EQ(page.host.stacks.size(), 1u) << ::testing::PrintToString(page.host.errors);
    EXPECT_EQ(page.host.stacks[0], c.stack);
  }
}

// By virtual time the ticks come at 40, 80 and 120 ms and the single timer at 100, which gives the
// order checked below. The timer for 50 ms was cleared before it could fire.
TEST(JsPage, TimersRunOnVirtualTimeAndDieWithTheDocument) {
  auto page = std::make_unique<Page>(R"js(
    setTimeout((a, b) => console.log('once', a, b), 100, 'x', 2);
    const dropped = setTimeout(() => console.log('dropped'), 50);
    clearTimeout(dropped);
    let ticks = 0;
    const tick = setInterval(() => {
      console.log('tick ' + ++ticks);
      if (ticks === 3) clearInterval(tick);
    }, 40);
    setTimeout(() => console.log('too late'), 10000);
  )js");
  page->loop.advanceBy(1s);
  EXPECT_EQ(page->host.logs, (std::vector<std::string>{"tick 1", "tick 2", "once x 2", "tick 3"}));
  // After one second the interval has cleared itself at its third tick, so what remains is the
  // timer set for ten seconds.
  ASSERT_EQ(page->loop.pendingCount(), 1u);

  // The document goes before its timer: the host is told, and nothing runs into the dead page.
  page->document.reset();
  EXPECT_EQ(page->loop.pendingCount(), 0u);
  // The loop outlives the document here, so a timer left on it would still fire; the count of four
  // lines shows that none did.
  page->loop.runAll();
  EXPECT_EQ(page->host.logs.size(), 4u);
}

TEST(JsPage, LocationReadsAndNavigatesTheView) {
  Page page(R"js(
    console.log(location.href, location.origin, location.pathname, location.search,
                location.hash, window.location.host);
    location.href = 'first';
    location.href = '/next?step=2';
  )js",
            {"veltoTalk"}, "https://app.velto.example:8443/app/home?x=1#top");
  // All six parts come from one `console.log` call, so they arrive as one line. The port must show
  // in both `origin` and `host`.
  ASSERT_EQ(page.host.logs.size(), 1u);
  EXPECT_EQ(page.host.logs[0],
            "https://app.velto.example:8443/app/home?x=1#top https://app.velto.example:8443 "
            "/app/home ?x=1 #top app.velto.example:8443");
  // One navigation per script: the last address set wins, resolved against the page's own.
  EXPECT_EQ(page.host.navigations,
            (std::vector<std::pair<std::string, NavigationType>>{
                {"https://app.velto.example:8443/next?step=2", NavigationType::other}}));

  // Goes through without running the loop: the navigation has reached the host by the time the
  // script has returned.
  page.evaluate("location.assign('https://accounts.velto.example/login')");
  ASSERT_EQ(page.host.navigations.size(), 2u);
  EXPECT_EQ(page.host.navigations[1].first, "https://accounts.velto.example/login");
}

TEST(JsPage, TimeIsTheVirtualClock) {
  Page page(R"js(
    const start = Date.now();
    console.log(start === new Date().getTime(), typeof Date(), new Date(0).toISOString());
    setTimeout(() => console.log(Date.now() - start, performance.now()), 1500);
  )js");
  // No time has passed on this loop yet, so the page's clock must show exactly the start value, in
  // milliseconds.
  EXPECT_EQ(page.evaluate("Date.now()")[0].value,
            JSONValue(std::chrono::milliseconds(kDefaultStart).count()));
  // The loop jumps to the timer at 1500 ms, and both clocks must have moved by just that much.
  // `new Date(0)` is still 1970: the virtual clock changes what now is, not how dates are
  // computed.
  page.loop.runAll();
  EXPECT_EQ(page.host.logs,
            (std::vector<std::string>{"true string 1970-01-01T00:00:00.000Z", "1500 1500"}));
}

TEST(JsPage, ChanceComesFromTheHostsSeedAlone) {
  const std::string home = "https://app.velto.example/app";
  // What a page draws on a host with `seed`, showing `url`, `wait` into the run.
  auto draws = [](std::uint64_t seed, const std::string& url, Duration wait) {
    // Each draw gets a new loop, host and document, so nothing but the parameters can make two
    // draws alike or different.
    RunLoop loop;
    ScopedCurrentRunLoop current(loop);
    // Moves the clock before the document exists, so the page starts at another time; a seed mixed
    // with the time would show.
    loop.advanceBy(wait);
    FakeHost host(loop, {"veltoTalk"}, url);
    host.seed = seed;
    JsDocument document(host,
                        "console.log(Math.random(), crypto.randomUUID(),"
                        "            crypto.getRandomValues(new Uint8Array(4)).join('.'))",
                        "page.js");
    document.start();
    // A page that logged nothing gives an empty string, which the pattern check on `first` would
    // catch before two empty draws could pass as equal.
    return host.logs.empty() ? std::string() : host.logs[0];
  };
  const auto first = draws(1, home, 0s);
  // Asks for a fraction, a UUID with version digit 4 and a variant digit from 8 to b, and four
  // numbers joined by dots.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("0\\.[0-9]+ [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                        "[0-9a-f]{12} [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
      << first;

  struct Case {
    const char* name;
    std::uint64_t seed;
    std::string url;
    Duration wait;
    bool sameAsFirst;
  };
  // The last seed is 4294967297, whose low 32 bits are 1 like the first seed. Cut to 32 bits the
  // two would draw the same, and the case would fail.
  const Case cases[] = {
      {"the same seed on another page, later", 1, "https://accounts.velto.example/signin", 90s,
       true},
      {"another seed", 2, home, 0s, false},
      {"a seed that differs in its high bits", (std::uint64_t{1} << 32) | 1, home, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draws(c.seed, c.url, c.wait) == first, c.sameAsFirst) << first;
  }
}

TEST(JsPage, MessageHandlersFollowTheAppsRegistrations) {
  // `handlers` and `held` are fetched once, at load, and used by the later scripts. The first must
  // follow the app's changes, while the second stands for a reference the page kept too long.
  Page page(R"js(
    var handlers = window.webkit.messageHandlers;
    var held = handlers.veltoTalk;
    function show() {
      console.log(Object.keys(handlers).sort().join(','), typeof handlers.second,
                  'second' in handlers);
    }
    show();
  )js");
  // The app adds a handler: the page sees it at once, one object under its name.
  page.host.names = {"veltoTalk", "second"};
  // Nothing tells the document that the list changed: it has to ask the host again when the page
  // looks. Two reads of `second` must still give the same object.
  page.document->runPageScript(R"js(
    show();
    console.log(handlers.second === handlers.second);
    handlers.second.postMessage('added');
  )js");
  // The app removes one: it is gone from the page, and a reference kept to it is refused.
  page.host.names = {"second"};
  // Through the removed handler both posts throw InvalidAccessError. For the function that is
  // notable: with a live handler it would be a DataCloneError. It is not passed on to the host,
  // while the text is.
  page.document->runPageScript(R"js(
    show();
    console.log(typeof handlers.veltoTalk, 'veltoTalk' in handlers);
    for (const message of ['too late', () => 'not even clonable']) {
      try {
        held.postMessage(message);
        console.log('posted');
      } catch (e) {
        console.log(e.name);
      }
    }
  )js");
  EXPECT_EQ(page.host.logs,
            (std::vector<std::string>{"veltoTalk undefined false", "second,veltoTalk object true",
                                      "true", "second object true", "undefined false",
                                      "InvalidAccessError", "InvalidAccessError"}));
  // The refused text still reaches the host, which drops it where the timeline shows.
  EXPECT_EQ(page.host.posted,
            (std::vector<std::pair<std::string, JSONValue>>{{"second", JSONValue("added")},
                                                            {"veltoTalk", JSONValue("too late")}}));
}

// One factory and one host serve both documents, so a name that survived on `window` could only
// have come from the first document's context.
TEST(JsPage, EachDocumentGetsAFreshContext) {
  RunLoop loop;
  FakeHost host(loop);
  const DocumentFactory factory = javaScriptPage(R"js(
    console.log(typeof window.leftover, typeof window.veltoTalkSystemAction);
    window.leftover = 1;
    window.veltoTalkSystemAction = () => true;
  )js",
                                                 "page.js");
  // The first document is gone before the second is made. Each logs before it sets its two names,
  // so the second line would differ if either had been carried over.
  for (int i = 0; i < 2; ++i) {
    auto document = factory(host);
    document->start();
  }
  EXPECT_EQ(host.logs, (std::vector<std::string>{"undefined undefined", "undefined undefined"}));
}

}  // namespace
}  // namespace velto::sim
