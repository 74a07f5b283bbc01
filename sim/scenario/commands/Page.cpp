// The web page: messages it posts to the app, lines of its own script it runs, and what is
// served at an address from now on.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>

#include "sim/Device.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

// The URL type reads a port in 16 bits, so a larger one would wrap into another port.
bool portTooLarge(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_port()) {
    return false;
  }
  const std::string_view digits = parsed->port();
  const auto significant = digits.find_first_not_of('0');
  return significant != std::string_view::npos &&
         (digits.size() - significant > 5 || std::stoul(std::string(digits)) > 65535);
}

p::FrameInfo originFrame(std::string_view text) {
  auto url = p::URL::fromString(text);
  const auto path = url ? url->path() : std::string();
  if (!url || !url->scheme() || !url->host() || url->host()->empty() ||
      (!path.empty() && path != "/") || text.find_first_of("?#") != std::string_view::npos) {
    fail(fmt::format("bad origin '{}': write it as https://host or https://host:port", text));
  }
  if (portTooLarge(text)) {
    fail(fmt::format("bad origin '{}': a port is a number from 0 to 65535", text));
  }
  return p::FrameInfo{true,
                      p::SecurityOrigin{*url->scheme(), *url->host(), url->port().value_or(0)}};
}

// `[from ORIGIN] [subframe]`, in either order.
void frameOptions(const std::vector<std::string_view>& words, Command& command,
                  const ParseContext& context) {
  bool origin = false;
  bool subframe = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "from" && !origin) {
      if (i + 1 >= words.size()) {
        fail("'from' needs an origin, such as https://" + context.app.serviceHost);
      }
      const bool main = command.frame.isMainFrame;
      command.frame = originFrame(words[++i]);
      command.frame.isMainFrame = main;
      origin = true;
    } else if (words[i] == "subframe" && !subframe) {
      command.frame.isMainFrame = false;
      subframe = true;
    } else if (auto best = nearest(words[i], {"from", "subframe"})) {
      fail(fmt::format("unexpected '{}' after the message; did you mean '{}'?", words[i], *best));
    } else {
      fail(fmt::format("unexpected '{}' after the message; expected 'from ORIGIN' or 'subframe'",
                       words[i]));
    }
  }
}

// page post / page post-value: the message, then where it comes from.
void pageMessage(Cursor& cursor, Command& command, bool value, const ParseContext& context) {
  const auto column = cursor.restOffset();
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(fmt::format("'{}' needs a message", value ? "page post-value" : "page post"));
  }
  command.frame = defaultPageFrame(context.app);
  const Template whole = makeTemplate(std::string(rest));
  const std::string probe = whole.probe();
  const char first = probe.front();
  if (value || first == '{' || first == '[' || first == '"') {
    const auto span = readJson(probe, column, false);
    command.payload = makeTemplate(std::string(rest.substr(0, span.length)));
    command.payloadKind = value          ? PayloadKind::jsonValue
                          : first == '"' ? PayloadKind::jsonString
                                         : PayloadKind::text;
    frameOptions(words(rest.substr(span.length)), command, context);
    return;
  }
  // Bare text: the options, if any, are the last words.
  auto all = words(rest);
  std::size_t keep = all.size();
  bool origin = false;
  bool subframe = false;
  while (keep > 1) {
    if (all[keep - 1] == "subframe" && !subframe) {
      subframe = true;
      keep -= 1;
    } else if (keep > 2 && all[keep - 2] == "from" && !origin) {
      origin = true;
      keep -= 2;
    } else {
      break;
    }
  }
  const auto end =
      keep == all.size() ? rest.size() : static_cast<std::size_t>(all[keep].data() - rest.data());
  command.payload = makeTemplate(std::string(trim(rest.substr(0, end))));
  command.payloadKind = PayloadKind::text;
  frameOptions({all.begin() + static_cast<std::ptrdiff_t>(keep), all.end()}, command, context);
}

// The address a `page serve` or `page scripted` serves at.
std::string pageURL(Cursor& cursor, std::string_view command, const ParseContext& context) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail(fmt::format("'{}' needs a URL, such as https://{}{}", command, context.app.serviceHost,
                     context.app.homePath));
  }
  if (!WebEngine::normalize(std::string(url))) {
    fail(fmt::format("bad URL '{}': write an absolute URL, such as https://{}{}", url,
                     context.app.serviceHost, context.app.homePath));
  }
  return std::string(url);
}

}  // namespace

std::string readPageScript(const std::string& file, std::string_view folder) {
  std::filesystem::path path(file);
  if (path.is_relative() && !folder.empty()) {
    path = std::filesystem::path(folder) / path;
  }
  // A folder opens as a file and reads as empty.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    fail(fmt::format("cannot read the page script '{}': it is a folder", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) {
    text << in.rdbuf();
  }
  if (!in || in.bad()) {
    fail(fmt::format("cannot read the page script '{}'", path.string()));
  }
  return std::string(withoutByteOrderMark(text.str()));
}

namespace {

void pageServe(Cursor& cursor, Command& command, const ParseContext& context) {
  command.text = pageURL(cursor, "page serve", context);
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'page serve' needs a URL and a JavaScript file");
  }
  command.file = maybeQuoted(rest, "the file name");
  command.script = readPageScript(command.file, context.folder);
}

void pageScripted(Cursor& cursor, Command& command, const ParseContext& context) {
  command.text = pageURL(cursor, "page scripted", context);
  expectEnd(cursor, fmt::format("page scripted {}", command.text));
}

void pageSubframe(Cursor& cursor, Command& command, const ParseContext& context) {
  command.text = pageURL(cursor, "page subframe", context);
  expectEnd(cursor, fmt::format("page subframe {}", command.text));
}

void pageRun(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'page run' needs a line of JavaScript");
  }
  command.payload = makeTemplate(std::string(rest));
}

Failure post(RunContext& run, const Command& command) {
  const std::string text = command.payload.expand(run.device.loop().now());
  p::JSONValue body;
  switch (command.payloadKind) {
    case PayloadKind::text:
      body = p::JSONValue(text);
      break;
    case PayloadKind::jsonString:
      body = p::JSONValue(expandedJson(text).as_string());
      break;
    case PayloadKind::jsonValue:
      body = expandedJson(text);
      break;
  }
  run.device.webEngine().postMessage(run.app.messageChannelName, std::move(body), command.frame);
  return std::nullopt;
}

}  // namespace

std::vector<CommandSpec> pageCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  return {
      {"page post", "page post MESSAGE [from ORIGIN] [subframe]",
       "a message to the app as if the page posted it (a JSON object is posted as its text)",
       [](Cursor& c, C& cmd, P context) { pageMessage(c, cmd, false, context); }, post},
      {"page post-value", "page post-value JSON [from ORIGIN] [subframe]",
       "the same, posting the JSON value itself (object, number, …)",
       [](Cursor& c, C& cmd, P context) { pageMessage(c, cmd, true, context); }, post},
      {"page run", "page run JS", "the page runs a line of its own JavaScript", pageRun,
       [](R run, const C& cmd) -> Failure {
         // The engine traces whether the page could run it.
         run.device.webEngine().runPageScript(cmd.payload.expand(run.device.loop().now()));
         return std::nullopt;
       }},
      {"page subframe", "page subframe URL",
       "the page makes a subframe that loads URL (its posts: page post … from ORIGIN subframe)",
       pageSubframe,
       [](R run, const C& cmd) -> Failure {
         run.device.webEngine().navigate(cmd.text, p::NavigationType::other, LinkTarget::subframe);
         return std::nullopt;
       }},
      {"page serve", "page serve URL FILE",
       "from now on the JavaScript page in FILE is served at URL (next load)", pageServe,
       [](R run, const C& cmd) -> Failure {
         run.device.webEngine().servePage(cmd.text, javaScriptPage(cmd.script, cmd.file),
                                          {"script", cmd.file});
         return std::nullopt;
       }},
      {"page scripted", "page scripted URL",
       "from now on a page without script of its own is served at URL (next load)", pageScripted,
       [](R run, const C& cmd) -> Failure {
         run.device.webEngine().servePage(cmd.text, WebEngine::scriptedPage(),
                                          {"page", "scripted"});
         return std::nullopt;
       }},
  };
}

}  // namespace velto::sim::scenario
