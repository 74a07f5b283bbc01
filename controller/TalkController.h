// The app's one view controller and the hub of all its state: it shows the service's web page,
// hears the page's messages and runs scripts in it, receives VoIP pushes, and keeps the one
// current call in step with the system call screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace velto::controller {

namespace p = velto::platform;

class TalkController final : public p::ViewController,
                             public p::ScriptMessageHandler,
                             public p::NavigationDelegate,
                             public p::CallProviderDelegate,
                             public p::PushRegistryDelegate {
 public:
  // The one controller of the process, made on first use and kept until the process ends. This
  // is the only way to obtain one: it cannot be built, copied or moved elsewhere.
  static std::shared_ptr<TalkController> shared();

  ~TalkController() override;
  TalkController(TalkController&&) = delete;
  TalkController& operator=(TalkController&&) = delete;

  // Registers for VoIP pushes; once per process.
  void startPush();

  // View life cycle.
  void loadView() override;
  void viewDidDisappear(bool animated) override;

  // Navigation.
  void decidePolicyForNavigationAction(
      p::WebView& webView, const p::NavigationAction& action,
      std::function<void(p::NavigationActionPolicy)> decisionHandler) override;
  void didStartProvisionalNavigation(p::WebView& webView, p::Navigation navigation) override;
  void didFailProvisionalNavigation(p::WebView& webView, p::Navigation navigation,
                                    const p::Error& error) override;
  void webViewWebContentProcessDidTerminate(p::WebView& webView) override;

  // Page messages.
  void didReceiveScriptMessage(p::UserContentController& controller,
                               const p::ScriptMessage& message) override;

  // Push registry.
  void didUpdatePushCredentials(p::PushRegistry& registry, const p::PushCredentials& credentials,
                                p::PushType type) override;
  void didInvalidatePushTokenForType(p::PushRegistry& registry, p::PushType type) override;
  void didReceiveIncomingPushWithPayload(p::PushRegistry& registry, const p::PushPayload& payload,
                                         p::PushType type,
                                         std::function<void()> completion) override;

  // System call actions.
  void providerDidReset(p::CallProvider& provider) override;
  void performAnswerCallAction(p::CallProvider& provider,
                               std::shared_ptr<p::AnswerCallAction> action) override;
  void timedOutPerformingAction(p::CallProvider& provider,
                                std::shared_ptr<p::CallAction> action) override;
  void performEndCallAction(p::CallProvider& provider,
                            std::shared_ptr<p::EndCallAction> action) override;

  // The build-time settings.
  static const std::string& serviceHost();
  static const std::string& secondTrustedHost();
  static const std::string& ownBundleIdentifier();
  // The path of the service's web app on its host, and the name of the page's message channel.
  static const std::string& homePath();
  static const std::string& messageChannelName();
  // The bundle's information key whose text "development" puts the app's pushes in the push
  // service's sandbox environment.
  static const std::string& pushEnvironmentKey();

 private:
  friend class TalkControllerTestAccess;

  TalkController();
  std::weak_ptr<TalkController> weakSelf();

  // Calls.
  // What the system is told of a call: the caller's name alone, which an extra call taken down at
  // once needs, or with the properties of the call that becomes current.
  static p::CallUpdate callerUpdate();
  static p::CallUpdate currentCallUpdate(bool video);
  void report(const p::UUID& id, double expires, bool video, std::function<void()> completion);
  // The call that `report` number `number` made under `id` is still the current one.
  bool stillCurrent(const p::UUID& id, std::uint64_t number) const;
  void finish(p::CallEndedReason reason);
  void resetOrTimeOut();

  // The page.
  // The web view shows a page of the service host over https: the only page that may hear of a
  // call, the user's answer or the token's end.
  bool showsServicePage() const;
  void command(const std::string& op, const p::UUID& id, std::function<void(bool)> done);
  void resumeAnswer();
  void registerDevice();
  void unregisterDevice();
  void offerRetry();
  void loadHome();
  std::string providerName() const;

  // Fields, in declaration order.
  std::shared_ptr<p::PushRegistry> registry;
  std::optional<std::string> pushToken;
  bool pendingColdAnswer = false;
  bool authenticated = false;
  std::shared_ptr<p::WebView> web;
  std::shared_ptr<p::CallProvider> provider;
  std::optional<p::UUID> callID;
  // Counts the reports that made a call current. Services retry a push under the same id, and a
  // repeated push rings as a new call: a late completion, deadline or wake result compares this
  // as well as the id, so that one meant for an earlier call with that id changes nothing.
  std::uint64_t reportNumber = 0;
  std::shared_ptr<p::Timer> deadline;
  std::shared_ptr<p::AnswerCallAction> pendingAnswer;
  const std::vector<std::string> trusted;
  const p::URL home;
};

}  // namespace velto::controller
