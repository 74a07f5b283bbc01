// The system call service (incoming-call screen) and the audio session.
//
// Threads: unlike the rest of the platform, the call provider, its actions and the audio session
// take calls from any thread; the system does its own work on the main thread all the same. The
// delegate hears from the system on the queue given with it; a new-call report's completion may
// come on a thread of the system's. Nothing here calls back into the app before it returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation.h"

namespace velto::platform {

enum class CallEndedReason : int {
  failed = 1,
  remoteEnded = 2,
  unanswered = 3,
  answeredElsewhere = 4,
  declinedElsewhere = 5,
};

enum class HandleType : int { generic = 1, phoneNumber = 2, emailAddress = 3 };

// Codes of the errors a new-call report can be refused with (domain `IncomingCallErrorDomain`).
enum class IncomingCallError : int {
  unknown = 0,
  unentitled = 1,
  callUUIDAlreadyExists = 2,
  filteredByDoNotDisturb = 3,
  filteredByBlockList = 4,
};

inline constexpr std::string_view IncomingCallErrorDomain = "CXErrorDomainIncomingCall";

struct Handle {
  HandleType type = HandleType::generic;
  std::string value;

  friend bool operator==(const Handle&, const Handle&) = default;
};

// What the system is told about a call. A property never set stays absent, which the system
// treats as its own default.
struct CallUpdate {
  std::optional<Handle> remoteHandle;
  std::optional<bool> hasVideo;
  std::optional<bool> supportsHolding;
  std::optional<bool> supportsGrouping;
  std::optional<bool> supportsUngrouping;
  std::optional<bool> supportsDTMF;

  void setRemoteHandle(Handle handle) { remoteHandle = std::move(handle); }
  void setHasVideo(bool value) { hasVideo = value; }
  void setSupportsHolding(bool value) { supportsHolding = value; }
  void setSupportsGrouping(bool value) { supportsGrouping = value; }
  void setSupportsUngrouping(bool value) { supportsUngrouping = value; }
  void setSupportsDTMF(bool value) { supportsDTMF = value; }

  friend bool operator==(const CallUpdate&, const CallUpdate&) = default;
};

// The provider's configuration; the defaults are the platform's.
struct ProviderConfiguration {
  std::optional<std::string> localizedName;
  int maximumCallsPerCallGroup = 5;
  int maximumCallGroups = 2;
  std::set<HandleType> supportedHandleTypes;
  bool supportsVideo = false;
  bool includesCallsInRecents = true;

  void setMaximumCallsPerCallGroup(int value) { maximumCallsPerCallGroup = value; }
  void setMaximumCallGroups(int value) { maximumCallGroups = value; }
  void setSupportedHandleTypes(std::set<HandleType> value) {
    supportedHandleTypes = std::move(value);
  }
  void setSupportsVideo(bool value) { supportsVideo = value; }
  void setIncludesCallsInRecents(bool value) { includesCallsInRecents = value; }

  friend bool operator==(const ProviderConfiguration&, const ProviderConfiguration&) = default;
};

// An action the system asks the app to perform. The app completes it once, by `fulfill` or
// `fail`, from any thread; later completions do nothing (completing one twice breaks a rule). An
// action left open past the system's deadline times out; one dropped open breaks a rule.
class CallAction {
 public:
  virtual ~CallAction() = default;
  virtual UUID callUUID() const = 0;
  virtual void fulfill() = 0;
  virtual void fail() = 0;
};

class AnswerCallAction : public CallAction {};
class EndCallAction : public CallAction {};

class CallProvider;

// Callbacks from the system call screen, each a task of its own on the queue given with the
// delegate (the main queue when none was given). They stop once the app's process ends and once
// the delegate is gone; with nobody to hand an answer or an end to, the system ends the call.
class CallProviderDelegate {
 public:
  virtual ~CallProviderDelegate() = default;
  virtual void providerDidReset(CallProvider& provider) = 0;
  virtual void performAnswerCallAction(CallProvider& provider,
                                       std::shared_ptr<AnswerCallAction> action) = 0;
  virtual void performEndCallAction(CallProvider& provider,
                                    std::shared_ptr<EndCallAction> action) = 0;
  virtual void timedOutPerformingAction(CallProvider& provider,
                                        std::shared_ptr<CallAction> action) = 0;
};

// The app's connection to the system call screen. Made by `System::makeCallProvider`. Every
// operation may be called from any thread.
class CallProvider {
 public:
  virtual ~CallProvider() = default;

  // The provider holds its delegate weakly; absent `queue` means the main queue.
  virtual void setDelegate(std::weak_ptr<CallProviderDelegate> delegate,
                           std::shared_ptr<DispatchQueue> queue) = 0;

  // Shows the incoming-call screen. The completion runs once, later (never inside this call), on
  // a thread of the system's choosing that need not be the main one, with an error when the
  // system did not take the call on. It does not run once the process has ended.
  virtual void reportNewIncomingCallWithUUID(
      const UUID& uuid, const CallUpdate& update,
      std::function<void(std::optional<Error>)> completion) = 0;

  // Tells the system that a call ended. A call the system does not know is ignored.
  virtual void reportCallWithUUID(const UUID& uuid, Date endedAt, CallEndedReason reason) = 0;
};

enum class AudioSessionCategory { ambient, soloAmbient, playback, record, playAndRecord };
enum class AudioSessionMode { defaultMode, voiceChat, videoChat };

// Category options, a bit set with the platform's values.
using AudioSessionCategoryOptions = unsigned;
inline constexpr AudioSessionCategoryOptions AudioSessionCategoryOptionMixWithOthers = 1;
inline constexpr AudioSessionCategoryOptions AudioSessionCategoryOptionDuckOthers = 2;
inline constexpr AudioSessionCategoryOptions AudioSessionCategoryOptionAllowBluetooth = 4;
inline constexpr AudioSessionCategoryOptions AudioSessionCategoryOptionDefaultToSpeaker = 8;

// The process's audio session. Takes calls from any thread; it makes no callbacks.
class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // Absent on success; the error says why the session could not be set up.
  virtual std::optional<Error> setCategory(AudioSessionCategory category, AudioSessionMode mode,
                                           AudioSessionCategoryOptions options) = 0;
};

}  // namespace velto::platform
