#pragma once

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/HostSurface.h"

// Qt's own declaration, so that this header needs no Qt include path.
class QWidget;

/// The SDK's screens in Qt 6 Widgets windows (link Kelvane::qt).
namespace kelvane::qt {

struct KELVANE_API AttachOptions {
  /// Services the app supplies itself (a UrlOpener, say); the rest are the Linux defaults
  /// (built from `linuxOptions`). The main thread, the windows and the screen are the window's.
  platform::Platform platform;
  platform::LinuxPlatformOptions linuxOptions;
};

/// Shows the SDK's screens (popups, alerts, the inbox) over `window`'s content. Call it on the
/// GUI thread, after the QApplication exists. The first call also runs the SDK's main thread on
/// Qt's event loop and installs the SDK's platform from `options`: make it before the first
/// call into the SDK (KelvaneSDK::sharedInstance()). Later calls add more windows (their
/// `options` are not used).
///
/// `window` gets a transparent child widget over its whole area, kept on top of its other
/// children. While nothing is presented it lets every event through to the app's widgets;
/// while a screen is up the window is modal to it, as to a window-modal dialog: the screen takes
/// the keyboard focus (Tab stays inside it) and every click, wheel turn and key in that window,
/// and the focus goes back to the app's widget that had it when the screen goes.
///
/// Several windows: the SDK's screens show in one attached window at a time, the one activated
/// last among those shown and not minimised. A screen that is up stays in its window while that
/// window is shown, and moves to the next one when it is hidden, minimised, detached or
/// destroyed; with no window shown, screens wait and appear when one is.
///
/// Active means shown: the app is active for the SDK (it opens its message window and shows
/// what waits) while at least one attached window is shown and not minimised, focused or not.
/// It resigns active when the last one is hidden, minimised, detached or destroyed.
///
/// Nothing has to be undone: a window that is destroyed is detached by itself. Returns false
/// (and changes nothing) when there is no QApplication, when called off the GUI thread, when
/// `window` is null or already attached, or, on the first call, when the SDK's platform is
/// already in use.
KELVANE_API bool attach(QWidget* window, AttachOptions options = {});

/// Takes the SDK's layer out of `window` (a screen it shows moves on, or waits). The SDK keeps
/// running on Qt's loop. Returns false when `window` was not attached.
KELVANE_API bool detach(QWidget* window);

/// Whether `window` is attached.
KELVANE_API bool isAttached(const QWidget* window);

/// The attached window the SDK's screens show in now; null when none is shown.
KELVANE_API QWidget* presentingWindow();

/// The SDK's surface (null before the first attach), for hosts that measure or drive it. It
/// lives as long as the process, whichever windows come and go.
KELVANE_API ui::HostSurface* attachedSurface();

}  // namespace kelvane::qt
