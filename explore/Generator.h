// Random scenario lines over every scenario command: what the user, the push service, the call
// screen, the network and pages do to the phone, good and malformed, with the ids reused so that
// the events meet. Each step is a command drawn from the command tables by its weight, its lines
// made by its entry (`CommandSpec::explore`) from the arguments this generator offers. Each line
// parses; a step may be a burst of several.
#pragma once

#include <string>
#include <vector>

#include "explore/Source.h"
#include "platform/ui.h"
#include "sim/scenario/commands/Commands.h"

namespace velto::explore {

struct GeneratorSettings {
  platform::AppProfile app;
  // Where the misbehaving pages are (explore/pages), as an absolute folder; `page serve` names
  // files in it.
  std::string pagesFolder;
  // Only what reaches the app as page messages, with calls, pushes and web events in between
  // (the fuzzer's page-message target); otherwise every command.
  bool messagesOnly = false;
};

// The misbehaving pages in the pages folder.
const std::vector<std::string>& explorePages();

class Generator final : private sim::scenario::ExploreChoices {
 public:
  Generator(Source& source, GeneratorSettings settings);

  // How a run starts: mostly the user opens the app and the page signs in, sometimes with a
  // misbehaving page served first, sometimes a push wakes the app instead.
  std::vector<std::string> opening();
  // The lines of one step: usually one command, a burst of pushes or messages sometimes.
  std::vector<std::string> next();
  // The lines of one step of this command (an entry of the command tables).
  std::vector<std::string> linesOf(const sim::scenario::CommandSpec& spec);

 private:
  // What the entries draw on (sim/scenario/commands/Commands.h).
  std::size_t below(std::size_t n) override { return source_.below(n); }
  const platform::AppProfile& app() const override { return settings_.app; }
  std::string callUuid() override;
  std::string messageId() override;
  std::string duration(bool shortOnly) override;
  std::string pushPayload() override;
  std::string message() override;
  std::string sender() override;
  std::string rawText(std::size_t limit) override;
  std::string pageScript() override;
  std::string link() override;
  std::string pageFile() override;

  // An entry drawn by weight from `candidates`.
  const sim::scenario::CommandSpec& draw(
      const std::vector<const sim::scenario::CommandSpec*>& candidates, unsigned total);

  Source& source_;
  GeneratorSettings settings_;
  std::vector<const sim::scenario::CommandSpec*> explored_;  // every entry with a weight
  unsigned exploredWeight_ = 0;
  std::vector<const sim::scenario::CommandSpec*> aroundMessages_;  // the fuzzer's, beside posts
  unsigned aroundMessagesWeight_ = 0;
  const sim::scenario::CommandSpec* post_ = nullptr;
};

// Valid UTF-8 made of any bytes: each byte that starts no well-formed sequence becomes '?'.
std::string validUtf8(const std::string& bytes);
// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace velto::explore
