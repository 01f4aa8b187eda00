#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kelvane/platform/Executor.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/Geometry.h"
#include "kelvane/sys/ui/Window.h"

// Cairo's own declaration, so that this header needs no Cairo include path.
typedef struct _cairo cairo_t;

/// The SDK's screens inside an application's own window, on the application's own UI thread.
///
/// A toolkit adapter (GTK, Qt, ...) owns a HostSurface and does four things with it:
/// - runs the SDK's main thread on its UI thread: it hands makeMainThread() a way to run a
///   callback there after a delay, and installs the executor as the platform's main thread
///   (installInto) before the first call into the SDK;
/// - draws: the surface calls `damage` with the rectangle that changed, the adapter queues a
///   redraw of its layer and, when the toolkit paints it, calls draw() with its Cairo context;
/// - feeds it input: pointer press/motion/release, wheel scroll, Escape, size and scale;
/// - ticks it on the toolkit's frame clock while wantsFrames() is true.
namespace kelvane::ui {

/// Runs `callback` on the host's UI thread once `delay` has passed. Called from any thread;
/// the callback must not run inside the call.
using HostScheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> callback)>;

/// The SDK's main thread on the host's UI thread. Tasks queue here and run, due ones in order,
/// when the host calls back; the host is asked to call back only when a task becomes due
/// earlier than the call already asked for, so an idle SDK costs the host nothing.
class KELVANE_API HostMainThread : public platform::Executor, public std::enable_shared_from_this<HostMainThread> {
 public:
  /// Call on the host's UI thread: it becomes the thread isCurrent() recognises.
  static std::shared_ptr<HostMainThread> create(HostScheduler scheduler, std::shared_ptr<platform::Clock> clock);
  ~HostMainThread() override;

  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  std::shared_ptr<platform::Timer> scheduleRepeating(std::chrono::milliseconds interval, TimerTick tick) override;
  bool isCurrent() const override;

  /// Called on the UI thread after tasks ran (the surface redraws what they changed).
  void setAfterTasks(std::function<void()> afterTasks);
  /// Runs the due tasks now (on the UI thread); returns how many ran. The host's callbacks do
  /// this by themselves; tests call it to drain.
  std::size_t runReady();

 private:
  struct State;
  explicit HostMainThread(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

/// The SDK's key window shown over a host's content: its pixels, its damage, its input.
/// Everything here is called on the host's UI thread (the SDK's main thread).
class KELVANE_API HostSurface {
 public:
  struct Callbacks {
    /// Part of the surface changed (points of the surface): redraw that area.
    std::function<void(Rect dirty)> damage;
    /// Animations started (true) or all ended (false): tick() on every frame while true.
    std::function<void(bool wantsFrames)> wantsFramesChanged;
  };

  /// A surface of `size` points at `scale` device pixels per point, with its own window (a
  /// transparent root screen that the SDK presents its screens over).
  HostSurface(Size size, double scale, Callbacks callbacks);
  ~HostSurface();
  HostSurface(const HostSurface&) = delete;
  HostSurface& operator=(const HostSurface&) = delete;

  /// Puts the surface's services into `platform` before Platform::install: its window as the
  /// key window, `mainThread` as the main thread, and a device whose screen is the surface (its
  /// size and scale, as they change; the device `platform` had, if any, answers the rest).
  void installInto(platform::Platform& platform, std::shared_ptr<HostMainThread> mainThread);

  std::shared_ptr<Window> window() const;

  // --- geometry ---
  /// The host's area changed size or scale: the window relays out and the whole area is damaged.
  void resize(Size size, double scale);
  Size size() const;
  double scale() const;

  // --- drawing ---
  /// Draws the surface into `cr`, whose user space is the surface's points (the host has set
  /// its device scale). Areas where nothing is presented stay transparent.
  void draw(cairo_t* cr);
  /// Draws the view tree again where it changed and reports the damage. The main thread calls
  /// this after its tasks run and input calls it after delivering; hosts rarely need it.
  void refresh();
  /// How many times draw() painted (for the idle check).
  std::uint64_t drawCount() const;

  // --- input (points of the surface) ---
  /// Whether input at `point` is the SDK's: false where nothing is presented, so that the host
  /// lets the event through to its own widgets.
  bool wantsPointer(Point point) const;
  /// True while the SDK shows something (a screen over the app's content).
  bool isPresenting() const;
  /// A press; returns whether the surface took it (then motion and release follow).
  bool pointerPressed(Point point);
  void pointerMoved(Point point);
  /// A release ends a press: a short one is a tap, a longer move a swipe.
  void pointerReleased(Point point);
  /// Wheel or touchpad scroll at `point` by (dx, dy) points (positive dy: content moves up).
  /// Returns whether a scrolling view took it.
  bool scroll(Point point, double dx, double dy);
  /// Escape or a back gesture: closes the top-most screen as its close button does. Returns
  /// whether a screen took it.
  bool escape();

  // --- animation ---
  /// Advances the surface's animations to `frameTime` (the host's frame clock).
  void tick(std::chrono::steady_clock::time_point frameTime);
  bool wantsFrames() const;

  /// How long the appearance and disappearance of a screen take on a host.
  static constexpr double kTransitionSeconds = 0.3;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::ui
