#pragma once

// A real toolkit window on a private X server with the SDK attached (the toolkit's part is the
// HostWindowDriver of the test's parameter). What the window shows is read back from the X
// server, and input comes through XTest, as a person's would. A test case runs in a process of
// its own (one toolkit, one SDK).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kelvane/platform/Platform.h"
#include "support/Fakes.h"
#include "support/HostWindowColors.h"
#include "support/HostWindowDriver.h"
#include "support/XServer.h"

namespace kelvane::test {

struct HostWindowFixture : ::testing::TestWithParam<HostWindowParam> {
  /// Starts the server and the window at the parameter's scale; skips when there is no Xvfb.
  void start(int width = 375, int height = 667) {
    std::string why;
    server = XServer::start(&why, 1280, 1400);
    if (!server) GTEST_SKIP() << why;
    scale = GetParam().scale;
    driver = GetParam().driver();
    driver->build(scale, width, height);
    if (HasFatalFailure()) return;

    dir = std::filesystem::temp_directory_path() / ("kelvane-" + driver->name() + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bundle");
    platform::Platform services;
    services.urls = urls;
    platform::LinuxPlatformOptions linuxOptions;
    linuxOptions.bundleDirectory = dir / "bundle";
    linuxOptions.dataDirectory = dir / "data";
    configure(services, linuxOptions);
    ASSERT_TRUE(driver->attach(services, linuxOptions));
    EXPECT_FALSE(driver->attach({}, {})) << "a second attach changes nothing";
    driver->show();
    x = XClient::open();
    ASSERT_TRUE(x) << "no XTest on " << server->display();
    ASSERT_TRUE(waitFor([&] {
      return x->findWindow(driver->title()) != 0 && shows(pixel(width / 2.0, height / 2.0), kAppGreen);
    })) << "the window did not show its content";
    ASSERT_TRUE(driver->takeFocus()) << "the window did not get the focus";
  }

  /// What a test adds to the options before the attach.
  virtual void configure(platform::Platform& /*services*/, platform::LinuxPlatformOptions& /*linuxOptions*/) {}

  void TearDown() override {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  ui::HostSurface* surface() { return driver->surface(); }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return driver->waitFor(done, timeout);
  }
  /// Lets the toolkit run for `ms` (transitions play out).
  void spinFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    waitFor([&] { return std::chrono::steady_clock::now() >= end; });
  }
  /// Spins until no transition runs and the screen has caught up.
  void settle() {
    waitFor([&] { return !surface()->wantsFrames(); });
    spinFor(150);
  }

  /// With KELVANE_TEST_SCREENSHOTS set to a folder, the screen is written there as
  /// <toolkit>-<name>.png (for a person to look at what a test saw).
  void shot(const std::string& name) {
    if (const char* folder = std::getenv("KELVANE_TEST_SCREENSHOTS"); folder && *folder)
      x->screenshot().writePNG(std::filesystem::path(folder) / (driver->name() + "-" + name + ".png"));
  }

  /// The screen's pixel under the window's point (x, y), in points.
  std::uint32_t pixel(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (!x->geometry(x->findWindow(driver->title()), &wx, &wy, &ww, &wh)) return 0xdeadbe;
    const XPixels screen = x->screenshot();
    const int sx = wx + static_cast<int>(px * scale), sy = wy + static_cast<int>(py * scale);
    if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) return 0xdeadbe;
    return screen.at(sx, sy);
  }
  /// The window's point (x, y) on the screen, for XTest.
  std::pair<int, int> onScreen(double px, double py) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    x->geometry(x->findWindow(driver->title()), &wx, &wy, &ww, &wh);
    return {wx + static_cast<int>(px * scale), wy + static_cast<int>(py * scale)};
  }
  void click(double px, double py) {
    auto [sx, sy] = onScreen(px, py);
    x->click(sx, sy);
  }
  /// Runs `f` as a task of the SDK's main thread and waits for it.
  void onMain(const std::function<void()>& f) {
    bool ran = false;
    platform::Platform::current().mainThread->post([&] {
      f();
      ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran; }));
  }

  std::unique_ptr<XServer> server;
  std::unique_ptr<XClient> x;
  std::unique_ptr<HostWindowDriver> driver;
  int scale = 1;
  std::shared_ptr<FakeUrlOpener> urls = std::make_shared<FakeUrlOpener>();
  std::filesystem::path dir;
};

/// "Scale1", "Scale2": the parameter's part of a test's name.
inline std::string scaleName(const ::testing::TestParamInfo<HostWindowParam>& info) {
  return "Scale" + std::to_string(info.param.scale);
}

}  // namespace kelvane::test
