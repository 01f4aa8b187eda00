#pragma once

#include <memory>

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/HostSurface.h"

// GTK's own declaration, so that this header needs no GTK include path.
typedef struct _GtkWindow GtkWindow;

/// The SDK's screens in a GTK 4 window (link Kelvane::gtk).
namespace kelvane::gtk {

struct KELVANE_API AttachOptions {
  /// Services the app supplies itself (a UrlOpener, say); the rest are the Linux defaults
  /// (built from `linuxOptions`). The main thread, the windows and the screen are the window's.
  platform::Platform platform;
  platform::LinuxPlatformOptions linuxOptions;
};

/// Shows the SDK's screens (popups, alerts, the inbox) over `window`'s content and runs the
/// SDK's main thread on GTK's main loop. Call it once, on GTK's thread, after the window has its
/// content and before the first call into the SDK (KelvaneSDK::sharedInstance()).
///
/// The window's child moves into a GtkOverlay whose top layer is the SDK's: transparent and
/// letting input through while nothing is presented, taking pointer, wheel and Escape while a
/// screen is up. It follows the window's size and scale factor. Returns false (and changes
/// nothing) when the SDK is already in use or something is already attached.
KELVANE_API bool attach(GtkWindow* window, AttachOptions options = {});

/// The surface of the attached window (null before attach), for hosts that measure or drive it.
KELVANE_API ui::HostSurface* attachedSurface();

}  // namespace kelvane::gtk
