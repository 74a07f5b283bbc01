// Whether the app's process (or anything else that can end) still lives, asked in one way. A task
// posted for the app is wrapped with the flag of the process it was posted in: once that process
// ends, the flag stays down, so the task never runs, even in a later process, which has a flag of
// its own.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace velto::sim {

class SafetyFlag {
 public:
  static std::shared_ptr<SafetyFlag> create() { return std::make_shared<SafetyFlag>(); }

  // Safe from any thread.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  void setNotAlive() { alive_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> alive_{true};
};

// `task`, doing nothing (and returning a default value) once `flag` is down.
template <class Task>
auto safeTask(std::shared_ptr<const SafetyFlag> flag, Task task) {
  return [flag = std::move(flag), task = std::move(task)](auto&&... args) mutable {
    using Result = std::invoke_result_t<Task&, decltype(args)...>;
    if (!flag->alive()) {
      if constexpr (std::is_void_v<Result>) {
        return;
      } else {
        return Result{};
      }
    }
    return task(std::forward<decltype(args)>(args)...);
  };
}

// Owns a flag that goes down when its owner goes (a service, a view): what the app keeps longer
// than its owner asks the flag instead of a dangling reference.
class Lifetime {
 public:
  Lifetime() = default;
  ~Lifetime() { flag_->setNotAlive(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  const std::shared_ptr<SafetyFlag>& flag() const { return flag_; }
  template <class Task>
  auto wrap(Task task) const {
    return safeTask(flag_, std::move(task));
  }

 private:
  std::shared_ptr<SafetyFlag> flag_ = SafetyFlag::create();
};

}  // namespace velto::sim
