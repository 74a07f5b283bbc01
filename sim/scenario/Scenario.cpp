#include "sim/scenario/Scenario.h"

#include "sim/trace/TraceText.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include <boost/json/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Walks a line word by word; what is left can be taken whole.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : line_(line) {}

  std::string_view word() {
    skipBlanks();
    const auto end = line_.find_first_of(kBlanks, at_);
    const auto stop = end == std::string_view::npos ? line_.size() : end;
    auto out = line_.substr(at_, stop - at_);
    at_ = stop;
    return out;
  }
  std::string_view peekWord() const {
    Cursor copy = *this;
    return copy.word();
  }
  std::string_view rest() {
    skipBlanks();
    auto out = trim(line_.substr(at_));
    at_ = line_.size();
    return out;
  }
  // Where the rest starts in the line (0-based), for column numbers.
  std::size_t restOffset() {
    skipBlanks();
    return at_;
  }
  bool atEnd() {
    skipBlanks();
    return at_ >= line_.size();
  }

 private:
  void skipBlanks() {
    while (at_ < line_.size() && kBlanks.find(line_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }
  std::string_view line_;
  std::size_t at_ = 0;
};

// A failed line: the message travels up as an exception inside this file only.
struct LineError {
  std::string message;
};

[[noreturn]] void fail(std::string message) {
  throw LineError{std::move(message)};
}

std::string join(const std::vector<std::string>& words, std::string_view last = " or ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += i + 1 == words.size() ? std::string(last) : std::string(", ");
    }
    out += words[i];
  }
  return out;
}

// "unknown X 'w'; did you mean 'y'?" or the list of what is allowed.
[[noreturn]] void failChoice(std::string_view what, std::string_view word,
                             const std::vector<std::string>& choices,
                             std::string_view prefix = "") {
  if (auto best = nearest(word, choices)) {
    fail(fmt::format("unknown {} '{}'; did you mean '{}{}'?", what, word, prefix, *best));
  }
  fail(fmt::format("unknown {} '{}'; expected {}", what, word, join(choices)));
}

void expectEnd(Cursor& cursor, std::string_view command) {
  if (!cursor.atEnd()) {
    fail(fmt::format("unexpected '{}' after '{}'", cursor.rest(), command));
  }
}

// A quoted JSON string's text; absent when `text` is not one whole JSON string.
std::optional<std::string> unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') {
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::parser parser;
  const auto used = parser.write_some(text.data(), text.size(), ec);
  if (ec || used != text.size()) {
    return std::nullopt;
  }
  auto value = parser.release();
  if (!value.is_string()) {
    return std::nullopt;
  }
  return std::string(value.as_string());
}

// Text that may be quoted: the quotes keep leading words or blanks that would otherwise be read.
std::string maybeQuoted(std::string_view text, std::string_view what) {
  if (!text.empty() && text.front() == '"') {
    auto unquoted = unquote(text);
    if (!unquoted) {
      fail(fmt::format("{} starts with a quote but is not one quoted string", what));
    }
    return *unquoted;
  }
  return std::string(text);
}

boost::json::parse_options jsonOptions() {
  boost::json::parse_options options;
  options.max_depth = 100000;  // the nesting depth is bounded by the line, as on the platform
  return options;
}

struct JsonSpan {
  std::size_t length = 0;  // of the JSON text, without the blanks after it
  p::JSONValue value;
};

// Reads the JSON value at the start of `probe`. `column` is where `probe` starts on the line.
JsonSpan readJson(std::string_view probe, std::size_t column, bool whole) {
  boost::system::error_code ec;
  boost::json::parser parser(boost::json::storage_ptr(), jsonOptions());
  const auto used = parser.write_some(probe.data(), probe.size(), ec);
  if (ec) {
    fail(fmt::format("malformed JSON payload at column {}: {}", column + 1 + used, ec.message()));
  }
  if (whole && used != probe.size()) {
    fail(fmt::format("unexpected text after the JSON payload at column {}: '{}'", column + 1 + used,
                     probe.substr(used)));
  }
  return JsonSpan{trim(probe.substr(0, used)).size(), parser.release()};
}

Template makeTemplate(std::string text) {
  std::string error;
  auto made = Template::make(std::move(text), &error);
  if (!made) {
    fail(error);
  }
  return *made;
}

Duration durationArgument(Cursor& cursor, std::string_view command) {
  const auto word = cursor.word();
  if (word.empty()) {
    fail(fmt::format("'{}' needs a duration, such as 500ms, 2s or 1.5s", command));
  }
  bool tooLong = false;
  auto duration = parseDuration(word, &tooLong);
  if (tooLong) {
    fail(fmt::format("duration '{}' is too long: at most {}h (100 days)", word,
                     std::chrono::duration_cast<std::chrono::hours>(kLongestDuration).count()));
  }
  if (!duration) {
    fail(fmt::format("bad duration '{}': write a number and a unit, such as 500ms, 2s, 1.5s or 1m",
                     word));
  }
  expectEnd(cursor, fmt::format("{} {}", command, word));
  return *duration;
}

p::FrameInfo originFrame(std::string_view text) {
  auto url = p::URL::fromString(text);
  const auto path = url ? url->path() : std::string();
  if (!url || !url->scheme() || !url->host() || url->host()->empty() ||
      (!path.empty() && path != "/") || text.find_first_of("?#") != std::string_view::npos) {
    fail(fmt::format("bad origin '{}': write it as https://host or https://host:port", text));
  }
  return p::FrameInfo{true,
                      p::SecurityOrigin{*url->scheme(), *url->host(), url->port().value_or(0)}};
}

// `[from ORIGIN] [subframe]`, in either order.
void frameOptions(const std::vector<std::string_view>& words, Command& command) {
  bool origin = false;
  bool subframe = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "from" && !origin) {
      if (i + 1 >= words.size()) {
        fail("'from' needs an origin, such as https://" VELTO_SERVICE_HOST);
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

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  Cursor cursor(text);
  for (auto w = cursor.word(); !w.empty(); w = cursor.word()) {
    out.push_back(w);
  }
  return out;
}

// page post / page post-value: the message, then where it comes from.
void pageMessage(Cursor& cursor, Command& command, bool value) {
  const auto column = cursor.restOffset();
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(fmt::format("'{}' needs a message", value ? "page post-value" : "page post"));
  }
  command.frame = defaultPageFrame();
  const Template whole = makeTemplate(std::string(rest));
  const std::string probe = whole.probe();
  const char first = probe.front();
  if (value || first == '{' || first == '[' || first == '"') {
    const auto span = readJson(probe, column, false);
    command.payload = makeTemplate(std::string(rest.substr(0, span.length)));
    command.payloadKind = value          ? PayloadKind::jsonValue
                          : first == '"' ? PayloadKind::jsonString
                                         : PayloadKind::text;
    frameOptions(words(rest.substr(span.length)), command);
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
  frameOptions({all.begin() + static_cast<std::ptrdiff_t>(keep), all.end()}, command);
}

std::vector<std::uint8_t> hexToken(std::string_view hex) {
  const bool digits =
      std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (hex.empty() || hex.size() % 2 != 0 || !digits) {
    fail(fmt::format("bad token '{}': write hexadecimal digits, two a byte, or 'random'", hex));
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::optional<p::UUID> optionalUUID(Cursor& cursor, std::string_view command) {
  const auto word = cursor.word();
  if (word.empty()) {
    return std::nullopt;
  }
  auto uuid = p::UUID::fromString(word);
  if (!uuid) {
    fail(
        fmt::format("bad call UUID '{}': write 36 characters, such as "
                    "7f0c1e2a-0000-4000-8000-000000000001",
                    word));
  }
  expectEnd(cursor, fmt::format("{} {}", command, word));
  return uuid;
}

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

p::Error urlError(std::string_view word) {
  for (const auto& known : kUrlErrors) {
    if (word == known.name) {
      return {std::string(p::URLErrorDomain), known.code, std::string(known.description)};
    }
  }
  long code = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, code);
  if (word.empty() || ec != std::errc() || ptr != end) {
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
  for (const auto& known : kUrlErrors) {
    if (code == known.code) {
      return {std::string(p::URLErrorDomain), code, std::string(known.description)};
    }
  }
  return {
      std::string(p::URLErrorDomain), code,
      fmt::format("The operation couldn’t be completed. ({} error {}.)", p::URLErrorDomain, code)};
}

// The address a `page serve` or `page scripted` serves at.
std::string pageURL(Cursor& cursor, std::string_view command) {
  const auto url = cursor.word();
  if (url.empty()) {
    fail(fmt::format("'{}' needs a URL, such as https://" VELTO_SERVICE_HOST "/app", command));
  }
  if (!WebEngine::normalize(std::string(url))) {
    fail(fmt::format(
        "bad URL '{}': write an absolute URL, such as https://" VELTO_SERVICE_HOST "/app", url));
  }
  return std::string(url);
}

// The link `tap link` taps: an absolute URL, or one relative to the page (`/help`, `#top`,
// `//host/x`) that the engine resolves against the page's address. A page never holds a link to
// nowhere, so text that is neither is an error of the scenario, not a navigation without a URL.
std::string linkURL(std::string_view text) {
  const std::string link(text);
  bool good = WebEngine::normalize(link).has_value();
  if (!good && !boost::urls::parse_uri(text) && boost::urls::parse_uri_reference(text)) {
    // Resolved against any page of the service, it must be an address the engine can load.
    boost::urls::url resolved;
    const auto base = boost::urls::parse_uri("https://" VELTO_SERVICE_HOST "/app");
    good = boost::urls::resolve(*base, *boost::urls::parse_uri_reference(text), resolved) &&
           WebEngine::normalize(std::string(resolved.buffer())).has_value();
  }
  if (!good) {
    fail(fmt::format(
        "bad link '{}': write an absolute URL, such as https://example.com/help, or one relative "
        "to the page, such as /help or #top",
        text));
  }
  return link;
}

// A page's script, read when the scenario is read so that a missing file costs no half-run.
std::string readScript(const std::string& file, std::string_view folder) {
  std::filesystem::path path(file);
  if (path.is_relative() && !folder.empty()) {
    path = std::filesystem::path(folder) / path;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) {
    text << in.rdbuf();
  }
  if (!in || in.bad()) {
    fail(fmt::format("cannot read the page script '{}'", path.string()));
  }
  return text.str();
}

using Parser = void (*)(Cursor&, Command&);

struct Sub {
  std::string_view name;
  Parser parse;
};

struct Group {
  std::string_view name;
  std::vector<Sub> subs;  // empty: the group's word is the whole command
  Parser parse = nullptr;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> table{
      {"open",
       {{"app",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::openApp;
           expectEnd(c, "open app");
         }}}},
      {"wait",
       {},
       [](Cursor& c, Command& cmd) {
         cmd.op = Op::wait;
         cmd.duration = durationArgument(c, "wait");
       }},
      {"push",
       {{"token",
         [](Cursor& c, Command& cmd) {
           const auto word = c.word();
           if (word.empty()) {
             fail("'push token' needs hexadecimal digits or 'random'");
           }
           if (word == "random") {
             cmd.op = Op::pushRandomToken;
           } else {
             cmd.op = Op::pushToken;
             cmd.token = hexToken(word);
           }
           expectEnd(c, fmt::format("push token {}", word));
         }},
        {"invalidate",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pushInvalidate;
           expectEnd(c, "push invalidate");
         }},
        {"voip",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pushVoIP;
           const auto column = c.restOffset();
           const auto rest = c.rest();
           if (rest.empty()) {
             fail(
                 "'push voip' needs a JSON object, such as "
                 "{\"id\":\"…\",\"expires\":\"${now+30s}\"}");
           }
           cmd.payload = makeTemplate(std::string(rest));
           if (!readJson(cmd.payload.probe(), column, true).value.is_object()) {
             fail("'push voip' needs a JSON object: a push payload is a dictionary");
           }
         }}}},
      {"call",
       {{"answer",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callAnswer;
           cmd.uuid = optionalUUID(c, "call answer");
         }},
        {"decline",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callDecline;
           cmd.uuid = optionalUUID(c, "call decline");
         }},
        {"end",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callEnd;
           cmd.uuid = optionalUUID(c, "call end");
         }},
        {"refuse-next",
         [](Cursor& c, Command& cmd) {
           static const std::map<std::string_view, p::IncomingCallError> reasons{
               {"do-not-disturb", p::IncomingCallError::filteredByDoNotDisturb},
               {"blocked", p::IncomingCallError::filteredByBlockList},
               {"in-use", p::IncomingCallError::callUUIDAlreadyExists},
               {"unknown", p::IncomingCallError::unknown},
               {"unentitled", p::IncomingCallError::unentitled},
           };
           cmd.op = Op::callRefuseNext;
           const auto word = c.word();
           const auto found = reasons.find(word);
           if (found == reasons.end()) {
             const std::vector<std::string> names{"do-not-disturb", "blocked", "in-use", "unknown",
                                                  "unentitled"};
             if (word.empty()) {
               fail(fmt::format("'call refuse-next' needs a reason: {}", join(names)));
             }
             failChoice("refusal reason", word, names);
           }
           cmd.refusal = found->second;
           expectEnd(c, fmt::format("call refuse-next {}", word));
         }},
        {"reset",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callReset;
           expectEnd(c, "call reset");
         }},
        {"action-timeout",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callActionTimeout;
           cmd.duration = durationArgument(c, "call action-timeout");
         }},
        {"latency",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::callLatency;
           cmd.duration = durationArgument(c, "call latency");
         }}}},
      {"audio",
       {{"fail",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::audioFail;
           expectEnd(c, "audio fail");
         }},
        {"ok",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::audioOk;
           expectEnd(c, "audio ok");
         }}}},
      {"network",
       {{"offline",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::networkOffline;
           expectEnd(c, "network offline");
         }},
        {"online",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::networkOnline;
           expectEnd(c, "network online");
         }},
        {"latency",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::networkLatency;
           cmd.duration = durationArgument(c, "network latency");
         }},
        {"unknown-host",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::networkUnknownHost;
           const auto host = c.word();
           if (host.empty()) {
             fail("'network unknown-host' needs a host name");
           }
           cmd.text = std::string(host);
           std::transform(cmd.text.begin(), cmd.text.end(), cmd.text.begin(),
                          [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
           expectEnd(c, fmt::format("network unknown-host {}", host));
         }}}},
      {"load",
       {{"fail",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::loadFail;
           const auto word = c.word();
           if (word.empty()) {
             fail("'load fail' needs an error code, such as -1009 or offline");
           }
           cmd.error = urlError(word);
           expectEnd(c, fmt::format("load fail {}", word));
         }}}},
      {"web",
       {{"crash",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::webCrash;
           expectEnd(c, "web crash");
         }}}},
      {"tap",
       {{"link",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::tapLink;
           const auto url = c.word();
           if (url.empty()) {
             fail("'tap link' needs a URL");
           }
           cmd.text = linkURL(url);
           const auto where = c.word();
           if (where == "main" || where.empty()) {
             cmd.target = LinkTarget::mainFrame;
           } else if (where == "subframe") {
             cmd.target = LinkTarget::subframe;
           } else if (where == "new-window") {
             cmd.target = LinkTarget::newWindow;
           } else {
             failChoice("link target", where, {"main", "subframe", "new-window"});
           }
           if (!where.empty()) {
             expectEnd(c, fmt::format("tap link {} {}", url, where));
           }
         }},
        {"alert",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::tapAlert;
           const auto rest = c.rest();
           if (rest.empty()) {
             fail("'tap alert' needs a button title, such as \"Try again\"");
           }
           cmd.text = maybeQuoted(rest, "the button title");
         }}}},
      {"page",
       {{"post",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pagePost;
           pageMessage(c, cmd, false);
         }},
        {"post-value",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pagePostValue;
           pageMessage(c, cmd, true);
         }},
        {"run",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pageRun;
           const auto rest = c.rest();
           if (rest.empty()) {
             fail("'page run' needs a line of JavaScript");
           }
           cmd.payload = makeTemplate(std::string(rest));
         }},
        {"serve",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pageServe;
           cmd.text = pageURL(c, "page serve");
           const auto rest = c.rest();
           if (rest.empty()) {
             fail("'page serve' needs a URL and a JavaScript file");
           }
           cmd.file = maybeQuoted(rest, "the file name");
         }},
        {"scripted",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::pageScripted;
           cmd.text = pageURL(c, "page scripted");
           expectEnd(c, fmt::format("page scripted {}", cmd.text));
         }}}},
      {"bundle",
       {{"id",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::bundleId;
           const auto rest = c.rest();
           if (rest.empty()) {
             fail("'bundle id' needs an identifier, or 'none'");
           }
           cmd.none = rest == "none";
           if (!cmd.none) {
             cmd.text = maybeQuoted(rest, "the bundle identifier");
           }
         }},
        {"info",
         [](Cursor& c, Command& cmd) {
           cmd.op = Op::bundleInfo;
           const auto key = c.word();
           if (key.empty()) {
             fail("'bundle info' needs a key and a JSON value (or 'none')");
           }
           cmd.text = std::string(key);
           const auto column = c.restOffset();
           const auto rest = c.rest();
           if (rest.empty()) {
             fail(fmt::format("'bundle info {}' needs a JSON value, or 'none'", key));
           }
           cmd.none = rest == "none";
           if (!cmd.none) {
             cmd.value = readJson(rest, column, true).value;
           }
         }}}},
      {"expect",
       {},
       [](Cursor& c, Command& cmd) {
         cmd.op = Op::expect;
         if (c.peekWord() == "no") {
           c.word();
           cmd.op = Op::expectNo;
         }
         const auto rest = c.rest();
         if (rest.empty()) {
           fail(cmd.op == Op::expect ? "'expect' needs the text of a trace line"
                                     : "'expect no' needs the text no trace line may hold");
         }
         cmd.text = maybeQuoted(rest, "the expected text");
         if (cmd.text.empty()) {
           fail("the expected text is empty");
         }
       }},
      {"say",
       {},
       [](Cursor& c, Command& cmd) {
         cmd.op = Op::say;
         const auto rest = c.rest();
         if (rest.empty()) {
           fail("'say' needs the text of a note for the timeline");
         }
         // Quotes keep leading blanks; a note that merely starts with a quoted word is itself.
         cmd.text = unquote(rest).value_or(std::string(rest));
       }},
  };
  return table;
}

}  // namespace

// Template ------------------------------------------------------------------------------------

std::optional<Template> Template::make(std::string text, std::string* error) {
  Template out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 3, "$${") == 0) {
      at += 2;
      continue;
    }
    if (text.compare(at, 2, "${") != 0) {
      continue;
    }
    const auto close = text.find('}', at);
    if (close == std::string::npos) {
      *error = fmt::format("unclosed placeholder '{}'", text.substr(at));
      return std::nullopt;
    }
    const std::string_view inner = std::string_view(text).substr(at + 2, close - at - 2);
    Placeholder part{at, close - at + 1, Duration{}};
    bool good = inner == "now";
    if (!good && inner.size() > 4 && inner.substr(0, 3) == "now" &&
        (inner[3] == '+' || inner[3] == '-')) {
      bool tooLong = false;
      if (auto offset = parseDuration(inner.substr(4), &tooLong)) {
        part.offset = inner[3] == '+' ? *offset : -*offset;
        good = true;
      } else if (tooLong) {
        *error = fmt::format("placeholder '${{{}}}' reaches too far: at most 100 days", inner);
        return std::nullopt;
      }
    }
    if (!good) {
      *error = fmt::format(
          "unknown placeholder '${{{}}}': write ${{now}}, ${{now+30s}} or "
          "${{now-5s}} (and $${{ for a literal ${{)",
          inner);
      return std::nullopt;
    }
    out.parts_.push_back(part);
    at = close;
  }
  out.text_ = std::move(text);
  return out;
}

std::string Template::expand(TimePoint now) const {
  std::string out;
  std::size_t at = 0;
  auto copyLiteral = [&](std::size_t end) {
    for (; at < end; ++at) {
      if (text_.compare(at, 3, "$${") == 0) {
        out += "${";
        at += 2;
      } else {
        out += text_[at];
      }
    }
  };
  for (const auto& part : parts_) {
    copyLiteral(part.begin);
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now + part.offset);
    out += std::to_string(ms.time_since_epoch().count());
    at = part.begin + part.length;
  }
  copyLiteral(text_.size());
  return out;
}

std::string Template::probe() const {
  std::string out = text_;
  for (const auto& part : parts_) {
    out.replace(part.begin, part.length, "1" + std::string(part.length - 1, '0'));
  }
  return out;
}

// Lines ----------------------------------------------------------------------------------------

std::optional<Command> parseLine(std::string_view line, int lineNumber, std::string* error,
                                 std::string_view folder) {
  const auto text = trim(line);
  if (text.empty() || text.front() == '#') {
    return std::nullopt;
  }
  Command command;
  command.line = lineNumber;
  command.source = std::string(text);
  Cursor cursor(text);
  try {
    const auto first = cursor.word();
    const auto& table = groups();
    const auto group =
        std::find_if(table.begin(), table.end(), [&](const Group& g) { return g.name == first; });
    if (group == table.end()) {
      std::vector<std::string> names;
      for (const auto& g : table) {
        names.emplace_back(g.name);
      }
      // A command's second word on its own ("answer") is a likely slip for the whole command.
      for (const auto& g : table) {
        for (const auto& sub : g.subs) {
          if (sub.name == first) {
            fail(fmt::format("unknown command '{}'; did you mean '{} {}'?", first, g.name,
                             sub.name));
          }
        }
      }
      if (auto best = nearest(first, names)) {
        fail(fmt::format("unknown command '{}'; did you mean '{}'?", first, *best));
      }
      fail(fmt::format("unknown command '{}'; the commands start with {}", first, join(names)));
    }
    if (group->subs.empty()) {
      group->parse(cursor, command);
    } else {
      std::vector<std::string> names;
      for (const auto& sub : group->subs) {
        names.emplace_back(sub.name);
      }
      const auto second = cursor.word();
      if (second.empty()) {
        fail(fmt::format("'{}' needs one of: {}", group->name, join(names)));
      }
      const auto sub = std::find_if(group->subs.begin(), group->subs.end(),
                                    [&](const Sub& s) { return s.name == second; });
      if (sub == group->subs.end()) {
        failChoice(fmt::format("'{}' command", group->name), second, names,
                   fmt::format("{} ", group->name));
      }
      sub->parse(cursor, command);
    }
    if (command.op == Op::pageServe) {
      command.script = readScript(command.file, folder);
    }
  } catch (const LineError& e) {
    *error = e.message;
    return std::nullopt;
  }
  return command;
}

std::string ParseError::text() const {
  return fmt::format("{}:{}: {}", file, line, message);
}

ParseResult parse(std::string_view text, std::string name) {
  ParseResult result;
  result.script.name = name;
  const std::string folder = std::filesystem::path(name).parent_path().string();
  int number = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    ++number;
    std::string error;
    if (auto command = parseLine(text.substr(at, stop - at), number, &error, folder)) {
      result.script.commands.push_back(std::move(*command));
    } else if (!error.empty()) {
      result.errors.push_back(ParseError{name, number, std::move(error)});
    }
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return result;
}

// Values ---------------------------------------------------------------------------------------

std::optional<Duration> parseDuration(std::string_view text, bool* tooLong) {
  using namespace std::chrono;
  if (tooLong != nullptr) {
    *tooLong = false;
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Every sum stays within this, so nothing below can overflow.
  const std::int64_t limit = duration_cast<nanoseconds>(kLongestDuration).count();
  bool over = false;
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::int64_t whole = 0;
    std::size_t digits = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      ++digits;
      if (whole <= limit) {
        whole = whole * 10 + (text[at] - '0');
      }
    }
    std::int64_t fraction = 0;
    std::int64_t scale = 1;
    if (at < text.size() && text[at] == '.') {
      ++at;
      std::size_t fractionDigits = 0;
      for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (fractionDigits++ < 9) {
          fraction = fraction * 10 + (text[at] - '0');
          scale *= 10;
        }
      }
      if (fractionDigits == 0) {
        return std::nullopt;
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    std::int64_t unit = 0;
    if (text.compare(at, 2, "ms") == 0) {
      unit = 1'000'000;
      at += 2;
    } else if (text.compare(at, 1, "s") == 0) {
      unit = 1'000'000'000;
      at += 1;
    } else if (text.compare(at, 1, "m") == 0) {
      unit = 60'000'000'000;
      at += 1;
    } else if (text.compare(at, 1, "h") == 0) {
      unit = 3'600'000'000'000;
      at += 1;
    } else {
      return std::nullopt;
    }
    if (over || whole > (limit - total) / unit) {
      over = true;  // the rest is still read, so that a malformed text is told as such
      continue;
    }
    // fraction / scale of a unit, exactly and in range: reduced, the product is at most the
    // least common multiple of unit and scale, which is small.
    const std::int64_t common = std::gcd(unit, scale);
    const std::int64_t part = fraction * (unit / common) / (scale / common);
    total += whole * unit;
    if (part > limit - total) {
      over = true;
      continue;
    }
    total += part;
  }
  if (over) {
    if (tooLong != nullptr) {
      *tooLong = true;
    }
    return std::nullopt;
  }
  return duration_cast<Duration>(nanoseconds(total));
}

std::string formatDuration(Duration duration) {
  return text::duration(duration);
}

std::optional<TimePoint> parseUtcTime(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    if (at + length > text.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  const auto y = number(0, 4);
  const auto mo = number(5, 2);
  const auto d = number(8, 2);
  const auto h = number(11, 2);
  const auto mi = number(14, 2);
  const auto s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !is(4, '-') || !is(7, '-') || !is(10, 'T') ||
      !is(13, ':') || !is(16, ':') || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  // The clock counts nanoseconds from 1970 and reaches only 2262; the margin is for the run.
  if (*y < kEarliestStartYear || *y > kLatestStartYear) {
    return std::nullopt;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok()) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (is(at, '.')) {
    ++at;
    std::int64_t scale = 1'000'000'000;
    const std::size_t begin = at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      scale /= 10;
      fraction += nanoseconds((text[at] - '0') * scale);
    }
    if (at == begin) {
      return std::nullopt;
    }
  }
  if (!is(at, 'Z') || at + 1 != text.size()) {
    return std::nullopt;
  }
  const auto moment = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
  return time_point_cast<Duration>(moment);
}

std::string formatUtcTime(TimePoint moment) {
  using namespace std::chrono;
  const auto day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> time(duration_cast<nanoseconds>(moment - day));
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const auto& candidate : candidates) {
    const auto distance = editDistance(word, candidate);
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // Two edits is a slip; more, or as many as the word is long, is another word.
  if (!best || bestDistance > 2 || bestDistance >= word.size()) {
    return std::nullopt;
  }
  return best;
}

const std::vector<CommandHelp>& commandHelp() {
  static const std::vector<CommandHelp> help{
      {"open app", "the user opens the app (launches it, or brings it to the foreground)"},
      {"wait DURATION", "lets virtual time pass: 500ms, 2s, 1.5s, 1m, 1m30s (at most 2400h)"},
      {"push token HEX|random", "the push service issues a new device token"},
      {"push invalidate", "the push service invalidates the device token"},
      {"push voip JSON", "the push service delivers a VoIP push with this payload"},
      {"call answer [UUID]", "the user taps Answer (the newest ringing call by default)"},
      {"call decline [UUID]",
       "the user taps Decline on a ringing call (the newest ringing call by default)"},
      {"call end [UUID]",
       "the user hangs up a call (the newest by default): End, or Decline while it rings"},
      {"call refuse-next REASON",
       "the system refuses the next new call: do-not-disturb, blocked, in-use, unknown, "
       "unentitled"},
      {"call reset", "the system resets the call provider: every call is gone"},
      {"call action-timeout DURATION", "actions not completed within this time time out"},
      {"call latency DURATION", "time the system takes to answer a new-call report"},
      {"audio fail", "setting up the audio session fails from now on"},
      {"audio ok", "setting up the audio session works again"},
      {"network offline", "the device loses its network"},
      {"network online", "the device has its network again"},
      {"network latency DURATION", "time a page load takes to commit or fail"},
      {"network unknown-host HOST", "HOST no longer resolves"},
      {"load fail CODE",
       "the next page load fails with this URL error (-1009, offline, timed-out…)"},
      {"web crash", "the web content process ends"},
      {"tap link URL [main|subframe|new-window]",
       "the user taps a link in the page (absolute, or relative to the page: /help, #top)"},
      {"tap alert \"TITLE\"", "the user taps a button of the alert on screen"},
      {"page post MESSAGE [from ORIGIN] [subframe]",
       "a message to the app as if the page posted it (a JSON object is posted as its text)"},
      {"page post-value JSON [from ORIGIN] [subframe]",
       "the same, posting the JSON value itself (object, number, …)"},
      {"page run JS", "the page runs a line of its own JavaScript"},
      {"page serve URL FILE",
       "from now on the JavaScript page in FILE is served at URL (next load)"},
      {"page scripted URL",
       "from now on a page without script of its own is served at URL (next load)"},
      {"bundle id TEXT|none", "the app bundle's identifier"},
      {"bundle info KEY JSON|none", "a value of the bundle's information property list"},
      {"expect TEXT", "the next trace line containing TEXT must exist by now"},
      {"expect no TEXT", "no trace line since the last match may contain TEXT"},
      {"say TEXT", "prints TEXT into the timeline, as a heading for what follows"},
  };
  return help;
}

p::FrameInfo defaultPageFrame() {
  return p::FrameInfo{true, p::SecurityOrigin{"https", VELTO_SERVICE_HOST, 0}};
}

}  // namespace velto::sim::scenario
