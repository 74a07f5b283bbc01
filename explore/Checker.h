// The invariants every explored run must keep, read from the trace as it grows and from the
// simulator's public state (never from the app's own objects):
//   - no platform rule broken (no `!!` line);
//   - once nothing is in flight, the app's current call (the last call it reported as its own and
//     has not reported ended) is the one call the call screen has not ended, or there is none;
//   - every push and every call action is completed exactly once (or timed out, or voided by the
//     system), and none is left open once the run has settled;
//   - the push token, the wake action and the unregister call reach only a page on the service
//     host;
//   - when the app ends a call on its own (deadline, End, reset, time-out, refusal), the page that
//     knew the call (it rang it or was asked to answer it) is told "end" first.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui.h"
#include "sim/Device.h"

namespace velto::explore {

struct Finding {
  std::string invariant;  // which one broke, in a few words
  std::string detail;     // the trace line or state that shows it
};

class Checker {
 public:
  explicit Checker(platform::AppProfile app);

  // Watches the device's trace from now on (the scripts the app runs, with the page they reach).
  void attach(sim::Device& device);
  // After each step: the lines added since the last check, then the state.
  std::optional<Finding> afterStep(sim::Device& device);
  // After the run has settled: nothing may still be open.
  std::optional<Finding> atEnd(sim::Device& device);

 private:
  void onScript(sim::Device& device, const sim::TraceEvent& event);
  void read(const sim::TraceEvent& event);
  void processEnds();
  void callEvent(const sim::TraceEvent& event);
  void webEvent(const sim::TraceEvent& event);
  void reportEnd(const std::string& uuid, const std::string& line);
  void find(std::string invariant, std::string detail);
  std::optional<Finding> agreement(sim::Device& device) const;

  platform::AppProfile app_;
  std::size_t seen_ = 0;
  std::vector<Finding> found_;
  std::optional<std::string> current_;  // the app's current call, as the trace shows it
  std::size_t openPushes_ = 0;
  std::map<std::pair<std::string, std::string>, std::size_t> openActions_;  // (kind, uuid)
  // The last callback into the app, and what it told the page since.
  std::string lastEntry_;
  std::set<std::string> toldEnd_;
  // The calls the page shown knows of, and whether it is the service's page (a message posted
  // with the service's origin while another page is shown comes from no page that could know).
  std::set<std::string> known_;
  bool servicePageShown_ = false;
};

// The value of a trace event's field, empty when it has none.
std::string field(const sim::TraceEvent& event, std::string_view key);

}  // namespace velto::explore
