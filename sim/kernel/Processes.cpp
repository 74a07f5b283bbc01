/*
 * Moves each app process through launch, foreground and end, keeping state, delegate, exit hooks
 * and safety flag in step. A launch sets the state, makes the delegate and calls it, then
 * announces a foreground start; termination logs its reason and goes through the same ending as
 * the end of the run. Ending leaves the record in place with a fresh flag, so the package can be
 * launched again.
 */
#include "sim/kernel/Processes.h"

#include <algorithm>

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

std::string_view toString(AppState state) {
  switch (state) {
    case AppState::notRunning:
      return "not running";
    case AppState::background:
      return "background";
    case AppState::foreground:
      return "foreground";
    case AppState::terminated:
      return "terminated";
  }
  return "?";
}

std::shared_ptr<SafetyFlag> Process::flag() const {
  std::lock_guard lock(flagMutex_);
  return flag_;
}

Processes::Processes(Kernel& kernel, AppPackage first) : kernel_(kernel) {
  records_.push_back(std::make_unique<Process>(std::move(first)));
  current_.store(records_.front().get());
}

Process& Processes::install(AppPackage package) {
  if (Process* known = find(package.bundleIdentifier)) {
    return *known;
  }
  // Each record is allocated on its own, so references handed out and the current pointer stay
  // valid as the vector grows.
  records_.push_back(std::make_unique<Process>(std::move(package)));
  return *records_.back();
}

Process* Processes::find(std::string_view bundleIdentifier) {
  const auto found = std::find_if(records_.begin(), records_.end(), [&](const auto& record) {
    return record->bundleIdentifier() == bundleIdentifier;
  });
  return found == records_.end() ? nullptr : found->get();
}

void Processes::launch(Process& process, AppState state) {
  if (process.running()) {
    return;
  }
  // Set before the delegate is called, so a launch asked for from inside it returns at the check
  // above.
  process.state_ = state;
  kernel_.log(area::system, Direction::world,
              state == AppState::foreground ? event::system::launchApp
                                            : event::system::launchAppInBackground);
  if (!process.package_.makeDelegate) {
    kernel_.violation(area::system, event::system::noAppToLaunch);
    return;
  }
  if (application_ == nullptr) {
    kernel_.violation(area::system, event::system::noApplicationToHand);
    return;
  }
  process.delegate_ = process.package_.makeDelegate();
  kernel_.log(area::app, Direction::toApp, event::app::didFinishLaunchingWithOptions,
              {{"options", "none"}});
  // Held for the call: the launch may end the process, which drops the record's reference.
  const auto delegate = process.delegate_;
  const bool result = delegate->didFinishLaunchingWithOptions(*application_, {});
  kernel_.log(area::app, Direction::toPlatform, event::app::didFinishLaunchingWithOptionsReturned,
              {{"result", result ? "true" : "false"}});
  if (state == AppState::foreground) {
    kernel_.events().processForeground.publish({process.bundleIdentifier()});
  }
}

void Processes::bringToForeground(Process& process) {
  if (process.state_ != AppState::background) {
    return;
  }
  process.state_ = AppState::foreground;
  kernel_.log(area::system, Direction::world, event::system::appEntersForeground);
  kernel_.events().processForeground.publish({process.bundleIdentifier()});
}

void Processes::terminate(Process& process, std::string_view why) {
  if (!process.running()) {
    return;
  }
  kernel_.log(area::system, Direction::world, event::system::appTerminated,
              {{"why", std::string(why)}});
  end(process);
  // `end` leaves a running process as notRunning; this then marks it terminated.
  process.state_ = AppState::terminated;
}

void Processes::end(Process& process) {
  process.flag()->setNotAlive();
  // As a process's statics go when it exits: the app's objects die first, then the services
  // forget what belonged to the app.
  auto hooks = std::move(process.exitHooks_);
  process.exitHooks_.clear();
  // The hooks were moved out first, so one that adds a hook cannot disturb this loop; with A then
  // B added, B runs first.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    (*it)();
  }
  process.delegate_.reset();
  kernel_.events().processEnded.publish({process.bundleIdentifier(), &process == &current()});
  // A process already terminated keeps that state when `endAll` ends it again.
  if (process.running()) {
    process.state_ = AppState::notRunning;
  }
  // The new flag comes last, so tasks bound to this process by a hook or a subscriber get the flag
  // already down and do nothing.
  std::lock_guard lock(process.flagMutex_);
  process.flag_ = SafetyFlag::create();
}

void Processes::endAll() {
  for (const auto& record : records_) {
    end(*record);
  }
}

}  // namespace velto::sim
