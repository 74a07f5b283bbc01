/*
 * Turns the command line into the checked settings of one run, or into an exit status with the
 * reason printed. CLI11 first fills a plain record of the options as typed. The checking step then
 * converts that record into Options group by group and stops at the first problem, so one message
 * is printed however many options are wrong. Each group's reader returns nothing when all is well
 * and an exit status otherwise, having already written its message. Later readers use what earlier
 * ones stored, such as the served origins, the format and the app's profile, so their order
 * matters. Page files are read during this step and can be read again later from the specs kept in
 * Options.
 */
#include "sim/cli/Options.h"

#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string_view>

#include "sim/cli/EngineModule.h"
#include "sim/cli/Files.h"
#include "sim/cli/Report.h"
#include "sim/jsc/js/JsPage.h"
#include "sim/kernel/AppPack.h"
#include "sim/scenario/Scenario.h"
#include "sim/web/WebEngine.h"

namespace velto::sim::cli {

namespace sc = velto::sim::scenario;

namespace {

// The exit statuses promised at the end are a contract with scripts and CI. Status 2 is the one
// this code produces, through usageError() and the few places that return 2 themselves, so text
// and code must change together.
constexpr const char* kDescription =
    "velto-vavo: the Velto Vavo app running on a simulated phone.\n"
    "\n"
    "Plays scenarios (what the outside world does: the user, the push service, the call screen,\n"
    "the network, the web page) against the app's real logic on a phone with virtual time, and\n"
    "prints a timeline of everything that crossed the platform boundary, one line per event:\n"
    "\n"
    "  00:02.300  call   →  reportNewIncomingCall  uuid=5d2c8f0e-…  handle=\"Velto Vavo\"\n"
    "  time since boot, area, arrow, event, fields\n"
    "\n"
    "  →   the app called the platform\n"
    "  ←   the platform called the app\n"
    "  •   the outside world acted (the user, the network, the push sender, the page)\n"
    "  !!  a platform rule was broken: the run fails, as the real system would punish the app\n"
    "  ✗   the run fails for another reason: the page threw, a --page was never loaded, time\n"
    "      ran out (--timeout)\n"
    "\n"
    "With no scenario it plays a short built-in demo. A scenario NAME.scenario beside a "
    "NAME.trace\n"
    "is a golden test: its whole timeline must equal that file. The scenario language is in\n"
    "docs/scenarios.md (or type `help` in --interactive).\n"
    "\n"
    "Exit status: 0 when every expectation held and no platform rule was broken, 1 otherwise,\n"
    "2 for a bad command line or scenario.";

// The examples, with the app's own home address in the one that serves a page.
std::string footer(const platform::AppProfile& app) {
  // fmt fills the two adjacent placeholders with the host and the home path, which together form
  // the page's address. A literal brace added to these examples would have to be doubled, or fmt
  // would take it for a placeholder.
  return fmt::format(
      "\nExamples:\n"
      "  velto-vavo                                  play the demo\n"
      "  velto-vavo tests/scenarios/*.scenario       play scenarios, checking their golden traces\n"
      "  velto-vavo --update my.scenario             write my.trace from this run\n"
      "  velto-vavo --format mermaid my.scenario > run.md   a sequence diagram for Markdown\n"
      "  velto-vavo --page https://{}{}=page.js my.scenario\n"
      "  velto-vavo --interactive                    type commands, time follows the wall clock\n",
      app.serviceHost, app.homePath);
}

// The options as written, before they are checked.
struct Written {
  // Values that need more than CLI11's own checks stay text here, so that an error message can
  // quote exactly what was typed and the reader can apply stricter rules than a plain number
  // conversion.
  std::vector<std::string> files;
  std::string formatName = "text";
  std::string seedText = "1";
  // Set after parsing from the option's count, not from its value: `--seed 1` equals the default,
  // yet still counts as given.
  bool seedGiven = false;
  std::string start;
  bool update = false;
  bool interactive = false;
  std::vector<std::string> pages;
  std::string engine = "simulated";
  std::vector<std::string> serves;
  bool network = false;
  // The default goes through the same reader as a typed value. readTimeout() takes a bare number
  // as seconds, so the constant has to count in seconds for this text to mean the same time.
  std::string timeout = std::to_string(sc::kDefaultTimeout.count());
  bool noContract = false;
  bool noSetUp = false;
  std::string junit;
  std::string report;
  std::string shard;
  bool watch = false;
  std::string watchInterval;
  bool realtime = false;
  bool strictWhitespace = false;
  std::string pushEndpoint;
  std::string pushCertificate;
  std::string pushKey;
  std::string pushKeyId;
  // As this is never empty by default, its value cannot tell whether the option was used.
  // readPushEndpoint() asks CLI11 for the count instead.
  std::string pushEnvironment = "production";
  bool show = false;
  bool inspect = false;
  std::string artifacts;
};

// Binds each option to a field of `written` by reference, so the record must outlive the parse.
// Only rules about a single value are stated here, as a fixed set of words; rules between options
// belong to check() and its readers.
void declare(CLI::App& cli, Written& written) {
  // A name without dashes makes this the positional argument, and the vector lets it take any
  // number of files, kept in the order typed.
  cli.add_option("scenario", written.files,
                 "Scenario files to play, one after another, each on a freshly booted phone");
  // The set of words is enforced during the parse, and check() relies on that when it dereferences
  // the parsed format without a test. A word added here must also be known to parseFormat().
  cli.add_option("--format", written.formatName,
                 "Output: text (the timeline, default), jsonl (one JSON object a line) or "
                 "mermaid (a sequence diagram in a Markdown block)")
      ->check(CLI::IsMember({"text", "jsonl", "mermaid"}));
  cli.add_option("--seed", written.seedText,
                 "Seed of everything random on the phone (tokens, UUIDs); the same scenario and "
                 "seed give the same timeline, byte for byte (default 1)")
      ->type_name("N");
  cli.add_option("--start", written.start,
                 "The virtual clock's start, in UTC, such as 2026-03-01T09:00:00Z, in the years "
                 "1970 to 2200 (default 2026-01-01T00:00:00Z)")
      ->type_name("TIME");
  cli.add_flag("--update", written.update,
               "Write each NAME.scenario's timeline to NAME.trace instead of comparing with it");
  cli.add_flag("--no-contract", written.noContract,
               "Leave out the contract lines that say which rule of the bridge a page's message "
               "or a push breaks");
  cli.add_flag("--no-setup", written.noSetUp,
               "With --format mermaid, leave out the calls that make and dress the web view");
  cli.add_option("--junit", written.junit,
                 "Also write each scenario's result to FILE as JUnit XML, for CI")
      ->type_name("FILE");
  cli.add_option("--report", written.report,
                 "Also write the results to DIR as HTML pages a browser opens from the files: "
                 "each scenario's result and time, its timeline and its sequence diagram (DIR "
                 "new or empty)")
      ->type_name("DIR");
  cli.add_option("--shard", written.shard,
                 "I/N: play only the I-th of every N scenario files (1/3 plays the 1st, 4th, "
                 "7th, …), for CI machines that split a suite")
      ->type_name("I/N");
  cli.add_flag("--watch", written.watch,
               "After the run, play it again each time a scenario, a --page file or a file in "
               "a --serve folder changes (Ctrl-C ends)");
  cli.add_option("--watch-interval", written.watchInterval,
                 "How often --watch looks for changes: a duration from 10ms to 1m (default "
                 "300ms)")
      ->type_name("TIME");
  cli.add_flag("--interactive", written.interactive,
               "Read commands from the terminal; virtual time follows the wall clock");
  // A vector option in CLI11 would otherwise go on taking the arguments after it. Without
  // allow_extra_args(false), `--page URL=page.js my.scenario` would swallow the scenario file as a
  // second page; with it, each --page takes one value and is repeated for more.
  cli.add_option("--page", written.pages,
                 "URL=FILE: serve the JavaScript page in FILE at URL (repeatable; the real engine "
                 "gets an HTML page there that loads it); a page at the home address replaces "
                 "the built-in one. Each is named in the timeline's first lines, and one the app "
                 "never loads fails the run")
      ->type_name("URL=FILE")
      ->allow_extra_args(false);
  cli.add_option("--engine", written.engine,
                 "The web view's engine: simulated (default; virtual time, golden timelines) or "
                 "webkit (WebKitGTK, off screen unless --show; its pages run on the phone's "
                 "virtual time too)")
      ->check(CLI::IsMember({"simulated", "webkit"}));
  cli.add_flag("--show", written.show,
               "With --engine webkit, draw the phone in a window: the page, the call screen "
               "when a call rings, alerts and links handed to the system; its buttons are the "
               "user's taps (needs a display)");
  cli.add_flag("--inspect", written.inspect,
               "With --engine webkit, --show with the web inspector, and each run stays open "
               "until the phone's window is closed");
  cli.add_option("--artifacts", written.artifacts,
                 "For each failed scenario (or --interactive session, named interactive), write "
                 "NAME.png (real engine), NAME.dom.html, NAME.console.txt and NAME.trace to DIR "
                 "(made if missing); a second NAME of the run is NAME-2")
      ->type_name("DIR");
  // Takes one value per use for the same reason as --page, so that scenario files may follow it.
  cli.add_option("--serve", written.serves,
                 "ORIGIN=DIR or ORIGIN=http://127.0.0.1:PORT: with --engine webkit, serve a "
                 "folder's files (or a dev server's answers) at an https origin on port 443, with "
                 "no path, such as https://app.velto.example (repeatable); one that no request "
                 "reached fails the run")
      ->type_name("ORIGIN=WHAT")
      ->allow_extra_args(false);
  cli.add_flag("--network", written.network,
               "With --engine webkit, a line for each request the page makes: its method, URL, "
               "status and size");
  cli.add_flag("--realtime", written.realtime,
               "Time follows the wall clock: a wait takes its real time (for the push endpoint, "
               "and on --engine webkit for pages that need real time: workers, media)");
  cli.add_flag("--strict-whitespace", written.strictWhitespace,
               "Blanks in an expected text match only the same blanks (by default a run of "
               "blanks matches any run)");
  cli.add_option("--push-endpoint", written.pushEndpoint,
                 "ADDRESS:PORT: serve the push service's provider protocol (HTTP/2 over TLS) on "
                 "a loopback address, such as 127.0.0.1:0 (0: any free port, named in the "
                 "timeline), so that a backend's own push code can push to the phone; needs time "
                 "on the wall clock (--realtime, --interactive or --engine webkit)")
      ->type_name("ADDRESS:PORT");
  cli.add_option("--push-ca", written.pushCertificate,
                 "With --push-endpoint, write the endpoint's certificate (PEM) to FILE, for the "
                 "client to trust")
      ->type_name("FILE");
  cli.add_option("--push-key", written.pushKey,
                 "With --push-endpoint, the provider's ES256 key (its public key, or the .p8 "
                 "private key file, PEM): provider tokens must be signed by it. Without it, any "
                 "well-formed provider token is taken and the timeline says so")
      ->type_name("FILE");
  cli.add_option("--push-key-id", written.pushKeyId,
                 "The --push-key's key id, which provider tokens must name (default: the ID of a "
                 "file named AuthKey_ID.p8)")
      ->type_name("ID");
  cli.add_option("--push-environment", written.pushEnvironment,
                 "The push service's environment the endpoint plays: production (default) or "
                 "sandbox; a token of the other one is refused, as the real service does")
      ->check(CLI::IsMember({"production", "sandbox"}));
  // Two spellings of one option: both write the same field, and messages about it say --timeout.
  cli.add_option("--timeout,--wall-limit", written.timeout,
                 "How long a scenario may run on the wall clock (with --interactive, each "
                 "command): then it fails, naming what was running, and the next file plays; "
                 "whole seconds or a duration such as 30s or 2m (default 120)")
      ->type_name("TIME");
}

// Why `origin` is not one the real engine can serve: an https origin on the default port, with no
// path, query, fragment or user; absent when it is one. The proxy serves a whole host at 443, so
// anything more would be quietly dropped and the pages would be served elsewhere than written.
std::optional<std::string> originProblem(const std::string& origin,
                                         const platform::AppProfile& app) {
  // The example in the messages is built from the app's own host, so that it fits the app being
  // run.
  const auto example = "https://" + app.serviceHost;
  // parse_uri() wants a scheme, so a bare host such as `app.velto.example` ends here with the
  // general message, as does a URI with no host. The checks below can then count on a host being
  // there.
  const auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return fmt::format("'{}' is not an https origin such as {}", origin, example);
  }
  const auto& url = *parsed;
  auto scheme = std::string(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto bare = "https://" + std::string(url.encoded_host());
  if (scheme != "https") {
    return fmt::format("'{}' is not served: pages are served over https only; write {}", origin,
                       bare);
  }
  if (url.has_userinfo()) {
    return fmt::format("'{}' is not an origin: it names a user; write {}", origin, bare);
  }
  if (url.has_port() && url.port() != "443") {
    return fmt::format(
        "'{}' is not served: the real engine serves https on port 443 only; write {}", origin,
        bare);
  }
  if ((!url.encoded_path().empty() && url.encoded_path() != "/") || url.has_query() ||
      url.has_fragment()) {
    return fmt::format(
        "'{}' is not an origin: an origin has no path; serve the folder at {} (its files keep "
        "their paths)",
        origin, bare);
  }
  return std::nullopt;
}

// Each --serve ORIGIN=WHAT, split and its origin checked; the usage error's status when one is bad.
std::optional<int> readServes(const Written& written, Options& options) {
  // --serve and --network are refused, not ignored, with the simulated engine: a run that dropped
  // them silently would look as if the pages had been served or the requests logged.
  if (!written.serves.empty() && written.engine != "webkit") {
    return usageError("--serve needs --engine webkit");
  }
  if (written.network && written.engine != "webkit") {
    return usageError("--network needs --engine webkit (the simulated engine makes no requests)");
  }
  options.network = written.network;
  for (const auto& spec : written.serves) {
    // An origin holds no `=`; a dev server's address may (in its query).
    const auto equals = spec.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
      return usageError(fmt::format("--serve: '{}' is not ORIGIN=DIR or ORIGIN=URL", spec));
    }
    auto origin = spec.substr(0, equals);
    if (auto problem = originProblem(origin, options.run.app)) {
      return usageError("--serve: " + *problem);
    }
    options.serves.emplace_back(std::move(origin), spec.substr(equals + 1));
  }
  if (written.engine == "webkit") {
    if (written.update) {
      return usageError(
          "--update records golden timelines, which are the simulated engine's; the real "
          "engine's order of work is its own (check its runs with expect within)");
    }
  }
  options.webkit = written.engine == "webkit";
  return std::nullopt;
}

// --show, --inspect and --artifacts; the usage error's status when one cannot work.
std::optional<int> readView(const Written& written, Options& options) {
  // --inspect implies --show, so code that opens the window needs to look at `show` alone. The
  // messages below name --inspect when it was given, even if --show was given too.
  options.inspect = written.inspect;
  options.show = written.show || written.inspect;
  if (options.show) {
    const char* name = written.inspect ? "--inspect" : "--show";
    if (written.engine != "webkit") {
      return usageError(
          fmt::format("{} needs --engine webkit: the simulated engine draws no page", name));
    }
    // An empty DISPLAY is treated like an unset one. Checking here gives one clear line before
    // anything plays, where otherwise the window would fail to open later.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      return usageError(fmt::format(
          "{} needs a display to open the phone's window on, and DISPLAY is not set", name));
    }
  }
  if (!written.artifacts.empty()) {
    // The folder is made now, not at the first failed scenario, so a bad path stops the run before
    // it starts. create_directories() reports no error for a folder that already exists, which is
    // why write access is tested separately.
    std::error_code error;
    std::filesystem::create_directories(written.artifacts, error);
    if (error || !std::filesystem::is_directory(written.artifacts) ||
        ::access(written.artifacts.c_str(), W_OK) != 0) {
      return usageError(
          fmt::format("--artifacts: cannot write into the folder {}", written.artifacts));
    }
    options.artifacts = written.artifacts;
  }
  return std::nullopt;
}

// "HOST:PORT" or "[V6]:PORT"; absent when it is not.
std::optional<std::pair<std::string, std::uint16_t>> splitAddress(const std::string& text) {
  // The last colon separates the port, as an IPv6 host has colons of its own. `[::1]:8443` gives
  // the bracketed host `[::1]`, stripped below to `::1`, and the port 8443.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // Fewer than three characters would mean empty brackets, as in `[]:80`, or a lone `[`.
    if (host.size() < 3 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto digits = std::string_view(text).substr(colon + 1);
  // from_chars() skips no blanks and, for an unsigned type, takes no sign. With the test that all
  // the digits were used, ` 80`, `-1` and `80x` are refused, as is 65536, which would wrap to 0 in
  // 16 bits.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(host, static_cast<std::uint16_t>(port));
}

// The key id a provider's downloaded key file carries in its name: AuthKey_ID.p8.
std::string keyIdOfFile(const std::string& file) {
  const auto name = std::filesystem::path(file).filename().string();
  constexpr std::string_view prefix = "AuthKey_";
  constexpr std::string_view suffix = ".p8";
  // The strict comparison demands at least one character between prefix and suffix. For
  // `keys/AuthKey_ABC123.p8` the name has 17 characters, of which 8 and 3 are fixed, leaving
  // `ABC123`; `AuthKey_.p8` yields an empty id, and the caller then asks for --push-key-id.
  if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
      name.ends_with(suffix)) {
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  }
  return {};
}

// --push-endpoint and its options; the usage error's status when one is bad.
std::optional<int> readPushEndpoint(const Written& written, const CLI::App& cli, Options& options) {
  const bool endpoint = !written.pushEndpoint.empty();
  // These four mean nothing without an endpoint. The count is used because it also sees an option
  // typed with its default value, such as `--push-environment production`. CLI11 throws for a name
  // it does not know, so the names must match those in declare().
  for (const auto* option : {"--push-ca", "--push-key", "--push-key-id", "--push-environment"}) {
    if (!endpoint && cli.count(option) > 0) {
      return usageError(fmt::format("{} goes with --push-endpoint", option));
    }
  }
  if (!endpoint) {
    return std::nullopt;
  }
  if (!written.realtime && !written.interactive && written.engine != "webkit") {
    return usageError(
        "--push-endpoint needs time on the wall clock, as the provider's requests come in real "
        "time: add --realtime (or use --interactive or --engine webkit)");
  }
  const auto address = splitAddress(written.pushEndpoint);
  if (!address) {
    return usageError(fmt::format("--push-endpoint: '{}' is not ADDRESS:PORT, such as 127.0.0.1:0",
                                  written.pushEndpoint));
  }
  // The module now, so that a run it cannot serve stops before anything plays.
  std::string cannot;
  const auto* module = loadPushEndpoint(&cannot);
  if (module == nullptr) {
    // Printed without the pointer to --help that usageError() adds, since the command line itself
    // is in order. The status is the same 2.
    std::cerr << "velto-vavo: --push-endpoint: cannot load the push endpoint (" << cannot << ")\n";
    return 2;
  }
  options.pushEndpointModule = module;
  PushEndpointSettings settings;
  settings.address = address->first;
  settings.port = address->second;
  settings.certificateFile = written.pushCertificate;
  settings.environment = written.pushEnvironment == "sandbox" ? provider::Environment::sandbox
                                                              : provider::Environment::production;
  settings.pushEnvironmentKey = options.run.app.pushEnvironmentKey;
  if (!written.pushKey.empty()) {
    std::string error;
    const auto pem = readFile(written.pushKey, &error);
    if (!pem) {
      return usageError("--push-key: " + error);
    }
    // An id given outright wins over the one in the file's name. Provider tokens name their key by
    // id, so a key without one is refused here.
    const auto keyId = written.pushKeyId.empty() ? keyIdOfFile(written.pushKey) : written.pushKeyId;
    if (keyId.empty()) {
      return usageError(
          "--push-key needs --push-key-id, the key id provider tokens name (or a file named "
          "AuthKey_ID.p8)");
    }
    // The loaded module parses the key, so this has to come after the module is loaded. Without
    // --push-key the field stays unset.
    settings.key = module->readKey(*pem, keyId, &error);
    if (!settings.key) {
      return usageError(fmt::format("--push-key: {}: {}", written.pushKey, error));
    }
  } else if (!written.pushKeyId.empty()) {
    return usageError("--push-key-id goes with --push-key");
  }
  // Stored only once everything about the endpoint has been accepted, so a failed check leaves
  // `pushEndpoint` untouched.
  options.pushEndpoint = std::move(settings);
  return std::nullopt;
}

// --timeout: whole seconds, or a duration as scenarios write one (30s, 2m, 1m30s), from 1 s to a
// day; the usage error's status when it is not.
std::optional<int> readTimeout(const std::string& text, Options& options) {
  constexpr long kLongest = 24 * 60 * 60;
  long seconds = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  std::optional<Duration> limit;
  // A number counts as seconds only if it uses up the whole text. `90` becomes 90 s; in `1m30s`
  // the conversion stops after `1`, so the whole text goes to the scenarios' duration parser,
  // which gives the same 90 s.
  if (!text.empty() && ec == std::errc() && ptr == end) {
    limit = std::chrono::seconds(seconds);
  } else if (!text.empty()) {
    limit = sc::parseDuration(text);
  }
  // One range check covers both spellings. Empty text leaves `limit` unset and fails here too, as
  // do `0`, `-5` and `25h`, the longest being 86400 s.
  if (!limit || *limit < std::chrono::seconds(1) || *limit > std::chrono::seconds(kLongest)) {
    return usageError(fmt::format(
        "--timeout: '{}' is not a time from 1 s to a day: whole seconds (30) or a duration "
        "such as 30s, 2m or 1m30s",
        text));
  }
  options.run.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
  return std::nullopt;
}

// --shard I/N, 1 ≤ I ≤ N; the usage error's status when it is not.
std::optional<int> readShard(const Written& written, Options& options) {
  if (written.shard.empty()) {
    return std::nullopt;
  }
  // Takes digits only, for the whole text: a sign, a blank, a trailing character or an overflow
  // gives no number.
  auto number = [](std::string_view text) -> std::optional<std::size_t> {
    std::size_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
      return std::nullopt;
    }
    return value;
  };
  const std::string_view text = written.shard;
  const auto slash = text.find('/');
  // Without a slash, substr(0, npos) is the whole text and the count is absent, so `2` is refused.
  // `1/2/3` is refused as well, because what follows the first slash, `2/3`, is not a number.
  const auto index = number(text.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : number(text.substr(slash + 1));
  // 1 ≤ I ≤ N also rules out N = 0, so whoever splits the files can divide by the count.
  if (!index || !count || *index < 1 || *index > *count) {
    return usageError(fmt::format(
        "--shard: '{}' is not I/N with 1 ≤ I ≤ N, such as 2/3 (the second of three shards)",
        written.shard));
  }
  if (written.files.empty() || written.interactive) {
    return usageError("--shard splits the scenario files given; give them");
  }
  // The index is kept as typed, counted from 1, not from 0.
  options.shard = std::make_pair(*index, *count);
  return std::nullopt;
}

// A seed as a whole number of 64 bits without a sign: "-1" is refused, not taken as 2^64 - 1.
std::optional<std::uint64_t> parseSeed(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  // An unsigned from_chars() takes no minus sign and reports overflow instead of wrapping:
  // 18446744073709551615 is the largest seed, and one more is refused.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// The error_code overload does not throw. A path that cannot be examined counts as absent, and
// splitPageSpec() then tries its next split.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Each --page URL=FILE, read now; what is wrong with one when it is bad.
std::optional<std::string> loadPages(const std::vector<std::string>& pages, Options& options) {
  // Both lists are built afresh, because reloadPages() runs this again on the same Options and the
  // old pages would otherwise stay beside the new ones. On a failure the lists hold just the pages
  // before the bad one.
  options.given.pages.clear();
  options.run.pages.clear();
  for (const auto& spec : pages) {
    std::string error;
    const auto page = splitPageSpec(spec, fileExists, options.run.app, &error);
    if (!page) {
      return "--page: " + error;
    }
    auto source = readFile(page->file, &error);
    if (!source) {
      return "--page: " + error;
    }
    // The byte order mark is dropped once, before the text goes to both lists, so the two hold the
    // same script.
    std::string script(sc::withoutByteOrderMark(*source));
    options.given.pages.emplace_back(page->url, script);
    auto served = PageSource::script(page->url, script, page->file);
    served.sourceMap = readSourceMapBeside(page->file, script);
    options.run.pages.push_back(std::move(served));
  }
  return std::nullopt;
}

// The same, the usage error's status when one is bad.
std::optional<int> readPages(const std::vector<std::string>& pages, Options& options) {
  // The specs are kept as typed, not as split, so a reload splits them again: which `=` divides
  // URL from file depends on the files that exist at that moment.
  options.pageSpecs = pages;
  if (auto error = loadPages(pages, options)) {
    return usageError(*error);
  }
  for (const auto& page : options.run.pages) {
    options.watched.push_back(page.file);
  }
  return std::nullopt;
}

// --watch and its interval; the usage error's status when they do not go together.
std::optional<int> readWatch(const Written& written, Options& options) {
  if (!written.watch) {
    if (!written.watchInterval.empty()) {
      return usageError("--watch-interval goes with --watch");
    }
    return std::nullopt;
  }
  // --watch needs files that can be played again. --update is refused along with --interactive, as
  // its traces would be rewritten at every change instead of being compared.
  if (written.interactive || written.update || written.files.empty()) {
    return usageError(
        "--watch plays the scenario files given again as they change: give them, and no "
        "--update or --interactive");
  }
  if (!written.watchInterval.empty()) {
    const auto interval = sc::parseDuration(written.watchInterval);
    if (!interval || *interval < std::chrono::milliseconds(10) ||
        *interval > std::chrono::minutes(1)) {
      return usageError(
          fmt::format("--watch-interval: '{}' is not a duration from 10ms to 1m, such as 300ms",
                      written.watchInterval));
    }
    options.watchInterval = std::chrono::duration_cast<std::chrono::milliseconds>(*interval);
  }
  // Reads what readServes() stored, so it must run after it. The page files are already in
  // `watched`, put there by readPages().
  for (const auto& [origin, what] : options.serves) {
    if (!what.starts_with("http://")) {
      options.watched.push_back(what);  // a folder; a dev server watches its own files
    }
  }
  options.watch = true;
  return std::nullopt;
}

// The checked options; the usage error's status when one is bad.
std::optional<int> check(const Written& written, const CLI::App& cli, Options& options) {
  const auto seed = parseSeed(written.seedText);
  if (!seed) {
    return usageError(fmt::format("--seed: '{}' is not a whole number from 0 to {}",
                                  written.seedText, std::numeric_limits<std::uint64_t>::max()));
  }
  // `run` gets the seed in every case, `given` only when the option was typed. --start and the
  // pages are recorded in both in the same way, so the command line's own choices can be told from
  // defaults.
  options.run.seed = *seed;
  if (written.seedGiven) {
    options.given.seed = *seed;
  }
  // Dereferenced without a test: CLI11 has already refused any name outside the set in declare().
  options.run.format = *sc::parseFormat(written.formatName);
  if (!written.junit.empty()) {
    options.junit = written.junit;
  }
  if (!written.report.empty()) {
    if (auto problem = reportFolderProblem(written.report)) {
      std::cerr << "velto-vavo: " << *problem << "\n";
      return 2;
    }
    options.report = written.report;
  }
  if (!written.start.empty()) {
    auto moment = sc::parseUtcTime(written.start);
    if (!moment) {
      return usageError(
          fmt::format("--start: '{}' is not a UTC time from the years {} to {}, such as "
                      "2026-03-01T09:00:00Z",
                      written.start, sc::kEarliestStartYear, sc::kLatestStartYear));
    }
    options.run.start = *moment;
    options.startGiven = true;
    options.given.start = *moment;
  }
  // Each reader returns an optional status, and a value in it means stop, with the message already
  // printed. A new group goes after those whose results it reads.
  if (auto status = readServes(written, options)) {
    return status;
  }
  if (auto status = readView(written, options)) {
    return status;
  }
  if (auto status = readPages(written.pages, options)) {
    return status;
  }
  if (auto status = readWatch(written, options)) {
    return status;
  }
  if (auto status = readShard(written, options)) {
    return status;
  }
  if (auto status = readTimeout(written.timeout, options)) {
    return status;
  }
  if (auto status = readPushEndpoint(written, cli, options)) {
    return status;
  }
  options.run.strictWhitespace = written.strictWhitespace;
  if (written.realtime) {
    if (written.interactive) {
      return usageError("--interactive already follows the wall clock; leave out --realtime");
    }
    if (written.update) {
      return usageError(
          "--update records golden timelines, which need virtual time; leave "
          "out --realtime");
    }
    options.run.realtime = true;
  }
  // --junit and --report are tested through `options`, so this has to stay below the lines that
  // store them.
  if (written.interactive &&
      (!written.files.empty() || written.update || options.junit || options.report)) {
    return usageError(
        "--interactive takes no scenario files, no --update, no --junit and no --report");
  }
  if (!written.interactive && written.update && written.files.empty()) {
    return usageError("--update needs the scenario files whose traces it writes");
  }
  if (written.noContract) {
    if (written.update) {
      return usageError("--update records the contract lines; leave out --no-contract");
    }
    options.contract = false;
    // Wraps any earlier hook instead of replacing it: the capture takes a copy first, and that
    // copy runs before the contract is switched off. A device may have no contract, hence the
    // pointer test.
    options.run.prepare = [earlier = options.run.prepare](Device& device) {
      if (earlier) {
        earlier(device);
      }
      if (auto* contract = device.contract()) {
        contract->setEnabled(false);
      }
    };
  }
  if (written.noSetUp) {
    // Compares the parsed format, so it relies on the format having been set above. The other
    // formats have no diagram to leave the calls out of.
    if (options.run.format != sc::Format::mermaid) {
      return usageError("--no-setup shapes the Mermaid diagram; add --format mermaid");
    }
    options.run.webViewSetUp = false;
  }
  options.files = written.files;
  options.update = written.update;
  options.interactive = written.interactive;
  return std::nullopt;
}

}  // namespace

std::optional<PageSpec> splitPageSpec(const std::string& spec,
                                      const std::function<bool(const std::string&)>& exists,
                                      const platform::AppProfile& app, std::string* error) {
  std::optional<PageSpec> fallback;  // the last split after an address
  std::string badURL;                // the URL part of the last split
  // Stops at index 0, since the URL would be empty there and `equals - 1` would wrap round to the
  // largest index, starting the search again from the end.
  for (auto equals = spec.rfind('='); equals != std::string::npos && equals > 0;
       equals = spec.rfind('=', equals - 1)) {
    PageSpec page{spec.substr(0, equals), spec.substr(equals + 1)};
    if (page.file.empty()) {
      continue;
    }
    if (!WebEngine::pageAddress(page.url)) {
      // Keeps the first URL refused, which comes from the rightmost `=` with a file after it, so
      // the message quotes the longest candidate.
      badURL = badURL.empty() ? page.url : badURL;
      continue;
    }
    if (exists(page.file)) {
      return page;
    }
    if (!fallback) {
      fallback = page;
    }
  }
  if (!fallback && error != nullptr) {
    *error = badURL.empty() ? fmt::format("'{}' is not URL=FILE", spec)
                            : fmt::format(
                                  "'{}' is not an absolute URL with a host, such as "
                                  "https://{}{}",
                                  badURL, app.serviceHost, app.homePath);
  }
  return fallback;
}

// Reads the --page files again from the kept specs. A false result means the reason was printed
// and the page lists may be incomplete, so they should not be played until a later reload
// succeeds.
bool reloadPages(Options& options) {
  if (auto error = loadPages(options.pageSpecs, options)) {
    std::cerr << "velto-vavo: " << *error << "\n";
    return false;
  }
  return true;
}

// The wall clock cut to whole milliseconds: the cast drops the finer part and does not round, so
// 1.2349 s becomes 1.234 s.
TimePoint realNow() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Prints the message and hands back the status, so that a reader can report and stop in one return
// statement. It does not end the process; the 2 travels back through check() to readOptions().
int usageError(const std::string& message) {
  std::cerr << "velto-vavo: " << message << " (see --help)\n";
  return 2;
}

// Returns the options, or nothing with `*status` set to the exit status: 0 after --help or
// --version, 2 after an error. On success `*status` is not written, so the caller should read it
// only when nothing is returned.
std::optional<Options> readOptions(int argc, char** argv, const platform::AppProfile& app,
                                   int* status) {
  // `--version` alone, as CLI11 would print it, without declaring every option first (most of the
  // work such a run would do).
  constexpr std::string_view kVersion = "velto-vavo " PROGRAM_VERSION;
  // Only the exact two-word command takes this path. With anything beside it, --version goes
  // through CLI11, which is given the same text below.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << kVersion << "\n";
    *status = 0;
    return std::nullopt;
  }
  CLI::App cli{kDescription, "velto-vavo"};
  cli.footer(footer(app));
  // The version comes from the build (the project's version), given to this file alone.
  cli.set_version_flag("--version", std::string(kVersion), "Print the version and exit");
  Written written;
  declare(cli, written);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help and --version by throwing too, with a success code. exit() prints the
    // text asked for and returns the status, while real errors get this program's own one-line
    // form.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      *status = cli.exit(error);  // --help, --version
      return std::nullopt;
    }
    std::cerr << "velto-vavo: " << error.what() << " (see --help)\n";
    *status = 2;
    return std::nullopt;
  }
  // Must follow the parse, as the count is zero before it, and precede check(), which reads the
  // flag.
  written.seedGiven = cli.count("--seed") > 0;
  Options options;
  // Set before check(), whose readers use the app's host, its home path and its push environment
  // key.
  options.run.app = app;
  // The app's pack, if one was linked for it: its demo, its pages and its bridge's checker.
  options.run.pack = findPack(app.bundleIdentifier);
  if (auto bad = check(written, cli, options)) {
    *status = *bad;
    return std::nullopt;
  }
  return options;
}

}  // namespace velto::sim::cli
