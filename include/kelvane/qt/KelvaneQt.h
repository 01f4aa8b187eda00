#pragma once

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/HostSurface.h"

// Qt's own declaration, so that this header needs no Qt include path.
class QWidget;

/// The SDK's screens in a Qt 6 Widgets window (link Kelvane::qt).
namespace kelvane::qt {

struct KELVANE_API AttachOptions {
  /// Services the app supplies itself (a UrlOpener, say); the rest are the Linux defaults
  /// (built from `linuxOptions`). The main thread, the windows and the screen are the window's.
  platform::Platform platform;
  platform::LinuxPlatformOptions linuxOptions;
};

/// Shows the SDK's screens (popups, alerts, the inbox) over `window`'s content and runs the
/// SDK's main thread on Qt's event loop. Call it once, on the GUI thread, after the
/// QApplication exists and before the first call into the SDK (KelvaneSDK::sharedInstance()).
///
/// `window` gets a transparent child widget over its whole area, kept on top of its other
/// children: it lets mouse input through to the app's widgets while nothing is presented and
/// takes the mouse, the wheel and Escape while a screen is up. It follows the window's size and
/// device pixel ratio. Returns false (and changes nothing) when there is no QApplication, when
/// called off the GUI thread, when the SDK is already in use or something is already attached.
KELVANE_API bool attach(QWidget* window, AttachOptions options = {});

/// The surface of the attached window (null before attach), for hosts that measure or drive it.
KELVANE_API ui::HostSurface* attachedSurface();

}  // namespace kelvane::qt
