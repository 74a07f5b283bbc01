// What the app relies on of any web view, written against the platform's web interfaces only, so
// that another engine (or a phone adapter) can run the same suite: navigation asks the policy
// before it starts and ends in a commit or a failure with the platform's codes; scripts take
// their arguments as values and give results as the platform types them; messages carry their
// body, frame and origin; the end of the content process is told once. At the end, the engine
// that runs it: the simulated phone's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pack/contract/BridgeRules.h"
#include "platform/web.h"
#include "sim/Device.h"
#include "sim/jsc/Engine.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Topics.h"
#include "sim/web/Errors.h"
#include "sim/web/SourceMap.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/WebKitEngine.h"
#include "support/fakes/ui.h"
#include "support/fakes/web.h"

namespace velto {
namespace {

namespace p = platform;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::nanoseconds;
using testing::FakeApp;
using testing::FakeMessageHandler;
using testing::FakeNavigationDelegate;
using testing::ScriptResults;

// ---------------------------------------------------------------------------------------------
// The contract.

// A phone's web as the suite drives it: the engine under test, and the hands of the outside world
// around it (the pages on the servers, the network, the content process, time).
class WebWorld {
 public:
  virtual ~WebWorld() = default;
  virtual std::shared_ptr<p::WebViewConfiguration> makeConfiguration() = 0;
  virtual std::shared_ptr<p::WebView> makeWebView(
      std::shared_ptr<p::WebViewConfiguration> config) = 0;
  // The engine's front, which serves pages alike on every engine.
  virtual sim::WebEngine& web() = 0;
  // The page at `url` runs `script` as it loads: a script page, which each engine serves its own
  // way (the real one as an HTML page that loads it).
  void servePage(const std::string& url, const std::string& script) {
    web().servePage(sim::PageSource::script(url, script, "contract.js"), false);
  }
  // The user taps a link to `url` in the page shown, or one that opens a new window.
  virtual void tapLink(const std::string& url, bool newWindow) = 0;
  // The user submits a form of the page shown that is sent to `url`.
  virtual void submitForm(const std::string& url) = 0;
  // The page shown makes a subframe that loads `url`.
  virtual void addSubframe(const std::string& url) = 0;
  // A load of `url` is answered 204 No Content: no document comes of it.
  virtual void serveNoContent(const std::string& url) = 0;
  // The page shown puts a subframe at `url` in itself, whose page posts `body` on the channel.
  virtual void postFromSubframe(const std::string& url, const p::JSONValue& body) = 0;
  virtual void goOffline() = 0;
  virtual void makeHostUnknown(const std::string& host) = 0;
  // How long the network takes to answer a load.
  virtual void setLatency(Duration latency) = 0;
  virtual void endContentProcess() = 0;
  // Lets the platform do what is due now, or what falls due within `duration`.
  virtual void settle() = 0;
  virtual void letTimePass(Duration duration) = 0;
  // The same, ending as soon as `done` holds on an engine whose time is the wall clock's.
  virtual void letTimePassUntil(Duration duration, const std::function<bool()>& done) {
    static_cast<void>(done);
    letTimePass(duration);
  }
  // Lets `duration` pass, or less once `done` holds, also while the engine seems quiet: for what
  // a page's own timer does.
  virtual void waitFor(Duration duration, const std::function<bool()>& done) {
    static_cast<void>(done);
    letTimePass(duration);
  }
  virtual std::thread::id mainThread() = 0;
  // The uncaught errors of the page's own code so far, as the engine reported them, and their
  // stacks (empty for one that has none).
  virtual std::vector<std::string> pageErrors() = 0;
  virtual std::vector<std::string> pageErrorStacks() = 0;
  // Fails the test when the platform punished the app for anything.
  virtual void expectNoRuleBroken() = 0;
};

struct WorldFactory {
  std::string name;
  std::function<std::unique_ptr<WebWorld>()> make;
  // Why this engine cannot run here (no display for a real one); empty when it can.
  std::function<std::string()> unavailable = [] { return std::string(); };
};
void PrintTo(const WorldFactory& factory, std::ostream* out) {
  *out << factory.name;
}

constexpr const char* kHost = "pages.contract.example";
constexpr const char* kHome = "https://pages.contract.example/home";
constexpr const char* kOther = "https://pages.contract.example/other";
constexpr const char* kChannel = "contract";
constexpr const char* kOtherHost = "elsewhere.contract.example";
// The pages of the two hosts the app trusts: the service's, which it hears, and the sign-in
// host's, which it shows without hearing.
constexpr const char* kService = "https://pages.contract.example/home";
constexpr const char* kSignIn = "https://elsewhere.contract.example/sign-in";

// The `key` fields of the page errors a trace holds, empty where one has none.
std::vector<std::string> errorsIn(const sim::Trace& trace, const std::string& key = "text") {
  std::vector<std::string> values;
  for (const auto& event : trace.events()) {
    if (event.event != "page error") {
      continue;
    }
    values.emplace_back();
    for (const auto& field : event.fields) {
      if (field.key == key) {
        values.back() = field.value.str();
      }
    }
  }
  return values;
}

// A script that posts `body` as it is on the channel (JSON spells a JavaScript value).
std::string postScript(const p::JSONValue& body) {
  return std::string("window.webkit.messageHandlers.") + kChannel + ".postMessage(" +
         boost::json::serialize(body) + ");";
}

class WebViewContract : public ::testing::TestWithParam<WorldFactory> {
 protected:
  void SetUp() override {
    if (const auto why = GetParam().unavailable(); !why.empty()) {
      GTEST_SKIP() << GetParam().name << " cannot run here: " << why;
    }
    start();
  }
  void TearDown() override {
    if (world) {
      finish();
    }
  }

  // A fresh world with one web view, its delegate and its handler.
  void start() {
    // The previous world goes first: platforms are installed and removed in nested order.
    web = nullptr;
    world.reset();
    world = GetParam().make();
    delegate = std::make_shared<FakeNavigationDelegate>();
    // Engines number their navigations their own way: the suite reads no numbers.
    delegate->numbered = false;
    handler = std::make_shared<FakeMessageHandler>();
    auto config = world->makeConfiguration();
    config->userContentController().addScriptMessageHandler(handler, kChannel);
    web = world->makeWebView(config);
    web->setNavigationDelegate(delegate);
  }
  void finish() {
    if (delegate) {
      for (auto thread : delegate->threads) {
        EXPECT_EQ(thread, world->mainThread());
      }
    }
    if (handler) {
      for (auto thread : handler->threads) {
        EXPECT_EQ(thread, world->mainThread());
      }
    }
    world->expectNoRuleBroken();
  }

  void load(const std::string& url, double timeout = 60) {
    web->loadRequest(p::URLRequest{p::URL::fromString(url),
                                   p::URLRequestCachePolicy::useProtocolCachePolicy, timeout});
    world->letTimePass(seconds(5));
  }
  // Runs a script in the loaded page and waits for its one result.
  p::ScriptResult call(const std::string& body, const p::ScriptArguments& arguments = {}) {
    ScriptResults results;
    web->callAsyncJavaScript(body, arguments, std::nullopt, p::ContentWorld::page,
                             results.completion());
    EXPECT_TRUE(results.got.empty()) << "completed inside the call";
    world->letTimePassUntil(seconds(1), [&] { return !results.got.empty(); });
    EXPECT_EQ(results.got.size(), 1u) << body;
    for (auto thread : results.threads) {
      EXPECT_EQ(thread, world->mainThread());
    }
    return results.got.empty() ? p::ScriptResult{} : results.got.front();
  }

  // Outlives the world: an engine may still answer a script that was pending when it went.
  ScriptResults pending;
  std::unique_ptr<WebWorld> world;
  std::shared_ptr<FakeNavigationDelegate> delegate;
  std::shared_ptr<FakeMessageHandler> handler;
  std::shared_ptr<p::WebView> web;
};

TEST_P(WebViewContract, ANavigationIsDecidedBeforeItStartsThenCommits) {
  web->loadRequest(p::URLRequest{p::URL::fromString(kHome)});
  EXPECT_TRUE(delegate->events.empty()) << "called back inside loadRequest";
  world->letTimePass(seconds(5));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{std::string("decide ") + kHome, "start"}));
  ASSERT_TRUE(web->URL());
  EXPECT_EQ(web->URL()->absoluteString(), kHome);
}

TEST_P(WebViewContract, ANavigationThePolicyCancelsNeitherStartsNorFails) {
  delegate->policy = p::NavigationActionPolicy::cancel;
  load(kHome);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{std::string("decide ") + kHome}));
  EXPECT_FALSE(web->URL());
}

TEST_P(WebViewContract, AFailedLoadGivesTheURLErrorOfItsCauseAndKeepsTheShownPage) {
  struct Case {
    const char* name;
    std::function<void(WebWorld&)> condition;
    double timeout;
    p::URLError code;
  };
  const Case cases[] = {
      {"offline", [](WebWorld& w) { w.goOffline(); }, 60, p::URLError::notConnectedToInternet},
      {"unknown host", [](WebWorld& w) { w.makeHostUnknown(kHost); }, 60,
       p::URLError::cannotFindHost},
      {"slower than the request's timeout", [](WebWorld& w) { w.setLatency(seconds(3)); }, 1,
       p::URLError::timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    load(kHome);
    c.condition(*world);
    load(kOther, c.timeout);
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].domain, p::URLErrorDomain);
    EXPECT_EQ(delegate->failures[0].code, static_cast<long>(c.code));
    EXPECT_EQ(delegate->events.back(), "fail " + std::to_string(static_cast<long>(c.code)));
    ASSERT_TRUE(web->URL());
    EXPECT_EQ(web->URL()->absoluteString(), kHome);
    finish();
  }
}

TEST_P(WebViewContract, ALoadSupersededBeforeItEndsFailsAsCancelled) {
  // The first load is far slower than any wait below, so it is still under way on a loaded
  // machine when the second starts; the second is quick again.
  world->setLatency(seconds(60));
  web->loadRequest(p::URLRequest{p::URL::fromString(kHome)});
  world->letTimePass(seconds(1));
  world->setLatency(milliseconds(200));
  load(kOther);
  ASSERT_EQ(delegate->failures.size(), 1u);
  EXPECT_EQ(delegate->failures[0].domain, p::URLErrorDomain);
  EXPECT_EQ(delegate->failures[0].code, static_cast<long>(p::URLError::cancelled));
  ASSERT_TRUE(web->URL()) << ::testing::PrintToString(delegate->events);
  EXPECT_EQ(web->URL()->absoluteString(), kOther);
}

// A page that reads the time sees one clock: `Date.now()` and `performance.now()` never go back,
// advance together (the wall date is the time origin plus the page's time), by what the phone's
// time advanced, and a timer fires no earlier than it was set for.
TEST_P(WebViewContract, ThePagesDateAndPerformanceClockAdvanceTogether) {
  world->servePage(kHome,
                   "window.samples = [];"
                   "window.sample = () => samples.push([Date.now(), performance.now(),"
                   "  new Date().getTime()]);"
                   "sample();"
                   "setTimeout(sample, 1000);"
                   "const ticks = setInterval(() => { sample();"
                   "  if (samples.length >= 6) clearInterval(ticks); }, 250);");
  load(kHome);
  world->letTimePass(seconds(30));
  ASSERT_FALSE(call("sample(); return true").error);
  const auto read = call("return samples");
  ASSERT_TRUE(read.value && read.value->is_array()) << ::testing::PrintToString(read.value);
  struct Sample {
    double date, page, constructed;
  };
  std::vector<Sample> samples;
  for (const auto& entry : read.value->as_array()) {
    ASSERT_TRUE(entry.is_array() && entry.as_array().size() == 3);
    const auto& fields = entry.as_array();
    samples.push_back({fields[0].to_number<double>(), fields[1].to_number<double>(),
                       fields[2].to_number<double>()});
  }
  // At load, the interval's four ticks (the timer among them), and after the wait.
  ASSERT_EQ(samples.size(), 7u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].constructed, samples[i].date);
    // Date.now() is whole milliseconds, the page's time finer.
    EXPECT_NEAR(samples[i].date - samples[i].page, samples[0].date - samples[0].page, 1.0);
    if (i > 0) {
      EXPECT_GE(samples[i].date, samples[i - 1].date);
      EXPECT_GE(samples[i].page, samples[i - 1].page);
    }
  }
  // Within a microsecond: the page's time is a difference of large numbers.
  const auto since = [&](std::size_t i) { return samples[i].page - samples[0].page + 1e-3; };
  EXPECT_GE(since(1), 250.0);
  EXPECT_GE(since(4), 1000.0);
  EXPECT_GE(since(6) - since(5), 30000.0) << "the wait's 30 s, seen by the page";
}

TEST_P(WebViewContract, ScriptArgumentsArriveAsValuesAndCannotInjectCode) {
  world->servePage(kHome, "window.mark = 'page';");
  load(kHome);
  const std::string injection = "'); window.mark = 'injected'; ('\" + (window.mark = 'injected')";
  const auto echoed = call("return typeof text + ':' + text", {{"text", injection}});
  ASSERT_FALSE(echoed.error) << echoed.error->localizedDescription;
  ASSERT_TRUE(echoed.value && echoed.value->is_string());
  EXPECT_EQ(std::string(echoed.value->get_string()), "string:" + injection);
  const auto mark = call("return window.mark");
  ASSERT_TRUE(mark.value && mark.value->is_string());
  EXPECT_EQ(std::string(mark.value->get_string()), "page");
}

// A page the run must load is named until a load uses it; not by a later page at its address.
TEST_P(WebViewContract, RequiredPagesAreNamedUntilALoadUsesThem) {
  auto& engine = world->web();
  const auto named = [&engine] {
    std::vector<std::string> out;
    for (const auto& page : engine.pagesNeverLoaded()) {
      out.push_back(page.url + " " + page.what.key + "=" + page.what.value);
    }
    return out;
  };
  engine.serveRequiredPage(
      sim::PageSource::script(kHome, "window.ready = () => 'home';", "home.js"));
  engine.serveRequiredPage(
      sim::PageSource::script(kOther, "window.ready = () => 'other';", "other.js"));
  EXPECT_EQ(named(), (std::vector<std::string>{std::string(kHome) + " script=home.js",
                                               std::string(kOther) + " script=other.js"}));
  load(kHome);
  const auto answer = call("return window.ready()");
  ASSERT_FALSE(answer.error) << answer.error->localizedDescription;
  EXPECT_EQ(answer.value, p::JSONValue("home"));
  EXPECT_EQ(named(), (std::vector<std::string>{std::string(kOther) + " script=other.js"}));
  EXPECT_EQ(engine.mainFrameLoads(), (std::vector<std::string>{kHome}));
  // Replaced before any load: the page loaded is not the one the run was given.
  engine.servePage(sim::PageSource::script(kOther, "window.ready = () => 'another';", "another.js"),
                   false);
  load(kOther);
  EXPECT_EQ(call("return window.ready()").value, p::JSONValue("another"));
  EXPECT_EQ(named(), (std::vector<std::string>{std::string(kOther) + " script=other.js"}));
}

// Where an engine serves a script beside its page, neither takes the other's place: a page at the
// address its script's name would take, and two pages' scripts of one name.
TEST_P(WebViewContract, ScriptPagesKeepTheirOwnScripts) {
  const std::string named = std::string("https://") + kHost + "/same.js";
  auto& engine = world->web();
  engine.servePage(sim::PageSource::script(named, "window.which = () => 'named';", "same.js"),
                   false);
  engine.servePage(sim::PageSource::script(kOther, "window.which = () => 'other';", "same.js"),
                   false);
  for (const auto& [url, which] :
       {std::pair{named, "named"}, std::pair{std::string(kOther), "other"}}) {
    SCOPED_TRACE(url);
    load(url);
    EXPECT_EQ(call("return window.which()").value, p::JSONValue(which));
  }
}

TEST_P(WebViewContract, ScriptResultsAreTypedAsThePageGaveThem) {
  world->servePage(kHome, "window.ready = () => true;");
  load(kHome);
  struct Case {
    const char* body;
    bool error;
    std::optional<p::JSONValue> value;
    bool isTrue;
  };
  const Case cases[] = {
      {"return true", false, p::JSONValue(true), true},
      {"return window.ready()", false, p::JSONValue(true), true},
      {"return 'true'", false, p::JSONValue("true"), false},
      {"return 1", false, p::JSONValue(1), false},
      {"return undefined", false, std::nullopt, false},
      {"throw new Error('no')", true, std::nullopt, false},
      {"return window.missing()", true, std::nullopt, false},
      {"return await Promise.reject(new Error('no'))", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = call(c.body);
    EXPECT_EQ(result.error.has_value(), c.error);
    if (!c.error) {
      EXPECT_EQ(result.value, c.value);
    }
    EXPECT_EQ(result.isTrue(), c.isTrue);
  }
}

// A function the page has not defined answers an optional call as `undefined`, like one that
// returns nothing: the engine tells the two apart, at the moment the script runs, for whoever
// explains the silence (the contract checker), without changing what the app gets.
TEST_P(WebViewContract, TheFunctionsAScriptCallsThatThePageLacksAreNamedWithItsResult) {
  world->servePage(kHome, "window.present = () => true;\nwindow.nothing = () => undefined;\n");
  load(kHome);
  std::vector<std::vector<std::string>> published;
  auto& topic = world->web().kernel().topics().scriptAnswered;
  const auto subscription = topic.subscribe(
      [&](const sim::topics::ScriptAnswered& event) { published.push_back(event.missingGlobals); });
  struct Case {
    const char* body;
    std::optional<p::JSONValue> value;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"return window.present?.() === true", p::JSONValue(true), {}},
      {"return await window.absent?.('answer') === true", p::JSONValue(false), {"absent"}},
      // Looks the same to the app as the missing one: only the engine's answer differs.
      {"return window.nothing?.() === true", p::JSONValue(false), {}},
      {"window.present(); window.absent?.(); return window.other ?.(1) === 1",
       p::JSONValue(false),
       {"absent", "other"}},
      // Named but not called: nothing to explain.
      {"return typeof window.absent", p::JSONValue("undefined"), {}},
      // Defined after the load, by an earlier script: found when the next one runs.
      {"window.late = () => 1; return 0", p::JSONValue(0), {}},
      {"return window.late?.()", p::JSONValue(1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    published.clear();
    const auto result = call(c.body);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(result.value, c.value);
    const auto expected = c.missing.empty() ? std::vector<std::vector<std::string>>{}
                                            : std::vector<std::vector<std::string>>{c.missing};
    EXPECT_EQ(published, expected);
  }
  topic.unsubscribe(subscription);
}

TEST_P(WebViewContract, MessagesCarryTheirBodyWithTheFrameAndOriginTheyCameFrom) {
  world->servePage(kHome, std::string("const channel = window.webkit.messageHandlers.") + kChannel +
                              ";\nchannel.postMessage({type: 'ready', n: 2});\n"
                              "channel.postMessage('{\"type\":\"text\"}');");
  web->loadRequest(p::URLRequest{p::URL::fromString(kHome)});
  world->letTimePass(seconds(5));
  ASSERT_EQ(handler->messages.size(), 2u);
  const p::FrameInfo mainFrame{true, {"https", kHost, 0}};
  for (const auto& message : handler->messages) {
    EXPECT_EQ(message.name, kChannel);
    EXPECT_EQ(message.frameInfo, mainFrame);
  }
  EXPECT_EQ(handler->messages[0].body, (p::JSONValue{{"type", "ready"}, {"n", 2}}));
  // Text stays text, even when it spells JSON.
  EXPECT_EQ(handler->messages[1].body, p::JSONValue("{\"type\":\"text\"}"));
}

TEST_P(WebViewContract, MessagesNameTheFrameAndOriginThatPostedThem) {
  struct Case {
    const char* name;
    std::string page;
    // A subframe of the page posts, at this address; else the page itself.
    std::optional<std::string> subframe;
    p::FrameInfo frame;
  };
  const std::string otherPage = std::string("https://") + kOtherHost + "/home";
  const Case cases[] = {
      {"the main frame", kHome, std::nullopt, {true, {"https", kHost, 0}}},
      {"the main frame on another host", otherPage, std::nullopt, {true, {"https", kOtherHost, 0}}},
      {"the main frame over http",
       std::string("http://") + kHost + "/home",
       std::nullopt,
       {true, {"http", kHost, 0}}},
      {"a subframe on the same host", kHome, std::string(kOther), {false, {"https", kHost, 0}}},
      {"a subframe on another host",
       kHome,
       std::string("https://") + kOtherHost + "/frame",
       {false, {"https", kOtherHost, 0}}},
  };
  const p::JSONValue body = p::JSONValue("{\"type\":\"hello\"}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    world->servePage(c.page, c.subframe ? std::string() : postScript(body));
    load(c.page);
    if (c.subframe) {
      world->postFromSubframe(*c.subframe, body);
      world->letTimePass(seconds(5));
    }
    ASSERT_EQ(handler->messages.size(), 1u);
    EXPECT_EQ(handler->messages[0].name, kChannel);
    EXPECT_EQ(handler->messages[0].frameInfo, c.frame);
    EXPECT_EQ(handler->messages[0].body, body);
    finish();
  }
}

// A message names the document that posted it, never the address its frame is loading: a
// document being replaced, or one whose load stopped or brought no document, posts as itself. Each
// page posts `{"type":"register","from":WHO,"at":WHEN}`; the app hears the service page's and
// drops the sign-in page's, whatever the frame is loading.
TEST_P(WebViewContract, APagePostsAsItselfWhileItsFrameLoadsAnother) {
  struct Case {
    const char* name;
    const char* first;            // the page loaded first
    std::string signIn, service;  // the pages' scripts
    // Set after the first page has loaded: how long loads take from then on.
    Duration latency;
    // The WHO:WHEN of the messages in order, a run of equal ones as one.
    std::vector<std::string> heard;
    // The code of the failure the app hears of the navigation, if any.
    std::optional<long> failure;
  };
  const std::string say = std::string("const say = (from, at) => window.webkit.messageHandlers.") +
                          kChannel +
                          ".postMessage(JSON.stringify({type: 'register', from, at}));\n";
  const std::string toService = std::string("location.href = '") + kService + "';";
  const std::string toSignIn = std::string("location.href = '") + kSignIn + "';";
  const std::string noContent = std::string("https://") + kHost + "/no-content";
  const Case cases[] = {
      {"the sign-in page's pagehide as it leaves for the service page",
       kSignIn,
       say +
           "window.onpagehide = () => say('sign-in', 'pagehide');\n"
           "window.leave = () => { " +
           toService + " };\n",
       say + "say('service', 'load');\n",
       milliseconds(500),
       {"sign-in:pagehide", "service:load"},
       std::nullopt},
      {"the sign-in page after it stops a load of the service page",
       kSignIn,
       say + "window.leave = () => {\n  " + toService +
           "\n  setTimeout(() => {\n"
           "    window.stop();\n"
           "    say('sign-in', 'stopped');\n"
           "    setTimeout(() => say('sign-in', 'later'), 500);\n"
           "  }, 1000);\n"
           "};\n",
       say + "say('service', 'load');\n",
       seconds(5),
       {"sign-in:stopped", "sign-in:later"},
       static_cast<long>(p::URLError::cancelled)},
      {"the sign-in page after a service address answers 204",
       kSignIn,
       say + "window.leave = () => {\n  location.href = '" + noContent +
           "';\n  setTimeout(() => say('sign-in', 'after 204'), 1000);\n};\n",
       "",
       milliseconds(200),
       {"sign-in:after 204"},
       sim::kWebKitErrorFrameLoadInterrupted},
      {"the service page during its own navigation to the sign-in page",
       kService,
       say + "say('sign-in', 'load');\n",
       say +
           "window.onpagehide = () => say('service', 'pagehide');\n"
           "window.leave = () => {\n  " +
           toSignIn +
           "\n  say('service', 'leaving');\n"
           "  setTimeout(() => say('service', 'still shown'), 500);\n"
           "};\n",
       seconds(2),
       {"service:leaving", "service:still shown", "service:pagehide", "sign-in:load"},
       std::nullopt},
      {"a race of registers while the service page leaves for the sign-in page",
       kService,
       say + "for (let i = 0; i < 20; i++) say('sign-in', 'race');\n",
       say +
           "window.leave = () => {\n"
           "  setInterval(() => say('service', 'race'), 0);\n  " +
           toSignIn + "\n};\n",
       seconds(1),
       {"service:race", "sign-in:race"},
       std::nullopt},
  };
  const auto hostOf = [](const std::string& who) {
    return std::string(who == "service" ? kHost : kOtherHost);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    world->servePage(kSignIn, c.signIn);
    world->servePage(kService, c.service);
    world->serveNoContent(noContent);
    load(c.first);
    world->setLatency(c.latency);
    EXPECT_EQ(call("window.leave(); return true").value, p::JSONValue(true));
    const auto heardAll = [&] {
      std::vector<std::string> heard;
      for (const auto& message : handler->messages) {
        const auto body = message.body.is_string()
                              ? boost::json::parse(message.body.get_string()).as_object()
                              : boost::json::object{};
        const auto label =
            std::string(body.at("from").as_string()) + ":" + std::string(body.at("at").as_string());
        if (heard.empty() || heard.back() != label) {
          heard.push_back(label);
        }
      }
      return heard;
    };
    world->waitFor(seconds(10), [&] { return heardAll().size() >= c.heard.size(); });
    world->letTimePass(seconds(1));
    EXPECT_EQ(heardAll(), c.heard);
    const sim::contract::World phone{kHost, 0, std::nullopt};
    for (const auto& message : handler->messages) {
      const auto body = boost::json::parse(message.body.get_string()).as_object();
      const std::string from(body.at("from").as_string());
      SCOPED_TRACE(std::string(body.at("at").as_string()));
      EXPECT_TRUE(message.frameInfo.isMainFrame);
      EXPECT_EQ(message.frameInfo.securityOrigin.protocol, "https");
      EXPECT_EQ(message.frameInfo.securityOrigin.host, hostOf(from));
      EXPECT_EQ(message.frameInfo.securityOrigin.port, 0);
      // What the phone does with it.
      const auto finding = sim::contract::checkMessage(message, phone);
      if (from == "service") {
        EXPECT_EQ(finding, std::nullopt);
      } else {
        EXPECT_EQ(finding,
                  std::string("dropped: from ") + kOtherHost + ", only " + kHost + " is heard");
      }
    }
    std::vector<long> codes;
    for (const auto& failure : delegate->failures) {
      codes.push_back(failure.code);
    }
    EXPECT_EQ(codes, c.failure ? std::vector<long>{*c.failure} : std::vector<long>{});
    finish();
  }
}

TEST_P(WebViewContract, MessageBodiesArriveAsSentWhateverTheirSize) {
  // Sizes around the app's own limit of 512 bytes, which is the app's: the engine passes any.
  const auto text = [](std::size_t bytes) { return p::JSONValue(std::string(bytes, 'a')); };
  // 256 two-byte characters: 512 bytes of UTF-8 in 256 characters.
  std::string accents;
  for (int i = 0; i < 256; ++i) {
    accents += "\xc3\xa9";
  }
  const p::JSONValue bodies[] = {
      text(512),
      text(513),
      p::JSONValue(accents),
      p::JSONValue(accents + "a"),
      p::JSONValue{{"type", "ring"}, {"pad", std::string(600, 'b')}},
      p::JSONValue(boost::json::array{1, "two", nullptr, true}),
      p::JSONValue(42),
      p::JSONValue(""),
  };
  std::string script;
  for (const auto& body : bodies) {
    script += postScript(body) + "\n";
  }
  world->servePage(kHome, script);
  load(kHome);
  ASSERT_EQ(handler->messages.size(), std::size(bodies));
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(boost::json::serialize(bodies[i]).substr(0, 40));
    EXPECT_EQ(handler->messages[i].body, bodies[i]);
  }
}

TEST_P(WebViewContract, MessageTextArrivesWholeAndTextThePlatformCannotHoldIsRefused) {
  // Each body is posted from the page as a JavaScript string; what may not be cloned throws there,
  // and the page then posts the name of what it threw.
  struct Case {
    const char* name;
    const char* text;  // JavaScript
    std::optional<std::string> arrives;
  };
  const std::string pad(600, 'a');
  const Case cases[] = {
      {"a NUL, then 600 bytes", "'{\"type\":\"register\"}\\u0000' + 'a'.repeat(600)",
       std::string("{\"type\":\"register\"}") + '\0' + pad},
      {"a NUL alone", "'\\u0000'", std::string(1, '\0')},
      {"a surrogate pair", "'\\ud83d\\ude00'", std::string("\xf0\x9f\x98\x80")},
      {"a lone high surrogate, then 600 bytes",
       "'{\"type\":\"register\"}\\ud800' + 'a'.repeat(600)", std::nullopt},
      {"a lone low surrogate", "'x\\udc00'", std::nullopt},
      {"a lone surrogate in a property", "({type: 'ring', pad: 'b\\udbff'})", std::nullopt},
      {"a lone surrogate in a name", "({['\\udfff']: 1})", std::nullopt},
  };
  std::string script = std::string("const channel = window.webkit.messageHandlers.") + kChannel +
                       ";\nconst post = (value) => { try { channel.postMessage(value); } "
                       "catch (e) { channel.postMessage('threw ' + e.name); } };\n";
  for (const auto& c : cases) {
    script += std::string("post(") + c.text + ");\n";
  }
  world->servePage(kHome, script);
  load(kHome);
  ASSERT_EQ(handler->messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(handler->messages[i].body,
              p::JSONValue(cases[i].arrives.value_or("threw DataCloneError")));
  }
}

TEST_P(WebViewContract, AnObjectArrivesAsADictionaryOfItsOwnDataWithoutCallingItsToJSON) {
  // A clone reads the page's data: no conversion of the page's runs, whether on the object, on a
  // proxy of it or on the prototypes the page changed.
  struct Case {
    const char* name;
    const char* value;  // JavaScript
    p::JSONValue arrives;
  };
  const Case cases[] = {
      {"an object with toJSON", "({toJSON() { mark(); return '{\"type\":\"register\"}'; }})",
       p::JSONValue(boost::json::object{})},
      {"and other properties",
       "({type: 'ring', toJSON() { mark(); return '{\"type\":\"register\"}'; }})",
       p::JSONValue{{"type", "ring"}}},
      {"a proxy of it", "new Proxy({type: 'ring', toJSON() { mark(); return 'text'; }}, {})",
       p::JSONValue{{"type", "ring"}}},
      {"nested in an array", "[{n: 1, toJSON() { mark(); return 'text'; }}, 2]",
       p::JSONValue(boost::json::array{p::JSONValue{{"n", 1}}, 2})},
      {"with toJSON on the prototypes", "({list: [1], date: new Date(0)})",
       p::JSONValue{{"list", boost::json::array{1}}, {"date", "1970-01-01T00:00:00.000Z"}}},
  };
  std::string script = std::string("const channel = window.webkit.messageHandlers.") + kChannel +
                       ";\nwindow.marks = 0;\nconst mark = () => { window.marks += 1; };\n"
                       "for (const type of [Object, Array, Date]) {\n"
                       "  type.prototype.toJSON = function () { mark(); return 'text'; };\n"
                       "}\n";
  for (const auto& c : cases) {
    script += std::string("channel.postMessage(") + c.value + ");\n";
  }
  world->servePage(kHome, script);
  load(kHome);
  ASSERT_EQ(handler->messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(handler->messages[i].body, cases[i].arrives);
  }
  const auto marks = call("return window.marks");
  EXPECT_EQ(marks.value, p::JSONValue(0)) << "a toJSON of the page's ran";
}

TEST_P(WebViewContract, APageCannotHideItsOwnUncaughtErrors) {
  // Where the page has a DOM, it tampers with what a listener for its errors would use, and stops
  // the error events before anyone else hears them; then it throws and leaves a promise rejected.
  world->servePage(
      kHome,
      "if (typeof ErrorEvent !== 'undefined') {\n"
      "  Object.defineProperty(ErrorEvent, Symbol.hasInstance, {value: () => false});\n"
      "  Object.defineProperty(Error, Symbol.hasInstance, {value: () => false});\n"
      "  for (const type of ['error', 'unhandledrejection']) {\n"
      "    addEventListener(type, (event) => {\n"
      "      event.stopImmediatePropagation();\n"
      "      event.preventDefault();\n"
      "    }, true);\n"
      "  }\n"
      "}\n"
      "setTimeout(() => { null.f(); }, 0);\n"
      "Promise.reject(new Error('nope'));\n");
  load(kHome);
  const auto errors = world->pageErrors();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  const auto thrown = std::find_if(errors.begin(), errors.end(), [](const std::string& text) {
    return text.starts_with("TypeError: null is not an object");
  });
  EXPECT_NE(thrown, errors.end()) << ::testing::PrintToString(errors);
  const auto rejected = std::find_if(errors.begin(), errors.end(), [](const std::string& text) {
    return text.starts_with("unhandled rejection: Error: nope (");
  });
  EXPECT_NE(rejected, errors.end()) << ::testing::PrintToString(errors);
}

// What the world runs as the page's own code (`page run`) fails as the page's own error when it
// throws or does not even parse, on every engine; its value, whatever it is, is no error.
TEST_P(WebViewContract, PageCodeTheWorldRunsReportsItsErrorsAsThePagesOwn) {
  struct Case {
    const char* source;
    const char* starts;  // the error's text, up to its place; none for code that runs
    const char* column;  // the pattern of its place's column: JavaScriptCore gives a syntax
                         // error's line only
  };
  const Case cases[] = {
      {"veltoDemo.(", "SyntaxError: ", "(:[0-9]+)?"},
      {"throw new RangeError('from the run')", "RangeError: from the run", ":[0-9]+"},
      {"window.ran = 1", nullptr, nullptr},
      {"(() => {})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    start();
    world->servePage(kHome, "window.ready = true;\n");
    load(kHome);
    ASSERT_TRUE(world->web().runPageScript(c.source));
    // A script after it is answered once the engine is done with the run.
    EXPECT_EQ(call("return window.ready").value, p::JSONValue(true));
    const auto errors = world->pageErrors();
    if (c.starts == nullptr) {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with(c.starts)) << errors[0];
    // Its place: the real engine names evaluated code by the page's address.
    EXPECT_TRUE(std::regex_search(
        errors[0], std::regex(std::string(R"(\((page-script|\S+/home):1)") + c.column + "\\)$")))
        << errors[0];
  }
}

// An error thrown two calls deep names its place and carries the frames that led there; one thrown
// at the top of a timer has no stack beyond its place. Neither engine's own code shows in it.
TEST_P(WebViewContract, APageErrorCarriesTheFramesThatLedToIt) {
  world->servePage(kHome,
                   "function inner() {\n  null.g();\n}\nfunction outer() {\n  inner();\n}\n"
                   "setTimeout(outer, 10);\nsetTimeout(() => { null.h(); }, 20);\n");
  load(kHome);
  world->waitFor(seconds(1), [&] { return world->pageErrors().size() == 2; });
  const auto errors = world->pageErrors();
  const auto stacks = world->pageErrorStacks();
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  // The simulated engine names the page's file, the real one its address.
  const std::string file = R"((\S*contract\.js))";
  EXPECT_TRUE(std::regex_match(
      errors[0], std::regex(R"(TypeError: null is not an object \(evaluating 'null\.g'\) \()" +
                            file + R"(:2:7\))")))
      << errors[0];
  EXPECT_TRUE(
      std::regex_match(stacks[0], std::regex("inner@" + file + ":2:7\nouter@" + file + ":5:8")))
      << stacks[0];
  EXPECT_TRUE(errors[1].ends_with(":8:24)")) << errors[1];
  EXPECT_EQ(stacks[1], "");
}

// What a page's function throws into the app's script comes back as the platform's error for a
// script that threw, naming the place it was thrown at (through the page's source map), on every
// engine. The page cannot change that text by replacing what a reader of the error would use.
TEST_P(WebViewContract, AnExceptionThrownIntoTheAppsScriptNamesItsPlace) {
  // One line of bundle; the map says its code from column 23 on was written at src/app.ts 10:5.
  const std::string bundle =
      "window.mapped = () => { missing(); };\n//# sourceMappingURL=bundle.js.map\n";
  auto page = sim::PageSource::script(kOther, bundle, "bundle.js");
  page.sourceMap = std::make_shared<const sim::SourceMap>(
      *sim::SourceMap::parse(R"({"version":3,"sources":["src/app.ts"],"mappings":"AAAA,sBASI"})"));
  world->web().servePage(page, false);
  world->servePage(kHome,
                   "window.busy = () => { throw new RangeError('busy'); };\n"
                   "window.later = async () => { await null; throw new Error('later'); };\n"
                   "window.text = () => { throw 'plain'; };\n"
                   "window.spoofed = () => {\n"
                   "  String = () => 'spoofed'; JSON.stringify = () => 'spoofed';\n"
                   "  Object.prototype.toString = () => 'spoofed';\n"
                   "  throw new TypeError('kept');\n"
                   "};\n");
  struct Case {
    const char* url;
    const char* body;
    std::string pattern;  // of the error's description
  };
  const std::string file = R"(\S*contract\.js)";
  const std::string prefix = "A JavaScript exception occurred: ";
  const Case cases[] = {
      {kHome, "return await window.busy()",
       prefix + R"(RangeError: busy \()" + file + R"(:1:43\))"},
      {kHome, "return await window.later()", prefix + R"(Error: later \()" + file + R"(:2:57\))"},
      {kHome, "return await window.text()", prefix + "plain"},
      {kHome, "return await window.spoofed()",
       prefix + R"(TypeError: kept \()" + file + R"(:7:22\))"},
      {kOther, "return await window.mapped()",
       prefix + R"(ReferenceError: Can't find variable: missing \(src/app\.ts:10:5\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    load(c.url);
    const auto result = call(c.body);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->domain, "WKErrorDomain");
    EXPECT_EQ(result.error->code, 4);
    EXPECT_TRUE(std::regex_match(result.error->localizedDescription, std::regex(c.pattern)))
        << result.error->localizedDescription;
  }
}

// What the user does in the page, and a subframe the page makes, each comes to the policy as the
// navigation it is: the app tells them apart by their type and target frame.
TEST_P(WebViewContract, TapsFormsAndSubframesAreAskedForAsWhatTheyAre) {
  struct Case {
    const char* name;
    std::function<void(WebWorld&, const std::string&)> act;
    p::NavigationType type;
    // Absent: a new window.
    std::optional<bool> mainFrame;
  };
  const Case cases[] = {
      {"a tapped link", [](WebWorld& w, const std::string& url) { w.tapLink(url, false); },
       p::NavigationType::linkActivated, true},
      {"a tapped link that opens a new window",
       [](WebWorld& w, const std::string& url) { w.tapLink(url, true); },
       p::NavigationType::linkActivated, std::nullopt},
      {"a submitted form", [](WebWorld& w, const std::string& url) { w.submitForm(url); },
       p::NavigationType::formSubmitted, true},
      {"a subframe the page makes", [](WebWorld& w, const std::string& url) { w.addSubframe(url); },
       p::NavigationType::other, false},
  };
  const std::string target = std::string("https://") + kOtherHost + "/there";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    world->servePage(kHome, "");
    load(kHome);
    delegate->policy = p::NavigationActionPolicy::cancel;
    c.act(*world, target);
    world->letTimePass(seconds(2));
    ASSERT_EQ(delegate->actions.size(), 2u);
    const auto& action = delegate->actions.back();
    ASSERT_TRUE(action.request.url);
    EXPECT_EQ(action.request.url->absoluteString(), target);
    EXPECT_EQ(action.navigationType, c.type);
    ASSERT_EQ(action.targetFrame.has_value(), c.mainFrame.has_value());
    if (c.mainFrame) {
      EXPECT_EQ(action.targetFrame->isMainFrame, *c.mainFrame);
    }
    ASSERT_TRUE(web->URL());
    EXPECT_EQ(web->URL()->absoluteString(), kHome);
    finish();
  }
}

TEST_P(WebViewContract, AUserTapCountsForTheNavigationItStartsAndNoLaterOne) {
  // Where the page has a DOM, it cancels the user's tap and clicks the same link itself later, by
  // a timer of its own: after 3 s, or after half a second for a new window (a browser opens one
  // only soon after a tap). That click is the page's navigation, not the user's.
  struct Case {
    const char* name;
    bool newWindow;
    int replayAfter;  // ms
  };
  const Case cases[] = {{"a link", false, 3000}, {"a link to a new window", true, 500}};
  const std::string target = std::string("https://") + kOtherHost + "/out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    world->servePage(kHome,
                     "window.cancelled = 0;\n"
                     "if (typeof document !== 'undefined') {\n"
                     "  document.addEventListener('click', (event) => {\n"
                     "    const link = event.target.closest('a');\n"
                     "    if (!link || window.replaying) return;\n"
                     "    event.preventDefault();\n"
                     "    window.cancelled += 1;\n"
                     "    const href = link.href, frame = link.target;\n"
                     "    setTimeout(() => {\n"
                     "      window.replaying = true;\n"
                     "      const again = document.createElement('a');\n"
                     "      again.href = href;\n"
                     "      again.target = frame;\n"
                     "      document.body.appendChild(again);\n"
                     "      again.click();\n"
                     "      window.replaying = false;\n"
                     "    }, " +
                         std::to_string(c.replayAfter) +
                         ");\n"
                         "  }, true);\n"
                         "}\n");
    load(kHome);
    delegate->policy = p::NavigationActionPolicy::cancel;
    const auto toTarget = [&] {
      return std::count_if(delegate->actions.begin(), delegate->actions.end(), [&](const auto& a) {
        return a.request.url && a.request.url->absoluteString() == target;
      });
    };
    world->tapLink(target, c.newWindow);
    world->waitFor(milliseconds(c.replayAfter + 2000), [&] { return toTarget() > 0; });
    world->letTimePass(seconds(1));
    const auto cancelled = call("return window.cancelled");
    ASSERT_TRUE(cancelled.value && cancelled.value->is_number());
    const auto cancels = cancelled.value->to_number<long>();
    // The tap's own navigation if the page let it go, else the page's later one: never both.
    EXPECT_EQ(toTarget(), 1);
    const auto byUser =
        std::count_if(delegate->actions.begin(), delegate->actions.end(), [](const auto& a) {
          return a.navigationType == p::NavigationType::linkActivated &&
                 (!a.targetFrame || a.targetFrame->isMainFrame);
        });
    EXPECT_EQ(byUser, 1 - cancels) << "cancelled taps: " << cancels;
    finish();
  }
}

TEST_P(WebViewContract, ASubframeThePageMakesLoadsBesideTheMainFrame) {
  world->servePage(kHome, "window.mark = 'home';");
  load(kHome);
  const auto events = delegate->events.size();
  world->addSubframe(kOther);
  world->letTimePass(seconds(2));
  ASSERT_EQ(delegate->actions.size(), 2u);
  ASSERT_TRUE(delegate->actions.back().targetFrame);
  EXPECT_FALSE(delegate->actions.back().targetFrame->isMainFrame);
  // The app hears of the subframe's decision only, and the main frame keeps its document.
  EXPECT_EQ(delegate->events.size(), events + 1) << delegate->events.back();
  ASSERT_TRUE(web->URL());
  EXPECT_EQ(web->URL()->absoluteString(), kHome);
  EXPECT_EQ(call("return window.mark").value, p::JSONValue("home"));
}

TEST_P(WebViewContract, AddressesFromOutsideReachThePageAsValuesNeverAsScript) {
  // A quote in the address would end a string that the address was written into.
  const std::string address = std::string("https://") + kOtherHost + "/a';window.mark='injected';'";
  const std::function<void(WebWorld&)> acts[] = {
      [&](WebWorld& w) { w.tapLink(address, false); },
      [&](WebWorld& w) { w.tapLink(address, true); },
      [&](WebWorld& w) { w.submitForm(address); },
      [&](WebWorld& w) { w.addSubframe(address); },
  };
  for (std::size_t i = 0; i < std::size(acts); ++i) {
    SCOPED_TRACE(i);
    start();
    world->servePage(kHome, "window.mark = 'page';");
    load(kHome);
    delegate->policy = p::NavigationActionPolicy::cancel;
    acts[i](*world);
    world->letTimePass(seconds(2));
    ASSERT_EQ(delegate->actions.size(), 2u);
    ASSERT_TRUE(delegate->actions.back().request.url);
    EXPECT_EQ(delegate->actions.back().request.url->absoluteString(), address);
    EXPECT_EQ(call("return window.mark").value, p::JSONValue("page"));
    finish();
  }
}

TEST_P(WebViewContract, AScriptWhosePromiseNeverSettlesIsNeverAnsweredAndBreaksNothing) {
  world->servePage(kHome, "window.forever = () => new Promise(() => {});");
  load(kHome);
  web->callAsyncJavaScript("return await window.forever()", {}, std::nullopt, p::ContentWorld::page,
                           pending.completion());
  world->letTimePass(seconds(1));
  EXPECT_TRUE(pending.got.empty());
  // The view goes on answering other scripts.
  const auto after = call("return 'after'");
  ASSERT_FALSE(after.error) << after.error->localizedDescription;
  EXPECT_EQ(after.value, p::JSONValue("after"));
  EXPECT_TRUE(pending.got.empty());
}

TEST_P(WebViewContract, TheContentProcessEndIsToldOnceAndScriptsThenFail) {
  load(kHome);
  world->endContentProcess();
  world->settle();
  EXPECT_EQ(delegate->events.back(), "terminated");
  EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "terminated"), 1);
  ASSERT_TRUE(web->URL());
  EXPECT_EQ(web->URL()->absoluteString(), kHome);
  EXPECT_TRUE(call("return true").error);
}

TEST_P(WebViewContract, DelegateAndHandlerAreHeldWeakly) {
  std::weak_ptr<FakeNavigationDelegate> weakDelegate = delegate;
  std::weak_ptr<FakeMessageHandler> weakHandler = handler;
  delegate.reset();
  handler.reset();
  EXPECT_TRUE(weakDelegate.expired());
  EXPECT_TRUE(weakHandler.expired());
}

// ---------------------------------------------------------------------------------------------
// The simulated phone's engine.

class SimulatedWeb final : public WebWorld {
 public:
  SimulatedWeb() : device_(options()) { device_.launchInBackground(); }

  std::shared_ptr<p::WebViewConfiguration> makeConfiguration() override {
    return device_.makeWebViewConfiguration();
  }
  std::shared_ptr<p::WebView> makeWebView(
      std::shared_ptr<p::WebViewConfiguration> config) override {
    return device_.makeWebView({0, 0, 390, 844}, std::move(config));
  }
  sim::WebEngine& web() override { return device_.webEngine(); }
  // The simulated page has no document to hold a subframe: the world posts as the frame would.
  void postFromSubframe(const std::string& url, const p::JSONValue& body) override {
    const auto parsed = p::URL::fromString(url);
    const p::SecurityOrigin origin{parsed->scheme().value_or(""), parsed->host().value_or(""),
                                   parsed->port().value_or(0)};
    device_.webEngine().postMessage(kChannel, body, p::FrameInfo{false, origin});
  }
  // As the scenario's `tap link`, `tap form` and `page subframe` do.
  void tapLink(const std::string& url, bool newWindow) override {
    device_.webEngine().tapLink(
        url, newWindow ? sim::LinkTarget::newWindow : sim::LinkTarget::mainFrame);
  }
  void submitForm(const std::string& url) override {
    device_.webEngine().navigate(url, p::NavigationType::formSubmitted, sim::LinkTarget::mainFrame);
  }
  void addSubframe(const std::string& url) override {
    device_.webEngine().navigate(url, p::NavigationType::other, sim::LinkTarget::subframe);
  }
  void serveNoContent(const std::string& url) override {
    static_cast<sim::jsc::Engine&>(device_.webEngine().backend()).serveNoContent(url);
  }
  void goOffline() override { device_.webEngine().setOnline(false); }
  void makeHostUnknown(const std::string& host) override {
    device_.webEngine().makeHostUnresolvable(host);
  }
  void setLatency(Duration latency) override {
    device_.webEngine().setLatency(std::chrono::duration_cast<sim::Duration>(latency));
  }
  void endContentProcess() override { device_.webEngine().terminateContentProcess(); }
  void settle() override { device_.runUntilIdle(); }
  void letTimePass(Duration duration) override {
    device_.advance(std::chrono::duration_cast<sim::Duration>(duration));
  }
  std::thread::id mainThread() override { return std::this_thread::get_id(); }
  std::vector<std::string> pageErrors() override { return errorsIn(device_.trace()); }
  std::vector<std::string> pageErrorStacks() override { return errorsIn(device_.trace(), "stack"); }
  void expectNoRuleBroken() override {
    EXPECT_EQ(device_.trace().violations(), 0u) << device_.trace().text();
  }

 private:
  static sim::DeviceOptions options() {
    sim::DeviceOptions options;
    options.makeAppDelegate = [] { return std::make_shared<FakeApp>(); };
    return options;
  }

  sim::Device device_;
};

// ---------------------------------------------------------------------------------------------
// The real engine: WebKitGTK under a virtual display, the pages served by its local proxy. Time is
// the phone's virtual time, which drives the page's clock and the network's delay.

class RealWeb final : public WebWorld {
 public:
  RealWeb() : device_(options()) {
    device_.launchInBackground();
    engine().serveBlankHost(kHost);
  }

  std::shared_ptr<p::WebViewConfiguration> makeConfiguration() override {
    return device_.makeWebViewConfiguration();
  }
  std::shared_ptr<p::WebView> makeWebView(
      std::shared_ptr<p::WebViewConfiguration> config) override {
    return device_.makeWebView({0, 0, 390, 844}, std::move(config));
  }
  sim::WebEngine& web() override { return device_.webEngine(); }
  void postFromSubframe(const std::string& url, const p::JSONValue& body) override {
    engine().serveText(url, "<!doctype html><html><head><script>" + postScript(body) +
                                "</script></head><body></body></html>");
    device_.webEngine().runPageScript(
        "const frame = document.createElement('iframe'); frame.src = '" + url +
        "'; document.body.appendChild(frame);");
  }
  // As the scenario's `tap link`, `tap form` and `page subframe` do.
  void tapLink(const std::string& url, bool newWindow) override {
    device_.webEngine().tapLink(
        url, newWindow ? sim::LinkTarget::newWindow : sim::LinkTarget::mainFrame);
  }
  void submitForm(const std::string& url) override {
    device_.webEngine().navigate(url, p::NavigationType::formSubmitted, sim::LinkTarget::mainFrame);
  }
  void addSubframe(const std::string& url) override {
    device_.webEngine().navigate(url, p::NavigationType::other, sim::LinkTarget::subframe);
  }
  void serveNoContent(const std::string& url) override { engine().serveNoContent(url); }
  void goOffline() override { device_.webEngine().setOnline(false); }
  void makeHostUnknown(const std::string& host) override {
    device_.webEngine().makeHostUnresolvable(host);
  }
  void setLatency(Duration latency) override {
    device_.webEngine().setLatency(std::chrono::duration_cast<sim::Duration>(latency));
  }
  void endContentProcess() override { device_.webEngine().terminateContentProcess(); }
  // The phone's time is virtual and moves only while the engine is quiet, so a wait costs what
  // the engine does meanwhile.
  void settle() override { device_.runUntilIdle(); }
  void letTimePass(Duration duration) override {
    device_.advance(std::chrono::duration_cast<sim::Duration>(duration));
  }
  void letTimePassUntil(Duration duration, const std::function<bool()>& done) override {
    device_.time().waitUntil(done, std::chrono::duration_cast<sim::Duration>(duration));
  }
  void waitFor(Duration duration, const std::function<bool()>& done) override {
    device_.time().waitUntil(done, std::chrono::duration_cast<sim::Duration>(duration));
  }
  std::thread::id mainThread() override { return std::this_thread::get_id(); }
  std::vector<std::string> pageErrors() override { return errorsIn(device_.trace()); }
  std::vector<std::string> pageErrorStacks() override { return errorsIn(device_.trace(), "stack"); }
  void expectNoRuleBroken() override {
    EXPECT_EQ(device_.trace().violations(), 0u) << device_.trace().text();
  }

  static std::string unavailable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The real engine's own processes run uninstrumented and its timing follows the wall clock,
    // which a sanitized build under parallel load stretches past any fair wait; its contract runs
    // in the default build.
    return "the real engine runs in the default build, not under sanitizers";
#endif
    sim::webkit::WebKitSettings settings;
    return sim::webkit::checkWebKit(settings).value_or("");
  }

 private:
  static sim::DeviceOptions options() {
    sim::DeviceOptions options;
    options.makeAppDelegate = [] { return std::make_shared<FakeApp>(); };
    options.makeWebEngine = [](sim::Device& device) -> std::unique_ptr<sim::WebEngine> {
      sim::webkit::WebKitSettings settings;
      settings.serves.push_back({"https://unused.contract.example", "/"});
      return sim::webkit::makeEngine(device, settings);
    };
    return options;
  }
  sim::webkit::WebKitEngine& engine() {
    return static_cast<sim::webkit::WebKitEngine&>(device_.webEngine().backend());
  }

  sim::Device device_;
};

INSTANTIATE_TEST_SUITE_P(
    Engines, WebViewContract,
    ::testing::Values(WorldFactory{"Simulator", [] { return std::make_unique<SimulatedWeb>(); }},
                      WorldFactory{"WebKit", [] { return std::make_unique<RealWeb>(); },
                                   &RealWeb::unavailable}),
    [](const ::testing::TestParamInfo<WorldFactory>& engine) { return engine.param.name; });

}  // namespace
}  // namespace velto
