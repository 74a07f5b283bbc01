// A second, tiny app package on the simulated phone beside Velto Vavo: the phone launches it
// under its own bundle identifier, it registers for VoIP pushes and hears one, and its end leaves
// Velto Vavo's process and the services' hold on it as they were.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calls.h"
#include "platform/push.h"
#include "platform/system.h"
#include "sim/push/PushService.h"
#include "support/AppHarness.h"

namespace velto::testing {
namespace {

const std::string kNoteBundle = "com.example.pushnote";

// What the tiny app heard, kept outside its process so that the test reads it after the end.
struct NoteRecord {
  std::vector<std::vector<std::uint8_t>> tokens;
  std::vector<p::JSONObject> pushes;
  std::vector<std::string> problems;  // what the platform refused it
};

// The whole app: at launch it asks for VoIP pushes and records the token; a push it records,
// shows as a call (the platform's rule), ends once the system has answered, and completes.
class NoteApp final : public p::ApplicationDelegate,
                      public p::PushRegistryDelegate,
                      public p::CallProviderDelegate,
                      public std::enable_shared_from_this<NoteApp> {
 public:
  explicit NoteApp(std::shared_ptr<NoteRecord> record) : record_(std::move(record)) {}

  bool didFinishLaunchingWithOptions(p::Application&, const p::LaunchOptions&) override {
    auto& system = p::System::current();
    provider_ = system.makeCallProvider(p::ProviderConfiguration{.localizedName = "Note"});
    provider_->setDelegate(weak_from_this(), nullptr);
    registry_ = system.makePushRegistry(system.mainQueue());
    registry_->setDelegate(weak_from_this());
    registry_->setDesiredPushTypes({p::PushType::voIP});
    return true;
  }

  void didUpdatePushCredentials(p::PushRegistry&, const p::PushCredentials& credentials,
                                p::PushType) override {
    record_->tokens.push_back(credentials.token);
  }
  void didInvalidatePushTokenForType(p::PushRegistry&, p::PushType) override {}
  void didReceiveIncomingPushWithPayload(p::PushRegistry&, const p::PushPayload& payload,
                                         p::PushType, std::function<void()> completion) override {
    record_->pushes.push_back(payload.dictionaryPayload);
    auto& system = p::System::current();
    const auto call = system.makeUUID();
    auto main = system.mainQueue();
    // The report's answer may come on a system thread: the app goes on on its main queue.
    provider_->reportNewIncomingCallWithUUID(
        call, p::CallUpdate{},
        [weak = weak_from_this(), main, call, completion](std::optional<p::Error> error) {
          main->async([weak, call, completion, error] {
            if (auto self = weak.lock()) {
              if (error) {
                self->record_->problems.push_back("the call was refused");
              } else {
                self->provider_->reportCallWithUUID(call, p::System::current().now(),
                                                    p::CallEndedReason::remoteEnded);
              }
            }
            completion();
          });
        });
  }

  void providerDidReset(p::CallProvider&) override {}
  void performAnswerCallAction(p::CallProvider&,
                               std::shared_ptr<p::AnswerCallAction> action) override {
    action->fulfill();
  }
  void performEndCallAction(p::CallProvider&, std::shared_ptr<p::EndCallAction> action) override {
    action->fulfill();
  }
  void timedOutPerformingAction(p::CallProvider&, std::shared_ptr<p::CallAction>) override {}

 private:
  std::shared_ptr<NoteRecord> record_;
  std::shared_ptr<p::CallProvider> provider_;
  std::shared_ptr<p::PushRegistry> registry_;
};

class SecondApp : public ::testing::Test, public AppHarness {
 protected:
  SecondApp()
      : note(device().processes().install(sim::AppPackage{
            kNoteBundle, [record = record] { return std::make_shared<NoteApp>(record); }})) {}
  ~SecondApp() override { EXPECT_EQ(violations(), 0u) << text(); }

  sim::Process& vavo() { return device().processes().current(); }
  void push(const std::string& json) {
    device().pushService().deliverVoIPPush(boost::json::parse(json).as_object());
  }

  std::shared_ptr<NoteRecord> record = std::make_shared<NoteRecord>();
  sim::Process& note;
};

TEST_F(SecondApp, RunsUnderItsOwnIdentifierHearsItsPushAndItsEndLeavesVeltoVavoAsItWas) {
  sim::Process& velto = vavo();
  ASSERT_NE(&velto, &note);
  EXPECT_EQ(velto.bundleIdentifier(), controller::TalkController::ownBundleIdentifier());
  EXPECT_EQ(note.bundleIdentifier(), kNoteBundle);

  // The phone speaks for the second app while it launches in the background and registers.
  device().processes().makeCurrent(note);
  device().launchInBackground();
  wait(1s);
  ASSERT_EQ(note.state(), sim::AppState::background);
  ASSERT_EQ(record->tokens.size(), 1u) << text();
  EXPECT_EQ(record->tokens[0], *device().pushService().token());
  push(R"({"id":"note-1","text":"hello"})");
  wait(2s);
  ASSERT_EQ(record->pushes.size(), 1u) << text();
  EXPECT_EQ(record->pushes[0].at("text").as_string(), "hello");
  EXPECT_TRUE(record->problems.empty());
  EXPECT_EQ(velto.state(), sim::AppState::notRunning) << "the second app's launch launched another";
  EXPECT_EQ(velto.delegate(), nullptr);

  // Velto Vavo is opened and registers: its registry now takes the phone's pushes.
  device().processes().makeCurrent(velto);
  open(2s);
  ASSERT_EQ(velto.state(), sim::AppState::foreground);
  ASSERT_TRUE(state().pushToken()) << text();
  const auto delegate = velto.delegate();
  const auto flag = velto.flag();
  const auto from = mark();

  // The second app's end is its own: Velto Vavo keeps its process, web view, window and pushes.
  device().processes().terminate(note, "the test ends it");
  wait(1s);
  EXPECT_EQ(note.state(), sim::AppState::terminated);
  EXPECT_EQ(velto.state(), sim::AppState::foreground);
  EXPECT_EQ(velto.delegate(), delegate);
  EXPECT_EQ(velto.flag(), flag);
  EXPECT_TRUE(flag->alive());
  EXPECT_EQ(count({"webViewWebContentProcessDidTerminate"}, from), 0u) << text();
  EXPECT_EQ(count({"system ends the calls"}, from), 0u) << text();
  EXPECT_NE(webEngine().currentWebView(), nullptr);
  EXPECT_NE(ui().keyWindow(), nullptr);

  deliverPush(R"({"id":")" + kCall + R"("})");
  wait(1s);
  EXPECT_EQ(trace(from).event("reportNewIncomingCall").field("uuid", kCall).size(), 1u) << text();
  EXPECT_EQ(record->pushes.size(), 1u) << "Velto Vavo's push went to the ended app";
}

}  // namespace
}  // namespace velto::testing
