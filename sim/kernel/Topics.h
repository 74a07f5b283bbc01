// The phone's declared events: how one service tells others what happened without knowing them.
// A service publishes; any service subscribes when it is made. Rules that join services (the
// contract checker following the messages a page posts and the pushes the app is handed, the end
// of the app's process) go through here. Main thread only unless a topic's event says otherwise;
// subscribers run in their topic's order, before `publish` returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation.h"
#include "platform/web.h"
#include "sim/foundation/RunLoop.h"

namespace velto::sim {

// `Order` ranks subscribers where the order they react in shows (in the trace): lower first,
// equal ones in the order they subscribed. A topic whose order does not matter leaves it at its
// default.
template <class Event, class Order = int>
class Topic {
 public:
  using Handler = std::function<void(const Event&)>;

  // Returns a number that `unsubscribe` takes, for a subscriber that goes before the kernel. One
  // made while the topic publishes hears from the next event on.
  std::size_t subscribe(Handler handler, Order order = Order{}) {
    const std::size_t id = nextId_++;
    Entry entry{id, order, std::move(handler)};
    if (publishing_ > 0) {
      pending_.push_back(std::move(entry));
    } else {
      insert(std::move(entry));
    }
    return id;
  }
  void unsubscribe(std::size_t id) {
    for (auto* entries : {&handlers_, &pending_}) {
      for (auto& entry : *entries) {
        if (entry.id == id) {
          entry.handler = nullptr;
        }
      }
    }
  }
  void publish(const Event& event) {
    ++publishing_;
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
      if (handlers_[i].handler) {
        handlers_[i].handler(event);
      }
    }
    if (--publishing_ == 0 && !pending_.empty()) {
      auto pending = std::move(pending_);
      pending_.clear();
      for (auto& entry : pending) {
        insert(std::move(entry));
      }
    }
  }

 private:
  struct Entry {
    std::size_t id;
    Order order;
    Handler handler;
  };
  void insert(Entry entry) {
    auto at = std::upper_bound(handlers_.begin(), handlers_.end(), entry.order,
                               [](const Order& order, const Entry& e) { return order < e.order; });
    handlers_.insert(at, std::move(entry));
  }

  std::vector<Entry> handlers_;
  std::vector<Entry> pending_;
  std::size_t nextId_ = 0;
  int publishing_ = 0;
};

namespace topics {

// A web engine is about to hand a page's message to the app's handler.
struct MessageDelivered {
  const platform::ScriptMessage& message;
};

// The app's script has been answered (its result traced, not yet handed to the app), and the page
// had no window property of these names the script calls (`window.NAME?.(…)`).
struct ScriptAnswered {
  const std::vector<std::string>& missingGlobals;
};

// The push service is about to hand a push's payload to the app.
struct PushDelivered {
  const platform::JSONObject& payload;
};

// An app's process has ended: its flag is down and its objects are dropped. The services serve
// the current package (they hold its objects): each forgets what it holds when `current` says the
// ended process was that package's, and keeps it when another package's process ended.
struct ProcessEnded {
  const std::string& bundleIdentifier;
  bool current = true;
};

// The order in which services forget an ended process. Each writes trace lines as it does, so the
// order is fixed here rather than left to the order the phone makes its services in.
enum class ProcessEndOrder { webEngine, pushService, callScreen, interface };

// The app's process has come to the foreground (launched there, or brought forward).
struct ProcessForeground {
  const std::string& bundleIdentifier;
};

// The call screen took a new-call report from the app. Reports are numbered from zero in each
// process; the system answers this one at `answerDue`. Published where the report is made: on the
// main thread, or on a system thread while the main thread waits for that work.
struct CallReported {
  std::size_t number;
  TimePoint answerDue;
};

// The system answers the report numbered `number`, just before the app hears of it.
struct CallReportAnswered {
  std::size_t number;
};

}  // namespace topics

// Every topic of the phone.
struct PhoneTopics {
  Topic<topics::MessageDelivered> messageDelivered;
  Topic<topics::PushDelivered> pushDelivered;
  Topic<topics::ScriptAnswered> scriptAnswered;
  Topic<topics::ProcessEnded, topics::ProcessEndOrder> processEnded;
  // The push service follows reports and their answers to judge a push's completion.
  Topic<topics::CallReported> callReported;
  Topic<topics::CallReportAnswered> callReportAnswered;
  // The interface shows the key window's root view when the app comes forward.
  Topic<topics::ProcessForeground> processForeground;
};

}  // namespace velto::sim
