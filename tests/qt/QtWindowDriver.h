#pragma once

// The Qt side of the host-window tests: a window whose content is a green widget that counts
// the clicks it gets, with an Escape shortcut of the app's own.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "kelvane/qt/KelvaneQt.h"
#include "support/HostWindowDriver.h"

namespace kelvane::test {

/// The app's own content: green, counting presses.
class AppContent : public QWidget {
 public:
  int clicks = 0;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x2e, 0x8b, 0x57)); }
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

class QtWindowDriver : public HostWindowDriver {
 public:
  std::string name() const override { return "qt"; }
  std::string title() const override { return "Kelvane Qt host"; }

  void build(int scale, int width, int height) override {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    if (accessibility) {
      // The test's own session bus (set by the test) and its accessibility bus; Qt's AT-SPI
      // bridge on without asking the bus whether a screen reader runs.
      ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
      ::unsetenv("QT_ACCESSIBILITY");
    } else {
      ::setenv("QT_ACCESSIBILITY", "0", 1);
      // No session bus: the test keeps off the machine's, and Qt starts no D-Bus thread of its own.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    ::setenv("QT_SCALE_FACTOR", std::to_string(scale).c_str(), 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    static int argc = 1;
    static char program[] = "kelvane_qt_test";
    static char* argv[] = {program, nullptr};
    // Left for the process's end: the SDK's main thread runs on this loop to the last moment.
    new QApplication(argc, argv);

    AppContent* content = nullptr;
    window_ = makeWindow(title(), width, height, &content);
    app_ = content;
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window_);
    QObject::connect(escape, &QShortcut::activated, [this] { ++escapes_; });
    if (withEntry) {
      // The app's own text entry, over the bottom of its content, with the keyboard focus.
      entry_ = new QLineEdit(app_);
      entry_->setGeometry(20, height - 40, 120, 30);
      entry_->setFocus();
    }
  }

  /// Another window of the app: green content, frameless, not shown yet.
  static QWidget* makeWindow(const std::string& title, int width, int height, AppContent** content = nullptr) {
    auto* window = new QWidget;
    window->setWindowTitle(QString::fromStdString(title));
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->resize(width, height);
    auto* app = new AppContent;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(app);
    if (content) *content = app;
    return window;
  }

  bool attach(const platform::Platform& services, const platform::LinuxPlatformOptions& linuxOptions) override {
    qt::AttachOptions options;
    options.platform = services;
    options.linuxOptions = linuxOptions;
    return qt::attach(window_, options);
  }
  ui::HostSurface* surface() override { return qt::attachedSurface(); }
  void show() override { window_->show(); }

  /// Set before build(): the app's window has a text entry with the focus.
  bool withEntry = false;
  /// Set before build(): Qt's AT-SPI bridge on, on the session bus the test set up.
  bool accessibility = false;
  QWidget* window() const { return window_; }
  QLineEdit* entry() const { return entry_; }
  // No window manager here: the window takes the keyboard focus itself.
  bool takeFocus() override {
    window_->activateWindow();
    return waitFor([&] { return window_->isActiveWindow(); });
  }
  void resize(int width, int height) override { window_->resize(width, height); }
  int appClicks() const override { return app_ ? app_->clicks : 0; }
  int appEscapes() const override { return escapes_; }
  void spinOnce() override {
    QCoreApplication::sendPostedEvents();
    if (!QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  QPointer<QWidget> window_;
  QPointer<AppContent> app_;
  QPointer<QLineEdit> entry_;
  int escapes_ = 0;
};

inline std::unique_ptr<HostWindowDriver> makeQtDriver() { return std::make_unique<QtWindowDriver>(); }

}  // namespace kelvane::test
