#pragma once

// What the host-window tests need of a toolkit: its window with the app's content (green,
// counting clicks, with an Escape shortcut of its own), the SDK attached to it, and a turn of
// its loop. Everything else (the X server, pixels read back, XTest input) is the same for every
// toolkit and lives in HostWindowFixture.h.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/HostSurface.h"
#include "support/XServer.h"

namespace kelvane::test {

class HostWindowDriver {
 public:
  virtual ~HostWindowDriver() = default;

  /// Lower-case name, for screenshot files ("gtk").
  virtual std::string name() const = 0;
  /// The window's title, how the X server's client finds it.
  virtual std::string title() const = 0;
  /// Starts the toolkit on DISPLAY at `scale` device pixels per point and builds the app's
  /// window of `width` × `height` points, not shown yet. Once per process.
  virtual void build(int scale, int width, int height) = 0;
  /// The toolkit's attach with these options.
  virtual bool attach(const platform::Platform& services, const platform::LinuxPlatformOptions& linuxOptions) = 0;
  /// The attached surface (null before).
  virtual ui::HostSurface* surface() = 0;
  virtual void show() = 0;
  /// Gives the shown window the keyboard focus (there is no window manager); false when it
  /// did not get it.
  virtual bool takeFocus() = 0;
  /// Resizes the window to `width` × `height` points.
  virtual void resize(int width, int height) = 0;
  /// Presses the app's own content got, and Escapes its own shortcut got.
  virtual int appClicks() const = 0;
  virtual int appEscapes() const = 0;
  /// One turn of the toolkit's loop (a short sleep when it had nothing to do).
  virtual void spinOnce() = 0;

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spinUntil([this] { spinOnce(); }, done, timeout);
  }
};

/// One instance of the host-window tests: which toolkit, at what scale.
struct HostWindowParam {
  std::function<std::unique_ptr<HostWindowDriver>()> driver;
  int scale = 1;
};

/// What ctest shows of the parameter after a test's name.
inline void PrintTo(const HostWindowParam& param, std::ostream* out) { *out << "scale " << param.scale; }

}  // namespace kelvane::test
