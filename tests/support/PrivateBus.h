#pragma once

// A D-Bus daemon of the test's own, and the services the desktop tests start on it (dbusmock
// templates, gnome-keyring-daemon). The bus serves as both the session and the system bus of
// the test process; nothing reaches the machine's own buses, and no service is started on
// demand: a name is only there when the test started its owner.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <functional>

#include "linux/DesktopBus.h"

namespace kelvane::test {

/// A child process, ended (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  /// `env` entries ("NAME=value") are added to the test's environment. `input` is written to
  /// the child's standard input, which is then closed.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& input = {}, bool captureOutput = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pid_ > 0; }
  /// One line of the child's standard output (when captured), or "" after the timeout.
  std::string readLine(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

class PrivateBus {
 public:
  /// Starts the daemon and points DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS of this
  /// process at it; KELVANE_DESKTOP_SERVICES is set to `services`.
  explicit PrivateBus(const std::string& services = "notifications,secrets,location,urls");
  ~PrivateBus();

  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return dir_; }
  GDBusConnection* connection() const { return connection_; }

  /// Debian's python3 -m dbusmock with `templateName` (a bundled template, or a path), JSON
  /// `parameters`; returns once `busName` is owned (null when it never is).
  std::unique_ptr<ChildProcess> startMock(const std::string& templateName, const std::string& busName,
                                          const std::string& parameters = "");
  /// gnome-keyring-daemon, unlocked, with its keyrings under directory()/keyring; returns once
  /// it owns org.freedesktop.secrets.
  std::unique_ptr<ChildProcess> startKeyring();

  bool waitForName(const std::string& name, bool owned,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// A blocking call; null (with the message in `error`) when it fails.
  platform::desktop::GVariantPtr call(const std::string& name, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args, std::string* error = nullptr) const;
  /// The arguments of each call of `method` a dbusmock object received.
  std::vector<platform::desktop::GVariantPtr> mockCalls(const std::string& name, const std::string& path, const std::string& method) const;
  /// Has a dbusmock object emit a signal; `args` is an "av" array of the values.
  bool emitSignal(const std::string& name, const std::string& path, const std::string& interface,
                  const std::string& signal, const std::string& signature, GVariant* args) const;
  /// Sends a service's signal from a connection of the test's own that owns no name, as any
  /// program on the bus could: once to everyone, and once to each other connection (a signal
  /// sent to one connection is not filtered by the bus's match rules). Takes a floating `args`.
  bool spoofSignal(const std::string& path, const std::string& interface, const std::string& signal,
                   GVariant* args) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

/// Polls `done` until it holds or `timeout` passes (real time).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kelvane::test
