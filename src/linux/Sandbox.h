#pragma once

// Whether the app runs inside a Flatpak sandbox, told as Flatpak itself tells it: by the
// "/.flatpak-info" file the sandbox mounts. KELVANE_FLATPAK_INFO names another file to look at
// (the tests point it at one of their own).

#include <optional>
#include <string>

namespace kelvane::platform::desktop {

/// The desktop portal's bus name and object, where every portal interface lives.
inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

struct SandboxInfo {
  /// The Flatpak's application id ("name" of its [Application] group), when it names one.
  std::optional<std::string> appId;
};

/// The sandbox the process runs in, or nothing outside one. Reads the file once per call: a
/// regular file of at most 64 KB, opened without blocking.
std::optional<SandboxInfo> flatpakSandbox();

}  // namespace kelvane::platform::desktop
