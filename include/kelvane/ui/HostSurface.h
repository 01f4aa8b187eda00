#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/platform/Executor.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/ui/Geometry.h"
#include "kelvane/ui/Window.h"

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
/// - feeds it input: pointer press/motion/release, wheel scroll, keys, size and scale;
/// - ticks it on the toolkit's frame clock while wantsFrames() is true;
/// - maps its accessible tree (accessibleNodes) onto the desktop's accessibility bus.
///
/// Keyboard. While wantsKeyboard() is true (a screen is presented) the host gives the surface
/// the keyboard focus and routes every key press to handleKey(), none to the app's widgets;
/// keys the surface does not consume are dropped, not passed to the app. Tab and Shift+Tab
/// cycle the top-most screen's controls, Enter and Space activate the focused one, the arrows,
/// Page Up/Down, Home and End move in a list and scroll a text, Escape closes the top-most
/// screen. The focused control shows a focus ring that draw() paints.
///
/// Screen readers. accessibleNodes() is the tree of what the presented screens show, parents
/// before children, each with an id that stays the same while the element exists. The host
/// listens to Callbacks::accessibility: TreeChanged (read the tree again), FocusChanged (the
/// focused node, to report focus to the bus), ScreenAppeared (announce `name`; remember which
/// app widget had the focus and move the focus into the surface) and AllScreensClosed (give the
/// focus back to that widget). focusAccessible() and activateAccessible() are the bus's focus
/// and press actions.
///
///   HostSurface::Callbacks cb;
///   cb.damage = [&](Rect r) { queueRedraw(r); };
///   cb.accessibility = [&](const AccessibilityEvent& e) { ... };
///   surface.handleKey(HostKey::Tab, kKeyModifierShift);  // from the toolkit's key event
namespace kelvane::ui {

/// Keys the surface understands, whatever the toolkit.
enum class HostKey { Tab, Enter, Space, Escape, Up, Down, Left, Right, PageUp, PageDown, Home, End };
/// Modifier bits for handleKey.
enum KeyModifier : unsigned { kKeyModifierNone = 0, kKeyModifierShift = 1, kKeyModifierControl = 2, kKeyModifierAlt = 4 };

/// Roles of accessible elements, mapped by the host onto its bus's roles (AT-SPI: dialog,
/// alert, push button, link, label, text, image, list, list item, panel).
enum class AccessibleRole { Window, Dialog, Alert, PushButton, Link, Label, Text, Image, List, ListItem, Panel };

/// State bits of an accessible element.
enum AccessibleState : unsigned {
  kAccessibleFocusable = 1u << 0,
  kAccessibleFocused = 1u << 1,
  kAccessibleSelected = 1u << 2,
  kAccessibleRead = 1u << 3,    // a list item that has a read state and is read
  kAccessibleUnread = 1u << 4,  // a list item that has a read state and is not read
  kAccessibleEnabled = 1u << 5,
  kAccessibleShowing = 1u << 6,
};

/// One element of the surface's accessible tree.
struct KELVANE_API AccessibleNode {
  std::uint64_t id = 0;      // never 0; the same while the element exists
  std::uint64_t parent = 0;  // 0: a top element (a presented screen)
  AccessibleRole role = AccessibleRole::Panel;
  std::string name;
  std::string description;
  Rect bounds;  // points of the surface
  unsigned states = 0;
  /// Whether activateAccessible() does something (the "press" or "activate" action).
  bool pressable = false;
  std::vector<std::uint64_t> children;
};

/// What changed in the accessible tree.
struct KELVANE_API AccessibilityEvent {
  enum class Kind { TreeChanged, FocusChanged, ScreenAppeared, AllScreensClosed };
  Kind kind = Kind::TreeChanged;
  std::uint64_t node = 0;  // FocusChanged: the focused node (0: none); ScreenAppeared: the screen
  std::string name;        // ScreenAppeared: what to announce (the screen's title)
};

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
    /// The accessible tree or the keyboard focus changed, or a screen came or all went.
    std::function<void(const AccessibilityEvent& event)> accessibility;
  };

  /// The largest surface drawn: no side over kMaxDevicePixels device pixels (what Cairo
  /// draws), and no more than kMaxPixelBytes of pixels for the whole area (the scale is lowered
  /// first, then the size).
  static constexpr double kMaxDevicePixels = 16384;
  static constexpr double kMaxPixelBytes = 64.0 * 1024 * 1024;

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
  /// Draws the view tree again where it changed and reports the damage. The surface asks its
  /// main thread for this whenever a view is damaged (by anyone on the main thread), and input
  /// calls it after delivering; hosts rarely need it.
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

  // --- keyboard ---
  /// True while a screen is presented: the host routes every key to handleKey().
  bool wantsKeyboard() const;
  /// A key press; returns whether the surface used it.
  bool handleKey(HostKey key, unsigned modifiers = kKeyModifierNone);
  /// The host's own focus left the surface (false) or came back (true): the ring shows only
  /// while the surface has the focus.
  void setHasKeyboardFocus(bool focused);

  // --- accessibility ---
  /// The accessible tree of the presented screens, parents before their children.
  std::vector<AccessibleNode> accessibleNodes() const;
  std::optional<AccessibleNode> accessibleNode(std::uint64_t id) const;
  /// The node with the keyboard focus, 0 when none.
  std::uint64_t focusedAccessible() const;
  /// Moves the keyboard focus to the node (a focusable one); false when it cannot.
  bool focusAccessible(std::uint64_t id);
  /// Presses the node as Enter would; false when it has no action.
  bool activateAccessible(std::uint64_t id);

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
