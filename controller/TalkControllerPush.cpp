#include "controller/TalkController.h"

namespace velto::controller {
void TalkController::startPush() {}
void TalkController::didUpdatePushCredentials(p::PushRegistry&, const p::PushCredentials&, p::PushType) {}
void TalkController::didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) {}
void TalkController::didReceiveIncomingPushWithPayload(p::PushRegistry&, const p::PushPayload&, p::PushType, std::function<void()> c) { c(); }
}  // namespace velto::controller
