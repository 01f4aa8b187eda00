// Which desktop services answer, asked once on the caller's thread with short time limits.

#include "linux/DesktopServices.h"
#include "linux/Sandbox.h"

namespace kelvane::platform {

namespace {

using desktop::BusKind;
using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

// Owned now, or started on demand by the bus.
bool answers(GDBusConnection* connection, const char* name, std::chrono::milliseconds timeout) {
  // A null connection, meaning a bus that could not be opened, counts as not answering, so the
  // report shows the fallback.
  if (!connection) return false;
  // Asks first whether the name is owned now, then whether the bus could start it. Either yes ends
  // the search, and a failed or timed-out call moves on to the next question.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool owner = std::string(method) == "NameHasOwner";
    // The call is synchronous, so each one can hold the caller's thread for up to `timeout`, and
    // one name can cost twice that. ListActivatableNames takes no arguments, hence the null
    // parameters.
    GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method,
                                                  owner ? g_variant_new("(s)", name) : nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
                                                  nullptr, nullptr));
    if (!reply) continue;
    if (owner) {
      gboolean has = FALSE;
      // NameHasOwner replies with a single boolean, (b).
      g_variant_get(reply.get(), "(b)", &has);
      if (has) return true;
    } else {
      // ListActivatableNames replies (as). Child 0 is the array, and each entry is compared with
      // the exact name.
      GVariantPtr names(g_variant_get_child_value(reply.get(), 0));
      for (gsize i = 0; i < g_variant_n_children(names.get()); ++i) {
        GVariantPtr entry(g_variant_get_child_value(names.get(), i));
        if (std::string(g_variant_get_string(entry.get(), nullptr)) == name) return true;
      }
    }
  }
  // Reached when both calls failed or neither found the name.
  return false;
}

}  // namespace

std::vector<DesktopServiceReport> describeDesktopServices(const LinuxPlatformOptions& options,
                                                          std::chrono::milliseconds timeout) {
  // Either connection may be null, and answers() then reports false for every service on that bus.
  auto session = desktop::openConnection(BusKind::Session);
  auto system = desktop::openConnection(BusKind::System);
  auto report = [&](const char* name, bool wanted, bool available, std::string found, std::string fallback) {
    // Enabled only when the option asks for the service and serviceEnabledByEnvironment agrees for
    // its name.
    const bool enabled = wanted && desktop::serviceEnabledByEnvironment(name);
    DesktopServiceReport r{name, enabled, enabled && available, {}};
    // Example: wanted but not answering gives "not found; notifications are logged only". A
    // service turned off shows only its fallback, whatever the bus says.
    r.detail = !enabled ? "turned off; " + fallback : (available ? std::move(found) : "not found; " + fallback);
    return r;
  };
  std::vector<DesktopServiceReport> out;
  // Inside a Flatpak sandbox, notifications are checked against the portal's name rather than the
  // notification server's.
  if (desktop::flatpakSandbox()) {
    out.push_back(report("notifications", options.desktop.notifications,
                         answers(session.get(), "org.freedesktop.portal.Desktop", timeout),
                         "the Notification portal (org.freedesktop.portal.Desktop), inside a Flatpak sandbox",
                         "notifications are logged only"));
  } else {
    out.push_back(report("notifications", options.desktop.notifications,
                         answers(session.get(), "org.freedesktop.Notifications", timeout),
                         "org.freedesktop.Notifications on the session bus", "notifications are logged only"));
  }
  out.push_back(report("secrets", options.desktop.secrets, answers(session.get(), "org.freedesktop.secrets", timeout),
                       "the Secret Service (org.freedesktop.secrets)", "secure items in private 0600 files"));
  // Inside the sandbox, location is asked of the portal on the session bus; elsewhere, GeoClue2 on
  // the system bus.
  if (desktop::flatpakSandbox())
    out.push_back(report("location", options.desktop.location,
                         answers(session.get(), "org.freedesktop.portal.Desktop", timeout),
                         "the Location portal (inside a Flatpak sandbox)",
                         "positions come from the app (feedLocation, GPX tracks)"));
  else
    out.push_back(report("location", options.desktop.location,
                         answers(system.get(), "org.freedesktop.GeoClue2", timeout),
                         "GeoClue2 on the system bus", "positions come from the app (feedLocation, GPX tracks)"));
  // Null when no default https handler exists. The "found" text is then empty, and it goes unused
  // because available is false.
  GObjectPtr<GAppInfo> browser(g_app_info_get_default_for_uri_scheme("https"));
  out.push_back(report("urls", options.desktop.urls, browser != nullptr,
                       browser ? std::string("the desktop's handlers (https: ") + g_app_info_get_name(browser.get()) + ")"
                               : std::string(),
                       "xdg-open"));
  // Entries come in a fixed order: notifications, secrets, location, urls.
  return out;
}

}  // namespace kelvane::platform
