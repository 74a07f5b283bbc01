// The bridge contract's checker on one phone: it reads each message a page posts and each push the
// app is handed, holds them against the contract (BridgeRules), and writes a `contract` line for
// every one the contract says the app drops, ignores or reads otherwise than written. What it
// knows of the app's side (the service host, the current call, whether the page has registered,
// a held answer) it reads from the timeline, never from the app, so that it stays a second,
// independent reading of the contract.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/web.h"
#include "sim/trace/Trace.h"

namespace velto::sim {
class Kernel;
}

namespace velto::sim::contract {

// The host the contract names by default, until the timeline shows the app's own home address.
inline constexpr std::string_view kDefaultServiceHost = "app.velto.example";

class Checker {
 public:
  // Follows the messages and pushes the kernel's events announce.
  explicit Checker(Kernel& kernel);

  // Off, it writes nothing (`--no-contract`).
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

  // A message the web engine hands the app's handler, just before the app reads it.
  void messageDelivered(const platform::ScriptMessage& message);
  // A push the push service hands the app, just before the app reads it.
  void pushDelivered(const platform::JSONObject& payload);

  // Reads the trace lines added since the last time. A run that forgets old lines calls it
  // first, so that nothing is forgotten unread.
  void follow();

 private:
  // Catches up with the timeline since the last look.
  void read(const TraceEvent& event);
  void write(std::string finding, std::vector<TraceField> fields = {});

  Kernel& kernel_;
  bool enabled_ = true;
  std::size_t seen_ = 0;  // trace events read so far
  std::optional<std::string> serviceHost_;
  std::optional<std::string> currentCall_;
  bool registered_ = false;
  bool answerHeld_ = false;
};

// `text` (a timeline) without its contract lines, for comparing with a run that wrote none.
std::string withoutContractLines(std::string_view text);

}  // namespace velto::sim::contract
