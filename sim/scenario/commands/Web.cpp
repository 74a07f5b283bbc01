// The outside world around the web view: the network, page loads, the web content process, and
// the user's taps on a link or on an alert's button.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sim/Device.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/ui/Interface.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

// One row of the error table: the word a scenario may write, the code it stands for and the text
// the app is given. The views point at string literals, and urlError copies them into the error it
// returns, so an error never depends on the table.
struct UrlErrorName {
  std::string_view name;
  long code;
  std::string_view description;
};

// The URL-loading errors with the descriptions the platform gives them.
constexpr std::array kUrlErrors{
    UrlErrorName{"cancelled", -999, "cancelled"},
    UrlErrorName{"timed-out", -1001, "The request timed out."},
    UrlErrorName{"cannot-find-host", -1003,
                 "A server with the specified hostname could not be found."},
    UrlErrorName{"cannot-connect", -1004, "Could not connect to the server."},
    UrlErrorName{"connection-lost", -1005, "The network connection was lost."},
    UrlErrorName{"offline", -1009, "The Internet connection appears to be offline."},
    UrlErrorName{"secure-connection-failed", -1200,
                 "An SSL error has occurred and a secure connection to the server cannot be made."},
};

// Takes a name or a number and gives the same error for both: `offline` matches a row here, while
// `-1009` falls through to the number parsing and finds that row by its code. A number outside the
// table is accepted too, with a generic description. Text that is neither ends in `fail`, which
// the code counts on not to return.
p::Error urlError(std::string_view word) {
  for (const auto& known : kUrlErrors) {
    if (word == known.name) {
      return {std::string(p::URLErrorDomain), known.code, std::string(known.description)};
    }
  }
  long code = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, code);
  // The whole word must be the number. from_chars stops at the first character it cannot use, so
  // for `-1009x` it succeeds with ptr on the `x`, and only the comparison with `end` rejects it. A
  // number too large for a long is caught by `ec`, and a leading plus sign is not accepted.
  if (word.empty() || ec != std::errc() || ptr != end) {
    // The names are gathered only once the word is known to be bad, both for the search for a near
    // match and for the full list in the second message.
    std::vector<std::string> names;
    for (const auto& known : kUrlErrors) {
      names.emplace_back(known.name);
    }
    // A near match makes the shorter message with one suggestion; the list of all names is shown
    // only when nothing is close.
    if (auto best = nearest(word, names)) {
      fail(fmt::format("unknown load error '{}'; did you mean '{}'?", word, *best));
    }
    fail(fmt::format("bad load error '{}': write a code such as -1009, or one of {}", word,
                     join(names)));
  }
  // A known code gets the description of its row, so that `load fail -1001` and `load fail
  // timed-out` cannot be told apart by the app.
  for (const auto& known : kUrlErrors) {
    if (code == known.code) {
      return {std::string(p::URLErrorDomain), code, std::string(known.description)};
    }
  }
  // A code without a row keeps its number: -1234 gives a description ending in `error -1234.)`,
  // after the domain.
  return {
      std::string(p::URLErrorDomain), code,
      fmt::format("The operation couldn’t be completed. ({} error {}.)", p::URLErrorDomain, code)};
}

// The link `tap link` taps: an absolute URL, or one relative to the page (`/help`, `#top`,
// `//host/x`) that the engine resolves against the page's address. A page never holds a link to
// nowhere, so text that is neither is an error of the scenario, not a navigation without a URL.
std::string linkURL(std::string_view text, const ParseContext& context) {
  const std::string link(text);
  // The first test takes an address the engine accepts as it stands. Only a text that fails it and
  // is not a full URI gets the second test as a relative reference, so an absolute address the
  // engine refuses is not let in by resolving it. `://x` is neither a URI nor a relative
  // reference, and stays bad.
  bool good = WebEngine::normalize(link).has_value();
  if (!good && !boost::urls::parse_uri(text) && boost::urls::parse_uri_reference(text)) {
    // Resolved against any page of the service, it must be an address the engine can load.
    boost::urls::url resolved;
    const std::string home = "https://" + context.app.serviceHost + context.app.homePath;
    const auto base = boost::urls::parse_uri(home);
    good = boost::urls::resolve(*base, *boost::urls::parse_uri_reference(text), resolved) &&
           WebEngine::normalize(std::string(resolved.buffer())).has_value();
  }
  if (!good) {
    fail(fmt::format(
        "bad link '{}': write an absolute URL, such as https://example.com/help, or one relative "
        "to the page, such as /help or #top",
        text));
  }
  // The text goes back as it was written, not as the resolved trial address: when the command
  // runs, the page on screen may be another than home, and `#top` must then belong to that page.
  return link;
}

// Parses the host into command.text, which the command's run step later hands to the engine.
void unknownHost(Cursor& cursor, Command& command, const ParseContext&) {
  const auto host = cursor.word();
  if (host.empty()) {
    fail("'network unknown-host' needs a host name");
  }
  command.text = std::string(host);
  // Host names do not depend on case, so `Accounts.Velto.Example` and its lower-case form must
  // name one host. The lambda takes an unsigned char because std::tolower is undefined for
  // negative values, which a plain char can hold for bytes outside ASCII.
  std::transform(command.text.begin(), command.text.end(), command.text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  expectEnd(cursor, fmt::format("network unknown-host {}", host));
}

// An error of another domain (`load fail WebKitErrorDomain 102`): its code is a number, and its
// description the platform's generic one.
p::Error domainError(std::string_view domain, std::string_view word) {
  // Names such as `offline` belong to the URL-loading table and are refused here. The domain
  // itself is not checked against a list, so any word followed by a number makes an error:
  // `WebKitErrorDomain 102` gets a description ending in `(WebKitErrorDomain error 102.)`.
  long code = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, code);
  if (word.empty() || ec != std::errc() || ptr != end) {
    fail(fmt::format("'load fail {}' needs a number, such as load fail {} 102", domain, domain));
  }
  return {std::string(domain), code,
          fmt::format("The operation couldn’t be completed. ({} error {}.)", domain, code)};
}

// `load fail CODE` (a URL-loading error) or `load fail DOMAIN CODE`.
void loadFail(Cursor& cursor, Command& command, const ParseContext&) {
  // The first word can be a code or a domain, and only the presence of a second word tells which.
  // Both are therefore read before either is interpreted.
  const auto word = cursor.word();
  if (word.empty()) {
    fail("'load fail' needs an error code, such as -1009 or offline");
  }
  const auto code = cursor.word();
  // With a single word it must be a code, so a domain written alone, as in `load fail
  // WebKitErrorDomain`, is reported by urlError as a bad load error.
  if (code.empty()) {
    command.error = urlError(word);
    expectEnd(cursor, fmt::format("load fail {}", word));
    return;
  }
  // Naming the URL-loading domain explicitly still goes through urlError, which keeps the names
  // and the known descriptions: `load fail NSURLErrorDomain offline` gives the same error as `load
  // fail offline`. domainError would refuse the name.
  command.error = word == p::URLErrorDomain ? urlError(code) : domainError(word, code);
  expectEnd(cursor, fmt::format("load fail {} {}", word, code));
}

void tapForm(Cursor& cursor, Command& command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail("'tap form' needs the URL the form is sent to");
  }
  // The address passes the same check as a tapped link, so a bad one is an error while parsing and
  // not a navigation that goes wrong during the run.
  command.text = linkURL(url, context);
  expectEnd(cursor, fmt::format("tap form {}", url));
}

// Reads the URL and an optional frame word into command.text and command.target. The URL is
// checked before the frame word is read, so a line with both wrong reports the URL.
void tapLink(Cursor& cursor, Command& command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail("'tap link' needs a URL");
  }
  command.text = linkURL(url, context);
  const auto where = cursor.word();
  // A missing word and `main` mean the same, and the target is set in both cases instead of
  // resting on the default of Command.
  if (where == "main" || where.empty()) {
    command.target = LinkTarget::mainFrame;
  } else if (where == "subframe") {
    command.target = LinkTarget::subframe;
  } else if (where == "new-window") {
    command.target = LinkTarget::newWindow;
  } else {
    failChoice("link target", where, {"main", "subframe", "new-window"});
  }
  // An empty word means that the line has already run out, so there is nothing more to check; the
  // check is needed only after a frame word.
  if (!where.empty()) {
    expectEnd(cursor, fmt::format("tap link {} {}", url, where));
  }
}

// Takes the rest of the line and not one word, because a title may hold spaces: `tap alert Try
// again` works without quotes. Nothing can be left over after that, so there is no call to
// expectEnd as in the other parsers.
void tapAlert(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'tap alert' needs a button title, such as \"Try again\"");
  }
  command.text = maybeQuoted(rest, "the button title");
}

// A link in the main frame (by default or by name), in a subframe, or for a new window.
Lines tapLinkLine(ExploreChoices& choose) {
  // Each option carries its own leading space, so the empty one gives a line with no trailing
  // blank. That line and the one with ` main` reach the same target through the two halves of one
  // condition in tapLink. The words must stay among those tapLink accepts, or the explorer would
  // write lines that do not parse.
  return {"tap link " + choose.link() +
          choose.pick(std::array{"", " main", " subframe", " new-window"})};
}

}  // namespace

// Builds the table of this area's commands. In each entry `parse` turns the words after the
// command into fields of Command, and `run` later applies those fields to the simulated device; an
// entry without `parse` takes no arguments. A run step that returns nullopt reports no failure,
// even when the command sets up a failing load, since that is what the scenario asked for. The
// texts beside them feed the help and the reference document, so a change of behaviour has to be
// made in both.
std::vector<CommandSpec> webCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  return {
      {.words = "network offline",
       .usage = "network offline",
       .help = "the device loses its network",
       .run = [](R run, const C&) -> Failure {
         run.device.webEngine().setOnline(false);
         return std::nullopt;
       },
       .section = "network",
       .details = "Loads fail with \"not connected to the Internet\" (-1009).",
       .examples = {"network offline"},
       .explore = {.weight = 13}},
      {.words = "network online",
       .usage = "network online",
       .help = "the device has its network again",
       .run = [](R run, const C&) -> Failure {
         run.device.webEngine().setOnline(true);
         return std::nullopt;
       },
       .section = "network",
       .details = "The network is back.",
       .explore = {.weight = 25}},
      {.words = "network latency",
       .usage = "network latency DURATION",
       .help = "time a page load takes to commit or fail",
       .parse = [](Cursor& c, C& cmd, P) { cmd.duration = durationArgument(c, "network latency"); },
       .run = [](R run, const C& cmd) -> Failure {
         run.device.webEngine().setLatency(cmd.duration);
         return std::nullopt;
       },
       .section = "network",
       .details = "Time from a load's start to its commit or failure (default 200 ms).",
       .examples = {"network latency 2s"},
       .explore = {.weight = 13,
                   .forms = {"network latency 0ms", "network latency 200ms",
                             "network latency 2s"}}},
      {.words = "network unknown-host",
       .usage = "network unknown-host HOST",
       .help = "HOST no longer resolves",
       .parse = unknownHost,
       .run = [](R run, const C& cmd) -> Failure {
         // unknownHost has already put the name in lower case, so the engine is given one spelling
         // whatever the scenario wrote.
         run.device.webEngine().makeHostUnresolvable(cmd.text);
         return std::nullopt;
       },
       .section = "network",
       .details = "HOST no longer resolves: loads fail with \"cannot find host\" (-1003).",
       .examples = {"network unknown-host accounts.velto.example"},
       // Seldom the service's own host: the app is then left without its page.
       .explore = {.weight = 13,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     return {"network unknown-host " + (choose.chance(90)
                                                            ? std::string("elsewhere.example")
                                                            : choose.app().serviceHost)};
                   }}},
      {.words = "load fail",
       .usage = "load fail [DOMAIN] CODE",
       .help = "the next page load fails with this URL error (-1009, offline, timed-out…), or with "
               "CODE of DOMAIN (WebKitErrorDomain 102)",
       .parse = loadFail,
       .run = [](R run, const C& cmd) -> Failure {
         // The error is complete by now, with domain, code and description, so this step need not
         // know which of the two forms was written.
         run.device.webEngine().failNextLoad(cmd.error);
         return std::nullopt;
       },
       .section = "network",
       .forms = {{"load fail CODE",
                  "The next load that reaches the network fails with this URL-loading error "
                  "(domain `NSURLErrorDomain`). CODE is a number or a name: `cancelled` -999, "
                  "`timed-out` -1001, `cannot-find-host` -1003, `cannot-connect` -1004, "
                  "`connection-lost` -1005, `offline` -1009, `secure-connection-failed` -1200."},
                 {"load fail DOMAIN CODE",
                  "The same with an error of another domain, such as the web engine's own: `load "
                  "fail WebKitErrorDomain 102`. CODE is a number (for `NSURLErrorDomain`, a name "
                  "too)."}},
       .examples = {"load fail -1001", "load fail WebKitErrorDomain 102"},
       .explore = {.weight = 13,
                   .forms = {"load fail cancelled", "load fail timed-out", "load fail -1009",
                             "load fail secure-connection-failed",
                             "load fail WebKitErrorDomain 102"}}},
      {.words = "web crash",
       .usage = "web crash",
       .help = "the web content process ends",
       .run = [](R run, const C&) -> Failure {
         run.device.webEngine().terminateContentProcess();
         return std::nullopt;
       },
       .section = "network",
       .details = "The web content process ends: every page is dropped and the app is told once "
                  "per web view.",
       .examples = {"web crash"},
       .explore = {.weight = 13}},
      {.words = "tap link",
       .usage = "tap link URL [main|subframe|new-window]",
       .help = "the user taps a link in the page (absolute, or relative to the page: /help, #top)",
       .parse = tapLink,
       .run = [](R run, const C& cmd) -> Failure {
         // cmd.text may still be relative here, as linkURL leaves it; the engine resolves it
         // against the page shown at this moment.
         run.device.webEngine().tapLink(cmd.text, cmd.target);
         return std::nullopt;
       },
       .section = "taps",
       .details = "The user taps a link in the page: in the main frame (default), in a subframe, "
                  "or one that asks for a new window. URL is absolute "
                  "(`https://elsewhere.example/help`, `mailto:…`) or relative to the page shown "
                  "(`/help`, `#top`, `//host/path`), which the page resolves as a browser does; "
                  "anything else (`://x`) is an error of its line, since no page holds a link to "
                  "nowhere.",
       .examples = {"tap link https://elsewhere.example/help new-window"},
       .explore = {.weight = 21, .lines = tapLinkLine}},
      {.words = "tap form",
       .usage = "tap form URL",
       .help = "the user submits a form in the page that is sent to URL (a form-submission "
               "navigation)",
       .parse = tapForm,
       .run = [](R run, const C& cmd) -> Failure {
         // A form goes through navigate and not tapLink because the app must see the type
         // formSubmitted. The frame is given as a constant, since tapForm never sets cmd.target.
         run.device.webEngine().navigate(cmd.text, p::NavigationType::formSubmitted,
                                         LinkTarget::mainFrame);
         return std::nullopt;
       },
       .section = "taps",
       .details = "The user submits a form in the page that is sent to URL (absolute or "
                  "relative, as for `tap link`): a main-frame navigation of type "
                  "`formSubmitted(1)`, traced as `page navigates`.",
       .examples = {"tap form /search"},
       .explore = {.weight = 4,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     // Links made for `tap link` serve here too, because both parsers check their
                     // address with linkURL.
                     return {"tap form " + choose.link()};
                   }}},
      {.words = "tap alert",
       .usage = "tap alert \"TITLE\"",
       .help = "the user taps a button of the alert on screen",
       .parse = tapAlert,
       .run = [](R run, const C& cmd) -> Failure {
         // The title comes from maybeQuoted, so `tap alert Cancel` and `tap alert "Cancel"` ask
         // for the same button.
         run.device.interface().tapAlertButton(cmd.text);
         return std::nullopt;
       },
       .section = "taps",
       .details = "The user taps the button with this title on the alert on screen (the quotes "
                  "may be left out).",
       .examples = {R"(tap alert "Try again")"},
       .explore = {.weight = 25, .forms = {R"(tap alert "Try again")", "tap alert Cancel"}}},
  };
}

}  // namespace velto::sim::scenario
