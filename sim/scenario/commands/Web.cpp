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

// One row serves lookups in both directions: urlError finds it by name or by code, so `offline`
// and -1009 give the same error. The views point at string literals, which last as long as the
// program.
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

// Tries the word as a name first, then as a number. A number found in the table gets the
// platform's description, and one that is not gets the generic sentence.
p::Error urlError(std::string_view word) {
  for (const auto& known : kUrlErrors) {
    if (word == known.name) {
      return {std::string(p::URLErrorDomain), known.code, std::string(known.description)};
    }
  }
  // from_chars stops at the first character that does not fit, so ptr must have reached the end of
  // the word: -1009x is refused though it starts with a number. A minus sign is read, a plus sign
  // is not.
  long code = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, code);
  if (word.empty() || ec != std::errc() || ptr != end) {
    // The names are gathered only once the word has failed both as a name and as a number. A near
    // miss of a name gets that name as a suggestion; other words get the whole list.
    std::vector<std::string> names;
    for (const auto& known : kUrlErrors) {
      names.emplace_back(known.name);
    }
    if (auto best = nearest(word, names)) {
      fail(fmt::format("unknown load error '{}'; did you mean '{}'?", word, *best));
    }
    fail(fmt::format("bad load error '{}': write a code such as -1009, or one of {}", word,
                     join(names)));
  }
  // A code written as a number gets the same description as its name would, so the app cannot tell
  // which of the two the scenario used.
  for (const auto& known : kUrlErrors) {
    if (code == known.code) {
      return {std::string(p::URLErrorDomain), code, std::string(known.description)};
    }
  }
  // A code outside the table is allowed, so a scenario can fail a load with one that has no name
  // here; the domain and the code are put into the sentence.
  return {
      std::string(p::URLErrorDomain), code,
      fmt::format("The operation couldn’t be completed. ({} error {}.)", p::URLErrorDomain, code)};
}

// The link `tap link` taps: an absolute URL, or one relative to the page (`/help`, `#top`,
// `//host/x`) that the engine resolves against the page's address. A page never holds a link to
// nowhere, so text that is neither is an error of the scenario, not a navigation without a URL.
std::string linkURL(std::string_view text, const ParseContext& context) {
  const std::string link(text);
  // An address that the engine can normalize by itself is good at once. The second attempt is for
  // relative text alone: an absolute URI that failed here also parses with parse_uri, and so stays
  // bad.
  bool good = WebEngine::normalize(link).has_value();
  if (!good && !boost::urls::parse_uri(text) && boost::urls::parse_uri_reference(text)) {
    // Resolved against any page of the service, it must be an address the engine can load.
    boost::urls::url resolved;
    // The host and the path are joined as they are, so homePath has to bring its own leading
    // slash. The result must parse as a URI, because base is dereferenced below without a test.
    const std::string home = "https://" + context.app.serviceHost + context.app.homePath;
    const auto base = boost::urls::parse_uri(home);
    // The order matters: resolve fills resolved, and only if it succeeds does normalize read it.
    // Against the home page, /help replaces the path, #top keeps it and adds a fragment, and
    // //host/x replaces the host as well.
    good = boost::urls::resolve(*base, *boost::urls::parse_uri_reference(text), resolved) &&
           WebEngine::normalize(std::string(resolved.buffer())).has_value();
  }
  if (!good) {
    fail(fmt::format(
        "bad link '{}': write an absolute URL, such as https://example.com/help, or one relative "
        "to the page, such as /help or #top",
        text));
  }
  // The resolved address served the check and is dropped. The page on screen when the step runs
  // may be another than the home page, so the link must stay relative until then.
  return link;
}

void unknownHost(Cursor& cursor, Command& command, const ParseContext&) {
  const auto host = cursor.word();
  if (host.empty()) {
    fail("'network unknown-host' needs a host name");
  }
  command.text = std::string(host);
  // Host names do not depend on case, so Example.COM is stored as example.com and the engine gets
  // one spelling. The unsigned char keeps std::tolower defined for characters outside ASCII. The
  // error text below still shows the host as typed.
  std::transform(command.text.begin(), command.text.end(), command.text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  expectEnd(cursor, fmt::format("network unknown-host {}", host));
}

// An error of another domain (`load fail WebKitErrorDomain 102`): its code is a number, and its
// description the platform's generic one.
p::Error domainError(std::string_view domain, std::string_view word) {
  // Names such as `offline` are not looked up here, because they belong to the URL-loading domain;
  // the whole word must be a number. WebKitErrorDomain with 102 gives a description ending in
  // (WebKitErrorDomain error 102.).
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
  const auto word = cursor.word();
  if (word.empty()) {
    fail("'load fail' needs an error code, such as -1009 or offline");
  }
  // Whether there is a second word decides what the first one means: alone it is a code or a name
  // of a URL-loading error, otherwise it is a domain and the second word is the code.
  const auto code = cursor.word();
  if (code.empty()) {
    command.error = urlError(word);
    expectEnd(cursor, fmt::format("load fail {}", word));
    return;
  }
  // The URL-loading domain may also be written out. It goes through urlError, so names and the
  // platform's descriptions work there as they do in the short form; through domainError,
  // `offline` would be refused and -1009 would get the generic sentence.
  command.error = word == p::URLErrorDomain ? urlError(code) : domainError(word, code);
  expectEnd(cursor, fmt::format("load fail {} {}", word, code));
}

void tapForm(Cursor& cursor, Command& command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail("'tap form' needs the URL the form is sent to");
  }
  // The same check as for a link, so a form may also be sent to an address relative to the page.
  command.text = linkURL(url, context);
  expectEnd(cursor, fmt::format("tap form {}", url));
}

void tapLink(Cursor& cursor, Command& command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail("'tap link' needs a URL");
  }
  command.text = linkURL(url, context);
  // The target is optional, and a link without one opens in the main frame. An unknown word is an
  // error rather than a silent main-frame tap, so a misspelt `subframe` cannot change what the
  // scenario tests.
  const auto where = cursor.word();
  if (where == "main" || where.empty()) {
    command.target = LinkTarget::mainFrame;
  } else if (where == "subframe") {
    command.target = LinkTarget::subframe;
  } else if (where == "new-window") {
    command.target = LinkTarget::newWindow;
  } else {
    failChoice("link target", where, {"main", "subframe", "new-window"});
  }
  // When no target was given, the cursor had no further word, so there is nothing left over to
  // refuse.
  if (!where.empty()) {
    expectEnd(cursor, fmt::format("tap link {} {}", url, where));
  }
}

void tapAlert(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'tap alert' needs a button title, such as \"Try again\"");
  }
  // Just the form of the title is settled here. Which alert is on screen, and which buttons it
  // has, is known when the step runs, so the title is matched then.
  command.text = maybeQuoted(rest, "the button title");
}

}  // namespace

std::vector<CommandSpec> webCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  // Rows with nullptr take no arguments. The steps return std::nullopt whatever the app makes of
  // them: they change the world around the app, and it is for the scenario's `expect` lines to
  // test what followed.
  return {
      {"network offline", "network offline", "the device loses its network", nullptr,
       [](R run, const C&) -> Failure {
         run.device.webEngine().setOnline(false);
         return std::nullopt;
       }},
      {"network online", "network online", "the device has its network again", nullptr,
       [](R run, const C&) -> Failure {
         run.device.webEngine().setOnline(true);
         return std::nullopt;
       }},
      {"network latency", "network latency DURATION", "time a page load takes to commit or fail",
       [](Cursor& c, C& cmd, P) { cmd.duration = durationArgument(c, "network latency"); },
       [](R run, const C& cmd) -> Failure {
         run.device.webEngine().setLatency(cmd.duration);
         return std::nullopt;
       }},
      {"network unknown-host", "network unknown-host HOST", "HOST no longer resolves", unknownHost,
       [](R run, const C& cmd) -> Failure {
         run.device.webEngine().makeHostUnresolvable(cmd.text);
         return std::nullopt;
       }},
      {"load fail", "load fail [DOMAIN] CODE",
       "the next page load fails with this URL error (-1009, offline, timed-out…), or with "
       "CODE of DOMAIN (WebKitErrorDomain 102)",
       loadFail,
       [](R run, const C& cmd) -> Failure {
         // loadFail has already built the whole error, with domain, code and description, so a bad
         // code is reported at its line and not once the run is under way.
         run.device.webEngine().failNextLoad(cmd.error);
         return std::nullopt;
       }},
      {"web crash", "web crash", "the web content process ends", nullptr,
       [](R run, const C&) -> Failure {
         run.device.webEngine().terminateContentProcess();
         return std::nullopt;
       }},
      {"tap link", "tap link URL [main|subframe|new-window]",
       "the user taps a link in the page (absolute, or relative to the page: /help, #top)", tapLink,
       [](R run, const C& cmd) -> Failure {
         // The target is set on each path through tapLink that succeeds, so it does not depend on
         // the default in Command.
         run.device.webEngine().tapLink(cmd.text, cmd.target);
         return std::nullopt;
       }},
      {"tap form", "tap form URL",
       "the user submits a form in the page that is sent to URL (a form-submission navigation)",
       tapForm,
       [](R run, const C& cmd) -> Failure {
         // Uses the same call as `page subframe`, but as a form submission and in the main frame,
         // so the app sees another navigation type than for that command.
         run.device.webEngine().navigate(cmd.text, p::NavigationType::formSubmitted,
                                         LinkTarget::mainFrame);
         return std::nullopt;
       }},
      {"tap alert", "tap alert \"TITLE\"", "the user taps a button of the alert on screen",
       tapAlert,
       [](R run, const C& cmd) -> Failure {
         run.device.interface().tapAlertButton(cmd.text);
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
