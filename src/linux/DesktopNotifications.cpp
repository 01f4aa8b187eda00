// Local notifications shown by the desktop: outside a sandbox by its notification server
// (org.freedesktop.Notifications on the session bus), inside a Flatpak sandbox by the
// Notification portal (org.freedesktop.portal.Notification). The schedule stays the Linux
// default's; when a notification's time comes it is sent to the one in use, and a click on it
// ("ActionInvoked" with the "default" action) is handed to the tap handler on the main thread.
//
// Whom to believe: a click counts only when it comes from the current owner of the service's
// name (its unique name, watched on the bus); any other connection may send the same signal.
// Ids are the server's own and die with it: when the name changes hands, every id shown is
// forgotten. A server that answers late is waited for (its id is kept when the answer comes);
// one that never answers, or no server at all, leaves the notification logged only. Nothing
// but a click ever reaches the tap handler.

#include <deque>
#include <mutex>

#include "linux/DesktopBus.h"
#include "linux/DesktopServices.h"
#include "linux/LinuxInternal.h"
#include "linux/Sandbox.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Notification";
constexpr const char* kDefaultAction = "default";
// Shown notifications remembered for clicks and closing; the oldest are forgotten beyond this.
constexpr std::size_t kMaxShown = 256;
// Notifications waiting for the bus to say who owns the service's name.
constexpr std::size_t kMaxWaiting = 256;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxPortalIdBytes = 128;

std::string capped(const std::string& text, std::size_t limit = kMaxTextBytes) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string describe(const LocalNotification& n) {
  return "\"" + capped(n.alertBody, 80) + "\"";
}

class DesktopLocalNotifications final : public KeptLocalNotifications,
                                        public std::enable_shared_from_this<DesktopLocalNotifications> {
 public:
  DesktopLocalNotifications(std::shared_ptr<DesktopBus> bus, std::shared_ptr<Executor> mainThread,
                            std::string appName, LocalNotificationHandler onTap, DesktopNotificationSettings settings)
      : bus_(std::move(bus)), mainThread_(std::move(mainThread)), appName_(std::move(appName)),
        onTap_(std::move(onTap)), settings_(std::move(settings)) {}

  ~DesktopLocalNotifications() override {
    // The subscriptions and the name's watch end on the bus thread (they only hold a weak
    // reference to this object).
    if (!connection_) return;
    std::shared_ptr<GDBusConnection> connection(connection_.release(), g_object_unref);
    bus_->invoke([connection, ids = subscriptions_, watch = watch_] {
      for (guint id : ids) g_dbus_connection_signal_unsubscribe(connection.get(), id);
      if (watch) g_bus_unwatch_name(watch);
    });
  }

  void attach(std::shared_ptr<KeptLocalNotifications> schedule) { schedule_ = std::move(schedule); }
  void flushKept() override { schedule_->flushKept(); }
  KeptFileWrites keptFileWrites() const override { return schedule_->keptFileWrites(); }

  void scheduleLocalNotification(const LocalNotification& n) override { schedule_->scheduleLocalNotification(n); }
  void presentLocalNotificationNow(const LocalNotification& n) override { schedule_->presentLocalNotificationNow(n); }
  std::vector<LocalNotification> scheduledLocalNotifications() const override {
    return schedule_->scheduledLocalNotifications();
  }

  void cancelAllLocalNotifications() override {
    schedule_->cancelAllLocalNotifications();
    std::weak_ptr<DesktopLocalNotifications> weak = shared_from_this();
    bus_->invoke([weak] {
      if (auto self = weak.lock()) self->closeAll();
    });
  }

  /// The notification's time has come (on the main thread).
  void show(const LocalNotification& n) {
    std::weak_ptr<DesktopLocalNotifications> weak = shared_from_this();
    bus_->invoke([weak, n] {
      if (auto self = weak.lock()) self->notify(n);
    });
  }

 private:
  const char* serviceName() const { return settings_.portal ? kPortalBusName : kServerName; }
  const char* what() const { return settings_.portal ? "the Notification portal" : "the notification server"; }

  // --- on the bus thread ----------------------------------------------------------------------

  void notify(const LocalNotification& n) {
    GDBusConnection* connection = bus_->connection(BusKind::Session);
    if (!connection) return notShown(n, "no session bus");
    watch(connection);
    if (!ownerKnown_) {
      if (waiting_.size() >= kMaxWaiting) return notShown(n, "too many notifications waiting for the bus");
      waiting_.push_back(n);
      return;
    }
    send(n);
  }

  void send(const LocalNotification& n) {
    if (owner_.empty()) return notShown(n, std::string("no ") + (settings_.portal ? "portal" : "server") + " on the bus");
    auto pending = new Pending{weak_from_this(), n, owner_, cancels_, {}, std::make_shared<bool>(false)};
    const std::string title = capped(n.alertTitle && !n.alertTitle->empty() ? *n.alertTitle : appName_);
    GVariant* args;
    const char* method;
    const GVariantType* replyType;
    if (settings_.portal) {
      pending->key = portalId(n);
      GVariantBuilder fields;
      g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&fields, "{sv}", "title", g_variant_new_string(title.c_str()));
      g_variant_builder_add(&fields, "{sv}", "body", g_variant_new_string(capped(n.alertBody).c_str()));
      g_variant_builder_add(&fields, "{sv}", "default-action", g_variant_new_string(kDefaultAction));
      args = g_variant_new("(sa{sv})", pending->key.c_str(), &fields);
      method = "AddNotification";
      replyType = G_VARIANT_TYPE("()");
    } else {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", "Open");
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      if (!n.soundName.empty())
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
      else
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
      if (!settings_.applicationId.empty())
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(settings_.applicationId.c_str()));
      args = g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", title.c_str(), capped(n.alertBody).c_str(),
                           &actions, &hints, -1);
      method = "Notify";
      replyType = G_VARIANT_TYPE("(u)");
    }
    // A slow answer is said once it is late; the call itself waits longer, so that a
    // notification shown late is still known when it is clicked.
    auto* late = new Late{weak_from_this(), pending->answered, describe(n)};
    GSource* timer = g_timeout_source_new(static_cast<guint>(settings_.slowAnswer.count()));
    g_source_set_callback(timer, &DesktopLocalNotifications::onLate, late,
                          [](gpointer p) { delete static_cast<Late*>(p); });
    g_source_attach(timer, bus_->context());
    g_source_unref(timer);
    // Sent to the owner itself: its answer, and the id in it, are that owner's.
    g_dbus_connection_call(connection_.get(), owner_.c_str(), settings_.portal ? kPortalObjectPath : kServerPath,
                           settings_.portal ? kPortalInterface : kServerName, method, args, replyType,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(settings_.callLimit.count()), nullptr,
                           &DesktopLocalNotifications::answered, pending);
  }

  // The portal's id for `n`: the message's id when it has one, else one of the SDK's own.
  std::string portalId(const LocalNotification& n) {
    if (n.userInfo.is_object()) {
      auto id = n.userInfo.find("id");
      if (id != n.userInfo.end() && id->is_string()) {
        const auto& text = id->get_ref<const std::string&>();
        if (!text.empty() && text.size() <= kMaxPortalIdBytes && g_utf8_validate(text.data(), text.size(), nullptr))
          return text;
      }
    }
    return "kelvane-" + std::to_string(++portalIds_);
  }

  struct Pending {
    std::weak_ptr<DesktopLocalNotifications> owner;
    LocalNotification notification;
    std::string server;  // the unique name it went to
    std::uint64_t cancels;
    std::string key;  // the portal's id
    std::shared_ptr<bool> answered;
  };

  struct Late {
    std::weak_ptr<DesktopLocalNotifications> owner;
    std::shared_ptr<bool> answered;
    std::string notification;
  };

  static gboolean onLate(gpointer data) {
    auto* late = static_cast<Late*>(data);
    if (*late->answered) return G_SOURCE_REMOVE;
    if (auto self = late->owner.lock())
      logLine("Desktop notifications: " + std::string(self->what()) + " has not answered in " +
              std::to_string(self->settings_.slowAnswer.count()) + " ms; still waiting to show " + late->notification);
    return G_SOURCE_REMOVE;
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    *pending->answered = true;
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    auto self = pending->owner.lock();
    if (!self) return;
    if (!reply) return self->notShown(pending->notification, error ? error->message : "no answer");
    std::string key = pending->key;
    if (!self->settings_.portal) {
      guint32 id = 0;
      g_variant_get(reply.get(), "(u)", &id);
      key = std::to_string(id);
    }
    if (pending->server != self->owner_) return;  // that server is gone, and its ids with it
    if (pending->cancels != self->cancels_) return self->close(key);  // cancelled while on its way
    self->remember(key, std::move(pending->notification));
  }

  void remember(const std::string& key, LocalNotification n) {
    forget(key);
    shown_.emplace_back(key, std::move(n));
    while (shown_.size() > kMaxShown) shown_.pop_front();
  }

  std::optional<LocalNotification> forget(const std::string& key) {
    for (auto it = shown_.begin(); it != shown_.end(); ++it)
      if (it->first == key) {
        auto n = std::move(it->second);
        shown_.erase(it);
        return n;
      }
    return std::nullopt;
  }

  const LocalNotification* find(const std::string& key) const {
    for (auto& [k, n] : shown_)
      if (k == key) return &n;
    return nullptr;
  }

  void closeAll() {
    ++cancels_;
    waiting_.clear();
    for (auto& entry : shown_) close(entry.first);
    shown_.clear();
  }

  void close(const std::string& key) {
    if (!connection_ || owner_.empty()) return;
    GVariant* args;
    if (settings_.portal) {
      args = g_variant_new("(s)", key.c_str());
    } else {
      args = g_variant_new("(u)", static_cast<guint32>(std::stoul(key)));
    }
    g_dbus_connection_call(connection_.get(), owner_.c_str(), settings_.portal ? kPortalObjectPath : kServerPath,
                           settings_.portal ? kPortalInterface : kServerName,
                           settings_.portal ? "RemoveNotification" : "CloseNotification", args, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(settings_.callLimit.count()), nullptr,
                           nullptr, nullptr);
  }

  // Watches who owns the service's name and listens to its signals, on `connection`.
  void watch(GDBusConnection* connection) {
    if (connection_.get() == connection) return;
    if (connection_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
      if (watch_) g_bus_unwatch_name(watch_);
    }
    subscriptions_.clear();
    watch_ = 0;
    ownerKnown_ = false;
    setOwner("");
    connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    auto weak = [this] { return new std::weak_ptr<DesktopLocalNotifications>(weak_from_this()); };
    auto freeWeak = [](gpointer p) { delete static_cast<std::weak_ptr<DesktopLocalNotifications>*>(p); };
    const char* interface = settings_.portal ? kPortalInterface : kServerName;
    const char* path = settings_.portal ? kPortalObjectPath : kServerPath;
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
      if (settings_.portal && std::string(member) == "NotificationClosed") continue;
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(connection, serviceName(), interface, member, path,
                                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  &DesktopLocalNotifications::onSignal, weak(), freeWeak));
    }
    // A server started on demand by the bus (a .service file) is started by the watch.
    watch_ = g_bus_watch_name_on_connection(connection, serviceName(), G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                            &DesktopLocalNotifications::onAppeared,
                                            &DesktopLocalNotifications::onVanished, weak(), freeWeak);
  }

  static void onAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<DesktopLocalNotifications>*>(data)->lock()) self->ownerIs(owner);
  }
  static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto self = static_cast<std::weak_ptr<DesktopLocalNotifications>*>(data)->lock()) self->ownerIs("");
  }

  void ownerIs(const std::string& owner) {
    setOwner(owner);
    ownerKnown_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& n : waiting) send(n);
  }

  void setOwner(const std::string& owner) {
    if (owner == owner_) return;
    if (!shown_.empty())
      logLine("Desktop notifications: " + std::string(what()) + " changed hands; " + std::to_string(shown_.size()) +
              " notifications shown by the last one can no longer be clicked");
    shown_.clear();
    owner_ = owner;
    if (!owner.empty()) fallbackLogged_ = false;  // a server that goes again is said again
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                       GVariant* parameters, gpointer data) {
    auto self = static_cast<std::weak_ptr<DesktopLocalNotifications>*>(data)->lock();
    if (!self) return;
    // The bus filters broadcasts by the name, but a signal sent to this connection alone is not
    // filtered: only the name's owner is believed.
    if (!sender || self->owner_.empty() || self->owner_ != sender) return;
    const std::string name = member;
    std::string key;
    const gchar* action = nullptr;
    if (name == "ActionInvoked" && !self->settings_.portal && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      g_variant_get(parameters, "(u&s)", &id, &action);
      key = std::to_string(id);
    } else if (name == "ActionInvoked" && self->settings_.portal &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssav)"))) {
      const gchar* id = nullptr;
      g_variant_get_child(parameters, 0, "&s", &id);
      g_variant_get_child(parameters, 1, "&s", &action);
      key = id;
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // A click closes the notification too; its ActionInvoked comes first.
      self->forget(std::to_string(id));
      return;
    } else {
      return;
    }
    if (std::string(action) != kDefaultAction) return;
    const LocalNotification* tapped = self->find(key);
    if (!tapped) return;  // not one of ours
    // The host's handler, else the SDK's own handling of a tapped notification.
    self->run(self->onTap_ ? self->onTap_ : defaultLocalNotificationTap(), *tapped);
    if (self->settings_.portal) self->forget(key);  // the portal closes it; no signal says so
  }

  void notShown(const LocalNotification& n, const std::string& why) {
    if (!fallbackLogged_) {
      fallbackLogged_ = true;
      logLine("Desktop notifications: no notification shown by " + std::string(what()) + " (" + why +
              "); local notifications are logged only");
    }
    logLine("Local notification not shown on the desktop: " + describe(n));
  }

  void run(LocalNotificationHandler handler, const LocalNotification& n) {
    if (!handler) return;
    mainThread_->post([handler, n] {
      try {
        handler(n);
      } catch (const std::exception& e) {
        logLine(std::string("Local notification handler threw: ") + e.what());
      } catch (...) {
        logLine("Local notification handler threw");
      }
    });
  }

  std::shared_ptr<DesktopBus> bus_;
  std::shared_ptr<Executor> mainThread_;
  std::string appName_;
  LocalNotificationHandler onTap_;
  DesktopNotificationSettings settings_;
  std::shared_ptr<KeptLocalNotifications> schedule_;
  // The bus thread's own.
  GObjectPtr<GDBusConnection> connection_;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;
  bool ownerKnown_ = false;
  std::string owner_;  // the unique name owning the service's name; "" when none
  std::vector<LocalNotification> waiting_;
  std::deque<std::pair<std::string, LocalNotification>> shown_;  // by the server's id, oldest first
  std::uint64_t cancels_ = 0;
  std::uint64_t portalIds_ = 0;
  bool fallbackLogged_ = false;
};

}  // namespace

std::shared_ptr<LocalNotifications> makeDesktopLocalNotifications(std::shared_ptr<DesktopBus> bus,
                                                                  std::shared_ptr<Clock> clock,
                                                                  std::shared_ptr<Executor> mainThread,
                                                                  std::string appName,
                                                                  LocalNotificationHandler onTap,
                                                                  std::filesystem::path keepFile,
                                                                  DesktopNotificationSettings settings) {
  auto shown = std::make_shared<DesktopLocalNotifications>(std::move(bus), mainThread, std::move(appName),
                                                           std::move(onTap), std::move(settings));
  std::weak_ptr<DesktopLocalNotifications> weak = shown;
  shown->attach(makeKeptLocalNotifications(
      std::move(clock), std::move(mainThread), nullptr,
      [weak](const LocalNotification& n) {
        logLine("Local notification: " + n.alertBody);
        if (auto self = weak.lock()) self->show(n);
      },
      std::move(keepFile)));
  return shown;
}

}  // namespace kelvane::platform::desktop
