// Positions from the desktop's location service, fed to the Linux manager (distance filter,
// region entries and exits):
//
// - GeoClue2 (org.freedesktop.GeoClue2 on the system bus): the manager asks for a client, names
//   the app by its desktop id, asks for exact positions and a distance threshold, and starts it
//   while positions or regions are wanted. Each LocationUpdated fix is read from its Location
//   object. GeoClue refusing the client (its agent said no) is the denied state.
// - Inside a Flatpak sandbox, the Location portal (org.freedesktop.portal.Location on the
//   session bus), which is what a sandboxed app reaches: a session made with the threshold and
//   exact accuracy, started, its LocationUpdated fixes carrying the position. A start the portal
//   answers with anything but success is the denied state.
//
// Every call is asynchronous on the shared D-Bus thread, with its own time limit, one at a time:
// a service that hangs holds up no other service. A failure is tried again after a back-off
// that doubles. The service's owner is watched: when it goes, its client (or session) goes
// with it, and when it comes back a new one is made; a signal counts only from the current
// owner.

#include <cmath>
#include <cstring>
#include <mutex>

#include "linux/DesktopServices.h"
#include "linux/Sandbox.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char* kPortalLocation = "org.freedesktop.portal.Location";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSession = "org.freedesktop.portal.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr guint32 kGeoClueAccuracyExact = 8;
constexpr guint32 kPortalAccuracyExact = 5;
constexpr double kSignificantMetres = 500;
constexpr std::size_t kMaxPathBytes = 1024;

enum class Service { GeoClue, Portal };

// A position from a dictionary of the service ("Latitude", "Longitude", "Accuracy", and
// optionally "Altitude" and "Timestamp"); nothing when it is not whole.
std::optional<Location> fixFrom(GVariant* properties) {
  if (!g_variant_is_of_type(properties, G_VARIANT_TYPE("a{sv}"))) return std::nullopt;
  GVariantDict dict;
  g_variant_dict_init(&dict, properties);
  Location fix;
  double accuracy = -1;
  guint64 seconds = 0, micros = 0;
  const bool complete = g_variant_dict_lookup(&dict, "Latitude", "d", &fix.coordinate.latitude) &&
                        g_variant_dict_lookup(&dict, "Longitude", "d", &fix.coordinate.longitude) &&
                        g_variant_dict_lookup(&dict, "Accuracy", "d", &accuracy);
  double altitude = 0;
  if (g_variant_dict_lookup(&dict, "Altitude", "d", &altitude) && std::isfinite(altitude) && altitude > -1e6)
    fix.altitude = altitude;
  if (g_variant_dict_lookup(&dict, "Timestamp", "(tt)", &seconds, &micros) && seconds > 0 &&
      seconds < 100'000'000'000ull && micros < 1'000'000)
    fix.timestamp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
  g_variant_dict_clear(&dict);
  if (!complete || !std::isfinite(accuracy) || accuracy < 0) return std::nullopt;
  fix.horizontalAccuracy = accuracy;
  if (!fix.timestamp) fix.timestamp = std::chrono::system_clock::now();
  return fix;
}

class DesktopLocationManager final : public LinuxLocationManager {
 public:
  DesktopLocationManager(Service service, std::shared_ptr<DesktopBus> bus, std::shared_ptr<Executor> queue,
                         LinuxLocationOptions options, std::string desktopId, LocationServiceLimits limits)
      : LinuxLocationManager(std::move(queue), options), bus_(std::move(bus)), state_(std::make_shared<State>()) {
    state_->service = service;
    state_->limits = limits;
    state_->desktopId = desktopId.empty() ? "kelvane-app" : std::move(desktopId);
  }

  ~DesktopLocationManager() override {
    // Nothing on the bus thread uses this object once the task below has run there.
    bus_->invokeAndWait(
        [state = state_] {
          state->owner = nullptr;
          state->wanted = false;
          drop(*state, true);
          if (state->watch) g_bus_unwatch_name(state->watch);
          state->watch = 0;
          for (GSource** source : {&state->retry, &state->pending}) {
            if (!*source) continue;
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
          }
          state->connection.reset();
        },
        std::chrono::seconds(5));
  }

  void init() { state_->owner = this; }

  void setDistanceFilter(double metres) override {
    LinuxLocationManager::setDistanceFilter(metres);
    refresh();
  }
  void startUpdatingLocation() override {
    LinuxLocationManager::startUpdatingLocation();
    refresh();
  }
  void stopUpdatingLocation() override {
    LinuxLocationManager::stopUpdatingLocation();
    refresh();
  }
  void startMonitoringSignificantLocationChanges() override {
    LinuxLocationManager::startMonitoringSignificantLocationChanges();
    refresh();
  }
  void stopMonitoringSignificantLocationChanges() override {
    LinuxLocationManager::stopMonitoringSignificantLocationChanges();
    refresh();
  }
  void startMonitoringForRegion(const CircularRegion& region) override {
    LinuxLocationManager::startMonitoringForRegion(region);
    refresh();
  }
  void stopMonitoringForRegion(const CircularRegion& region) override {
    LinuxLocationManager::stopMonitoringForRegion(region);
    refresh();
  }

 private:
  // What the bus thread keeps (touched there only, but `owner`); `owner` is cleared there
  // before the manager goes away.
  struct State {
    std::atomic<DesktopLocationManager*> owner{nullptr};
    Service service = Service::GeoClue;
    LocationServiceLimits limits;
    std::string desktopId;
    GObjectPtr<GDBusConnection> connection;  // the bus of the service
    guint watch = 0;                         // of the service's name
    std::string nameOwner;                   // its unique name; empty while nobody owns it
    bool wanted = false;
    guint32 threshold = 0;  // wanted
    // The client (GeoClue) or session (portal) of the current owner.
    unsigned generation = 0;  // a new one for each client: answers for an older one are dropped
    bool busy = false;        // a call is on its way
    std::string object;       // the client's or the session's path
    guint32 appliedThreshold = 0;
    bool configured = false;  // GeoClue: the client's properties are set
    bool started = false;
    bool refused = false;  // the service said no: not asked again until its owner changes
    guint locationSignal = 0, responseSignal = 0;
    std::string request;  // portal: the path of the start's request
    unsigned tokens = 0;
    GSource* retry = nullptr;    // the next try after a failure
    GSource* pending = nullptr;  // the next advance()
    std::chrono::milliseconds backOff{0};
    std::atomic<bool> fallbackLogged{false};
  };
  using StatePtr = std::shared_ptr<State>;

  // Works out whether the service should run and with which threshold, then applies it there.
  void refresh() {
    const bool regions = !monitoredRegions().empty();
    const bool updating = isUpdatingLocation();
    const bool significant = isMonitoringSignificantLocationChanges();
    const bool wanted = regions || updating || significant;
    double threshold = 0;  // every fix: regions need each one
    if (!regions && updating && distanceFilter() > 0) threshold = distanceFilter();
    if (!regions && !updating && significant) threshold = kSignificantMetres;
    const auto metres = static_cast<guint32>(std::min(threshold, 1e6));
    bus_->invoke([state = state_, bus = std::weak_ptr<DesktopBus>(bus_), wanted, metres] {
      auto live = bus.lock();
      if (!live || !state->owner.load()) return;
      state->wanted = wanted;
      state->threshold = metres;
      if (!state->connection && !watch(*live, state)) return;
      schedule(state);
    });
  }

  // Applies what is wanted once the tasks already queued have run: the controller watching its
  // regions anew (all stopped, then the nearest started) is one change, not a flip of the
  // threshold (which on the portal would be a new session each time).
  static void schedule(const StatePtr& state) {
    if (state->pending) return;
    state->pending = g_idle_source_new();
    g_source_set_priority(state->pending, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(
        state->pending,
        [](gpointer data) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) {
            g_source_unref(s->pending);
            s->pending = nullptr;
            advance(s);
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<State>(state), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
    g_source_attach(state->pending, g_main_context_get_thread_default());
  }

  static const char* serviceName(const State& state) { return state.service == Service::GeoClue ? kGeoClue : kPortalBusName; }

  // Starts watching the service's name on its bus.
  static bool watch(DesktopBus& bus, const StatePtr& state) {
    GDBusConnection* connection =
        bus.connection(state->service == Service::GeoClue ? BusKind::System : BusKind::Session);
    if (!connection) {
      fallBack(*state, state->service == Service::GeoClue ? "no system bus" : "no session bus");
      return false;
    }
    state->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    state->watch = g_bus_watch_name_on_connection(
        connection, serviceName(*state), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) ownerChanged(s, owner);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) ownerChanged(s, nullptr);
        },
        new std::weak_ptr<State>(state), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
    return true;
  }

  static void ownerChanged(const StatePtr& state, const gchar* owner) {
    const std::string now = owner ? owner : "";
    if (now == state->nameOwner) return;
    if (!state->nameOwner.empty())
      logLine(std::string("Location: ") + serviceName(*state) + (now.empty() ? " went away" : " restarted"));
    // Its client (or session) died with it.
    drop(*state, false);
    state->nameOwner = now;
    state->refused = false;
    state->backOff = std::chrono::milliseconds(0);
    if (state->retry) {
      g_source_destroy(state->retry);
      g_source_unref(state->retry);
      state->retry = nullptr;
    }
    if (now.empty()) {
      if (state->wanted) fallBack(*state, std::string(serviceName(*state)) + " is not running");
      return;
    }
    advance(state);
  }

  // Forgets the client or session (closing it on the service when `close`), and every answer
  // still on its way for it.
  static void drop(State& state, bool close) {
    if (close && state.connection && !state.object.empty() && !state.nameOwner.empty()) {
      if (state.service == Service::GeoClue && state.started)
        g_dbus_connection_call(state.connection.get(), state.nameOwner.c_str(), state.object.c_str(), kClientInterface,
                               "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs(state), nullptr, nullptr,
                               nullptr);
      if (state.service == Service::Portal)
        g_dbus_connection_call(state.connection.get(), state.nameOwner.c_str(), state.object.c_str(), kPortalSession,
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs(state), nullptr, nullptr,
                               nullptr);
    }
    if (state.connection) {
      if (state.locationSignal) g_dbus_connection_signal_unsubscribe(state.connection.get(), state.locationSignal);
      if (state.responseSignal) g_dbus_connection_signal_unsubscribe(state.connection.get(), state.responseSignal);
    }
    state.locationSignal = state.responseSignal = 0;
    ++state.generation;
    state.busy = false;
    state.object.clear();
    state.request.clear();
    state.configured = state.started = false;
  }

  static int timeoutMs(const State& state) {
    return static_cast<int>(std::max<std::int64_t>(1, state.limits.callTimeout.count()));
  }

  // One step towards what is wanted; each answer takes the next one.
  static void advance(const StatePtr& state) {
    if (state->busy || state->retry || !state->connection || state->nameOwner.empty()) return;
    if (!state->wanted) {
      if (!state->object.empty()) drop(*state, true);
      return;
    }
    if (state->refused) return;
    if (state->service == Service::GeoClue) return advanceGeoClue(state);
    advancePortal(state);
  }

  static void advanceGeoClue(const StatePtr& state) {
    if (state->object.empty()) {
      return call(state, kManagerPath, kManagerInterface, "GetClient", nullptr, "(o)",
                  [](const StatePtr& s, GVariant* reply, GError*) {
                    const gchar* path = nullptr;
                    g_variant_get(reply, "(&o)", &path);
                    if (!path || std::strlen(path) > kMaxPathBytes) return failed(s, "a client path out of bounds");
                    s->object = path;
                    s->locationSignal = g_dbus_connection_signal_subscribe(
                        s->connection.get(), s->nameOwner.c_str(), kClientInterface, "LocationUpdated",
                        s->object.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onGeoClueLocation,
                        new std::weak_ptr<State>(s), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
                    advance(s);
                  });
    }
    if (!state->configured) {
      // The desktop id and accuracy go out ahead of the threshold, whose answer is awaited
      // (calls to one peer arrive in order).
      setProperty(state, "DesktopId", g_variant_new_string(state->desktopId.c_str()), false);
      setProperty(state, "RequestedAccuracyLevel", g_variant_new_uint32(kGeoClueAccuracyExact), false);
      state->appliedThreshold = state->threshold;
      return setProperty(state, "DistanceThreshold", g_variant_new_uint32(state->threshold), true);
    }
    if (state->appliedThreshold != state->threshold) {
      state->appliedThreshold = state->threshold;
      return setProperty(state, "DistanceThreshold", g_variant_new_uint32(state->threshold), true);
    }
    if (state->started) return;
    call(state, state->object, kClientInterface, "Start", nullptr, nullptr,
         [](const StatePtr& s, GVariant*, GError*) {
           s->started = true;
           s->backOff = std::chrono::milliseconds(0);
           authorised(*s);
           advance(s);
         });
  }

  static void setProperty(const StatePtr& state, const char* name, GVariant* value, bool step) {
    if (!step) {
      g_dbus_connection_call(state->connection.get(), state->nameOwner.c_str(), state->object.c_str(), kProperties,
                             "Set", g_variant_new("(ssv)", kClientInterface, name, value), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, timeoutMs(*state), nullptr, nullptr, nullptr);
      return;
    }
    call(state, state->object, kProperties, "Set", g_variant_new("(ssv)", kClientInterface, name, value), nullptr,
         [](const StatePtr& s, GVariant*, GError*) {
           s->configured = true;
           advance(s);
         });
  }

  // The portal: a session made with the threshold, then started. A session's threshold cannot
  // change: a smaller one wanted is a new session; a larger one keeps the session, as the
  // manager's own distance filter drops the fixes closer than it (so the controller watching
  // its regions anew, all stopped and then started, does not cost a session each fix).
  static void advancePortal(const StatePtr& state) {
    if (!state->object.empty() && state->threshold < state->appliedThreshold) drop(*state, true);
    if (state->object.empty()) {
      const std::string token = "kelvane" + std::to_string(++state->tokens);
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "distance-threshold", g_variant_new_uint32(state->threshold));
      g_variant_builder_add(&options, "{sv}", "accuracy", g_variant_new_uint32(kPortalAccuracyExact));
      state->appliedThreshold = state->threshold;
      return call(state, kPortalObjectPath, kPortalLocation, "CreateSession", g_variant_new("(a{sv})", &options), "(o)",
                  [](const StatePtr& s, GVariant* reply, GError*) {
                    const gchar* path = nullptr;
                    g_variant_get(reply, "(&o)", &path);
                    if (!path || std::strlen(path) > kMaxPathBytes) return failed(s, "a session path out of bounds");
                    s->object = path;
                    // The session is told apart in the handler (arg0 matches strings only).
                    s->locationSignal = g_dbus_connection_signal_subscribe(
                        s->connection.get(), s->nameOwner.c_str(), kPortalLocation, "LocationUpdated", kPortalObjectPath,
                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onPortalLocation, new std::weak_ptr<State>(s),
                        [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
                    advance(s);
                  });
    }
    if (state->started || !state->request.empty()) return;
    // The answer comes as the Response of a request object whose path the caller can tell
    // beforehand: listened to before the start goes out.
    const std::string token = "kelvane" + std::to_string(++state->tokens);
    const gchar* unique = g_dbus_connection_get_unique_name(state->connection.get());
    std::string sender = unique ? unique + 1 : "";
    for (auto& c : sender)
      if (c == '.') c = '_';
    state->request = std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
    state->responseSignal = g_dbus_connection_signal_subscribe(
        state->connection.get(), state->nameOwner.c_str(), kPortalRequest, "Response", state->request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &onPortalResponse, new std::weak_ptr<State>(state),
        [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    call(state, kPortalObjectPath, kPortalLocation, "Start",
         g_variant_new("(osa{sv})", state->object.c_str(), "", &options), "(o)",
         [](const StatePtr&, GVariant*, GError*) {
           // Started once the request answers.
         });
  }

  static void onPortalResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || state->request != path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    g_variant_get_child(parameters, 0, "u", &response);
    if (state->responseSignal) g_dbus_connection_signal_unsubscribe(state->connection.get(), state->responseSignal);
    state->responseSignal = 0;
    state->request.clear();
    if (response != 0) {
      logLine("Location: the Location portal refused this app's positions (response " + std::to_string(response) +
              ")");
      state->refused = true;
      if (auto* owner = state->owner.load()) owner->setAuthorizationStatus(AuthorizationStatus::Denied);
      drop(*state, true);
      return;
    }
    state->started = true;
    state->backOff = std::chrono::milliseconds(0);
    authorised(*state);
  }

  static void authorised(State& state) {
    if (auto* owner = state.owner.load()) {
      const auto status = owner->authorizationStatus();
      if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::NotDetermined)
        owner->setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    }
  }

  using Answer = void (*)(const StatePtr&, GVariant*, GError*);

  // One call to the current owner, asynchronous, within the time limit. Its answer counts only
  // for the client it was made for; an error tries again after the back-off.
  static void call(const StatePtr& state, const std::string& path, const char* interface, const char* method,
                   GVariant* args, const char* replyType, Answer onAnswer) {
    struct Pending {
      std::weak_ptr<State> state;
      unsigned generation;
      Answer onAnswer;
      std::string method;
    };
    state->busy = true;
    g_dbus_connection_call(
        state->connection.get(), state->nameOwner.c_str(), path.c_str(), interface, method, args,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(*state), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* raw = nullptr;
          GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          GErrorPtr error(raw);
          auto s = pending->state.lock();
          if (!s || !s->owner.load() || s->generation != pending->generation) return;
          s->busy = false;
          if (reply) return pending->onAnswer(s, reply.get(), nullptr);
          const bool denied = error && g_dbus_error_is_remote_error(error.get()) &&
                              std::string(GCharPtr(g_dbus_error_get_remote_error(error.get())).get()) ==
                                  "org.freedesktop.DBus.Error.AccessDenied";
          if (denied && pending->method == "Start") {
            logLine(std::string("Location: ") + serviceName(*s) + " refused this app's positions");
            s->refused = true;
            if (auto* owner = s->owner.load()) owner->setAuthorizationStatus(AuthorizationStatus::Denied);
            return;
          }
          failed(s, pending->method + ": " + (error ? error->message : "no answer"));
        },
        new Pending{state, state->generation, onAnswer, method});
  }

  // The client is given up and made again after the back-off (doubling, up to the longest).
  static void failed(const StatePtr& state, const std::string& why) {
    fallBack(*state, why);
    drop(*state, true);
    const auto first = std::max(state->limits.firstRetry, std::chrono::milliseconds(1));
    state->backOff = state->backOff.count() == 0 ? first : std::min(state->backOff * 2, state->limits.longestRetry);
    if (state->retry) return;
    state->retry = g_timeout_source_new(static_cast<guint>(state->backOff.count()));
    g_source_set_callback(
        state->retry,
        [](gpointer data) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) {
            g_source_unref(s->retry);
            s->retry = nullptr;
            advance(s);
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<State>(state), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
    g_source_attach(state->retry, g_main_context_get_thread_default());
  }

  static void fallBack(State& state, const std::string& why) {
    logOnce(state.fallbackLogged, std::string("Location: no ") +
                                      (state.service == Service::GeoClue ? "GeoClue" : "Location portal") + " (" +
                                      why + "); positions come from the app only until it answers");
  }

  static void onGeoClueLocation(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || !sender || state->nameOwner != sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)")))
      return;
    const gchar* fresh = nullptr;
    g_variant_get(parameters, "(&o&o)", nullptr, &fresh);
    struct Read {
      std::weak_ptr<State> state;
      unsigned generation;
    };
    g_dbus_connection_call(
        connection, sender, fresh, kProperties, "GetAll", g_variant_new("(s)", kLocationInterface),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(*state), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Read> read(static_cast<Read*>(p));
          GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          auto s = read->state.lock();
          if (!reply || !s || s->generation != read->generation) return;
          GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
          deliver(*s, properties.get());
        },
        new Read{state, state->generation});
  }

  static void onPortalLocation(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || !sender || state->nameOwner != sender ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})")))
      return;
    const gchar* session = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session);
    if (!session || state->object != session) return;
    GVariantPtr properties(g_variant_get_child_value(parameters, 1));
    deliver(*state, properties.get());
  }

  static void deliver(State& state, GVariant* properties) {
    auto fix = fixFrom(properties);
    if (!fix) return;
    if (auto* owner = state.owner.load()) owner->feedLocation(*fix);  // refuses an invalid coordinate
  }

  std::shared_ptr<DesktopBus> bus_;
  StatePtr state_;
};

}  // namespace

std::shared_ptr<LinuxLocationManager> makeGeoClueLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId,
                                                                 LocationServiceLimits limits) {
  auto manager = std::make_shared<DesktopLocationManager>(Service::GeoClue, std::move(bus), std::move(callbackQueue),
                                                          options, std::move(desktopId), limits);
  manager->init();
  return manager;
}

std::shared_ptr<LinuxLocationManager> makePortalLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                std::shared_ptr<Executor> callbackQueue,
                                                                LinuxLocationOptions options,
                                                                LocationServiceLimits limits) {
  auto manager = std::make_shared<DesktopLocationManager>(Service::Portal, std::move(bus), std::move(callbackQueue),
                                                          options, std::string(), limits);
  manager->init();
  return manager;
}

std::shared_ptr<LinuxLocationManager> makeDesktopLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId) {
  if (flatpakSandbox())
    return makePortalLocationManager(std::move(bus), std::move(callbackQueue), options);
  return makeGeoClueLocationManager(std::move(bus), std::move(callbackQueue), options, std::move(desktopId));
}

}  // namespace kelvane::platform::desktop
