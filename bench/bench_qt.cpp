// The host-window benchmarks (HostBench.h) in a Qt 6 Widgets window: QT_SCALE_FACTOR=2 on the
// xcb platform. The baseline is the app's own widget changing colour (QWidget::update).

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "HostBench.h"
#include "kelvane/qt/KelvaneQt.h"

using namespace kelvane;

namespace {

constexpr const char* kTitle = "Kelvane Qt bench";

// The app's own content: one colour, painted by Qt.
class AppContent final : public QWidget {
 public:
  int red = 0x33;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(red, 0x80, 0x4d)); }
};

struct QtHost final : bench::BenchHost {
  AppContent* app = nullptr;

  // Packs the red channel above the fixed green and blue that paintEvent uses, so red 0x33 gives
  // 0x33804d and 0xcc gives 0xcc804d.
  static std::uint32_t colour(int red) { return (static_cast<std::uint32_t>(red) << 16) | 0x804du; }

  // Delivers posted events first, then one dispatcher pass; when nothing was pending it sleeps 200
  // µs rather than spinning.
  void spinOnce() override {
    QCoreApplication::sendPostedEvents();
    if (!QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ui::HostSurface* surface() override { return qt::attachedSurface(); }
  // Flips red between 0x33 and 0xcc, schedules a repaint, and returns the colour the window should
  // show once it is painted.
  std::uint32_t repaintApp() override {
    app->red = app->red == 0x33 ? 0xcc : 0x33;
    app->update();
    return colour(app->red);
  }

  // Starts the X server first; if that fails, `why` is left as the server start set it and nothing
  // else is created.
  QtHost() {
    server = test::XServer::start(&why, 1280, 1400);
    if (!server) return;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ::setenv("QT_ACCESSIBILITY", "0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    // Static because QApplication keeps references to argc and argv, which must outlive it.
    static int argc = 1;
    static char name[] = "bench_qt";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // left for the process's end, as the SDK's main thread runs on it

    auto* window = new QWidget;
    window->setWindowTitle(kTitle);
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->resize(375, 667);
    app = new AppContent;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(app);
    qt::AttachOptions options;
    // The process id in the name keeps concurrent runs from sharing a bundle or data directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kelvane-bench-qt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    options.linuxOptions.bundleDirectory = dir;
    options.linuxOptions.dataDirectory = dir / "data";
    // On failure the window is never shown and `why` reports it.
    if (!qt::attach(window, options)) {
      why = "attach failed";
      return;
    }
    window->show();
    // Waits for the window by its title until it shows the starting colour (0x33804d).
    waitForWindow(kTitle, colour(app->red));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return bench::runHostBenchmarks(argc, argv, "bench_qt", [] { return new QtHost(); });
}
