#pragma once

#include <memory>

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/HostSurface.h"

// GTK's own declaration, so that this header needs no GTK include path.
typedef struct _GtkWindow GtkWindow;

/// The SDK's screens in GTK 4 windows (link Kelvane::gtk).
///
/// The SDK has one set of screens (one surface); the attached windows share it:
/// - the screens show in one attached window at a time, the presenting window: the attached
///   window that was active (focused) last among those shown. While a screen is up it stays in
///   its window; it moves to the next shown window when its window is hidden, detached or
///   destroyed, and waits (drawn nowhere) while no attached window is shown;
/// - a screen up holds its window as a window-modal dialog would: no click, wheel or key
///   reaches the app's widgets under it, the header bar (`gtk_window_set_titlebar`) included,
///   which is dimmed like the rest. Keys go to the screen; focus moves into it and comes back to
///   the app's widget that had it when the screen goes;
/// - the app is active (the SDK opens its message window and shows what waits) while an
///   attached window is shown and not minimised, whether or not it has the focus.
namespace kelvane::gtk {

struct KELVANE_API AttachOptions {
  /// Services the app supplies itself (a UrlOpener, say); the rest are the Linux defaults
  /// (built from `linuxOptions`). The main thread, the windows and the screen are the window's.
  platform::Platform platform;
  platform::LinuxPlatformOptions linuxOptions;
};

/// Shows the SDK's screens (popups, alerts, the inbox) over `window`'s content. Call it on GTK's
/// thread, after the window has its content and its header bar and before it is shown.
///
/// The first attach sets the SDK up: it runs the SDK's main thread on GTK's main loop, so it
/// comes before the first call into the SDK (KelvaneSDK::sharedInstance()). Later calls attach
/// more windows; their options are not used.
///
/// The window's child moves into a GtkOverlay whose top layer is the SDK's (transparent and
/// letting input through while nothing is presented), and so does its header bar. When the app
/// replaces the window's child (gtk_window_set_child) the new child moves under the layer in
/// the same way. The window detaches by itself when it is destroyed.
///
/// Returns false (and changes nothing) for a null or already attached window, or when the SDK's
/// platform is already in use by something other than this adapter.
KELVANE_API bool attach(GtkWindow* window, AttachOptions options = {});

/// Takes the SDK's layer out of `window` and gives the window its child and header bar back.
/// A screen shown there moves to another attached window or waits for one. Nothing happens
/// for a window that is not attached.
KELVANE_API void detach(GtkWindow* window);

/// The SDK's surface (null before the first attach), for hosts that measure or drive it. It
/// lives as long as the process, through detaches.
KELVANE_API ui::HostSurface* attachedSurface();

/// The attached window the SDK's screens show in now (null when none is attached).
KELVANE_API GtkWindow* presentingWindow();

}  // namespace kelvane::gtk
