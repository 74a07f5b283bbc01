// The phone a person sees (--show) on the real engine, under a virtual display: its pictures show
// the call screen's buttons over the page only while a call rings, and a click on a button (by
// GTK, and with the mouse through the X server) is the user's tap, traced as the scenario's
// command for it is.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/scenario/Runner.h"
#include "sim/web/WebEngine.h"
#include "sim/webkit/PhoneWindow.h"
#include "sim/webkit/WebKitEngine.h"
#include "support/MouseClick.h"
#include "support/Scenarios.h"
#include "support/TraceQuery.h"

namespace velto {
namespace {

namespace sc = sim::scenario;
using sim::webkit::PhoneWindow;

constexpr const char* kCall = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// The system's colours for the call screen's buttons, as drawn.
struct Colour {
  int red, green, blue;
};
constexpr Colour kAnswerGreen{0x34, 0xc7, 0x59};
constexpr Colour kDeclineRed{0xff, 0x3b, 0x30};
// The page's own colour, which the test paints it.
constexpr Colour kPageBlue{0x00, 0x00, 0xff};
constexpr const char* kPaintPage =
    "page run document.documentElement.style.background = document.body.style.background = "
    "\"rgb(0, 0, 255)\"\n";

// Where a colour shows in a picture: how many pixels, and their middle.
struct Patch {
  long pixels = 0;
  double x = 0;
  double y = 0;
};

struct Picture {
  int width = 0;
  int height = 0;
  Patch answer;
  Patch decline;
  Patch page;
  long all() const { return static_cast<long>(width) * height; }
};

Picture readPicture(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    ADD_FAILURE() << path << ": " << (error != nullptr ? error->message : "unreadable");
    if (error != nullptr) {
      g_error_free(error);
    }
    return {};
  }
  Picture picture{gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), {}, {}, {}};
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  auto near = [](const guchar* p, Colour c) {
    return std::abs(p[0] - c.red) < 12 && std::abs(p[1] - c.green) < 12 &&
           std::abs(p[2] - c.blue) < 12;
  };
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      for (auto [patch, colour] :
           {std::pair{&picture.answer, kAnswerGreen}, std::pair{&picture.decline, kDeclineRed},
            std::pair{&picture.page, kPageBlue}}) {
        if (near(p, colour)) {
          ++patch->pixels;
          patch->x += x;
          patch->y += y;
        }
      }
    }
  }
  for (auto* patch : {&picture.answer, &picture.decline, &picture.page}) {
    if (patch->pixels > 0) {
      patch->x /= static_cast<double>(patch->pixels);
      patch->y /= static_cast<double>(patch->pixels);
    }
  }
  g_object_unref(image);
  return picture;
}

std::optional<std::string> realEngineUnavailable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "the real engine runs in the default build, not under sanitizers";
#endif
  return sim::webkit::checkWebKit(sim::webkit::WebKitSettings{});
}

class PhoneWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = realEngineUnavailable()) {
      GTEST_SKIP() << "the real engine cannot run here: " << *why;
    }
    folder_ = std::filesystem::temp_directory_path() /
              ("velto-phone-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string file(const std::string& name) const { return (folder_ / name).string(); }

  // A session on a phone whose real engine is shown in the window (with the inspector).
  std::unique_ptr<sc::Session> shownPhone(bool inspect = false) {
    factory_.emplace([inspect](sim::Device& device) {
      sim::webkit::WebKitSettings settings;
      settings.show = true;
      settings.inspect = inspect;
      settings.callScreen = &device.callScreen();
      settings.interface = &device.interface();
      return sim::webkit::makeEngine(device, settings);
    });
    return std::make_unique<sc::Session>(testing::appOptions(), "window.scenario");
  }

  // Plays `lines` on the session; each must hold.
  static void play(sc::Session& session, const std::string& lines) {
    auto parsed = sc::parse(lines, "window.scenario", testing::appProfile());
    ASSERT_TRUE(parsed.ok()) << lines;
    for (const auto& command : parsed.script.commands()) {
      const auto failure = session.execute(command);
      ASSERT_FALSE(failure.has_value()) << *failure;
    }
  }

  // Rings a pushed call and waits until the system shows it.
  static void ring(sc::Session& session) {
    play(session, std::string("push voip {\"id\":\"") + kCall +
                      "\",\"expires\":\"${now+30s}\"}\n"
                      "expect within 10s reportNewIncomingCall  uuid=" +
                      kCall + "\nwait 500ms\n");
  }

  std::filesystem::path folder_;
  std::optional<sim::ScopedWebEngineFactory> factory_;
};

TEST_F(PhoneWindowTest, TheCallScreensButtonsShowOverThePageOnlyWhileACallRings) {
  auto session = shownPhone();
  play(*session, std::string("open app\nexpect within 10s veltoTalkRegisterDevice\n") + kPaintPage +
                     "wait 500ms\npage screenshot " + file("before.png") + "\n");
  ring(*session);
  play(*session, "page screenshot " + file("ringing.png") + "\ncall decline\nwait 1s\n" +
                     "page screenshot " + file("after.png") + "\n");

  const auto ringing = readPicture(file("ringing.png"));
  EXPECT_EQ(ringing.width, 390);
  EXPECT_EQ(ringing.height, 844);
  // Two round buttons in the lower part of the screen, Decline on the left, Answer on the right.
  EXPECT_GT(ringing.answer.pixels, 2000);
  EXPECT_GT(ringing.decline.pixels, 2000);
  EXPECT_LT(ringing.decline.x, ringing.width / 2.0);
  EXPECT_GT(ringing.answer.x, ringing.width / 2.0);
  EXPECT_GT(ringing.answer.y, ringing.height * 0.6);
  EXPECT_GT(ringing.decline.y, ringing.height * 0.6);
  // The call screen covers the page.
  EXPECT_LT(ringing.page.pixels, ringing.all() / 100);

  // Before the call and once it is declined, the page alone shows, as WebKit drew it.
  for (const auto* name : {"before.png", "after.png"}) {
    const auto picture = readPicture(file(name));
    EXPECT_EQ(picture.width, 390) << name;
    EXPECT_GT(picture.page.pixels, picture.all() * 9 / 10) << name;
    EXPECT_LT(picture.answer.pixels, 50) << name;
    EXPECT_LT(picture.decline.pixels, 50) << name;
  }
}

TEST_F(PhoneWindowTest, ClickingAButtonIsTheUsersTapAsTheScenarioCommandPlaysIt) {
  struct Case {
    const char* button;
    const char* traced;  // the call screen's line for the tap
    const char* then;    // what the app does about it
  };
  for (const auto& c : {Case{"Answer", "user taps Answer", "performAnswerCallAction"},
                        Case{"Decline", "user taps Decline", "performEndCallAction"}}) {
    SCOPED_TRACE(c.button);
    auto session = shownPhone();
    play(*session, "open app\nexpect within 10s veltoTalkRegisterDevice\n");
    ring(*session);
    auto* phone = PhoneWindow::existing();
    ASSERT_NE(phone, nullptr);
    phone->refresh();
    GtkWidget* button = phone->button(c.button);
    ASSERT_NE(button, nullptr) << "no " << c.button << " button on the call screen";
    testing::TraceQuery trace(session->device().trace());
    const auto before = trace.mark();
    gtk_button_clicked(GTK_BUTTON(button));
    play(*session, "wait 1s\n");
    EXPECT_TRUE(trace.since(before).has({c.traced, std::string("uuid=") + kCall}));
    EXPECT_TRUE(trace.since(before).has({c.then, std::string("uuid=") + kCall}));
    // The call no longer rings: its buttons are gone.
    phone->refresh();
    EXPECT_EQ(phone->button(c.button), nullptr);
  }
}

// What a person clicks in the window, and what the timeline shows of it: the user's tap on the
// system's screen and what the app does about it.
struct MouseCase {
  const char* name;
  const char* before;  // played before the click; the button shows at its end
  bool rings;          // a call rings before the click
  const char* button;
  std::vector<std::string> tapped;
  const char* after;  // played after the click, until the app has acted
  std::vector<std::string> then;
};

void PrintTo(const MouseCase& c, std::ostream* out) {
  *out << c.name;
}

class PhoneWindowMouseTest : public PhoneWindowTest,
                             public ::testing::WithParamInterface<MouseCase> {};

TEST_P(PhoneWindowMouseTest, AClickWithTheMouseIsTheUsersTapAndTheAppActsOnIt) {
  const auto& c = GetParam();
  auto session = shownPhone();
  play(*session, c.before);
  if (c.rings) {
    ring(*session);
  }
  auto* phone = PhoneWindow::existing();
  ASSERT_NE(phone, nullptr);
  phone->refresh();
  GtkWidget* button = phone->button(c.button);
  ASSERT_NE(button, nullptr) << "no " << c.button << " button shown";
  testing::TraceQuery trace(session->device().trace());
  const auto before = trace.mark();
  const auto failed = testing::clickWithTheMouse(button);
  ASSERT_FALSE(failed.has_value()) << *failed;
  play(*session, c.after);
  EXPECT_TRUE(trace.since(before).has(c.tapped));
  EXPECT_TRUE(trace.since(before).has(c.then));
  // What was tapped is no longer shown.
  phone->refresh();
  EXPECT_EQ(phone->button(c.button), nullptr);
}

const std::string kCallField = std::string("uuid=") + kCall;

INSTANTIATE_TEST_SUITE_P(
    Buttons, PhoneWindowMouseTest,
    ::testing::Values(MouseCase{"Answer",
                                "open app\nexpect within 10s veltoTalkRegisterDevice\n",
                                true,
                                "Answer",
                                {"user taps Answer", kCallField},
                                "wait 1s\n",
                                {"performAnswerCallAction", kCallField}},
                      MouseCase{"Decline",
                                "open app\nexpect within 10s veltoTalkRegisterDevice\n",
                                true,
                                "Decline",
                                {"user taps Decline", kCallField},
                                "wait 1s\n",
                                {"performEndCallAction", kCallField}},
                      // The app's alert when its page cannot load: its button loads the page again.
                      MouseCase{
                          "TryAgain",
                          "network offline\nopen app\n"
                          "expect within 10s present alert  title=\"Couldn’t open Velto Vavo\"\n"
                          "network online\n",
                          false,
                          "Try again",
                          {"user taps \"Try again\""},
                          "expect within 10s page loaded  url=https://app.velto.example/app\n",
                          {"page loaded", "url=https://app.velto.example/app"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PhoneWindowTest, ALinkHandedToTheSystemIsANoticeOverThePage) {
  auto session = shownPhone();
  play(*session,
       "open app\nwait 1s\ntap link https://elsewhere.example/help\n"
       "expect within 5s openURL  url=https://elsewhere.example/help\n");
  auto* phone = PhoneWindow::existing();
  ASSERT_NE(phone, nullptr);
  phone->refresh();
  const auto notice = phone->notice();
  ASSERT_TRUE(notice.has_value()) << "no notice shown";
  EXPECT_NE(notice->find("https://elsewhere.example/help"), std::string::npos) << *notice;
}

TEST_F(PhoneWindowTest, WithTheInspectorTheRunStaysOpenAndPlaysTapsUntilTheWindowCloses) {
  auto session = shownPhone(true);
  play(*session, "open app\nexpect within 10s veltoTalkRegisterDevice\n");
  ring(*session);
  auto* phone = PhoneWindow::existing();
  ASSERT_NE(phone, nullptr);
  phone->refresh();
  GtkWidget* answer = phone->button("Answer");
  ASSERT_NE(answer, nullptr);
  testing::TraceQuery trace(session->device().trace());
  const auto before = trace.mark();
  // What a person does while the run is held open: taps Answer, then closes the window.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* button = static_cast<GtkWidget*>(data);
        gtk_button_clicked(GTK_BUTTON(button));
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(button)));
        return G_SOURCE_REMOVE;
      },
      answer);
  session->device().webEngine().backend().endOfRun();
  EXPECT_TRUE(phone->closed());
  EXPECT_TRUE(trace.since(before).has({"user taps Answer", std::string("uuid=") + kCall}));
}

TEST_F(PhoneWindowTest, TheRetryAlertIsADialogWhoseButtonTapsTheAlert) {
  auto session = shownPhone();
  play(*session,
       "network offline\nopen app\n"
       "expect within 10s present alert  title=\"Couldn’t open Velto Vavo\"\n");
  auto* phone = PhoneWindow::existing();
  ASSERT_NE(phone, nullptr);
  phone->refresh();
  GtkWidget* retry = phone->button("Try again");
  ASSERT_NE(retry, nullptr) << "the alert's button is not shown";
  testing::TraceQuery trace(session->device().trace());
  const auto before = trace.mark();
  play(*session, "network online\n");
  gtk_button_clicked(GTK_BUTTON(retry));
  play(*session, "expect within 10s page loaded  url=https://app.velto.example/app\n");
  EXPECT_TRUE(trace.since(before).has({"user taps \"Try again\""}));
  phone->refresh();
  EXPECT_EQ(phone->button("Try again"), nullptr);
}

}  // namespace
}  // namespace velto
