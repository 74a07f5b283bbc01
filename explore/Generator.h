// Random scenario lines over every scenario command: what the user, the push service, the call
// screen, the network and pages do to the phone, good and malformed, with the ids reused so that
// the events meet. Each line parses; a step may be a burst of several.
#pragma once

#include <string>
#include <vector>

#include "explore/Source.h"
#include "platform/ui.h"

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

class Generator {
 public:
  Generator(Source& source, GeneratorSettings settings);

  // How a run starts: mostly the user opens the app and the page signs in, sometimes with a
  // misbehaving page served first, sometimes a push wakes the app instead.
  std::vector<std::string> opening();
  // The lines of one step: usually one command, a burst of pushes or messages sometimes.
  std::vector<std::string> next();

 private:
  std::string id();
  std::string origin();
  std::string duration(bool shortOnly);
  std::string message();
  std::string rawText(std::size_t limit);
  std::string pushPayload();
  std::string pageScript();
  std::string linkURL();
  std::vector<std::string> world();
  std::vector<std::string> calls();
  std::vector<std::string> web();
  std::vector<std::string> page();
  std::vector<std::string> rare();

  Source& source_;
  GeneratorSettings settings_;
};

// Valid UTF-8 made of any bytes: each byte that starts no well-formed sequence becomes '?'.
std::string validUtf8(const std::string& bytes);
// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace velto::explore
