/*
 * Runs a private GLib main context on a thread that the first invoke starts, and makes the D-Bus
 * connections on that thread. invoke queues each task as an idle source, and invokeAndWait waits
 * on a promise that the task settles. The destructor sets stopping_ under the mutex so no new task
 * or thread follows, then ends the loop and joins the thread, or detaches it when called from that
 * thread.
 */
#include "linux/DesktopBus.h"

#include <cstdlib>
#include <future>
#include <sstream>

#include "platform/Log.h"

namespace kelvane::platform::desktop {

// The system bus falls back to the usual socket path; the session bus has no fallback.
std::optional<std::string> busAddress(BusKind kind) {
  if (kind == BusKind::Session) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    return std::string(address);
  }
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) return std::string(address);
  return std::string("unix:path=/run/dbus/system_bus_socket");
}

// Unset allows every service; otherwise only the names listed are on, split at commas with
// surrounding spaces trimmed, so an empty value or one naming no service turns every service off.
// Example: " notifications, urls" enables "urls" but not "secrets".
bool serviceEnabledByEnvironment(const std::string& name) {
  const char* value = std::getenv("KELVANE_DESKTOP_SERVICES");
  if (!value) return true;
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, ',')) {
    const auto begin = item.find_first_not_of(' ');
    const auto end = item.find_last_not_of(' ');
    if (begin != std::string::npos && item.substr(begin, end - begin + 1) == name) return true;
  }
  return false;
}

void logOnce(std::atomic<bool>& flag, const std::string& line) {
  if (!flag.exchange(true)) logLine(line);
}

DesktopBus::DesktopBus() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

DesktopBus::~DesktopBus() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // No thread was ever started, so only the constructor's references are left to drop.
  if (!thread_.joinable()) {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    return;
  }
  if (isBusThread()) {
    // The last owner let go inside a task: the loop ends after it, and the thread (which holds
    // its own references to the loop and context) is left to finish by itself.
    session_.reset();
    system_.reset();
    g_main_loop_quit(loop_);
    thread_.detach();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    return;
  }
  // The connections are closed on the thread that made them, then the loop ends.
  g_main_context_invoke(
      context_,
      [](gpointer self) -> gboolean {
        auto* bus = static_cast<DesktopBus*>(self);
        bus->session_.reset();
        bus->system_.reset();
        g_main_loop_quit(bus->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void DesktopBus::start() {
  // Called with mutex_ held.
  if (thread_.joinable() || stopping_) return;
  // The thread takes references of its own, so run never needs this object and the destructor can
  // drop its references even while the thread still runs.
  GMainContext* context = g_main_context_ref(context_);
  GMainLoop* loop = g_main_loop_ref(loop_);
  thread_ = std::thread([this, context, loop] {
    threadId_.store(std::this_thread::get_id());
    run(context, loop);  // touches nothing of `this` afterwards
  });
}

void DesktopBus::run(GMainContext* context, GMainLoop* loop) {
  g_main_context_push_thread_default(context);
  try {
    g_main_loop_run(loop);
    // Let the sources still queued free what they own.
    while (g_main_context_iteration(context, FALSE)) {
    }
  } catch (...) {
    logLine("Desktop services: the D-Bus thread stopped on an exception");
  }
  g_main_context_pop_thread_default(context);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

namespace {
// Each job is owned by its idle source: runJob runs it once and removes the source, and freeJob
// deletes it when the source goes, whether it ran or not.
struct Job {
  std::function<void()> task;
};
gboolean runJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  try {
    job->task();
  } catch (const std::exception& e) {
    logLine(std::string("Desktop services: a D-Bus task threw: ") + e.what());
  } catch (...) {
    logLine("Desktop services: a D-Bus task threw");
  }
  return G_SOURCE_REMOVE;
}
void freeJob(gpointer data) { delete static_cast<Job*>(data); }
}  // namespace

void DesktopBus::invoke(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    start();
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);  // in turn with the shutdown
  g_source_set_callback(source, runJob, new Job{std::move(task)}, freeJob);
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool DesktopBus::invokeAndWait(std::function<void()> task, std::chrono::milliseconds timeout) {
  // Waiting here would block the very thread that has to run the task, so it runs inline.
  if (isBusThread()) {
    task();
    return true;
  }
  // Signal's destructor sets the promise, so a task that throws still releases the waiter. If
  // invoke drops the task because the bus is stopping, the promise is never set and the wait ends
  // at the timeout.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  invoke([task = std::move(task), done] {
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{done};
    task();
  });
  return finished.wait_for(timeout) == std::future_status::ready;
}

GDBusConnection* DesktopBus::connection(BusKind kind) {
  auto& conn = kind == BusKind::Session ? session_ : system_;
  auto& tried = kind == BusKind::Session ? sessionTried_ : systemTried_;
  // A connection that was closed is opened again, but a first open that failed is never retried:
  // tried stays true and the result stays null.
  if (conn && !g_dbus_connection_is_closed(conn.get())) return conn.get();
  if (tried && !conn) return nullptr;
  tried = true;
  conn = openConnection(kind);
  return conn.get();
}

GObjectPtr<GDBusConnection> openConnection(BusKind kind) {
  auto address = busAddress(kind);
  if (!address) return nullptr;
  GError* raw = nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  // Wrapped only so that the error is freed; its message is not used.
  GErrorPtr error(raw);
  if (made) g_dbus_connection_set_exit_on_close(made, FALSE);
  return GObjectPtr<GDBusConnection>(made);
}

}  // namespace kelvane::platform::desktop
