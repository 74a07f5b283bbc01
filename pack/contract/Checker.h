// The bridge contract's checker on one phone: it reads each message a page posts and each push the
// app is handed, holds them against the contract (BridgeRules), and writes a `contract` line for
// every one the contract says the app drops, ignores or reads otherwise than written. What it
// knows of the app's side (the service host, the current call, whether the page has registered,
// a held answer) it reads from the timeline, never from the app, so that it stays a second,
// independent reading of the contract. It is Velto Vavo's, made for the phone by the app's pack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation.h"
#include "platform/web.h"
#include "sim/kernel/AppPack.h"
#include "sim/trace/Trace.h"

namespace velto::sim {
class Kernel;
}

namespace velto::sim::contract {

class Checker final : public ContractChecker {
 public:
  // Follows the messages and pushes the kernel's events announce. `serviceHost` (the profile's)
  // is the host the contract names until the timeline shows the app's own home address.
  Checker(Kernel& kernel, std::string serviceHost);

  // Off, it writes nothing (`--no-contract`).
  void setEnabled(bool enabled) override { enabled_ = enabled; }

  // A message the web engine hands the app's handler, just before the app reads it.
  void messageDelivered(const platform::ScriptMessage& message);
  // A push the push service hands the app, just before the app reads it.
  void pushDelivered(const platform::JSONObject& payload);
  // The app's script has been answered, and the page lacked these functions it calls.
  void scriptAnswered(const std::vector<std::string>& missingGlobals);

  void follow() override;

 private:
  // Catches up with the timeline since the last look.
  void read(const TraceEvent& event);
  void write(std::string finding, TraceFields fields = {});

  Kernel& kernel_;
  std::string defaultServiceHost_;
  bool enabled_ = true;
  std::size_t seen_ = 0;  // trace events read so far
  std::optional<std::string> serviceHost_;
  std::optional<std::string> currentCall_;
  bool registered_ = false;
  bool answerHeld_ = false;
};

}  // namespace velto::sim::contract
