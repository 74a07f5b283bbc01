// The system call screen on the simulated phone: the calls the app reported, what the user does on
// the screen, and the system's own reset, time-outs and refusals.
// Its rooms: CallScreen.cpp (the calls, the user's taps, reset, the process's end),
// CallProvider.cpp (the app's provider, callbacks to its delegate), CallReport.cpp (new-call
// reports and their completion), CallActions.cpp (actions and their time-outs); CallScreenParts.h
// declares what they share.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/calls.h"
#include "sim/foundation/Lifetime.h"
#include "sim/foundation/RunLoop.h"
#include "sim/trace/Trace.h"

namespace velto::sim {

class Kernel;

// A long-lived thread of the system's that runs jobs one after another, beside the main loop
// (CallReport.cpp). Each job is announced to the kernel as system work, so the main thread waits
// for it before its next trace line or task. It sleeps until a job comes.
class SystemThread {
 public:
  explicit SystemThread(Kernel& kernel);
  ~SystemThread();  // finishes the jobs handed over, then ends the thread
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  void run(std::function<void()> job);

 private:
  void loop();

  Kernel& kernel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

enum class SystemCallState {
  ringing,     // on the incoming-call screen
  connecting,  // answered by the user, the answer action not yet fulfilled
  active,      // the answer action was fulfilled
  ended,
};

std::string_view toString(SystemCallState state);

struct SystemCall {
  platform::UUID uuid;
  platform::CallUpdate update;
  SystemCallState state = SystemCallState::ringing;
  std::optional<platform::CallEndedReason> endedReason;  // when the app reported the end
};

struct CallScreenSettings {
  // Time from a new-call report to its completion.
  Duration reportLatency = std::chrono::milliseconds(300);
  // An action not completed within this time is reported to the delegate as timed out.
  Duration actionTimeout = std::chrono::seconds(10);
  // Run report completions on the system's own thread, beside the main loop, as the platform
  // may. The main thread waits for such a completion before its next trace line or task, so that
  // runs stay deterministic.
  bool completionsOnSystemThread = true;
};

class CallScreen {
 public:
  explicit CallScreen(Kernel& kernel);
  ~CallScreen();
  CallScreen(const CallScreen&) = delete;
  CallScreen& operator=(const CallScreen&) = delete;

  // For `System::makeCallProvider`.
  std::shared_ptr<platform::CallProvider> makeProvider(
      const platform::ProviderConfiguration& configuration);

  CallScreenSettings& settings() { return settings_; }
  // The same, as the outside world changes it, traced.
  void setActionTimeout(Duration timeout);
  void setReportLatency(Duration latency);

  // The outside world's side.
  // The next new-call report is refused with this code.
  void refuseNextReport(platform::IncomingCallError code);
  // The user taps Answer on the ringing call (the newest one when `uuid` is absent). False when
  // there is no such ringing call; the attempt is traced either way.
  bool userAnswers(std::optional<platform::UUID> uuid = std::nullopt);
  // The user hangs up a call that has not ended (the newest one when `uuid` is absent): Decline
  // when it rings, End once answered. False when there is no such call; traced either way.
  bool userEnds(std::optional<platform::UUID> uuid = std::nullopt);
  // The user taps Decline on a ringing call (the newest one when `uuid` is absent). A call already
  // answered has no Decline button: false then, or with nothing ringing; traced either way.
  bool userDeclines(std::optional<platform::UUID> uuid = std::nullopt);
  // The system resets the provider: every call it knew is gone.
  void reset();

  // What the system knows, oldest first (ended calls included).
  const std::vector<SystemCall>& calls() const { return calls_; }
  std::optional<SystemCall> call(const platform::UUID& uuid) const;
  // The configuration the app's provider was made with, if it made one.
  std::optional<platform::ProviderConfiguration> configuration() const;
  // New-call reports made so far in this process (each is announced on the kernel's
  // `callReported`, its answer on `callReportAnswered`); both counts start again at zero when the
  // app process ends.
  std::size_t reportCount() const { return reportCount_; }
  // Of those, the ones whose completion has run.
  std::size_t answeredReportCount() const { return answeredReportCount_; }
  // Whether the report numbered `number` (counted from zero, in the order reports were made) has
  // been answered. Reports with other latencies may be answered in another order.
  bool reportAnswered(std::size_t number) const {
    return number < reportCount_ && !unansweredReports_.contains(number);
  }

  // The app process ended (the screen hears it from the kernel): its provider and actions are
  // gone.
  void appTerminated();

  class Provider;
  class Action;

 private:
  friend class Provider;
  friend class Action;

  Kernel& kernel_;
  std::size_t processEnded_;  // the subscription
  CallScreenSettings settings_;
  std::vector<SystemCall> calls_;
  // Indices into `calls_`, so that a long run's reports and taps do not walk every call the
  // system ever knew: the newest call with each identifier, and the calls not seen ended yet
  // (oldest first; an ended one leaves as a search passes it).
  std::map<platform::UUID, std::size_t> newestByUUID_;
  std::vector<std::size_t> unended_;
  std::optional<platform::IncomingCallError> refuseNext_;
  std::size_t reportCount_ = 0;
  std::size_t answeredReportCount_ = 0;
  std::set<std::size_t> unansweredReports_;
  std::weak_ptr<Provider> provider_;
  std::optional<platform::ProviderConfiguration> configuration_;
  // Held, as the platform holds a transaction's actions, until completed or timed out.
  std::vector<std::shared_ptr<Action>> openActions_;

  using Callback = std::function<void(platform::CallProviderDelegate&, platform::CallProvider&)>;
  // Hands `callback` to the provider's delegate through its queue (CallProvider.cpp);
  // `undelivered` runs when the system has nobody to tell. Nothing is delivered for an action
  // voided on its way. `name`, the callback's, is declared in `sim/trace/EventNames.h`: static
  // text, which the queued callback may keep a view of.
  void deliver(std::string_view name, TraceFields fields, Callback callback,
               std::function<void()> undelivered, std::shared_ptr<Action> about = nullptr);
  void nobodyToTell(std::string_view name, TraceFields fields);
  // Tracks a new action and arms its time-out (CallActions.cpp, with `timeOut` and `endAll`).
  void open(const std::shared_ptr<Action>& action);
  void timeOut(const std::weak_ptr<Action>& weak);
  void endCall(std::size_t index);
  // The user's tap that found no call to act on.
  void nothingToTap(std::string_view button, const std::optional<platform::UUID>& uuid,
                    std::string_view result);
  // The user's tap on `button` that hangs up the call at `index`: an end action for the app.
  void tapEnd(std::size_t index, std::string_view button);
  // Ends every call not ended yet and voids every open action; returns how many calls ended.
  std::size_t endAll(std::string_view why);

  // A new-call report from the app (CallReport.cpp): traced and settled at once, answered later.
  void report(const platform::UUID& uuid, const platform::CallUpdate& update,
              std::function<void(std::optional<platform::Error>)> completion);
  // Adds the call, or says why the system refuses it.
  std::optional<platform::Error> admit(const platform::UUID& uuid,
                                       const platform::CallUpdate& update);
  // The newest call not ended that matches.
  template <class Matches>
  std::optional<std::size_t> newestUnended(Matches matches);
  void answerReport(std::size_t number, const platform::UUID& uuid,
                    const std::optional<platform::Error>& error,
                    const std::function<void(std::optional<platform::Error>)>& completion);

  // `task`, dropped once the screen, or the app process it was made in, is gone.
  template <class Task>
  auto forApp(Task task) const;

  // Started with the first completion it runs.
  std::unique_ptr<SystemThread> systemThread_;

  // Providers, actions and queued tasks outlive the screen only as far as this says. Last, so
  // that it goes first.
  Lifetime lifetime_;
};

template <class Matches>
std::optional<std::size_t> CallScreen::newestUnended(Matches matches) {
  for (std::size_t i = unended_.size(); i-- > 0;) {
    const auto index = unended_[i];
    if (calls_[index].state == SystemCallState::ended) {
      unended_.erase(unended_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (matches(calls_[index])) {
      return index;
    }
  }
  return std::nullopt;
}

// The call most recently reported that matches, if any.
template <class Matches>
std::optional<std::size_t> newestCall(const std::vector<SystemCall>& calls, Matches matches) {
  for (std::size_t i = calls.size(); i-- > 0;) {
    if (matches(calls[i])) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace velto::sim
