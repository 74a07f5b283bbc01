// The web page: messages it posts to the app, lines of its own script it runs, and what is
// served at an address from now on.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "sim/Device.h"
#include "sim/scenario/Parsing.h"
#include "sim/scenario/Scenario.h"
#include "sim/scenario/commands/Commands.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::scenario {

namespace p = velto::platform;

namespace {

// How long `page eval` waits for the page's answer: an engine on the wall clock may be slow to
// give it, and a page whose code never returns ends the run at its limit first.
constexpr Duration kPageAnswerWait = std::chrono::seconds(10);

// The URL type reads a port in 16 bits, so a larger one would wrap into another port.
bool portTooLarge(std::string_view text) {
  // Text that does not parse or names no port counts as not too large. That is enough for
  // originFrame, which asks only after it has rejected text that is no origin.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_port()) {
    return false;
  }
  const std::string_view digits = parsed->port();
  // Leading zeros do not count towards the size: '0000443' has three significant digits and
  // passes. An empty port or one made only of zeros finds no significant digit and passes too.
  const auto significant = digits.find_first_not_of('0');
  // The digit count is tested first, so std::stoul sees at most five significant digits and cannot
  // overflow. With '70000' the count is 5, the value 70000 is above 65535 and the port is refused;
  // '65535' is accepted.
  return significant != std::string_view::npos &&
         (digits.size() - significant > 5 || std::stoul(std::string(digits)) > 65535);
}

// Builds the sender of a message from an ORIGIN word. The result is marked as the main frame, so a
// caller that wants a subframe has to set that flag afterwards, as frameOptions does.
p::FrameInfo originFrame(std::string_view text) {
  auto url = p::URL::fromString(text);
  // The path is read before the test for a failed parse, so it needs its own fallback. The
  // condition below starts with `!url`, which keeps the later dereferences from being reached
  // without a URL.
  const auto path = url ? url->path() : std::string();
  if (!url || !url->scheme() || !url->host() || url->host()->empty() ||
      (!path.empty() && path != "/") || text.find_first_of("?#") != std::string_view::npos) {
    fail(fmt::format("bad origin '{}': write it as https://host or https://host:port", text));
  }
  // This has to look at the text, because the number in `url` is already cut to 16 bits: 65979
  // would arrive there as 443 and look like an ordinary port.
  if (portTooLarge(text)) {
    fail(fmt::format("bad origin '{}': a port is a number from 0 to 65535", text));
  }
  // An origin written without a port carries port 0.
  return p::FrameInfo{true,
                      p::SecurityOrigin{*url->scheme(), *url->host(), url->port().value_or(0)}};
}

// `[from ORIGIN] [subframe]`, in either order.
void frameOptions(const std::vector<std::string_view>& words, Command& command,
                  const ParseContext& context) {
  // Each option is accepted once. A repeated one no longer matches its own branch and falls
  // through to the errors at the end of the chain.
  bool origin = false;
  bool subframe = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "from" && !origin) {
      // Tested before `++i` steps on to the origin, so a line that ends in 'from' gets this
      // message and does not read past the last word.
      if (i + 1 >= words.size()) {
        fail("'from' needs an origin, such as https://" + context.app.serviceHost);
      }
      // originFrame replaces the whole frame and marks it as the main one. Keeping the flag across
      // the call is what makes 'subframe from ORIGIN' mean the same as 'from ORIGIN subframe'.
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
  // Taken before rest() so that it is the column where the message starts, from which readJson can
  // place an error in the line.
  const auto column = cursor.restOffset();
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail(fmt::format("'{}' needs a message", value ? "page post-value" : "page post"));
  }
  // The default sender goes in first; the options only override it, so a message without options
  // keeps this frame.
  command.frame = defaultPageFrame(context.app);
  // Placeholders get their values only when the line plays, and a bare `${now+30s}` is not JSON.
  // The syntax is therefore checked on the probe, while the payload stored below keeps the text as
  // written.
  const Template whole = makeTemplate(std::string(rest));
  const std::string probe = whole.probe();
  const char first = probe.front();
  // The first character decides how the message ends. JSON marks its own end, so what follows it
  // must be options; bare text has no such mark and is searched for options from the back. With
  // `value` set the message is read as JSON whatever it starts with, so `42` and `null` work.
  if (value || first == '{' || first == '[' || first == '"') {
    // The length is measured on the probe but used to cut `rest`, so the two must agree on
    // offsets: a probe of another length would split the message from its options in the wrong
    // place.
    const auto span = readJson(probe, column, false);
    command.payload = makeTemplate(std::string(rest.substr(0, span.length)));
    // The kind tells post() what to do with the text: `{"type":"register"}` is sent as that text,
    // `"hi"` as the string hi without its quotes, and under page post-value either one as the JSON
    // value itself.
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
    // An option is taken once here as well, and a second one ends the search: `hi subframe
    // subframe` posts 'hi subframe' from a subframe.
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
  // The words are views into `rest`, so the pointer difference is the offset of the first option.
  // Cutting the original text there, and not joining the words again, keeps the spacing inside the
  // message. When no option was found there is no word at `keep`, hence the separate case.
  const auto end =
      keep == all.size() ? rest.size() : static_cast<std::size_t>(all[keep].data() - rest.data());
  command.payload = makeTemplate(std::string(trim(rest.substr(0, end))));
  command.payloadKind = PayloadKind::text;
  // The loop above only found where the options start; frameOptions reads them again, checks the
  // origin and fills in the frame.
  frameOptions({all.begin() + static_cast<std::ptrdiff_t>(keep), all.end()}, command, context);
}

// The address a `page serve` or `page scripted` serves at.
std::string pageURL(Cursor& cursor, std::string_view command, const ParseContext& context) {
  // Takes one word and leaves the cursor behind it, so callers read what follows: a file for page
  // serve, nothing for page scripted and page subframe.
  const auto url = cursor.word();
  if (url.empty()) {
    fail(fmt::format("'{}' needs a URL, such as https://{}{}", command, context.app.serviceHost,
                     context.app.homePath));
  }
  // Normalizing serves only as a check here. The address is returned as written, and that is how
  // it reaches the engine and the messages of the callers.
  if (!WebEngine::normalize(std::string(url))) {
    fail(fmt::format("bad URL '{}': write an absolute URL, such as https://{}{}", url,
                     context.app.serviceHost, context.app.homePath));
  }
  return std::string(url);
}

}  // namespace

// Reads a page's JavaScript, or fails the line with the path that was tried. A relative name is
// taken from `folder`; with an empty `folder` it stays relative to the working folder. It stands
// outside the unnamed namespaces so that other files can link to it.
std::string readPageScript(const std::string& file, std::string_view folder) {
  std::filesystem::path path(file);
  if (path.is_relative() && !folder.empty()) {
    path = std::filesystem::path(folder) / path;
  }
  // A folder opens as a file and reads as empty.
  std::error_code ec;
  // The error code keeps a missing file from throwing here: the test is then false, and opening
  // the file below reports it.
  if (std::filesystem::is_directory(path, ec)) {
    fail(fmt::format("cannot read the page script '{}': it is a folder", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) {
    // An empty file sets the fail bit of `text`, not of `in`, so it gives an empty script and no
    // error.
    text << in.rdbuf();
  }
  if (!in || in.bad()) {
    fail(fmt::format("cannot read the page script '{}'", path.string()));
  }
  return std::string(withoutByteOrderMark(text.str()));
}

namespace {

// The file is read while the line is parsed. The run step only hands the stored text to the
// engine, so a missing file stops the scenario at this line, and a later change on disk has no
// effect on it.
void pageServe(Cursor& cursor, Command& command, const ParseContext& context) {
  command.text = pageURL(cursor, "page serve", context);
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'page serve' needs a URL and a JavaScript file");
  }
  command.file = maybeQuoted(rest, "the file name");
  // Scripts that were already read are looked up by the name as written, before any folder is put
  // in front of it, so the keys of the map must be the names as the scenario spells them. The map
  // is optional; without it, or without an entry, the file is read from disk.
  if (context.scriptsRead != nullptr) {
    if (const auto read = context.scriptsRead->find(command.file);
        read != context.scriptsRead->end()) {
      command.script = read->second;
      return;
    }
  }
  command.script = readPageScript(command.file, context.folder);
}

void pageScripted(Cursor& cursor, Command& command, const ParseContext& context) {
  command.text = pageURL(cursor, "page scripted", context);
  // The URL is the only argument, so a further word, such as a file name meant for page serve, is
  // an error and is not dropped silently.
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
  // The script is stored as a template, so a `${now+30s}` in it counts from the moment the line
  // plays, not from when it was read.
  command.payload = makeTemplate(std::string(rest));
}

// page screenshot FILE: a file whose folder exists and may be written, so that a typo is found
// before anything plays, not after the run.
void pageScreenshot(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'page screenshot' needs a file to write the PNG to, such as phone.png");
  }
  command.file = maybeQuoted(rest, "the file name");
  const std::filesystem::path file(command.file);
  std::error_code error;
  // A name that ends in a slash has no file name part and is refused even when no such folder
  // exists yet. Both folder tests use the error code form, so a path that is not there gives false
  // and does not throw.
  if (!file.has_filename() || std::filesystem::is_directory(file, error)) {
    fail(fmt::format("cannot write a screenshot to '{}': it is a folder; name a file in it",
                     command.file));
  }
  // A bare 'phone.png' has an empty parent path, which is no folder to the test below; '.' stands
  // for the working folder. The scenario's own folder plays no part, unlike for page serve.
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (!std::filesystem::is_directory(folder, error)) {
    fail(fmt::format("cannot write a screenshot to '{}': there is no folder {}", command.file,
                     folder.string()));
  }
  // Asks the system for write permission without creating anything, so checking a scenario leaves
  // no file behind.
  if (::access(folder.c_str(), W_OK) != 0) {
    fail(fmt::format("cannot write a screenshot to '{}': the folder {} cannot be written",
                     command.file, folder.string()));
  }
}

void pageEval(Cursor& cursor, Command& command, const ParseContext&) {
  const auto rest = cursor.rest();
  if (rest.empty()) {
    fail("'page eval' needs a JavaScript expression, such as document.title");
  }
  // The expression is not checked as JavaScript here; a broken one shows only when eval() runs it.
  command.payload = makeTemplate(std::string(rest));
}

// Traces what evaluateInPage found. It returns no Failure for any outcome: an exception in the
// page is an ordinary answer, and only an expression that got no answer is logged, in the failure
// direction.
Failure eval(RunContext& run, const Command& command) {
  // Expanded once, so the trace shows exactly the text that was evaluated, with the placeholders
  // filled in.
  const auto expression = command.payload.expand(run.device.loop().now());
  const auto answer = evaluateInPage(run, expression);
  switch (answer.outcome) {
    case PageValue::Outcome::value:
      run.device.log(area::web, Direction::world, event::web::pageValue,
                     {{"expr", expression}, TraceField::page("value", answer.text)});
      break;
    case PageValue::Outcome::thrown:
      run.device.log(area::web, Direction::world, event::web::pageValue,
                     {{"expr", expression}, TraceField::page("error", answer.text)});
      break;
    case PageValue::Outcome::notRun:
      run.device.log(area::web, Direction::failure, event::web::pageValueNotRead,
                     {{"expr", expression}, {"why", answer.text}});
      break;
  }
  return std::nullopt;
}

Failure screenshot(RunContext& run, const Command& command) {
  auto& backend = run.device.webEngine().backend();
  // Asked before a picture is tried, so an engine that cannot draw leaves an ordinary trace line
  // and the failure direction is kept for a picture that was really attempted.
  if (!backend.drawsPictures()) {
    run.device.log(area::page, Direction::world, event::page::noPicture,
                   {{"why", "the simulated engine draws no picture (use --engine webkit)"}});
    return std::nullopt;
  }
  // The backend returns a reason when it could not take the picture and nothing when it did.
  if (auto why = backend.screenshot(command.file)) {
    run.device.log(area::page, Direction::failure, event::page::screenshotNotTaken,
                   {{"file", command.file}, {"why", *why}});
    return std::nullopt;
  }
  run.device.log(area::page, Direction::world, event::page::screenshot, {{"file", command.file}});
  return std::nullopt;
}

// Runs both page post and page post-value; the payload kind chosen by pageMessage is what tells
// them apart. The placeholders are expanded before any JSON is parsed, since the text may be valid
// JSON only afterwards.
Failure post(RunContext& run, const Command& command) {
  const std::string text = command.payload.expand(run.device.loop().now());
  p::JSONValue body;
  switch (command.payloadKind) {
    case PayloadKind::text:
      body = p::JSONValue(text);
      break;
    case PayloadKind::jsonString:
      // Parsing removes the quotes and escapes: `"{\"type\":"` is posted as the broken text
      // `{"type":`. as_string() relies on pageMessage choosing this kind only for JSON that starts
      // with a quote.
      body = p::JSONValue(expandedJson(text).as_string());
      break;
    case PayloadKind::jsonValue:
      body = expandedJson(text);
      break;
  }
  run.device.webEngine().postMessage(run.app.messageChannelName, std::move(body), command.frame);
  return std::nullopt;
}

// Page messages of every type from every kind of sender, a burst of them, text that is no JSON,
// and bodies around the 512-byte limit once the placeholder is expanded.
Lines explorePost(ExploreChoices& choose) {
  // Of 21 rolls, 2 give a burst, 2 raw text, 2 a body near the size limit and 1 plain words; the
  // remaining 14 give a single ordinary message.
  const auto roll = choose.below(21);
  if (roll < 2) {
    Lines lines;
    for (auto count = 2 + choose.below(3); count > 0; --count) {
      lines.push_back("page post " + choose.message() + choose.sender());
    }
    return lines;
  }
  if (roll < 4) {
    return {"page post " + choose.rawText(choose.chance(20) ? 600 : 40) + choose.sender()};
  }
  if (roll < 6) {
    // The doubled braces are fmt's escapes, so the line holds a literal `${now+30s}` that is
    // expanded only when it plays. The padding starts at 440 characters, to which the id, the keys
    // and the expanded time are added.
    return {fmt::format(R"(page post {{"type":"ring","id":"{}","expires":${{now+30s}},"p":"{}"}})",
                        choose.messageId(), std::string(440 + choose.below(40), 'x'))};
  }
  if (roll < 7) {
    return {"page post not json at all"};
  }
  return {"page post " + choose.message() + choose.sender()};
}

// A misbehaving page served where the app goes, mostly with a tap that loads it.
Lines exploreServe(ExploreChoices& choose) {
  const auto url =
      fmt::format("https://{}{}", choose.app().serviceHost, choose.chance(80) ? "/app" : "/other");
  Lines lines{fmt::format("page serve {} {}", url, choose.pageFile())};
  if (choose.chance(70)) {
    // The tap has to come after the serve line, because a served page is used from the next load
    // on.
    lines.push_back("tap link " + url);
  }
  return lines;
}

}  // namespace

// Asks the page for a value and waits for it, which turns the engine's callback into a plain
// return value. The outcome notRun also covers a page that gave no answer in time, so callers need
// no separate case for that.
PageValue evaluateInPage(RunContext& run, const std::string& expression) {
  // Shared with the answer, which may come after a wait that gave up on it.
  auto answer = std::make_shared<std::optional<PageValue>>();
  // The callback holds its own share of the answer, captured by value. A reference to a local
  // would dangle when the page answers after this function has returned.
  run.device.webEngine().evaluateForTool(expression,
                                         [answer](PageValue value) { *answer = std::move(value); });
  // The simulated engine answers at once; the real one while the wait pumps its events (its
  // script keeps the phone's virtual time from moving meanwhile).
  run.device.time().waitUntil([&] { return answer->has_value(); }, kPageAnswerWait);
  // The answer itself is tested and not how the wait ended, so what counts is whether a value is
  // there now.
  if (!answer->has_value()) {
    return {PageValue::Outcome::notRun, "the page did not answer"};
  }
  return std::move(**answer);
}

std::vector<CommandSpec> pageCommands() {
  using C = Command;
  using P = const ParseContext&;
  using R = RunContext&;
  // In each entry the parse step fills the Command and the run step reads it back, so the two must
  // agree on the fields: `text` holds an address, `file` a file name, `script` the source and
  // `payload` a template to expand at play time. Designated initializers must keep the order in
  // which CommandSpec declares its members.
  return {
      {.words = "page post",
       .usage = "page post MESSAGE [from ORIGIN] [subframe]",
       .help = "a message to the app as if the page posted it (a JSON object is posted as its "
               "text)",
       .parse = [](Cursor& c, C& cmd, P context) { pageMessage(c, cmd, false, context); },
       .run = post,
       .section = "page",
       .details = "Posts MESSAGE as text — what a page normally sends. A JSON object or array is "
                  "posted as its text, exactly as written (after placeholders); a quoted JSON "
                  "string is posted as its unquoted text (the way to send text that is not JSON, "
                  "or that ends with the words `from` or `subframe`); anything else is posted as "
                  "the text of the rest of the line.",
       .examples =
           {R"(page post {"type":"register"})",
            R"(page post {"type":"ring","id":"0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47","expires":${now+30s}})",
            R"(page post {"type":"connected","id":"0c8a4f3e-91d2-4b7a-8e15-6f2d9a0b3c47"} from https://elsewhere.example)",
            R"(page post {"type":"register"} from https://app.velto.example:443 subframe)",
            R"(page post "{\"type\":")"},
       .explore = {.weight = 210, .lines = explorePost}},
      {.words = "page post-value",
       .usage = "page post-value JSON [from ORIGIN] [subframe]",
       .help = "the same, posting the JSON value itself (object, number, …)",
       .parse = [](Cursor& c, C& cmd, P context) { pageMessage(c, cmd, true, context); },
       .run = post,
       .section = "page",
       .details = "Posts the JSON value itself: an object arrives as a dictionary, a number as a "
                  "number.",
       .examples = {R"(page post-value {"type":"register"})"},
       .explore = {.weight = 20,
                   .forms = {R"(page post-value {"type":"register"})", "page post-value 42",
                             R"(page post-value "{\"type\":\"register\"}")",
                             "page post-value [1,2]", "page post-value null"}}},
      {.words = "page subframe",
       .usage = "page subframe URL",
       .help = "the page makes a subframe that loads URL (its posts: page post … from ORIGIN "
               "subframe)",
       .parse = pageSubframe,
       .run = [](R run, const C& cmd) -> Failure {
         // The type `other` marks a navigation that no tap or form caused, which is how an
         // iframe's own load reaches the app.
         run.device.webEngine().navigate(cmd.text, p::NavigationType::other, LinkTarget::subframe);
         return std::nullopt;
       },
       .section = "page",
       .details = "The page makes a subframe (an `iframe`) that loads URL: the app decides on a "
                  "navigation of type `other` with target `subframe`, and the subframe's load is "
                  "traced as `page loaded in a subframe`. What the subframe posts is written "
                  "`page post MESSAGE from ORIGIN subframe`.",
       .examples = {"page subframe https://app.velto.example/widget",
                    R"(page post {"type":"register"} from https://app.velto.example subframe)"},
       .explore = {.weight = 10,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     return {
                         fmt::format("page subframe https://{}/frame", choose.app().serviceHost)};
                   }}},
      {.words = "page run",
       .usage = "page run JS",
       .help = "the page runs a line of its own JavaScript",
       .parse = pageRun,
       .run = [](R run, const C& cmd) -> Failure {
         // The engine traces whether the page could run it.
         run.device.webEngine().runPageScript(cmd.payload.expand(run.device.loop().now()));
         return std::nullopt;
       },
       .section = "page",
       .details = "Runs a line of JavaScript as the page's own code, for pages that offer "
                  "controls (ring a call, hang up). Traced as `page runs script`; when no page is "
                  "loaded, or the page shown has no script of its own, the line had nothing to "
                  "run in and the run fails (`page ✗ page script not run  why=\"no page is "
                  "loaded\"`).",
       .examples = {"page run veltoDemo.hangUp()"},
       .explore = {.weight = 40,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     return {"page run " + choose.pageScript()};
                   }}},
      {.words = "page eval",
       .usage = "page eval EXPR",
       .help = "shows the value of a JavaScript expression in the page shown",
       .parse = pageEval,
       .run = eval,
       .section = "page",
       .details = "Evaluates EXPR in the page shown, in the page's own world (what its own code "
                  "sees), and traces its value: `web • page value  expr=…  value=…`. A string "
                  "is shown quoted, an element as `<tag#id>`, another object as JSON; a promise "
                  "is not waited for. An exception is no page error: the line holds `error=…` "
                  "instead of `value`. The look is the tool's, not the app's: it has no script "
                  "number and no script answer or contract rule sees it. When no page is loaded "
                  "the run fails (`web ✗ page value not read`).",
       .examples = {"page eval document.title",
                    "page eval document.querySelector('#status').textContent"},
       .explore = {.weight = 6,
                   .forms = {"page eval document.title", "page eval 1 + 1",
                             "page eval window.veltoDemo", "page eval nothing.here",
                             "page eval )"}}},
      {.words = "page screenshot",
       .usage = "page screenshot FILE",
       .help = "writes a PNG of what the phone shows to FILE (the real engine)",
       .parse = pageScreenshot,
       .run = screenshot,
       .section = "page",
       .details = "Writes a PNG of the web view to FILE (of the whole phone, call screen and "
                  "alerts included, with `--show`), relative to the working folder. FILE's "
                  "folder must exist and be writable, or the line is an error before anything "
                  "plays; the file is written whole or not at all. Traced as `page screenshot`. "
                  "The simulated engine draws no picture: it traces `page has no picture` and "
                  "the run goes on.",
       .examples = {"page screenshot ringing.png"},
       // The explorer plays on the simulated engine, which writes no file.
       .explore = {.weight = 4, .forms = {"page screenshot phone.png"}}},
      {.words = "page serve",
       .usage = "page serve URL FILE",
       .help = "from now on the JavaScript page in FILE is served at URL (next load)",
       .parse = pageServe,
       .run = [](R run, const C& cmd) -> Failure {
         // `script` is the source that was read at parse time; `file` goes along only as its name.
         run.device.webEngine().servePage(PageSource::script(cmd.text, cmd.script, cmd.file));
         return std::nullopt;
       },
       .section = "page",
       .details = "From now on the JavaScript page in FILE is served at URL (the next load of URL "
                  "gets it; the page shown stays until then). FILE is read when the scenario is "
                  "read, relative to the scenario file's folder (the working folder for the demo "
                  "and `--interactive`); a file that cannot be read is an error of that line. The "
                  "timeline names FILE as written. The real engine gets an HTML page at URL that "
                  "loads the script.",
       .examples = {"page serve https://app.velto.example/app pages/never-answers.js"},
       .explore = {.weight = 20, .lines = exploreServe}},
      {.words = "page scripted",
       .usage = "page scripted URL",
       .help = "from now on a page without script of its own is served at URL (next load)",
       .parse = pageScripted,
       .run = [](R run, const C& cmd) -> Failure {
         run.device.webEngine().servePage(PageSource::scripted(cmd.text));
         return std::nullopt;
       },
       .section = "page",
       .details = "From now on a page without script of its own is served at URL: the "
                  "simulator's stand-in, which answers every script the app runs in it at once "
                  "(asynchronous ones with the Boolean `true`) and never posts anything. The way "
                  "to post every message yourself, with `page post`. On the real engine an HTML "
                  "page without script, whose answers are the stand-in's: each `window.NAME?.(` "
                  "an app's script calls is made a function answering so just before it.",
       .examples = {"page scripted https://app.velto.example/app"},
       .explore = {.weight = 20,
                   .lines = [](ExploreChoices& choose) -> Lines {
                     // Two lines, since serving alone leaves the page shown as it is; the tap is
                     // what loads the new one.
                     return {fmt::format("page scripted https://{}/app", choose.app().serviceHost),
                             "tap link /app"};
                   }}},
  };
}

}  // namespace velto::sim::scenario
