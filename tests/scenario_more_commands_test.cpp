// The commands for the app's process ending and a later launch, a form submission, a load error of
// another domain, an empty push token and a subframe the page makes: what each does to the app.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scenario/Runner.h"
#include "sim/scenario/Scenario.h"
#include "support/Scenarios.h"

namespace velto::sim::scenario {
namespace {

using namespace velto::testing;

// Plays commands that act on the app from outside and lets the `expect` lines inside each scenario
// judge the effect, so an exit code of 0 is the whole verdict. One test goes through a table of
// independent runs, another follows a single run across the end of the app's process, and the last
// only parses, to pin the messages for wrong arguments. The host comes from a build setting and is
// spliced into the scenarios where a full address is needed.
const std::string kHost = VELTO_SERVICE_HOST;

// Each text continues a run whose first page load has already been matched. An `expect page
// loaded` in a row therefore asks for a further load, as after the app was ended and opened again.
TEST(ScenarioMoreCommands, EachDoesWhatItSays) {
  struct Case {
    std::string name;
    std::string text;  // played after the app opened and its page loaded; its expectations hold
  };
  // Some rows show what the command's argument turns into. A form sent to /search is navigated to
  // as written, but the app is asked about the full address on the service host. The error name
  // timed-out arrives as code -1001 in NSURLErrorDomain, while WebKitErrorDomain takes its code as
  // a number. The subframe's post is traced with frame=subframe, and the closing `expect no`
  // requires that the app does not answer it.
  const std::vector<Case> cases{
      {"the system ends the app, the user opens it again",
       "app terminate\nexpect app terminated  why=\"the system ended it\"\nexpect no "
       "app    →\nopen app\nexpect launch app\nexpect next didFinishLaunchingWithOptions\nwait "
       "1s\nexpect page loaded\n"},
      {"ended, the system launches it in the background",
       "app terminate\napp launch background\nexpect launch app in the background\nexpect next "
       "didFinishLaunchingWithOptions\nwait 1s\nexpect no makeWebView\nopen app\nexpect app "
       "enters the foreground\n"},
      {"nothing to end or launch",
       "app launch background\nexpect app is running: nothing to launch\napp terminate\napp "
       "terminate\nexpect app is not running: nothing to end\n"},
      {"a form submission asks the app as one",
       "tap form /search\nexpect page navigates  url=/search  type=formSubmitted(1)  "
       "target=main\nexpect decidePolicyForNavigationAction  url=https://" +
           kHost + "/search  type=formSubmitted(1)\n"},
      {"a load error of another domain",
       "load fail WebKitErrorDomain 102\ntap link /other\nwait 1s\nexpect didFailProvisional"
       "Navigation\nexpect same domain=WebKitErrorDomain  code=102\n"},
      {"the URL-loading domain may be named",
       "load fail NSURLErrorDomain timed-out\ntap link /other\nwait 1s\nexpect "
       "didFailProvisionalNavigation\nexpect same domain=NSURLErrorDomain  code=-1001\n"},
      {"an empty push token reaches the app and the page",
       "push token empty\nwait 1s\nexpect push service issues a new token  token=\"\"\nexpect "
       "didUpdatePushCredentials  token=\"\"\n"},
      {"a subframe the page makes, and its post",
       "page subframe https://" + kHost + "/widget\nwait 1s\nexpect page navigates  url=https://" +
           kHost +
           "/widget  type=other(-1)  target=subframe\nexpect decidePolicyForNavigationAction  "
           "url=https://" +
           kHost +
           "/widget\nexpect same target=subframe\nexpect page loaded in a subframe\npage post "
           "{\"type\":\"register\"} from https://" +
           kHost +
           " subframe\nexpect page posts message\nexpect same frame=subframe\nwait 1s\nexpect no "
           "veltoTalkRegisterDevice\n"},
      {"a subframe of another host is the app's to refuse",
       "page subframe https://elsewhere.example/widget\nexpect decidePolicyForNavigationAction  "
       "url=https://elsewhere.example/widget\nexpect next decision cancel\nwait 1s\nexpect no "
       "page loaded in a subframe\n"},
  };
  for (const auto& c : cases) {
    // The opening waits a second and matches the page load, which moves the match past the launch.
    // An `expect no` in a row then looks only at what its own commands caused.
    const auto result =
        runScenario("open app\nwait 1s\nexpect page loaded\n" + c.text, "t.scenario", appOptions());
    EXPECT_EQ(result.exitCode, 0) << c.name << "\n" << result.errors;
  }
}

// The first call is still ringing when the process ends. The second push has to start the app in
// the background and report its own call, which a call left over from the old process could
// prevent.
TEST(ScenarioMoreCommands, ACallRingingWhenTheAppEndsDoesNotOutliveIt) {
  // The app's objects go with its process: a push to the relaunched app is handled anew.
  const auto result = runScenario(
      "open app\nwait 1s\npush voip {\"id\":\"5d2c8f0e-3b7a-4c1d-9e6f-2a4b8c0d1e3f\",\"expires\":"
      "\"${now+30s}\"}\nwait 500ms\nexpect reportNewIncomingCall\napp terminate\nwait 1s\n"
      "push voip {\"id\":\"0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47\",\"expires\":\"${now+30s}\"}\n"
      "expect launch app in the background\nwait 1s\nexpect reportNewIncomingCall  "
      "uuid=0c8a4f3e\n",
      "t.scenario", appOptions());
  EXPECT_EQ(result.exitCode, 0) << result.errors << result.timeline;
}

// Nothing is played here, since these mistakes are found while parsing.
TEST(ScenarioMoreCommands, BadArgumentsAreErrorsOfTheirLine) {
  struct Case {
    std::string text;
    // Only the beginning is compared, so `unexpected` alone is enough for the stray word after
    // `app terminate`.
    std::string error;
  };
  // Two rows differ by one word: WebKitErrorDomain alone is read as the name of an error and
  // refused as such, but followed by x it is a domain whose code must be a number. The last row
  // shows that a subframe needs a full address, where `tap form` takes a bare path.
  const std::vector<Case> cases{
      {"app launch", "t.scenario:1: 'app launch' needs 'background'"},
      {"app launch foreground", "t.scenario:1: unknown launch 'foreground'"},
      {"app terminate now", "t.scenario:1: unexpected"},
      {"tap form", "t.scenario:1: 'tap form' needs the URL"},
      {"tap form ://x", "t.scenario:1: bad link '://x'"},
      {"load fail WebKitErrorDomain", "t.scenario:1: bad load error 'WebKitErrorDomain'"},
      {"load fail WebKitErrorDomain x",
       "t.scenario:1: 'load fail WebKitErrorDomain' needs a "
       "number"},
      {"load fail NSURLErrorDomain nope", "t.scenario:1: bad load error 'nope'"},
      {"push token emptyy", "t.scenario:1: bad token 'emptyy'"},
      {"page subframe /widget", "t.scenario:1: bad URL '/widget'"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, "t.scenario", appProfile());
    // Stops the test when nothing was reported, because front() needs an element. Only the first
    // error is compared, and more may follow it.
    ASSERT_FALSE(parsed.errors.empty()) << c.text;
    EXPECT_EQ(parsed.errors.front().text().substr(0, c.error.size()), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velto::sim::scenario
