// The Qt adapter under Wayland: a headless Weston of the test's own (Debian's weston,
// headless-backend.so), Qt's wayland platform plugin (qt6-wayland). No X server here, so what
// the window shows is Qt's own rendering of it (QWidget::grab), not the compositor's pixels.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/qt/KelvaneQt.h"
#include "qt/QtWindowDriver.h"
#include "support/Fakes.h"
#include "support/HostWindowColors.h"
#include "support/PrivateBus.h"

namespace kelvane::test {
// The shared scenarios run in test_qt_window; this binary links them too.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostCardTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostWindowTest);
namespace {

constexpr const char* kWeston = "/usr/bin/weston";
ChildProcess* gWeston = nullptr;

struct QtWayland : ::testing::Test {
  void SetUp() override {
    if (::access(kWeston, X_OK) != 0 ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so"))
      GTEST_SKIP() << "needs weston and qt6-wayland";
    char tmpl[] = "/tmp/kelvane-wayland-XXXXXX";
    if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no runtime directory";
    runtime = tmpl;
    const std::string socket = "kelvane-" + std::to_string(::getpid());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Weston ends with this process (not with the test's fixture): Qt's connection to it lives
    // to the end, and Qt ends the process when its compositor goes first.
    weston = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", kWeston, "--backend=headless-backend.so", "--socket=" + socket, "--width=1024",
                                 "--height=768", "--idle-time=0", "--shell=desktop-shell.so"});
    if (!waitUntil([&] { return std::filesystem::exists(runtime / socket); }, std::chrono::seconds(10)))
      GTEST_SKIP() << "weston did not start";
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    static int argc = 1;
    static char program[] = "kelvane_qt_wayland_test";
    static char* argv[] = {program, nullptr};
    new QApplication(argc, argv);  // left for the process's end, as the SDK's main thread runs on it
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");

    dir = runtime / "app";
    std::filesystem::create_directories(dir / "bundle");
    qt::AttachOptions options;
    options.platform.urls = urls;
    options.platform.notificationCenter = platform::makeNotificationCenter();
    for (const char* name : {platform::kApplicationDidBecomeActive, platform::kApplicationWillResignActive})
      options.platform.notificationCenter->addObserver(name, [this](const std::string& n, const Dictionary&) {
        events.push_back(n == platform::kApplicationDidBecomeActive ? "active" : "resign");
      });
    options.linuxOptions.bundleDirectory = dir / "bundle";
    options.linuxOptions.dataDirectory = dir / "data";
    window = QtWindowDriver::makeWindow("Kelvane Qt on Wayland", 375, 667);
    ASSERT_TRUE(qt::attach(window, options));
    window->show();
  }

  void TearDown() override {
    gWeston = weston.release();  // ends with the process, after Qt
    if (!runtime.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  static void spinOnce() {
    QCoreApplication::sendPostedEvents();
    if (!QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return spinUntil(spinOnce, done, timeout);
  }
  static void spinFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    waitFor([&] { return std::chrono::steady_clock::now() >= end; });
  }
  void settle() {
    waitFor([&] { return !qt::attachedSurface()->wantsFrames(); });
    spinFor(100);
  }
  std::string state() const { return events.empty() ? "" : events.back(); }

  void present(const std::string& id) {
    bool ran = false;
    platform::Platform::current().mainThread->post([&] {
      Dictionary appearance = cardAppearance();
      std::shared_ptr<ui::ViewController> top = qt::attachedSurface()->window()->rootViewController();
      while (top->presentedViewController()) top = top->presentedViewController();
      top->presentViewController(
          KelvanePopupViewController::initWithPayload({{"id", id},
                                                       {"message_type", "popup"},
                                                       {"content_title", "Summer sale"},
                                                       {"content_text", "Everything 20% off."},
                                                       {"appearance", appearance}}),
          true);
      ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran; }));
  }

  /// The window as Qt renders it, 0xRRGGBB at the point (x, y).
  static std::uint32_t pixel(QWidget* w, int px, int py) {
    const QImage image = w->grab().toImage();
    if (const char* folder = std::getenv("KELVANE_TEST_SCREENSHOTS"); folder && *folder)
      image.save(QString::fromStdString((std::filesystem::path(folder) / "qt-wayland-grab.png").string()));
    const double dpr = image.devicePixelRatio();
    return image.pixel(static_cast<int>(px * dpr), static_cast<int>(py * dpr)) & 0xffffff;
  }

  std::filesystem::path runtime, dir;
  std::unique_ptr<ChildProcess> weston;
  std::shared_ptr<FakeUrlOpener> urls = std::make_shared<FakeUrlOpener>();
  std::vector<std::string> events;
  QWidget* window = nullptr;
};

TEST_F(QtWayland, ACardIsDrawnAndTheAppIsActiveWithoutAKeyboardFocus) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }))
      << "the compositor never showed the window";
  EXPECT_TRUE(waitFor([&] { return state() == "active"; })) << "shown is active, with or without a seat";
  spinFor(300);
  // What Qt reports here: headless Weston has no seat, so no window is ever activated.
  std::printf("Qt on headless Weston: active window %d, exposed %d, visibility %d\n", window->isActiveWindow(),
              window->windowHandle()->isExposed(), static_cast<int>(window->windowHandle()->visibility()));

  present("m-1");
  settle();
  EXPECT_EQ(qt::presentingWindow(), window);
  EXPECT_TRUE(shows(pixel(window, 40, 300), kCard)) << std::hex << pixel(window, 40, 300);
  EXPECT_TRUE(showsDimmedApp(pixel(window, 10, 10))) << std::hex << pixel(window, 10, 10);

  // Minimised by the app itself: Qt keeps the state it asked for (xdg-shell never tells a
  // client it is minimised, nor that it came back).
  window->showMinimized();
  EXPECT_TRUE(waitFor([&] { return state() == "resign"; }));
  window->showNormal();
  EXPECT_TRUE(waitFor([&] { return state() == "active"; }));
}

TEST_F(QtWayland, ACardSlidingInOutlivesItsWindowAndShowsInTheNextOne) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(waitFor([&] { return state() == "active"; }));
  present("m-1");
  spinFor(60);
  delete window;
  window = nullptr;
  spinFor(200);
  EXPECT_EQ(qt::presentingWindow(), nullptr);
  EXPECT_TRUE(waitFor([&] { return state() == "resign"; }));

  QWidget* next = QtWindowDriver::makeWindow("Next", 375, 667);
  ASSERT_TRUE(qt::attach(next));
  next->show();
  ASSERT_TRUE(waitFor([&] { return qt::presentingWindow() == next && state() == "active"; }));
  present("m-2");
  settle();
  EXPECT_TRUE(shows(pixel(next, 40, 300), kCard)) << std::hex << pixel(next, 40, 300);
  delete next;
  spinFor(100);
  EXPECT_EQ(qt::presentingWindow(), nullptr);
}

}  // namespace
}  // namespace kelvane::test
