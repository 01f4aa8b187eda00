// Qt windows that come and go, several windows, when the app is active, and a screen's
// modality, in real windows on a private X server (run under AddressSanitizer by the suite).

#include <X11/keysym.h>

#include <QTimer>

#include <set>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "qt/QtWindowDriver.h"
#include "support/HostWindowFixture.h"

namespace kelvane::test {
// The shared scenarios run in test_qt_window; this binary links them too.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostCardTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostWindowTest);
namespace {

struct QtWindows : HostWindowFixture {
  /// The application events the SDK saw, in order ("active", "resign").
  std::vector<std::string> events;

  void configure(platform::Platform& services, platform::LinuxPlatformOptions&) override {
    services.notificationCenter = platform::makeNotificationCenter();
    for (const char* name : {platform::kApplicationDidBecomeActive, platform::kApplicationWillResignActive})
      services.notificationCenter->addObserver(name, [this](const std::string& n, const Dictionary&) {
        events.push_back(n == platform::kApplicationDidBecomeActive ? "active" : "resign");
      });
  }

  QtWindowDriver& qt() { return static_cast<QtWindowDriver&>(*driver); }
  std::string state() const { return events.empty() ? "" : events.back(); }

  /// Presents a card over whatever is presented now (the top-most screen presents it).
  std::shared_ptr<KelvanePopupViewController> present(const std::string& id) {
    std::shared_ptr<KelvanePopupViewController> shown;
    onMain([&] {
      shown = KelvanePopupViewController::initWithPayload(oneButtonCard(id, "https://shop.example.com/" + id));
      std::shared_ptr<ui::ViewController> top = surface()->window()->rootViewController();
      while (top->presentedViewController()) top = top->presentedViewController();
      top->presentViewController(shown, true);
    });
    return shown;
  }

  /// The pixel at the point (x, y) of the window titled `title`.
  std::uint32_t pixelOf(const std::string& title, double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!x->geometry(x->findWindow(title), &wx, &wy, &ww, &wh)) return 0xdeadbe;
    return x->pixel(wx + static_cast<int>(px), wy + static_cast<int>(py));
  }

  /// A second window of the app, attached, placed beside the first.
  QWidget* secondWindow() {
    QWidget* w = QtWindowDriver::makeWindow("Second", 375, 667);
    w->move(400, 0);
    EXPECT_TRUE(qt::attach(w));
    EXPECT_FALSE(qt::attach(w)) << "attached once";
    return w;
  }
};

/// The app's window has a text entry with the focus.
struct QtWindowsWithEntry : QtWindows {};

std::unique_ptr<HostWindowDriver> makeDriverWithEntry() {
  auto d = std::make_unique<QtWindowDriver>();
  d->withEntry = true;
  return d;
}

TEST_P(QtWindows, TheAppIsActiveWhileAWindowIsShownFocusedOrNot) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([&] { return state() == "active"; }));
  QWidget* window = qt().window();

  // The focus going elsewhere is not the app resigning.
  x->focus(0);
  ASSERT_TRUE(waitFor([&] { return !window->isActiveWindow(); }));
  spinFor(300);
  EXPECT_EQ(state(), "active");

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* expected;
  };
  for (const Step& step : {Step{"hidden", [&] { window->hide(); }, "resign"},
                           Step{"shown again, without the focus", [&] { window->show(); }, "active"},
                           Step{"minimised", [&] { window->showMinimized(); }, "resign"},
                           Step{"restored", [&] { window->showNormal(); }, "active"}}) {
    step.act();
    EXPECT_TRUE(waitFor([&] { return state() == step.expected; }, std::chrono::seconds(5))) << step.what;
  }
  EXPECT_FALSE(window->isActiveWindow());
  // Each change is reported once.
  EXPECT_EQ(events, (std::vector<std::string>{"active", "resign", "active", "resign", "active"}));
}

TEST_P(QtWindows, ADestroyedWindowDetachesItselfAndItsScreensWaitForTheNextOne) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  QWidget* second = secondWindow();  // attached, not shown yet
  auto first = present("m-1");
  spinFor(60);  // sliding in
  ASSERT_TRUE(surface()->wantsFrames());
  delete qt().window();
  spinFor(200);
  EXPECT_EQ(qt::presentingWindow(), nullptr);
  EXPECT_TRUE(waitFor([&] { return state() == "resign"; })) << "no window is shown";
  EXPECT_TRUE(surface()->isPresenting()) << "the card waits";

  second->show();
  ASSERT_TRUE(waitFor([&] { return qt::presentingWindow() == second; }));
  EXPECT_TRUE(waitFor([&] { return state() == "active"; }));
  settle();
  EXPECT_TRUE(shows(pixelOf("Second", 40, 300), kCard)) << std::hex << pixelOf("Second", 40, 300);
  shot("card-moved-to-second-window");

  // Another card, presented over the first, then Escape twice closes both, top-most first.
  auto again = present("m-2");
  settle();
  EXPECT_EQ(first->presentedViewController(), again);
  second->activateWindow();
  ASSERT_TRUE(waitFor([&] { return second->isActiveWindow(); }));
  x->key(XK_Escape);
  EXPECT_TRUE(waitFor([&] { return !first->presentedViewController(); }));
  EXPECT_TRUE(surface()->isPresenting());
  x->key(XK_Escape);
  EXPECT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  EXPECT_TRUE(shows(pixelOf("Second", 40, 300), kAppGreen)) << std::hex << pixelOf("Second", 40, 300);

  delete second;
  spinFor(100);
  EXPECT_EQ(qt::presentingWindow(), nullptr);
  EXPECT_TRUE(waitFor([&] { return state() == "resign"; }));
}

TEST_P(QtWindows, ScreensShowInTheWindowActivatedLastAndStayThereWhileUp) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  QWidget* first = qt().window();
  QWidget* second = secondWindow();
  second->show();
  second->activateWindow();
  ASSERT_TRUE(waitFor([&] { return qt::presentingWindow() == second; }));

  present("m-1");
  settle();
  EXPECT_TRUE(shows(pixelOf("Second", 40, 300), kCard)) << std::hex << pixelOf("Second", 40, 300);
  EXPECT_TRUE(shows(pixel(40, 300), kAppGreen)) << "the first window is not under the card";

  // Activating the first window does not take the card from the second (it is modal there).
  ASSERT_TRUE(driver->takeFocus());
  spinFor(200);
  EXPECT_EQ(qt::presentingWindow(), second);

  // The second window hidden: the card moves to the first.
  second->hide();
  ASSERT_TRUE(waitFor([&] { return qt::presentingWindow() == first; }));
  settle();
  EXPECT_TRUE(shows(pixel(40, 300), kCard)) << std::hex << pixel(40, 300);
  EXPECT_EQ(state(), "active");

  // Detached: no window left shown, the app resigns, the first window is the app's alone.
  EXPECT_TRUE(qt::detach(first));
  EXPECT_FALSE(qt::isAttached(first));
  EXPECT_EQ(qt::presentingWindow(), nullptr);
  EXPECT_TRUE(waitFor([&] { return state() == "resign"; }));
  spinFor(200);
  EXPECT_TRUE(shows(pixel(40, 300), kAppGreen)) << std::hex << pixel(40, 300);

  // And attached again.
  EXPECT_TRUE(qt::attach(first));
  EXPECT_TRUE(waitFor([&] { return qt::presentingWindow() == first && state() == "active"; }));
  settle();
  EXPECT_TRUE(shows(pixel(40, 300), kCard)) << std::hex << pixel(40, 300);
  delete second;
}

TEST_P(QtWindowsWithEntry, NoKeyReachesTheAppBehindAScreenAndItsFocusComesBack) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  QLineEdit* entry = qt().entry();
  ASSERT_TRUE(waitFor([&] { return entry->hasFocus(); }));
  present("m-1");
  settle();
  for (unsigned long key : {XK_a, XK_b, XK_Tab, XK_space, XK_Return}) x->key(key);
  spinFor(300);
  EXPECT_EQ(entry->text().toStdString(), "") << "typed text went to the app behind the card";
  EXPECT_FALSE(entry->hasFocus());
  EXPECT_TRUE(surface()->isPresenting());

  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  EXPECT_TRUE(waitFor([&] { return entry->hasFocus(); })) << "the focus went back to the app's entry";
  x->key(XK_c);
  EXPECT_TRUE(waitFor([&] { return entry->text() == "c"; }));
  EXPECT_EQ(driver->appEscapes(), 0);
}

TEST_P(QtWindowsWithEntry, TabReachesEachControlInTurnAndEnterRunsTheFocusedOne) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  present("m-1");
  settle();
  auto focusedName = [&] {
    auto n = surface()->accessibleNode(surface()->focusedAccessible());
    return n ? n->name : std::string();
  };
  // The focus is in the card as it appears; the first Tab shows where, each further Tab moves
  // on: the card's button and its close cross in turn.
  std::vector<std::string> visited{focusedName()};
  for (int i = 0; i < 4; ++i) {
    x->key(XK_Tab);
    spinFor(150);
    visited.push_back(focusedName());
  }
  EXPECT_EQ((std::set<std::string>(visited.begin(), visited.end())), (std::set<std::string>{"Shop now", "Close"}));
  for (std::size_t i = 2; i < visited.size(); ++i) EXPECT_NE(visited[i], visited[i - 1]) << "Tab " << i;
  shot("card-focus-ring");
  EXPECT_EQ(qt().entry()->text().toStdString(), "");

  for (int i = 0; i < 4 && focusedName() != "Shop now"; ++i) {
    x->key(XK_Tab);
    spinFor(50);
  }
  x->key(XK_Return);
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); }));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/m-1"});
  EXPECT_TRUE(waitFor([&] { return !surface()->isPresenting() && qt().entry()->hasFocus(); }));
}

TEST_P(QtWindows, ADismissalTheAppMakesIsDrawnWithoutInput) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  auto shown = present("m-1");
  settle();
  ASSERT_TRUE(shows(pixel(40, 300), kCard));
  // From one of the app's own Qt callbacks, not a task of the SDK's main thread.
  QTimer::singleShot(0, [shown] { shown->dismissViewControllerAnimated(false); });
  EXPECT_TRUE(waitFor([&] { return shows(pixel(40, 300), kAppGreen); }, std::chrono::seconds(3)))
      << std::hex << pixel(40, 300);
  click(187, 300);
  EXPECT_TRUE(waitFor([&] { return driver->appClicks() == 1; }, std::chrono::seconds(3)))
      << "a click after the dismissal reaches the app";
}

INSTANTIATE_TEST_SUITE_P(Qt, QtWindows, ::testing::Values(HostWindowParam{makeQtDriver, 1}), scaleName);
INSTANTIATE_TEST_SUITE_P(Qt, QtWindowsWithEntry, ::testing::Values(HostWindowParam{makeDriverWithEntry, 1}),
                         scaleName);

}  // namespace
}  // namespace kelvane::test
