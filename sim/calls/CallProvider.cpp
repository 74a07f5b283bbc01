// The app's provider on the call screen, and the system's callbacks to its delegate through the
// queue the app chose.
#include "sim/calls/CallScreenParts.h"

namespace velto::sim {

namespace p = velto::platform;

void CallScreen::Provider::setDelegate(std::weak_ptr<p::CallProviderDelegate> delegate,
                                       std::shared_ptr<p::DispatchQueue> queue) {
  CallScreen* screen = live();
  if (screen == nullptr) {
    return;
  }
  auto& kernel = screen->kernel_;
  // As on the platform, no queue means the main queue.
  if (!queue) {
    queue = kernel.mainQueue();
  }
  kernel.log(kCallArea, Direction::toPlatform, event::call::setDelegate,
             {{"delegate", delegate.expired() ? "none" : "set"},
              {"queue", queue == kernel.mainQueue() ? "main" : "other"}});
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void CallScreen::Provider::reportNewIncomingCallWithUUID(
    const p::UUID& uuid, const p::CallUpdate& update,
    std::function<void(std::optional<p::Error>)> completion) {
  if (CallScreen* screen = live()) {
    screen->report(uuid, update, std::move(completion));
  }
}

void CallScreen::Provider::reportCallWithUUID(const p::UUID& uuid, p::Date endedAt,
                                              p::CallEndedReason reason) {
  CallScreen* screen = live();
  if (screen == nullptr) {
    return;
  }
  auto& kernel = screen->kernel_;
  TraceFields fields{{"uuid", TraceValue::uuid(uuid)},
                     {"reason", text::numbered(reason)},
                     {"endedAt", TraceValue::time(endedAt - kernel.loop().start())}};
  auto found =
      newestCall(screen->calls_, [&](const SystemCall& call) { return call.uuid == uuid; });
  // The platform takes this from any thread; the app's own calls come from the main one.
  if (!kernel.loop().isMainThread()) {
    fields.push_back({"thread", "system"});
  }
  if (!found) {
    fields.push_back({"ignored", "unknown call"});
  } else if (auto& call = screen->calls_[*found]; call.state == SystemCallState::ended) {
    // The system may have ended it first (a failed answer, a time-out); the app's own end report
    // still says why.
    if (!call.endedReason) {
      call.endedReason = reason;
    }
    fields.push_back({"ignored", "already ended"});
  } else {
    call.state = SystemCallState::ended;
    call.endedReason = reason;
  }
  kernel.log(kCallArea, Direction::toPlatform, event::call::reportCallWithUUID, std::move(fields));
}

void CallScreen::deliver(std::string_view name, TraceFields fields, Callback callback,
                         std::function<void()> undelivered, std::shared_ptr<Action> about) {
  auto provider = provider_.lock();
  if (!provider || !provider->live() || !provider->queue() || !provider->delegate()) {
    nobodyToTell(name, std::move(fields));
    if (undelivered) {
      undelivered();
    }
    return;
  }
  // What the app process was owed goes with it.
  provider->queue()->async(
      forApp([this, weakProvider = std::weak_ptr<Provider>(provider), name,
              fields = std::move(fields), callback = std::move(callback),
              undelivered = std::move(undelivered), about = std::move(about)]() mutable {
        if (about && about->isVoid()) {
          return;  // a reset overtook the action on its way: the system no longer asks for it
        }
        auto target = weakProvider.lock();
        auto delegate = target ? target->delegate() : nullptr;
        if (!delegate) {
          nobodyToTell(name, std::move(fields));
          if (undelivered) {
            undelivered();
          }
          return;
        }
        kernel_.log(kCallArea, Direction::toApp, name, std::move(fields));
        callback(*delegate, *target);
      }));
}

void CallScreen::nobodyToTell(std::string_view name, TraceFields fields) {
  fields.insert(fields.begin(), TraceField{"callback", std::string(name)});
  kernel_.log(kCallArea, Direction::world, event::call::systemHasNobodyToTell, std::move(fields));
}

}  // namespace velto::sim
