#include "controller/TalkController.h"

namespace velto::controller {
void TalkController::providerDidReset(p::CallProvider&) {}
void TalkController::performAnswerCallAction(p::CallProvider&, std::shared_ptr<p::AnswerCallAction>) {}
void TalkController::timedOutPerformingAction(p::CallProvider&, std::shared_ptr<p::CallAction>) {}
void TalkController::performEndCallAction(p::CallProvider&, std::shared_ptr<p::EndCallAction>) {}
}  // namespace velto::controller
