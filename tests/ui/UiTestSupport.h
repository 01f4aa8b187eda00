#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "kelvane/sys/ui/Renderer.h"
#include "support/TestEnvironment.h"

namespace kelvane::test {

/// A test environment with one normal-level key window of the fake device's screen
/// (375 × 667 points at scale 2) and a white root screen.
struct UiFixture : ::testing::Test {
  void SetUp() override {
    env.install();
    window = std::make_shared<ui::Window>(ui::Rect{0, 0, 375, 667});
    root = std::make_shared<ui::ViewController>(ui::ViewController::Kind::Other, "root");
    root->view()->setBackgroundColor(ui::Color::whiteColor());
    window->setRootViewController(root);
    env.windows->setWindows({window}, window);
  }
  /// Lets `ms` of fake time pass on the main thread.
  void advance(int ms) {
    env.pumpMain();
    env.clock->advance(std::chrono::milliseconds(ms));
    env.pumpMain();
  }
  ui::Bitmap render() { return ui::renderWindow(*window, 2.0); }
  /// The pixel under the point (x, y), in points.
  static ui::Bitmap::Rgba pixel(const ui::Bitmap& b, double x, double y) {
    return b.rgbaAt(static_cast<int>(x * 2), static_cast<int>(y * 2));
  }

  TestEnvironment env;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::ViewController> root;
};

inline bool near(const ui::Bitmap::Rgba& p, int r, int g, int b, int tolerance = 2) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

}  // namespace kelvane::test

namespace kelvane::ui {
inline std::ostream& operator<<(std::ostream& os, const Bitmap::Rgba& p) {
  return os << "rgba(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}
}  // namespace kelvane::ui
