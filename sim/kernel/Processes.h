// The phone's process table: a record per installed app package, keyed by its bundle identifier,
// and one of them current (the app the phone's single-app face speaks of: `Device::openApp`, the
// main queue, `Kernel::appProcess`). A record holds its package's delegate maker, the running
// process's delegate, state, safety flag and exit hooks. Launching and ending go through the table,
// whoever asks (the user, a push, a broken rule, the end of the run); the services learn of an end
// from `PhoneTopics::processEnded` and of a move to the foreground from `processForeground`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui.h"
#include "sim/foundation/Lifetime.h"

namespace velto::sim {

class Kernel;

enum class AppState { notRunning, background, foreground, terminated };

std::string_view toString(AppState state);

// What an installed app brings: its bundle identifier (empty: none) and the maker of its delegate
// (absent: nothing to launch; a test may still act as the app).
struct AppPackage {
  std::string bundleIdentifier;
  std::function<std::shared_ptr<platform::ApplicationDelegate>()> makeDelegate;
};

// One package's process: the one running now or, when none runs, the next to launch.
class Process {
 public:
  explicit Process(AppPackage package) : package_(std::move(package)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& bundleIdentifier() const { return package_.bundleIdentifier; }
  AppState state() const { return state_; }
  bool running() const { return state_ == AppState::background || state_ == AppState::foreground; }
  // The delegate of the running process (none before a launch and after the end).
  const std::shared_ptr<platform::ApplicationDelegate>& delegate() const { return delegate_; }

  // The process's flag: it goes down as the process starts to end, before its objects are dropped,
  // and stays down; the next process of the package has a flag of its own. Safe from any thread.
  std::shared_ptr<SafetyFlag> flag() const;
  bool alive() const { return flag()->alive(); }
  // `task`, which does nothing once this process has ended.
  template <class Task>
  auto whileAlive(Task task) const {
    return safeTask(flag(), std::move(task));
  }

  // Runs when the process ends, the last added first (`System::atProcessExit`).
  void atExit(std::function<void()> hook) { exitHooks_.push_back(std::move(hook)); }

 private:
  friend class Processes;

  AppPackage package_;
  AppState state_ = AppState::notRunning;
  std::shared_ptr<platform::ApplicationDelegate> delegate_;
  std::vector<std::function<void()>> exitHooks_;
  // Replaced on the main thread as the process ends, read from any thread.
  mutable std::mutex flagMutex_;
  std::shared_ptr<SafetyFlag> flag_ = SafetyFlag::create();
};

class Processes {
 public:
  // `first` is installed and made current.
  Processes(Kernel& kernel, AppPackage first);
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Installs another package (not current); one already installed under the identifier is kept
  // as it is and returned.
  Process& install(AppPackage package);
  // The record installed under `bundleIdentifier`, if any.
  Process* find(std::string_view bundleIdentifier);
  std::size_t size() const { return records_.size(); }

  // Safe from any thread.
  Process& current() const { return *current_.load(std::memory_order_acquire); }
  void makeCurrent(Process& process) { current_.store(&process, std::memory_order_release); }

  // What a launching app is handed as its application (the phone's one, the interface's).
  void setApplication(platform::Application* application) { application_ = application; }

  // Launches `process` in `state` (foreground or background): its delegate is made and told the
  // launch finished. A process in the foreground then comes forward. Does nothing while it runs.
  void launch(Process& process, AppState state);
  // A running process in the background comes to the foreground; otherwise nothing happens.
  void bringToForeground(Process& process);
  // The system ends a running process (traced with why); nothing happens to one not running.
  void terminate(Process& process, std::string_view why);
  // Ends `process`, running or not (the end of the run): its flag goes down, its exit hooks run,
  // its delegate is dropped, the services forget it, and its next process gets a new flag.
  void end(Process& process);
  // The end of the run: every record ends, in the order they were installed.
  void endAll();

 private:
  Kernel& kernel_;
  std::vector<std::unique_ptr<Process>> records_;
  std::atomic<Process*> current_;
  platform::Application* application_ = nullptr;
};

}  // namespace velto::sim
