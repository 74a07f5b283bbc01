// A new-call report: its trace, the system's decision (settled at once) and the completion that
// carries it to the app after the system's latency, on the system's own thread if so set.
#include "sim/calls/CallScreenParts.h"

namespace velto::sim {

namespace p = velto::platform;

SystemThread::SystemThread(Kernel& kernel) : kernel_(kernel), thread_([this] { loop(); }) {}

SystemThread::~SystemThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SystemThread::run(std::function<void()> job) {
  kernel_.systemWorkBegins();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SystemThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asleep until there is work: watching for it would keep a core busy for the whole run.
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the main thread may go on
    kernel_.systemWorkEnds();
    lock.lock();
  }
}

namespace {

TraceFields reportFields(const p::UUID& uuid, const p::CallUpdate& update) {
  // Room for every field at once: a report is on the push's path to the call screen.
  TraceFields fields;
  fields.reserve(8);
  fields.push_back({"uuid", TraceValue::uuid(uuid)});
  if (update.remoteHandle) {
    fields.push_back({"handleType", std::string(text::name(update.remoteHandle->type))});
    fields.push_back({"handle", update.remoteHandle->value});
  } else {
    fields.push_back({"handle", "unset"});
  }
  fields.push_back({"video", text::yesNo(update.hasVideo)});
  fields.push_back({"holding", text::yesNo(update.supportsHolding)});
  fields.push_back({"grouping", text::yesNo(update.supportsGrouping)});
  fields.push_back({"ungrouping", text::yesNo(update.supportsUngrouping)});
  fields.push_back({"dtmf", text::yesNo(update.supportsDTMF)});
  return fields;
}

p::Error refusal(p::IncomingCallError code) {
  return p::Error{std::string(p::IncomingCallErrorDomain), static_cast<long>(code),
                  std::string(text::description(code))};
}

}  // namespace

void CallScreen::report(const p::UUID& uuid, const p::CallUpdate& update,
                        std::function<void(std::optional<p::Error>)> completion) {
  // The call service may be called from any thread; its own work still runs on the main one.
  const bool onMain = kernel_.loop().isMainThread();
  kernel_.log(kCallArea, Direction::toPlatform, event::call::reportNewIncomingCall,
              reportFields(uuid, update));
  const std::size_t number = reportCount_++;
  unansweredReports_.insert(number);
  kernel_.topics().callReported.publish({number, kernel_.loop().now() + settings_.reportLatency});

  // The outcome is settled now; only its delivery waits. The process that asked takes its
  // completion with it when it ends.
  auto answer =
      forApp([this, number, uuid, error = admit(uuid, update), completion = std::move(completion)] {
        answerReport(number, uuid, error, completion);
      });
  auto& loop = kernel_.loop();
  if (onMain) {
    loop.schedule(settings_.reportLatency, std::move(answer));
  } else {
    // The system's own timers run on the main thread.
    loop.post([&loop, latency = settings_.reportLatency, answer = std::move(answer)] {
      loop.schedule(latency, answer);
    });
  }
}

std::optional<p::Error> CallScreen::admit(const p::UUID& uuid, const p::CallUpdate& update) {
  if (refuseNext_) {
    const auto code = *refuseNext_;
    refuseNext_.reset();
    return refusal(code);
  }
  // At most one call with an identifier is not ended, and it is the newest with it.
  auto [newest, added] = newestByUUID_.try_emplace(uuid, calls_.size());
  if (!added) {
    if (calls_[newest->second].state != SystemCallState::ended) {
      return refusal(p::IncomingCallError::callUUIDAlreadyExists);
    }
    newest->second = calls_.size();
  }
  unended_.push_back(calls_.size());
  calls_.push_back(SystemCall{uuid, update, SystemCallState::ringing, std::nullopt});
  return std::nullopt;
}

void CallScreen::answerReport(std::size_t number, const p::UUID& uuid,
                              const std::optional<p::Error>& error,
                              const std::function<void(std::optional<p::Error>)>& completion) {
  const bool systemThread = settings_.completionsOnSystemThread;
  TraceFields result;
  result.reserve(5);
  result.push_back({"uuid", TraceValue::uuid(uuid)});
  if (error) {
    result.push_back({"result", "error"});
    result.push_back({"domain", error->domain});
    result.push_back({"code", text::numbered(static_cast<p::IncomingCallError>(error->code))});
  } else {
    result.push_back({"result", "ok"});
  }
  result.push_back({"thread", systemThread ? "system" : "main"});
  kernel_.log(kCallArea, Direction::toApp, event::call::reportNewIncomingCallCompletion,
              std::move(result));
  // Counted before the app hears of it: a push completion called from inside this completion
  // comes after the system's answer.
  ++answeredReportCount_;
  unansweredReports_.erase(number);
  kernel_.topics().callReportAnswered.publish({number});
  if (systemThread) {
    // The app runs off the main thread, beside the rest of this task.
    if (!systemThread_) {
      systemThread_ = std::make_unique<SystemThread>(kernel_);
    }
    systemThread_->run([completion, error] { completion(error); });
  } else {
    completion(error);
  }
}

}  // namespace velto::sim
