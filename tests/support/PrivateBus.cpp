/*
 * Runs a private dbus-daemon in a temporary directory, along with the helper processes the tests
 * put on it. Each helper is a ChildProcess, spawned under setpriv in its own process group and
 * ended together with that group. PrivateBus's constructor starts the daemon, reads its address
 * from the daemon's captured output, exports that address into this process's environment and
 * opens one GDBus connection. Later children inherit that environment, so startMock and
 * startKeyring must run after the constructor. Most helpers go through call(), which returns null
 * when there is no connection, and waitForName polls the bus until a name's owner appears or goes
 * away.
 */
#include "support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace kelvane::test {

namespace fs = std::filesystem;
using platform::desktop::GErrorPtr;
using platform::desktop::GVariantPtr;

// Checks `done` before sleeping, so a condition that already holds returns at once; otherwise it
// sleeps 20 ms between checks and returns false on the first check after the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& input, bool captureOutput) {
  // Starts from a copy of this process's environment, so a child sees the bus address PrivateBus
  // set. Each `env` entry then replaces the variable of the same name: "HOME=/tmp/x" gives the
  // prefix "HOME=", which drops the old HOME but leaves HOMEDIR.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& extra : env) {
    const auto name = extra.substr(0, extra.find('=') + 1);
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& v) { return v.rfind(name, 0) == 0; }),
                      environment.end());
    environment.push_back(extra);
  }
  // The child ends with the test process even when that one aborts (a failed check under a
  // sanitizer): setpriv (util-linux) asks for SIGTERM when its parent goes, then runs it.
  std::vector<std::string> command{"setpriv", "--pdeathsig", "TERM", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  // The char pointers point into `command` and `environment`, which stay alive until posix_spawnp
  // has returned.
  std::vector<char*> args, envp;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // All pipe ends are close-on-exec; the dup2 actions give the child copies on fds 0 and 1, which
  // are not. If a pipe cannot be made, the constructor returns with pid_ still -1, so started() is
  // false.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (captureOutput) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, ended as one
  // Group id 0 makes the child's own pid its group id, so kill(-pid_) in stop() reaches setpriv's
  // program and anything that program forks.
  posix_spawnattr_setpgroup(&attributes, 0);
  // A failed spawn leaves pid_ at -1; the parent's pipe ends are still closed below either way.
  if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  // The input goes out in one write(), and the write end is then closed, so the child reads end of
  // file after it.
  if (!input.empty()) {
    ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;
  }
  ::close(in[1]);
  // The parent keeps only the read end; closing its copy of the write end lets read() return 0
  // once the child has closed its output.
  if (captureOutput) {
    ::close(out[1]);
    output_ = out[0];
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (output_ >= 0) ::close(output_);
}

void ChildProcess::stop() {
  // pid_ is -1 after a failed spawn or an earlier stop(), so the destructor can call this again
  // without effect.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // After SIGTERM, reaps the child by polling waitpid without blocking, for up to 10 s. Only if
  // that fails does it send SIGKILL to the group and wait with no limit.
  const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// Bytes read past a newline stay in buffered_ for the next call: reading "ab\ncd" returns "ab" and
// keeps "cd" until a later newline arrives.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Uncaptured output or an exhausted deadline gives ""; a partial line stays in buffered_.
    if (output_ < 0 || left.count() <= 0) return {};
    pollfd p{output_, POLLIN, 0};
    // Polls only for the time left of the overall timeout, so several short chunks don't extend
    // it.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[256];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    // read() returning 0 means the child closed its output; the call then gives "".
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

PrivateBus::PrivateBus(const std::string& services) {
  char pattern[] = "/tmp/kelvane-bus-XXXXXX";
  // mkdtemp fills in the XXXXXX in `pattern` and creates the directory, which also holds the bus
  // socket and, later, the keyring.
  dir_ = ::mkdtemp(pattern);
  // No service directories: nothing is started on demand, so a missing service stays missing.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir_.string()
      << "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon as the spawned process, so stop() ends it. --print-address=1 writes
  // the address to standard output, which is captured here.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--print-address=1"},
      std::vector<std::string>{}, std::string{}, true);
  // Waits up to 20 s for the first line; an empty address means the daemon did not print one in
  // time.
  address_ = daemon_->readLine(std::chrono::seconds(20));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("KELVANE_DESKTOP_SERVICES", services.c_str(), 1);
  // With no address no connection is opened, and every call() then returns null.
  if (address_.empty()) return;
  GError* raw = nullptr;
  // Connects as a message-bus client; call() and waitForName use this connection.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  // Owns and frees any error; on failure connection_ stays null.
  GErrorPtr error(raw);
}

// Closes the test's connection before the daemon is stopped, then deletes the directory with its
// socket and keyring files, ignoring errors.
PrivateBus::~PrivateBus() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  daemon_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::unique_ptr<ChildProcess> PrivateBus::startMock(const std::string& templateName, const std::string& busName,
                                                    const std::string& parameters) {
  // dbusmock finds the bus through DBUS_SESSION_BUS_ADDRESS, which this process set and the child
  // inherits.
  std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--template", templateName};
  if (!parameters.empty()) {
    argv.push_back("--parameters");
    argv.push_back(parameters);
  }
  auto child = std::make_unique<ChildProcess>(argv);
  // Returning null destroys `child`, whose destructor stops and reaps the mock.
  if (!waitForName(busName, true)) return nullptr;
  return child;
}

std::unique_ptr<ChildProcess> PrivateBus::startKeyring() {
  // HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR all point under the bus directory, and the runtime
  // directory is limited to its owner.
  const fs::path home = dir_ / "keyring";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  // --unlock takes the password from standard input, which ChildProcess writes and then closes.
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      std::vector<std::string>{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
                               "XDG_RUNTIME_DIR=" + (home / "run").string()},
      "kelvane-test-password");
  if (!waitForName("org.freedesktop.secrets", true)) return nullptr;
  return child;
}

// Asks the bus daemon NameHasOwner on each poll; a failed call reads as FALSE, meaning not owned.
bool PrivateBus::waitForName(const std::string& name, bool owned, std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&] {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          g_variant_new("(s)", name.c_str()));
        gboolean has = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &has);
        return bool(has) == owned;
      },
      timeout);
}

GVariantPtr PrivateBus::call(const std::string& name, const std::string& path, const std::string& interface,
                             const std::string& method, GVariant* args, std::string* error) const {
  // With no connection, a floating `args` is sunk and released here, since
  // g_dbus_connection_call_sync would otherwise have consumed it.
  if (!connection_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* raw = nullptr;
  // Blocks for up to 10 s; no reply type is given, so callers check the reply's shape themselves.
  GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, &raw);
  GErrorPtr owned(raw);
  // The message is copied only when a caller passed `error`; the reply is null on failure.
  if (owned && error) *error = owned->message;
  return GVariantPtr(reply);
}

std::vector<GVariantPtr> PrivateBus::mockCalls(const std::string& name, const std::string& path,
                                               const std::string& method) const {
  std::vector<GVariantPtr> out;
  // GetMethodCalls returns a(tav), one entry per call; the second field of each entry, the av of
  // arguments, is what goes into `out`.
  auto reply = call(name, path, "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", method.c_str()));
  if (!reply) return out;
  GVariantPtr calls(g_variant_get_child_value(reply.get(), 0));  // a(tav)
  for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
    GVariantPtr entry(g_variant_get_child_value(calls.get(), i));
    out.emplace_back(g_variant_get_child_value(entry.get(), 1));
  }
  return out;
}

bool PrivateBus::emitSignal(const std::string& name, const std::string& path, const std::string& interface,
                            const std::string& signal, const std::string& signature, GVariant* args) const {
  std::string error;
  auto reply = call(name, path, "org.freedesktop.DBus.Mock", "EmitSignal",
                    g_variant_new("(sss@av)", interface.c_str(), signal.c_str(), signature.c_str(), args), &error);
  return reply != nullptr;
}

bool PrivateBus::spoofSignal(const std::string& path, const std::string& interface, const std::string& signal,
                             GVariant* args) const {
  // Sinks the floating `args` so the one value can be sent several times and is freed on every
  // return path.
  GVariantPtr owned(g_variant_ref_sink(args));
  GError* raw = nullptr;
  // A separate connection, not connection_, so the signals come from a sender that owns no
  // well-known name.
  platform::desktop::GObjectPtr<GDBusConnection> spoofer(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  GErrorPtr error(raw);
  if (!spoofer) return false;
  // First a broadcast with no destination.
  bool sent = g_dbus_connection_emit_signal(spoofer.get(), nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                            owned.get(), nullptr);
  // Lists every name on the bus. Unique names begin with ':', and each one other than this
  // connection gets its own addressed copy.
  GVariantPtr names(g_dbus_connection_call_sync(spoofer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  if (!names) return false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  const std::string self = g_dbus_connection_get_unique_name(spoofer.get());
  while (g_variant_iter_next(iter, "&s", &name))
    if (name[0] == ':' && name != self)
      sent = g_dbus_connection_emit_signal(spoofer.get(), name, path.c_str(), interface.c_str(), signal.c_str(),
                                           owned.get(), nullptr) && sent;
  g_variant_iter_free(iter);
  // Flushes before `spoofer` is released on return, so the queued messages reach the bus.
  return g_dbus_connection_flush_sync(spoofer.get(), nullptr, nullptr) && sent;
}

}  // namespace kelvane::test

