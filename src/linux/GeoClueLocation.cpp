// Positions from GeoClue2 (org.freedesktop.GeoClue2 on the system bus). The manager asks for a
// client, names the app by its desktop id, asks for exact positions and a distance threshold,
// and starts it while positions or regions are wanted. Each LocationUpdated fix is read from its
// Location object and fed to the Linux manager, which applies the distance filter and decides
// region entries and exits. GeoClue refusing the client (its agent said no) is the denied state.

#include <cmath>
#include <cstring>
#include <mutex>

#include "linux/DesktopServices.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kGeoClueTimeoutMs = 5000;
constexpr guint32 kAccuracyExact = 8;
constexpr double kGeoClueSignificantMetres = 500;
constexpr std::size_t kMaxPathBytes = 1024;

GVariantPtr callSync(GDBusConnection* connection, const std::string& path, const char* interface, const char* method,
                     GVariant* args, const char* replyType, GErrorPtr* error) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kService, path.c_str(), interface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kGeoClueTimeoutMs, nullptr, &raw);
  error->reset(raw);
  return GVariantPtr(reply);
}

class GeoClueLocationManager final : public LinuxLocationManager {
 public:
  GeoClueLocationManager(std::shared_ptr<DesktopBus> bus, std::shared_ptr<Executor> queue, LinuxLocationOptions options,
                         std::string desktopId)
      : LinuxLocationManager(std::move(queue), options), bus_(std::move(bus)), state_(std::make_shared<State>()) {
    state_->desktopId = desktopId.empty() ? "kelvane-app" : std::move(desktopId);
  }

  ~GeoClueLocationManager() override {
    // Nothing on the bus thread uses this object once the task below has run there.
    bus_->invokeAndWait(
        [state = state_] {
          state->owner = nullptr;
          stopClient(*state);
          if (state->subscription) g_dbus_connection_signal_unsubscribe(state->connection.get(), state->subscription);
          state->subscription = 0;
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
  // What the bus thread keeps; `owner` is cleared there before the manager goes away.
  struct State {
    std::atomic<GeoClueLocationManager*> owner{nullptr};
    std::string desktopId;
    GObjectPtr<GDBusConnection> connection;  // the one the client was made on
    std::string client;
    guint subscription = 0;
    bool started = false;
    guint32 threshold = 0;
    std::atomic<bool> fallbackLogged{false};
  };

  // Works out whether GeoClue should run and with which threshold, then applies it there.
  void refresh() {
    const bool regions = !monitoredRegions().empty();
    const bool updating = isUpdatingLocation();
    const bool significant = isMonitoringSignificantLocationChanges();
    const bool wanted = regions || updating || significant;
    double threshold = 0;  // every fix: regions need each one
    if (!regions && updating && distanceFilter() > 0) threshold = distanceFilter();
    if (!regions && !updating && significant) threshold = kGeoClueSignificantMetres;
    const auto metres = static_cast<guint32>(std::min(threshold, 1e6));
    bus_->invoke([state = state_, bus = std::weak_ptr<DesktopBus>(bus_), wanted, metres] {
      auto live = bus.lock();
      if (!live || !state->owner.load()) return;
      if (!wanted) return stopClient(*state);
      apply(*live, state, metres);
    });
  }

  static void apply(DesktopBus& bus, const std::shared_ptr<State>& state, guint32 threshold) {
    GDBusConnection* connection = bus.connection(BusKind::System);
    if (!connection) return fallBack(*state, "no system bus");
    GErrorPtr error;
    if (state->client.empty() || state->connection.get() != connection) {
      if (state->subscription) g_dbus_connection_signal_unsubscribe(state->connection.get(), state->subscription);
      state->subscription = 0;
      state->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
      auto reply = callSync(connection, kManagerPath, kManagerInterface, "GetClient", nullptr, "(o)", &error);
      if (!reply) return fallBack(*state, error ? error->message : "no client");
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      if (!path || std::strlen(path) > kMaxPathBytes) return fallBack(*state, "no client");
      state->client = path;
      state->started = false;
      setProperty(*state, "DesktopId", g_variant_new_string(state->desktopId.c_str()));
      setProperty(*state, "RequestedAccuracyLevel", g_variant_new_uint32(kAccuracyExact));
      state->subscription = g_dbus_connection_signal_subscribe(
          connection, kService, kClientInterface, "LocationUpdated", state->client.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &GeoClueLocationManager::onLocationUpdated, new std::weak_ptr<State>(state),
          [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
      state->threshold = threshold + 1;  // set below
    }
    if (state->threshold != threshold) {
      setProperty(*state, "DistanceThreshold", g_variant_new_uint32(threshold));
      state->threshold = threshold;
    }
    if (state->started) return;
    auto reply = callSync(connection, state->client, kClientInterface, "Start", nullptr, nullptr, &error);
    auto* owner = state->owner.load();
    if (!reply) {
      const bool refused = error && g_dbus_error_is_remote_error(error.get()) &&
                           std::string(GCharPtr(g_dbus_error_get_remote_error(error.get())).get()) ==
                               "org.freedesktop.DBus.Error.AccessDenied";
      if (refused) {
        logLine("Location: GeoClue refused this app's positions");
        if (owner) owner->setAuthorizationStatus(AuthorizationStatus::Denied);
        return;
      }
      return fallBack(*state, error ? error->message : "the client did not start");
    }
    state->started = true;
    if (owner) {
      const auto status = owner->authorizationStatus();
      if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::NotDetermined)
        owner->setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    }
  }

  static void setProperty(State& state, const char* name, GVariant* value) {
    GErrorPtr error;
    callSync(state.connection.get(), state.client, kProperties, "Set", g_variant_new("(ssv)", kClientInterface, name, value),
             nullptr, &error);
  }

  static void stopClient(State& state) {
    if (!state.started || !state.connection) return;
    GErrorPtr error;
    callSync(state.connection.get(), state.client, kClientInterface, "Stop", nullptr, nullptr, &error);
    state.started = false;
  }

  static void fallBack(State& state, const std::string& why) {
    logOnce(state.fallbackLogged, "Location: no GeoClue (" + why + "); positions come from the app only");
  }

  static void onLocationUpdated(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
    const gchar* fresh = nullptr;
    g_variant_get(parameters, "(&o&o)", nullptr, &fresh);
    GErrorPtr error;
    auto reply = callSync(connection, fresh, kProperties, "GetAll", g_variant_new("(s)", kLocationInterface),
                          "(a{sv})", &error);
    if (!reply) return;
    GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
    GVariantDict dict;
    g_variant_dict_init(&dict, properties.get());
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
      fix.timestamp = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                          std::chrono::microseconds(micros)));
    g_variant_dict_clear(&dict);
    if (!complete || !std::isfinite(accuracy)) return;
    fix.horizontalAccuracy = accuracy;
    if (!fix.timestamp) fix.timestamp = std::chrono::system_clock::now();
    if (auto* owner = state->owner.load()) owner->feedLocation(fix);  // refuses an invalid coordinate
  }

  std::shared_ptr<DesktopBus> bus_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<LinuxLocationManager> makeGeoClueLocationManager(std::shared_ptr<DesktopBus> bus,
                                                                 std::shared_ptr<Executor> callbackQueue,
                                                                 LinuxLocationOptions options, std::string desktopId) {
  auto manager =
      std::make_shared<GeoClueLocationManager>(std::move(bus), std::move(callbackQueue), options, std::move(desktopId));
  manager->init();
  return manager;
}

}  // namespace kelvane::platform::desktop
