// Test doubles for `platform/foundation.h`, written against the platform only.
//   CountingQueue  a dispatch queue that counts the work passing through it to another queue
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/foundation.h"

namespace velto::testing {

// Hands each piece of work on to `target`, counting it: shows that a platform used the queue it
// was given.
class CountingQueue final : public platform::DispatchQueue {
 public:
  explicit CountingQueue(std::shared_ptr<platform::DispatchQueue> target)
      : target_(std::move(target)) {}
  void async(std::function<void()> work) override {
    ++count;
    target_->async(std::move(work));
  }
  int count = 0;

 private:
  std::shared_ptr<platform::DispatchQueue> target_;
};

}  // namespace velto::testing
