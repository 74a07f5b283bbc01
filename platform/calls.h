// The system call service (incoming-call screen) and the audio session.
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
// `fail`; later completions do nothing.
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

// Callbacks from the system call screen, delivered on the queue given with the delegate.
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

// The app's connection to the system call screen. Made by `System::makeCallProvider`.
class CallProvider {
 public:
  virtual ~CallProvider() = default;

  // The provider holds its delegate weakly.
  virtual void setDelegate(std::weak_ptr<CallProviderDelegate> delegate,
                           std::shared_ptr<DispatchQueue> queue) = 0;

  // Shows the incoming-call screen. The completion runs once, on a thread of the system's
  // choosing, with an error when the system did not take the call on.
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

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // Absent on success; the error says why the session could not be set up.
  virtual std::optional<Error> setCategory(AudioSessionCategory category, AudioSessionMode mode,
                                           AudioSessionCategoryOptions options) = 0;
};

}  // namespace velto::platform
