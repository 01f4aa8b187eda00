#pragma once

// The SDK's own GLib thread for its D-Bus work: a private GMainContext, run by one thread that
// the DesktopBus owns and joins, so that signals (a click on a notification, a new position)
// arrive whatever loop the app runs. Results go to the SDK's executors; nothing here blocks the
// caller's thread longer than a call's timeout.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvane::platform::desktop {

// --- thin owners of GLib values ----------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

/// Which bus a service lives on.
enum class BusKind { Session, System };

/// The address of `kind` from the environment; nothing when there is none. The session bus is
/// only ever reached through DBUS_SESSION_BUS_ADDRESS: no bus is started on the SDK's behalf.
std::optional<std::string> busAddress(BusKind kind);

/// A new connection to `kind` (on the calling thread; it blocks until the bus answers), not
/// closing the process when the bus goes; nothing when there is no such bus or it refuses.
GObjectPtr<GDBusConnection> openConnection(BusKind kind);

/// One GLib thread with its main context, and the connections made on it.
class DesktopBus : public std::enable_shared_from_this<DesktopBus> {
 public:
  DesktopBus();
  ~DesktopBus();
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  /// Runs `task` on the bus thread (started on first use). Exceptions are caught and logged.
  void invoke(std::function<void()> task);
  /// Runs `task` on the bus thread and waits for it at most `timeout`; false when it did not
  /// finish in time (it may still run later) or the thread is stopping.
  bool invokeAndWait(std::function<void()> task, std::chrono::milliseconds timeout);
  /// The connection to `kind`, made on first call; null when the bus is not reachable. Call on
  /// the bus thread only.
  GDBusConnection* connection(BusKind kind);
  /// The context the bus thread runs.
  GMainContext* context() const { return context_; }
  bool isBusThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  void start();
  static void run(GMainContext* context, GMainLoop* loop);

  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  bool stopping_ = false;
  // Touched on the bus thread only.
  GObjectPtr<GDBusConnection> session_, system_;
  bool sessionTried_ = false, systemTried_ = false;
};

/// Whether a desktop service may be used: the platform option, then KELVANE_DESKTOP_SERVICES
/// ("none" turns every one off, else a comma-separated list of those left on: "notifications",
/// "secrets", "location", "urls"; unset leaves them all on).
bool serviceEnabledByEnvironment(const std::string& name);

/// Logs `line` once per `flag`.
void logOnce(std::atomic<bool>& flag, const std::string& line);

}  // namespace kelvane::platform::desktop
