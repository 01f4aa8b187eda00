#pragma once

// A real Qt window on a private X server with the SDK attached: the app's content is a green
// widget that counts the clicks it gets, and the window has an Escape shortcut of its own.
// What the window shows is read back from the X server, and input comes through XTest, as a
// person's would. A test case runs in a process of its own (one QApplication, one SDK).

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kelvane/qt/KelvaneQt.h"
#include "support/Fakes.h"
#include "support/XServer.h"

namespace kelvane::test {

inline constexpr std::uint32_t kAppGreen = 0x2e8b57;

/// The app's own content: green, counting presses.
class AppContent : public QWidget {
 public:
  int clicks = 0;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x2e, 0x8b, 0x57)); }
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

struct QtHostFixture : ::testing::Test {
  static constexpr const char* kTitle = "Kelvane Qt host";

  /// Starts the server and the window at `factor` device pixels per point (QT_SCALE_FACTOR);
  /// skips when there is no Xvfb.
  void start(int factor, int width = 375, int height = 667) {
    std::string why;
    server = XServer::start(&why, 1280, 1400);
    if (!server) GTEST_SKIP() << why;
    scale = factor;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    // No session bus: the test keeps off the machine's, and Qt starts no D-Bus thread of its own.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("QT_SCALE_FACTOR", std::to_string(factor).c_str(), 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    static int argc = 1;
    static char name[] = "test_qt_window";
    static char* argv[] = {name, nullptr};
    // Left for the process's end: the SDK's main thread runs on this loop to the last moment.
    new QApplication(argc, argv);

    window = new QWidget;
    window->setWindowTitle(kTitle);
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->resize(width, height);
    app = new AppContent;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(app);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, [this] { ++appEscapes; });

    dir = std::filesystem::temp_directory_path() / ("kelvane-qt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bundle");
    qt::AttachOptions options;
    options.platform.urls = urls;
    options.linuxOptions.bundleDirectory = dir / "bundle";
    options.linuxOptions.dataDirectory = dir / "data";
    configure(options);
    ASSERT_TRUE(qt::attach(window, options));
    EXPECT_FALSE(qt::attach(window, {})) << "a second attach changes nothing";
    window->show();
    x = XClient::open();
    ASSERT_TRUE(x) << "no XTest on " << server->display();
    ASSERT_TRUE(waitFor([&] {
      return x->findWindow(kTitle) != 0 && nearColor(pixel(width / 2.0, height / 2.0), kAppGreen);
    })) << "the window did not show its content";
    // No window manager here: the window takes the keyboard focus itself.
    window->activateWindow();
    ASSERT_TRUE(waitFor([&] { return window->isActiveWindow(); })) << "the window did not get the focus";
  }

  /// What a test adds to the options before the attach.
  virtual void configure(qt::AttachOptions& options) {}

  void TearDown() override {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  /// One turn of Qt's loop (a short sleep when it had nothing to do).
  static void spinOnce() {
    QCoreApplication::sendPostedEvents();
    if (!QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spinUntil(spinOnce, done, timeout);
  }
  /// Lets Qt run for `ms` (transitions play out).
  static void spinFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    waitFor([&] { return std::chrono::steady_clock::now() >= end; });
  }
  /// Spins until no transition runs and the screen has caught up.
  void settle() {
    auto* surface = qt::attachedSurface();
    waitFor([&] { return !surface->wantsFrames(); });
    spinFor(150);
  }

  /// With KELVANE_TEST_SCREENSHOTS set to a folder, the screen is written there as <name>.png
  /// (for a person to look at what a test saw).
  void shot(const std::string& name) {
    if (const char* folder = std::getenv("KELVANE_TEST_SCREENSHOTS"); folder && *folder)
      x->screenshot().writePNG(std::filesystem::path(folder) / (name + ".png"));
  }

  /// The screen's pixel under the window's point (x, y), in points.
  std::uint32_t pixel(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!x->geometry(x->findWindow(kTitle), &wx, &wy, &ww, &wh)) return 0xdeadbe;
    const XPixels screen = x->screenshot();
    const int sx = wx + static_cast<int>(px * scale), sy = wy + static_cast<int>(py * scale);
    if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) return 0xdeadbe;
    return screen.at(sx, sy);
  }
  /// The window's point (x, y) on the screen, for XTest.
  std::pair<int, int> onScreen(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    x->geometry(x->findWindow(kTitle), &wx, &wy, &ww, &wh);
    return {wx + static_cast<int>(px * scale), wy + static_cast<int>(py * scale)};
  }
  void click(double px, double py) {
    auto [sx, sy] = onScreen(px, py);
    x->click(sx, sy);
  }
  /// Runs `f` as a task of the SDK's main thread and waits for it.
  void onMain(std::function<void()> f) {
    bool ran = false;
    platform::Platform::current().mainThread->post([&] {
      f();
      ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran; }));
  }

  std::unique_ptr<XServer> server;
  std::unique_ptr<XClient> x;
  int scale = 1;
  QWidget* window = nullptr;
  AppContent* app = nullptr;
  int appEscapes = 0;
  std::shared_ptr<FakeUrlOpener> urls = std::make_shared<FakeUrlOpener>();
  std::filesystem::path dir;
};

/// The straight blend of `top` at `alpha` over `bottom` (0xRRGGBB).
inline std::uint32_t blend(std::uint32_t top, double alpha, std::uint32_t bottom) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double t = (top >> shift) & 0xff, b = (bottom >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(t * alpha + b * (1 - alpha))) << shift;
  }
  return out;
}

}  // namespace kelvane::test
