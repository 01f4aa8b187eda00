#pragma once

// A private X server (Xvfb) for tests of real windows, what it shows, and a person's hands on
// it (XTest). Toolkit-neutral: the GTK and Qt tests share it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::test {

/// An Xvfb server of this process on a free display (found by the server itself), stopped at
/// destruction. DISPLAY is set to it while it runs.
class XServer {
 public:
  /// Starts a `width` × `height` screen; null (with the reason in `whyNot`) when Xvfb is not
  /// installed or did not start.
  static std::unique_ptr<XServer> start(std::string* whyNot, int width = 1280, int height = 1024);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  /// ":N".
  const std::string& display() const { return display_; }

 private:
  XServer() = default;
  std::string display_;
  int pid_ = -1;
};

/// Pixels read back from the X server, as 0xRRGGBB.
struct XPixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
  /// Writes the pixels as a PNG file.
  bool writePNG(const std::filesystem::path& path) const;
};

/// Whether two 0xRRGGBB colours are within `tolerance` in every channel.
bool nearColor(std::uint32_t a, std::uint32_t b, int tolerance = 6);

/// A client connection of its own (not the toolkit's), for screenshots and XTest input. Every
/// call flushes, so the event is on its way when it returns.
class XClient {
 public:
  /// Connects to DISPLAY; null when that fails or the server lacks XTest.
  static std::unique_ptr<XClient> open();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  /// The whole screen.
  XPixels screenshot();
  /// One pixel of the screen (a read of that pixel alone, for polling).
  std::uint32_t pixel(int x, int y);
  /// The top-level window whose title (WM_NAME / _NET_WM_NAME) is `title`, 0 when none is mapped.
  unsigned long findWindow(const std::string& title);
  /// The window's position on the screen (its top-left corner) and size; false when unknown.
  bool geometry(unsigned long window, int* x, int* y, int* width, int* height);

  /// Gives the keyboard focus to `window` (0: to nobody), as a window manager does when a
  /// person brings a window to the front.
  void focus(unsigned long window);
  /// Unmaps or maps a top-level window behind its client's back, as a window manager without
  /// _NET_WM_STATE_HIDDEN does when a person minimises it and brings it back.
  void setMapped(unsigned long window, bool mapped);
  /// Moves a top-level window's top-left corner to (x, y) of the screen, as a window manager
  /// places a window.
  void moveWindow(unsigned long window, int x, int y);
  /// Moves the pointer to (x, y) of the screen.
  void moveTo(int x, int y);
  /// A press and release of `button` (1 left, 4 wheel up, 5 wheel down) at (x, y) of the screen.
  void click(int x, int y, unsigned button = 1);
  /// A drag with the left button from one point to another, in a few steps.
  void drag(int x0, int y0, int x1, int y1);
  /// A press and release of the key with the X keysym (XK_Escape = 0xff1b).
  void key(unsigned long keysym);

 private:
  XClient() = default;
  void* display_ = nullptr;
};

/// Calls `step` (one turn of the toolkit's loop) until `done` or the timeout; returns done().
bool spinUntil(const std::function<void()>& step, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kelvane::test
