// VoIP push: registration, the device token, and incoming pushes.
#include <locale.h>
#include <cstdlib>

#include "controller/TalkController.h"

namespace velto::controller {

namespace {

// Decimal text as strtod reads it in the "C" locale, counted only when it is not empty, does not
// start with white space and is consumed to its last character. Anything else gives 0.
double expiryFromText(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (text.empty()) {
    return 0;
  }
  switch (text.front()) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 0;
    default:
      break;
  }
  // std::string keeps a terminating NUL; an embedded one stops the conversion short of the end.
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) {
    return 0;
  }
  return value;
}

// The token as the page receives it: two lowercase hexadecimal digits a byte.
std::string hexToken(const std::vector<std::uint8_t>& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

}  // namespace

void TalkController::startPush() {
  if (registry) {
    return;
  }
  auto created = p::System::current().makePushRegistry(p::System::current().mainQueue());
  created->setDelegate(weakSelf());
  registry = created;
  created->setDesiredPushTypes({p::PushType::voIP});
}

void TalkController::didUpdatePushCredentials(p::PushRegistry&,
                                              const p::PushCredentials& credentials, p::PushType) {
  pushToken = hexToken(credentials.token);
  registerDevice();
}

void TalkController::didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) {
  pushToken.reset();
  unregisterDevice();
}

void TalkController::didReceiveIncomingPushWithPayload(p::PushRegistry&,
                                                       const p::PushPayload& payload, p::PushType,
                                                       std::function<void()> completion) {
  auto& system = p::System::current();
  const auto& dictionary = payload.dictionaryPayload;

  std::optional<p::UUID> parsedID;
  if (const auto* value = dictionary.if_contains("id"); value && value->is_string()) {
    parsedID = p::UUID::fromString(value->get_string());
  }
  const p::UUID id = parsedID ? *parsedID : system.makeUUID();

  double expires = 0;
  if (const auto* value = dictionary.if_contains("expires"); value && value->is_string()) {
    expires = expiryFromText(std::string(value->get_string()));
  }

  if (!callID) {
    report(id, expires, false, std::move(completion));
    loadViewIfNeeded();
    return;
  }

  // Another call is current: the system must still hear of this one, so it is reported and
  // taken down again at once, leaving the current call alone.
  auto mainQueue = system.mainQueue();
  provider->reportNewIncomingCallWithUUID(
      id, callerUpdate(),
      [id, self = weakSelf(), completion = std::move(completion),
       mainQueue](std::optional<p::Error> error) {
        // `callID` belongs to the main thread: go there first if the system answered elsewhere.
        auto endExtraCall = [id, self, completion, error] {
          if (error) {
            completion();
            return;
          }
          auto controller = self.lock();
          if (controller && controller->callID != id) {
            controller->provider->reportCallWithUUID(id, p::System::current().now(),
                                                     p::CallEndedReason::unanswered);
          }
          completion();
        };
        if (p::System::current().isMainThread()) {
          endExtraCall();
        } else {
          mainQueue->async(std::move(endExtraCall));
        }
      });
}

}  // namespace velto::controller
