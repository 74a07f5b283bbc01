#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "platform/web.h"
#include "sim/Device.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/trace/TraceText.h"
#include "sim/web/WebEngine.h"
#include "support/TraceQuery.h"
#include "support/fakes/ui.h"
#include "support/fakes/web.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::FrameInfo;
using platform::JSONValue;
using platform::Navigation;
using platform::NavigationAction;
using platform::NavigationActionPolicy;
using platform::NavigationType;
using platform::ScriptResult;
using platform::SecurityOrigin;
using platform::URLRequest;
using sim::Duration;
using sim::LinkTarget;
using testing::FakeApp;
using testing::FakeMessageHandler;
using testing::FakeNavigationDelegate;
using testing::LineForm;
using testing::ScriptResults;
using testing::TraceQuery;

constexpr const char* kHome = "https://app.velto.example/app";
const SecurityOrigin kHomeOrigin{"https", "app.velto.example", 0};

sim::DeviceOptions phoneOptions(std::uint64_t seed, const std::shared_ptr<FakeApp>& app) {
  sim::DeviceOptions options;
  options.seed = seed;
  // Held weakly, so that the process is the app's last owner once the test lets go.
  options.makeAppDelegate = [weak = std::weak_ptr<FakeApp>(app)] { return weak.lock(); };
  return options;
}

// A phone with a running app and one web view whose delegate and message handler ("veltoTalk")
// are fakes.
struct Phone {
  explicit Phone(std::uint64_t seed = 1) : device(phoneOptions(seed, app)) {
    device.launchInBackground();
    auto config = device.makeWebViewConfiguration();
    config->userContentController().addScriptMessageHandler(handler, "veltoTalk");
    web = device.makeWebView({}, config);
    web->setNavigationDelegate(delegate);
  }

  void load(const std::string& url) {
    web->loadRequest(URLRequest{platform::URL::fromString(url)});
    device.advance(1s);
  }

  // The web engine's trace lines as "event key=value ...", without time or quoting.
  TraceQuery trace() const {
    return TraceQuery(device.trace(), LineForm::plain).area(sim::area::web);
  }
  std::vector<std::string> lines() const { return trace().lines(); }
  bool traced(std::string_view text) const { return trace().has({std::string(text)}); }
  std::size_t violations() { return device.trace().violations(); }

  std::shared_ptr<FakeNavigationDelegate> delegate = std::make_shared<FakeNavigationDelegate>();
  std::shared_ptr<FakeMessageHandler> handler = std::make_shared<FakeMessageHandler>();
  // The app's process owns the view's delegate, as a real app's objects do.
  std::shared_ptr<FakeApp> app = [this] {
    auto made = std::make_shared<FakeApp>();
    made->keep(delegate);
    return made;
  }();
  sim::Device device;
  sim::WebEngine& engine = device.webEngine();
  std::shared_ptr<platform::WebView> web;
};

std::string describe(const ScriptResult& result) {
  if (result.error) {
    return "error " + result.error->domain + " " + std::to_string(result.error->code);
  }
  if (!result.value) {
    return "undefined";
  }
  return boost::json::serialize(*result.value);
}

// ---------------------------------------------------------------------------------------------

TEST(WebEngineNormalize, GivesTheFormABrowserParses) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"HTTPS://App.Velto.Example/app", "https://app.velto.example/app"},
      {"https://app.velto.example:443/app", "https://app.velto.example/app"},
      {"http://app.velto.example:80/app", "http://app.velto.example/app"},
      {"https://app.velto.example:8443/app", "https://app.velto.example:8443/app"},
      {"http://app.velto.example:443/", "http://app.velto.example:443/"},
      {"https://app.velto.example:/app", "https://app.velto.example/app"},
      {"https://App.Velto.Example./app", "https://app.velto.example./app"},
      {"https://app.velto.example", "https://app.velto.example/"},
      {"https://app.velto.example/App?Q=A#Frag", "https://app.velto.example/App?Q=A#Frag"},
      {"MAILTO:Someone@Example.com", "mailto:Someone@Example.com"},
      {"about:blank", "about:blank"},
      {"/app", std::nullopt},
      {"not a url", std::nullopt},
      {"https://app.velto.example:65535/", "https://app.velto.example:65535/"},
      {"https://app.velto.example:65536/", std::nullopt},
      {"https://app.velto.example:99999/", std::nullopt},  // wraps to 34463 if read as a number
      {"https://app.velto.example:000443/", "https://app.velto.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::WebEngine::normalize(c.in), c.out) << c.in;
  }
}

TEST(WebEngineNavigation, AsksThePolicyThenStartsThenCommitsAfterTheLatency) {
  Phone phone;
  phone.engine.network().latency = 300ms;
  phone.web->loadRequest(URLRequest{platform::URL::fromString("HTTPS://App.Velto.Example:443/app"),
                                    platform::URLRequestCachePolicy::useProtocolCachePolicy, 60});
  EXPECT_TRUE(phone.delegate->events.empty()) << "the policy is asked in a task of its own";

  phone.device.runUntilIdle();
  EXPECT_EQ(phone.delegate->events,
            (std::vector<std::string>{"decide https://app.velto.example/app", "start 1"}));
  const auto& action = phone.delegate->actions.at(0);
  EXPECT_EQ(action.navigationType, NavigationType::other);
  ASSERT_TRUE(action.targetFrame);
  EXPECT_TRUE(action.targetFrame->isMainFrame);
  EXPECT_EQ(action.request.timeoutInterval, 60);

  phone.device.advance(299ms);
  EXPECT_FALSE(phone.web->URL());
  EXPECT_FALSE(phone.engine.currentDocumentURL());
  phone.device.advance(1ms);
  ASSERT_TRUE(phone.web->URL());
  EXPECT_EQ(phone.web->URL()->absoluteString(), kHome);
  EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);

  auto lines = phone.lines();
  std::vector<std::string> names;
  for (const auto& line : lines) {
    names.push_back(line.substr(0, line.find(' ')));
  }
  auto from = std::find(names.begin(), names.end(), "loadRequest");
  EXPECT_EQ(std::vector<std::string>(from, names.end()),
            (std::vector<std::string>{"loadRequest", "decidePolicyForNavigationAction", "decision",
                                      "didStartProvisionalNavigation", "page"}));
}

TEST(WebEngineNavigation, NetworkConditionsFailTheLoadWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(sim::WebEngine&)> arrange;
    long code;
  };
  const Case cases[] = {
      {"offline", [](sim::WebEngine& e) { e.network().online = false; }, -1009},
      {"unknown host",
       [](sim::WebEngine& e) { e.network().unresolvableHosts.insert("App.Velto.Example"); }, -1003},
      {"queued error",
       [](sim::WebEngine& e) {
         e.failNextLoad(Error{std::string(platform::URLErrorDomain), -1001, "timed out"});
       },
       -1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    c.arrange(phone.engine);
    phone.load(kHome);
    EXPECT_EQ(phone.delegate->events,
              (std::vector<std::string>{"decide " + std::string(kHome), "start 1",
                                        "fail 1 " + std::to_string(c.code)}));
    ASSERT_EQ(phone.delegate->failures.size(), 1u);
    EXPECT_EQ(phone.delegate->failures[0].domain, platform::URLErrorDomain);
    EXPECT_FALSE(phone.web->URL());
    EXPECT_FALSE(phone.engine.currentDocumentURL());

    // Once the network is back (and a queued error used up), the same load commits.
    phone.engine.network() = sim::NetworkSettings{};
    phone.load(kHome);
    EXPECT_EQ(phone.delegate->failures.size(), 1u);
    EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
  }
}

TEST(WebEngineNavigation, CancelledNavigationLoadsNothingAndReportsNoError) {
  Phone phone;
  phone.delegate->policy = NavigationActionPolicy::cancel;
  phone.load(kHome);
  EXPECT_EQ(phone.delegate->events, (std::vector<std::string>{"decide " + std::string(kHome)}));
  EXPECT_FALSE(phone.web->URL());
  EXPECT_FALSE(phone.engine.currentDocumentURL());
  EXPECT_TRUE(phone.traced("decision cancel"));
  EXPECT_FALSE(phone.traced("page loaded"));
}

TEST(WebEngineNavigation, ADecisionHandlerReleasedUncalledIsAViolation) {
  struct Case {
    const char* name;
    std::optional<NavigationActionPolicy> policy;
    bool keep;
    // What happens once the policy was asked.
    std::function<void(Phone&)> then;
    std::size_t violations;
  };
  const auto nothing = [](Phone&) {};
  const auto release = [](Phone& phone) { phone.delegate->kept.clear(); };
  const auto endApp = [](Phone& phone) {
    // The handler goes with the app's objects, as the process ends.
    std::weak_ptr<FakeNavigationDelegate> watched = phone.delegate;
    phone.delegate.reset();
    phone.app.reset();
    phone.device.terminateApp("ended by the test");
    EXPECT_TRUE(watched.expired());
  };
  const Case cases[] = {
      {"dropped uncalled", std::nullopt, false, nothing, 1},
      {"kept uncalled", std::nullopt, true, nothing, 0},
      {"kept, then released uncalled", std::nullopt, true, release, 1},
      {"called, then released", NavigationActionPolicy::cancel, true, release, 0},
      {"kept uncalled as the app process ends", std::nullopt, true, endApp, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    phone.delegate->policy = c.policy;
    phone.delegate->keepHandlers = c.keep;
    phone.load(kHome);
    c.then(phone);
    phone.device.advance(60s);
    EXPECT_EQ(phone.violations(), c.violations);
    EXPECT_EQ(
        phone.traced("decision handler released without being called url=" + std::string(kHome)),
        c.violations > 0);
    // Undecided, the navigation never starts.
    EXPECT_FALSE(phone.traced("didStartProvisionalNavigation"));
    EXPECT_FALSE(phone.engine.currentDocumentURL());
  }
}

TEST(WebEngineNavigation, DecisionHandlerCalledTwiceIsAViolation) {
  Phone phone;
  phone.delegate->decideTwice = true;
  phone.load(kHome);
  EXPECT_EQ(phone.violations(), 1u);
  EXPECT_TRUE(phone.traced("decision handler called twice"));
  EXPECT_EQ(phone.delegate->count("start"), 1);
  EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
}

TEST(WebEngineNavigation, ANewNavigationCancelsTheOneInProgress) {
  Phone phone;
  phone.web->loadRequest(URLRequest{platform::URL::fromString(kHome)});
  phone.device.runUntilIdle();
  phone.web->loadRequest(URLRequest{platform::URL::fromString("https://app.velto.example/other")});
  phone.device.advance(1s);
  EXPECT_EQ(phone.delegate->events,
            (std::vector<std::string>{"decide " + std::string(kHome), "start 1",
                                      "decide https://app.velto.example/other", "fail 1 -999",
                                      "start 2"}));
  EXPECT_EQ(phone.engine.currentDocumentURL(), "https://app.velto.example/other");
}

TEST(WebEngineNavigation, ALoadSlowerThanItsRequestsTimeoutFailsAtTheTimeout) {
  struct Case {
    const char* name;
    Duration latency;
    const char* url;
    // The request's timeout; absent: a link the user taps, with the default one.
    std::optional<double> timeout;
    Duration ends;             // after the navigation starts
    std::optional<long> code;  // absent: it commits
  };
  const Case cases[] = {
      {"quicker than its timeout", 200ms, kHome, 60, 200ms, std::nullopt},
      {"exactly its timeout", 2s, kHome, 2, 2s, std::nullopt},
      {"slower than its timeout", 3s, kHome, 2.5, 2500ms, -1001},
      {"slower than the default timeout", 90s, kHome, 60, 60s, -1001},
      {"a tapped link, slower than the default", 90s, "https://app.velto.example/next",
       std::nullopt, 60s, -1001},
      {"no network to wait for", 90s, "about:blank", 1, 90s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    phone.load("https://app.velto.example/start");
    phone.engine.network().latency = c.latency;
    if (c.timeout) {
      phone.web->loadRequest(URLRequest{platform::URL::fromString(c.url),
                                        platform::URLRequestCachePolicy::useProtocolCachePolicy,
                                        *c.timeout});
    } else {
      phone.engine.tapLink(c.url);
    }
    phone.device.runUntilIdle();
    ASSERT_EQ(phone.delegate->count("start"), 2);

    phone.device.advance(c.ends - 1ms);
    EXPECT_EQ(phone.delegate->count("fail"), 0);
    EXPECT_EQ(phone.engine.currentDocumentURL(), "https://app.velto.example/start");
    phone.device.advance(1ms);
    if (c.code) {
      ASSERT_EQ(phone.delegate->failures.size(), 1u);
      EXPECT_EQ(phone.delegate->failures[0].domain, platform::URLErrorDomain);
      EXPECT_EQ(phone.delegate->failures[0].code, *c.code);
      EXPECT_EQ(phone.engine.currentDocumentURL(), "https://app.velto.example/start");
    } else {
      EXPECT_EQ(phone.delegate->count("fail"), 0);
      EXPECT_EQ(phone.engine.currentDocumentURL(), c.url);
    }
    // Nothing more comes of the load.
    phone.device.advance(2min);
    EXPECT_EQ(phone.delegate->count("fail"), c.code ? 1 : 0);
  }
}

TEST(WebEngineNavigation, AnInjectedFailureComesAfterTheLatencyAndOutlastsATimeout) {
  Phone phone;
  auto request = [&] {
    phone.web->loadRequest(URLRequest{platform::URL::fromString(kHome)});
    phone.device.runUntilIdle();
  };
  const Error lost{std::string(platform::URLErrorDomain), -1005, "connection lost"};
  phone.engine.network().latency = 500ms;
  phone.engine.failNextLoad(lost);
  request();
  phone.device.advance(499ms);
  EXPECT_EQ(phone.delegate->count("fail"), 0);
  phone.device.advance(1ms);
  EXPECT_EQ(phone.delegate->events.back(), "fail 1 -1005");

  // A load that times out got no answer: the injected failure is for the next one.
  phone.engine.failNextLoad(lost);
  phone.engine.network().latency = 90s;
  request();
  phone.device.advance(60s);
  EXPECT_EQ(phone.delegate->events.back(), "fail 2 -1001");
  phone.engine.network().latency = 200ms;
  request();
  phone.device.advance(200ms);
  EXPECT_EQ(phone.delegate->events.back(), "fail 3 -1005");
  request();
  phone.device.advance(200ms);
  EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
}

TEST(WebEngineNavigation, AnAllowedSchemeTheEngineCannotShowFailsInItsOwnDomain) {
  for (const char* url : {"tel:+15551234", "mailto:someone@example.com", "velto-other://open"}) {
    SCOPED_TRACE(url);
    Phone phone;
    phone.load(kHome);
    phone.engine.failNextLoad(Error{std::string(platform::URLErrorDomain), -1005, "lost"});
    phone.engine.tapLink(url);
    phone.device.advance(1s);
    ASSERT_EQ(phone.delegate->failures.size(), 1u);
    EXPECT_EQ(phone.delegate->failures[0].domain, "WebKitErrorDomain");
    EXPECT_EQ(phone.delegate->failures[0].code, 101);
    EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
    EXPECT_EQ(phone.web->URL()->absoluteString(), kHome);

    // It never reached the network, so the injected failure is still to come.
    phone.load(kHome);
    ASSERT_EQ(phone.delegate->failures.size(), 2u);
    EXPECT_EQ(phone.delegate->failures[1].code, -1005);
  }
}

TEST(WebEngineNavigation, AFragmentOfTheShownDocumentStaysInTheDocument) {
  const std::string home = kHome;
  struct Case {
    const char* name;
    std::string shown;  // the document's address before
    std::function<void(Phone&)> go;
    std::string to;  // the web view's address after
    bool sameDocument;
  };
  auto tap = [](std::string url) { return [url](Phone& phone) { phone.engine.tapLink(url); }; };
  auto request = [](std::string url) {
    return
        [url](Phone& phone) { phone.web->loadRequest(URLRequest{platform::URL::fromString(url)}); };
  };
  const Case cases[] = {
      {"a tapped #top", home, tap("#top"), home + "#top", true},
      {"the whole address with a fragment", home, tap(home + "#calls"), home + "#calls", true},
      {"the app loading it", home, request(home + "#calls"), home + "#calls", true},
      {"written otherwise", home, tap("HTTPS://App.Velto.Example:443/app#Top"), home + "#Top",
       true},
      {"an empty fragment", home, tap("#"), home + "#", true},
      {"from one fragment to another", home + "#top", tap("#calls"), home + "#calls", true},
      {"the same fragment again", home + "#top", tap("#top"), home + "#top", true},
      {"the address without its fragment", home + "#top", tap(home), home, false},
      {"the same address, no fragment", home, tap(home), home, false},
      {"another query", home, tap("?tab=calls#top"), home + "?tab=calls#top", false},
      {"another host", home, tap("https://accounts.velto.example/app#top"),
       "https://accounts.velto.example/app#top", false},
      {"a reload", home + "#top",
       [home](Phone& phone) {
         phone.engine.navigate(home + "#top", NavigationType::reload, LinkTarget::mainFrame);
       },
       home + "#top", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    int documents = 0;
    auto counted = [&documents](sim::DocumentHost& host) {
      ++documents;
      return sim::WebEngine::scriptedPage()(host);
    };
    phone.engine.servePage(home, counted);
    phone.engine.servePage("https://accounts.velto.example/app", counted);
    phone.load(c.shown);
    ASSERT_EQ(documents, 1);
    const auto before = phone.delegate->events;

    c.go(phone);
    phone.device.advance(1s);
    auto expected = before;
    expected.push_back("decide " + c.to);
    if (!c.sameDocument) {
      expected.push_back("start 2");
    }
    EXPECT_EQ(phone.delegate->events, expected);
    EXPECT_EQ(documents, c.sameDocument ? 1 : 2);
    ASSERT_TRUE(phone.web->URL());
    EXPECT_EQ(phone.web->URL()->absoluteString(), c.to);
    EXPECT_EQ(phone.engine.currentDocumentURL(), c.to);
    EXPECT_EQ(phone.traced("same-document navigation url=" + c.to), c.sameDocument);
  }
}

TEST(WebEngineNavigation, ASameDocumentNavigationObeysThePolicyAndStopsALoadUnderWay) {
  Phone phone;
  phone.load(kHome);
  phone.delegate->policy = NavigationActionPolicy::cancel;
  phone.engine.tapLink("#top");
  phone.device.advance(1s);
  EXPECT_EQ(phone.web->URL()->absoluteString(), kHome);
  EXPECT_FALSE(phone.traced("same-document navigation"));

  // Allowed while another document loads, it stays and the other load gives way.
  phone.delegate->policy = NavigationActionPolicy::allow;
  phone.web->loadRequest(URLRequest{platform::URL::fromString("https://app.velto.example/other")});
  phone.device.runUntilIdle();
  phone.engine.tapLink("#top");
  phone.device.advance(1s);
  EXPECT_EQ(phone.delegate->events.back(), "fail 2 -999");
  EXPECT_EQ(phone.delegate->count("start"), 2);
  EXPECT_EQ(phone.engine.currentDocumentURL(), std::string(kHome) + "#top");
}

TEST(WebEngineNavigation, APageMovedToAFragmentKeepsItsStateAndReadsItsNewAddress) {
  Phone phone;
  phone.engine.servePage(kHome, sim::javaScriptPage(R"js(
    var signedIn = true;
    window.report = () => console.log(location.href, location.hash, signedIn);
  )js",
                                                    "page.js"));
  phone.load(kHome);
  EXPECT_TRUE(phone.engine.runPageScript("location.href = '#calls'"));
  phone.device.advance(1s);
  EXPECT_TRUE(phone.engine.runPageScript("report()"));
  EXPECT_TRUE(phone.traced("page console text=https://app.velto.example/app#calls #calls true"));
  EXPECT_EQ(phone.delegate->count("start"), 1);
}

TEST(WebEngineNavigation, LinkTargetsShapeTheNavigationAction) {
  struct Case {
    LinkTarget target;
    bool hasTargetFrame;
    bool targetIsMain;
    const char* traceAfterAllow;
  };
  const Case cases[] = {
      {LinkTarget::mainFrame, true, true, "page loaded url=https://other.example/x"},
      {LinkTarget::subframe, true, false, "page loaded in a subframe url=https://other.example/x"},
      {LinkTarget::newWindow, false, false, "new window not opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.target));
    Phone phone;
    phone.load(kHome);
    phone.engine.tapLink("https://Other.Example:443/x", c.target);
    phone.device.advance(1s);

    ASSERT_EQ(phone.delegate->actions.size(), 2u);
    const auto& action = phone.delegate->actions[1];
    EXPECT_EQ(action.navigationType, NavigationType::linkActivated);
    ASSERT_TRUE(action.request.url);
    EXPECT_EQ(action.request.url->absoluteString(), "https://other.example/x");
    EXPECT_EQ(action.targetFrame.has_value(), c.hasTargetFrame);
    if (action.targetFrame) {
      EXPECT_EQ(action.targetFrame->isMainFrame, c.targetIsMain);
      EXPECT_EQ(action.targetFrame->securityOrigin, kHomeOrigin);
    }
    EXPECT_EQ(action.sourceFrame.securityOrigin, kHomeOrigin);
    EXPECT_TRUE(phone.traced(c.traceAfterAllow));
    // Only the main frame's navigation reaches the delegate's load callbacks.
    EXPECT_EQ(phone.delegate->count("start"), c.targetIsMain ? 2 : 1);
    EXPECT_EQ(phone.engine.currentDocumentURL(),
              c.targetIsMain ? "https://other.example/x" : kHome);
  }
}

TEST(WebEngineNavigation, EverySchemeAndRelativeLinksGoThroughThePolicy) {
  struct Case {
    const char* link;
    const char* asked;
  };
  const Case cases[] = {
      {"about:blank", "about:blank"},
      {"data:text/html,hi", "data:text/html,hi"},
      {"MAILTO:Someone@Example.com", "mailto:Someone@Example.com"},
      {"tel:+15551234", "tel:+15551234"},
      {"http://app.velto.example/app", "http://app.velto.example/app"},
      {"/help?x=1", "https://app.velto.example/help?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Phone phone;
    phone.load(kHome);
    phone.delegate->policy = NavigationActionPolicy::cancel;
    phone.engine.tapLink(c.link);
    phone.device.advance(1s);
    EXPECT_EQ(phone.delegate->events.back(), std::string("decide ") + c.asked);
    EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WebEngineMessages, ReachTheHandlerAsPostedFromTheirFrame) {
  struct Case {
    const char* name;
    JSONValue body;
    FrameInfo frame;
  };
  const Case cases[] = {
      {"text from the main frame", JSONValue(R"({"type":"register"})"), {true, kHomeOrigin}},
      {"object from a subframe",
       JSONValue(boost::json::object{{"type", "ring"}}),
       {false, {"https", "evil.example", 8443}}},
      {"number from an http page", JSONValue(42), {true, {"http", "app.velto.example", 8080}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    phone.load(kHome);
    phone.engine.postMessage("veltoTalk", c.body, c.frame);
    EXPECT_TRUE(phone.handler->messages.empty()) << "delivered in a task of its own";
    phone.device.runUntilIdle();
    ASSERT_EQ(phone.handler->messages.size(), 1u);
    const auto& message = phone.handler->messages[0];
    EXPECT_EQ(message.name, "veltoTalk");
    EXPECT_EQ(message.body, c.body);
    EXPECT_EQ(message.frameInfo, c.frame);
  }
}

TEST(WebEngineMessages, AreDroppedWithoutAHandlerOfThatName) {
  Phone phone;
  phone.load(kHome);
  phone.engine.postMessage("other", JSONValue("hi"), {true, kHomeOrigin});
  phone.web->configuration().userContentController().removeScriptMessageHandlerForName("veltoTalk");
  phone.engine.postMessage("veltoTalk", JSONValue("hi"), {true, kHomeOrigin});
  phone.device.runUntilIdle();
  EXPECT_TRUE(phone.handler->messages.empty());
  EXPECT_TRUE(phone.traced("message dropped (no handler) handler=other"));
  EXPECT_TRUE(phone.traced("message dropped (no handler) handler=veltoTalk"));
}

// A controller the app wrote itself: the engine cannot reach its handlers.
class OwnController : public platform::UserContentController {
 public:
  void addScriptMessageHandler(std::weak_ptr<platform::ScriptMessageHandler> handler,
                               const std::string&) override {
    handlers.push_back(std::move(handler));
  }
  void removeScriptMessageHandlerForName(const std::string&) override {}
  std::vector<std::weak_ptr<platform::ScriptMessageHandler>> handlers;
};

TEST(WebEngineMessages, AViewWithAControllerTheEngineDidNotMakeHasNoHandlers) {
  Phone phone;
  auto controller = std::make_shared<OwnController>();
  auto config = std::make_shared<platform::WebViewConfiguration>(controller);
  config->userContentController().addScriptMessageHandler(phone.handler, "veltoTalk");
  auto web = phone.device.makeWebView({}, config);
  web->loadRequest(URLRequest{platform::URL::fromString(kHome)});
  phone.device.advance(1s);
  phone.engine.postMessage("veltoTalk", JSONValue("hi"), {true, kHomeOrigin});
  phone.device.runUntilIdle();
  EXPECT_TRUE(phone.handler->messages.empty());
  EXPECT_TRUE(phone.traced("handlers=none"));
  EXPECT_EQ(phone.lines().back(), "message dropped (no handler) handler=veltoTalk");
}

// A served page that posts once it starts, and keeps what its host told it.
class PostingDocument : public sim::Document {
 public:
  PostingDocument(sim::DocumentHost& host, std::vector<std::string>& seen)
      : host_(host), seen_(seen) {}
  void start() override {
    seen_.push_back(host_.url().absoluteString());
    for (const auto& name : host_.messageHandlerNames()) {
      seen_.push_back("handler " + name);
    }
    host_.postMessage("veltoTalk", JSONValue("hello"));
  }
  void callAsyncJavaScript(const std::string&, const platform::ScriptArguments&,
                           platform::ScriptCompletion) override {}
  void evaluateJavaScript(const std::string&, platform::ScriptCompletion) override {}

 private:
  sim::DocumentHost& host_;
  std::vector<std::string>& seen_;
};

TEST(WebEngineMessages, APagesOwnMessagesCarryItsMainFrameAndOrigin) {
  struct Case {
    const char* loaded;
    const char* committed;
    int port;
  };
  const Case cases[] = {
      {"https://App.Velto.Example:443/app?v=2", "https://app.velto.example/app?v=2", 0},
      {"https://app.velto.example:8443/app", "https://app.velto.example:8443/app", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded);
    Phone phone;
    std::vector<std::string> seen;
    phone.engine.servePage(c.committed, [&seen](sim::DocumentHost& host) {
      return std::make_unique<PostingDocument>(host, seen);
    });
    phone.load(c.loaded);
    EXPECT_EQ(seen, (std::vector<std::string>{c.committed, "handler veltoTalk"}));
    ASSERT_EQ(phone.handler->messages.size(), 1u);
    EXPECT_EQ(phone.handler->messages[0].body, JSONValue("hello"));
    EXPECT_EQ(phone.handler->messages[0].frameInfo,
              (FrameInfo{true, {"https", "app.velto.example", c.port}}));
  }
}

TEST(WebEngineMessages, APageReachesTheHandlersRegisteredWhenItPosts) {
  Phone phone;
  phone.engine.servePage(kHome, sim::javaScriptPage(R"js(
    const handlers = window.webkit.messageHandlers;
    const first = handlers.veltoTalk;
    window.send = (name, text) => handlers[name].postMessage(text);
    window.sendViaFirst = (text) => {
      try {
        first.postMessage(text);
      } catch (e) {
        console.log(e.name);
      }
    };
  )js",
                                                    "page.js"));
  phone.load(kHome);
  auto added = std::make_shared<FakeMessageHandler>();
  auto& channels = phone.web->configuration().userContentController();
  channels.addScriptMessageHandler(added, "second");
  EXPECT_TRUE(phone.engine.runPageScript("send('second', 'to the new one')"));
  channels.removeScriptMessageHandlerForName("veltoTalk");
  EXPECT_TRUE(phone.engine.runPageScript("sendViaFirst('to the removed one')"));
  phone.device.runUntilIdle();

  ASSERT_EQ(added->messages.size(), 1u);
  EXPECT_EQ(added->messages[0].body, JSONValue("to the new one"));
  EXPECT_TRUE(phone.handler->messages.empty());
  EXPECT_TRUE(phone.traced("message dropped (no handler) handler=veltoTalk"));
  EXPECT_TRUE(phone.traced("page console text=InvalidAccessError"));
}

// A served page with timers, to see them die with it.
class TimerDocument : public sim::Document {
 public:
  TimerDocument(sim::DocumentHost& host, std::vector<std::string>& fired) : host_(host) {
    host_.log("started");
    host_.setTimeout(100ms, [&fired] { fired.push_back("early"); });
    auto cleared = host_.setTimeout(150ms, [&fired] { fired.push_back("cleared"); });
    host_.clearTimeout(cleared);
    host_.setTimeout(5s, [&fired] { fired.push_back("late"); });
  }
  void callAsyncJavaScript(const std::string&, const platform::ScriptArguments&,
                           platform::ScriptCompletion) override {}
  void evaluateJavaScript(const std::string&, platform::ScriptCompletion) override {}

 private:
  sim::DocumentHost& host_;
};

TEST(WebEngineDocuments, TimersRunOnVirtualTimeAndDieWithTheDocument) {
  Phone phone;
  std::vector<std::string> fired;
  phone.engine.servePage(kHome, [&fired](sim::DocumentHost& host) {
    return std::make_unique<TimerDocument>(host, fired);
  });
  phone.load(kHome);
  EXPECT_TRUE(phone.traced("page console text=started"));
  EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
  phone.engine.tapLink("/elsewhere");
  phone.device.advance(10s);
  EXPECT_EQ(phone.engine.currentDocumentURL(), "https://app.velto.example/elsewhere");
  EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
}

TEST(WebEngineDocuments, APagesChanceFollowsTheRunsSeed) {
  // The UUIDs a page draws on two loads, on a phone with `seed`.
  auto uuids = [](std::uint64_t seed) {
    Phone phone(seed);
    phone.engine.servePage(kHome,
                           sim::javaScriptPage("console.log(crypto.randomUUID())", "page.js"));
    phone.load(kHome);
    phone.load(kHome);
    std::vector<std::string> drawn;
    for (const auto& line : phone.lines()) {
      if (line.starts_with("page console text=")) {
        drawn.push_back(line.substr(line.find('=') + 1));
      }
    }
    return drawn;
  };
  const auto first = uuids(1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], first[1]) << "each document draws anew";
  EXPECT_EQ(uuids(1), first);
  const auto other = uuids(2);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_NE(other[0], first[0]);
  EXPECT_NE(other[1], first[1]);
}

// ---------------------------------------------------------------------------------------------

TEST(WebEngineScripts, ScriptedPageAnswersAsToldAfterItsLatency) {
  struct Case {
    const char* name;
    ScriptResult answer;
    bool isTrue;
  };
  const Case cases[] = {
      {"true", {std::nullopt, JSONValue(true)}, true},
      {"false", {std::nullopt, JSONValue(false)}, false},
      {"text true", {std::nullopt, JSONValue("true")}, false},
      {"number", {std::nullopt, JSONValue(1)}, false},
      {"undefined", {}, false},
      {"error",
       {Error{"WKErrorDomain", 4, "A JavaScript exception occurred"}, std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    phone.engine.setScriptAnswer([&](const sim::ScriptCall&) { return c.answer; });
    phone.load(kHome);
    ScriptResults results;
    const std::string body = "return await window.veltoTalkSystemAction(op, id)";
    phone.web->callAsyncJavaScript(body, {{"id", "a\"b"}, {"op", "end"}}, std::nullopt,
                                   platform::ContentWorld::page, results.completion());
    phone.device.runUntilIdle();
    EXPECT_TRUE(results.got.empty()) << "answered only after the script latency";
    phone.device.advance(phone.engine.settings().scriptLatency);

    ASSERT_EQ(results.got.size(), 1u);
    EXPECT_EQ(describe(results.got[0]), describe(c.answer));
    EXPECT_EQ(results.got[0].isTrue(), c.isTrue);
    ASSERT_EQ(phone.engine.scriptCalls().size(), 1u);
    const auto& call = phone.engine.scriptCalls()[0];
    EXPECT_TRUE(call.async);
    EXPECT_EQ(call.body, body) << "arguments are never spliced into the body";
    EXPECT_EQ(call.arguments, (platform::ScriptArguments{{"id", "a\"b"}, {"op", "end"}}));
    EXPECT_EQ(call.url, kHome);
    EXPECT_TRUE(call.answered);
  }
}

TEST(WebEngineScripts, DefaultsAreTrueForAsyncScriptsAndUndefinedForEvaluated) {
  Phone phone;
  phone.load(kHome);
  ScriptResults async, evaluated;
  phone.web->callAsyncJavaScript("return 1", {}, std::nullopt, platform::ContentWorld::page,
                                 async.completion());
  phone.web->evaluateJavaScript("1", evaluated.completion());
  phone.web->evaluateJavaScript("2", {});  // an empty completion is allowed
  phone.device.advance(1s);
  ASSERT_EQ(async.got.size(), 1u);
  EXPECT_TRUE(async.got[0].isTrue());
  ASSERT_EQ(evaluated.got.size(), 1u);
  EXPECT_EQ(describe(evaluated.got[0]), "undefined");
  EXPECT_EQ(phone.engine.scriptCalls().size(), 3u);
  EXPECT_FALSE(phone.engine.scriptCalls()[1].async);
  EXPECT_TRUE(phone.traced("script finished (no result asked for) script=3 value=undefined"));
}

TEST(WebEngineScripts, WithoutADocumentTheCompletionGetsAnError) {
  Phone phone;
  ScriptResults results;
  phone.web->callAsyncJavaScript("return true", {}, std::nullopt, platform::ContentWorld::page,
                                 results.completion());
  EXPECT_TRUE(results.got.empty());
  phone.device.runUntilIdle();
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_TRUE(results.got[0].error);
  EXPECT_TRUE(phone.engine.scriptCalls().empty());
}

TEST(WebEngineScripts, HeldScriptCompletesWhenAnswered) {
  Phone phone;
  phone.engine.setScriptAnswer([](const sim::ScriptCall&) { return std::nullopt; });
  phone.load(kHome);
  ScriptResults results;
  phone.web->callAsyncJavaScript("return true", {}, std::nullopt, platform::ContentWorld::page,
                                 results.completion());
  phone.device.advance(60s);
  EXPECT_TRUE(results.got.empty());
  ASSERT_EQ(phone.engine.scriptCalls().size(), 1u);
  const auto id = phone.engine.scriptCalls()[0].id;
  EXPECT_FALSE(phone.engine.scriptCalls()[0].answered);

  EXPECT_TRUE(phone.engine.answerScriptCall(id, {std::nullopt, JSONValue(true)}));
  EXPECT_TRUE(results.got.empty()) << "the completion runs in a later task";
  phone.device.runUntilIdle();
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_TRUE(results.got[0].isTrue());
  EXPECT_TRUE(phone.engine.scriptCalls()[0].answered);
  EXPECT_FALSE(phone.engine.answerScriptCall(id, {}));
  EXPECT_FALSE(phone.engine.answerScriptCall(id + 100, {}));
}

TEST(WebEngineScripts, HeldScriptFailsOrStaysSilentWhenItsDocumentGoes) {
  struct Case {
    const char* how;
    std::function<void(Phone&)> unload;
    bool failPending;
  };
  auto navigateAway = [](Phone& phone) { phone.engine.tapLink("/next"); };
  auto endProcess = [](Phone& phone) { phone.engine.terminateContentProcess(); };
  const Case cases[] = {
      {"navigation, failing", navigateAway, true},
      {"navigation, silent", navigateAway, false},
      {"process end, failing", endProcess, true},
      {"process end, silent", endProcess, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Phone phone;
    phone.engine.settings().failPendingScriptsOnUnload = c.failPending;
    phone.engine.setScriptAnswer([](const sim::ScriptCall&) { return std::nullopt; });
    phone.load(kHome);
    ScriptResults results;
    phone.web->callAsyncJavaScript("return true", {}, std::nullopt, platform::ContentWorld::page,
                                   results.completion());
    phone.device.advance(1s);
    c.unload(phone);
    phone.device.advance(1s);
    ASSERT_EQ(results.got.size(), c.failPending ? 1u : 0u);
    if (c.failPending) {
      EXPECT_TRUE(results.got[0].error);
    }
    EXPECT_FALSE(phone.engine.answerScriptCall(phone.engine.scriptCalls()[0].id, {}));
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WebEngineContentProcess, EndTellsTheDelegateOnceAndDropsTheDocument) {
  Phone phone;
  phone.load(kHome);
  phone.engine.terminateContentProcess();
  EXPECT_EQ(phone.delegate->count("terminated"), 0) << "told in a task of its own";
  phone.device.runUntilIdle();
  EXPECT_EQ(phone.delegate->count("terminated"), 1);
  EXPECT_FALSE(phone.engine.currentDocumentURL());
  ASSERT_TRUE(phone.web->URL());
  EXPECT_EQ(phone.web->URL()->absoluteString(), kHome);

  ScriptResults results;
  phone.web->callAsyncJavaScript("return true", {}, std::nullopt, platform::ContentWorld::page,
                                 results.completion());
  phone.device.runUntilIdle();
  ASSERT_EQ(results.got.size(), 1u);
  EXPECT_TRUE(results.got[0].error);

  // No process is left to end until a new load makes one.
  phone.engine.terminateContentProcess();
  phone.device.runUntilIdle();
  EXPECT_EQ(phone.delegate->count("terminated"), 1);
  phone.load(kHome);
  EXPECT_EQ(phone.engine.currentDocumentURL(), kHome);
  phone.engine.terminateContentProcess();
  phone.device.runUntilIdle();
  EXPECT_EQ(phone.delegate->count("terminated"), 2);
}

TEST(WebEngineLifecycle, NothingReachesTheAppAfterItEnds) {
  Phone phone;
  phone.load(kHome);
  ScriptResults results;
  phone.web->callAsyncJavaScript("return true", {}, std::nullopt, platform::ContentWorld::page,
                                 results.completion());
  phone.engine.postMessage("veltoTalk", JSONValue("hi"), {true, kHomeOrigin});
  phone.engine.tapLink("/next");
  const auto before = phone.delegate->events;
  // The device ends the process: its flag goes down, then the engine forgets its views.
  phone.device.terminateApp("the test ends it");
  phone.device.advance(10s);
  EXPECT_EQ(phone.delegate->events, before);
  EXPECT_TRUE(results.got.empty());
  EXPECT_TRUE(phone.handler->messages.empty());
  EXPECT_FALSE(phone.engine.currentWebView());
}

TEST(WebEngineView, WebViewOperationsRequireTheMainThread) {
  Phone phone;
  std::thread other([&] { phone.web->loadRequest(URLRequest{platform::URL::fromString(kHome)}); });
  other.join();
  phone.device.advance(1s);
  EXPECT_EQ(phone.violations(), 1u);
  EXPECT_TRUE(phone.traced("loadRequest called off the main thread"));
  EXPECT_TRUE(phone.delegate->events.empty());
}

TEST(WebEngineView, SettersAreTracedAndTheScrollViewColourIsObserved) {
  Phone phone;
  const platform::Color background{16 / 255.0, 19 / 255.0, 22 / 255.0, 1};
  phone.web->setOpaque(false);
  phone.web->setBackgroundColor(background);
  phone.web->scrollView().setBackgroundColor(background);
  phone.web->setTintColor({0.51, 0.9, 0.92, 1});
  phone.web->setAllowsBackForwardNavigationGestures(true);

  // Where the first such line stands in the trace; a missing one stands past the end.
  const auto trace = phone.trace();
  const auto end = trace.mark();
  auto at = [&](std::string_view event, std::string_view key, std::string_view value) {
    return trace.event(event).field(key, value).first().value_or(end);
  };
  const std::string dark = "0.063,0.075,0.086,1.000";
  const std::string tint = "0.510,0.900,0.920,1.000";
  EXPECT_LT(at("setOpaque", "opaque", "no"), end);
  EXPECT_LT(at("setBackgroundColor", "color", dark), end);
  EXPECT_LT(at("scrollView setBackgroundColor", "color", dark), at("setTintColor", "color", tint));
  EXPECT_LT(at("setTintColor", "color", tint), end);

  const auto look = phone.engine.currentWebViewAppearance();
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->opaque);
  EXPECT_EQ(look->scrollViewBackgroundColor, background);
  EXPECT_TRUE(look->hasNavigationDelegate);
  EXPECT_TRUE(look->allowsBackForwardNavigationGestures);
}

TEST(PageScript, RunsAsThePagesOwnCodeOnlyInAPageWithScript) {
  Phone phone;
  const std::string home = "https://app.velto.example/app";
  phone.engine.servePage(home, sim::javaScriptPage(R"(
    window.hangUp = () => window.webkit.messageHandlers.veltoTalk.postMessage("bye");
  )",
                                                   "page.js"));
  EXPECT_FALSE(phone.engine.runPageScript("hangUp()"));  // nothing loaded yet
  phone.load(home);
  EXPECT_TRUE(phone.engine.runPageScript("hangUp()"));
  phone.device.runUntilIdle();
  ASSERT_EQ(phone.handler->messages.size(), 1u);
  EXPECT_EQ(phone.handler->messages[0].body, platform::JSONValue("bye"));

  phone.load("https://app.velto.example/other");  // a scripted page has no code of its own
  EXPECT_FALSE(phone.engine.runPageScript("hangUp()"));
}

}  // namespace
}  // namespace velto
