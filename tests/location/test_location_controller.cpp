// The location controller: permission flows, reporting positions with their place, and the
// nearest geofences kept monitored.

#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "LocationFixture.h"
#include "core/Identity.h"
#include "kelvane/platform/LinuxLocation.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;
using platform::AuthorizationRequest;
using platform::AuthorizationStatus;

namespace {

// Returns the log lines written after index from; from is clamped to the size, so a shorter log
// gives an empty list rather than an iterator past the end.
std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
  return {lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end()};
}

using Lines = std::vector<std::string>;
// Exact console lines that the permission checks print, compared as whole lines.
constexpr const char* kDenied = "Authorization Status Restricted or Denied";
constexpr const char* kAskAlways = "Requesting Always Authorization";
constexpr const char* kAskInUse = "Requesting When In Use Authorization";
constexpr const char* kBackground = "Authorization status not determined and Application is not in foreground.";

}  // namespace

// Each case sets the status, the app state and whether the manager can ask, then calls one of the
// two checks. The always check asks again after a denial, while the in-use check asks only when
// the status is not determined. Outside the foreground, the background line is printed at once and
// the request line is printed by the posted task.
TEST_F(LocationTest, PermissionFlows) {
  struct Case {
    bool always;
    AuthorizationStatus status;
    ApplicationState state;
    bool offered;
    Lines logNow;    // logged by the call itself
    Lines logLater;  // logged by the task posted to the main thread
    bool requested;
  };
  using S = AuthorizationStatus;
  const auto fg = ApplicationState::Active, bg = ApplicationState::Background;
  const std::vector<Case> cases = {
      {true, S::NotDetermined, fg, true, {kAskAlways}, {}, true},
      {true, S::AuthorizedWhenInUse, fg, true, {kAskAlways}, {}, true},
      {true, S::Denied, fg, true, {kDenied, kAskAlways}, {}, true},  // asks again all the same
      {true, S::Restricted, bg, true, {kDenied, kBackground}, {kAskAlways}, true},
      {true, S::AuthorizedAlways, fg, true, {}, {}, false},
      {true, S::NotDetermined, fg, false, {}, {}, false},
      {true, S::NotDetermined, bg, false, {kBackground}, {}, false},
      {false, S::NotDetermined, fg, true, {}, {kAskInUse}, true},
      {false, S::NotDetermined, ApplicationState::Inactive, true, {kBackground}, {kAskInUse}, true},
      {false, S::Denied, fg, true, {kDenied}, {}, false},
      {false, S::Restricted, bg, true, {kDenied}, {}, false},
      {false, S::AuthorizedWhenInUse, fg, true, {}, {}, false},
      {false, S::AuthorizedAlways, bg, true, {}, {}, false},
      {false, S::NotDetermined, fg, false, {}, {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Tags each failure with the index of its case in the table.
    SCOPED_TRACE(i);
    manager->setStatus(c.status);
    env.application->setState(c.state);
    manager->canRequestAlways = c.offered;
    manager->canRequestWhenInUse = c.offered;
    // The log length and request count before the call let each case compare only what that call
    // added.
    const auto lines = env.console->lines().size();
    const auto requests = manager->authorizationRequests().size();
    c.always ? locations().checkLocationServiceAlwaysAuthorization()
             : locations().checkLocationServiceInUseAuthorization();
    EXPECT_EQ(since(env.console->lines(), lines), c.logNow);
    EXPECT_EQ(manager->authorizationRequests().size(), requests);  // requests go through the main queue
    // Runs the task that the check posted to the main queue; only then does the request reach the
    // manager and its log line appear.
    env.pumpMain();
    auto all = c.logNow;
    all.insert(all.end(), c.logLater.begin(), c.logLater.end());
    EXPECT_EQ(since(env.console->lines(), lines), all);
    EXPECT_EQ(manager->authorizationRequests().size() - requests, c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_EQ(manager->authorizationRequests().back(),
                c.always ? AuthorizationRequest::Always : AuthorizationRequest::WhenInUse);
    }
  }
}

TEST_F(LocationTest, StatusChangesStartUpdatesAndRecordTheOptIn) {
  // With no features from the backend, location reporting stays off, so an authorised status alone
  // does not start updates.
  backend.setFeatures({});  // location reporting off
  registerNow();
  manager->changeAuthorization(AuthorizationStatus::AuthorizedWhenInUse);
  EXPECT_FALSE(manager->isUpdatingLocation());  // the backend has not switched it on

  // Switching sync on lets the next authorised status start updates.
  kelvaneappstorage::sharedInstance().setShould_sync_location(true);
  manager->changeAuthorization(AuthorizationStatus::AuthorizedAlways);
  EXPECT_TRUE(manager->isUpdatingLocation());
  manager->changeAuthorization(AuthorizationStatus::Denied);
  manager->changeAuthorization(AuthorizationStatus::NotDetermined);
  manager->changeAuthorization(AuthorizationStatus::Restricted);

  // The five status changes queue four opt-in tags, adds for the two authorised statuses and then
  // two deletes. The dereferences expect each tag row to carry a category, a name and an
  // operation.
  std::vector<std::string> queued;
  for (auto& row : store().getTags())
    queued.push_back(*row.stringForKey("category") + "/" + *row.stringForKey("name") + "/" +
                     *row.stringForKey("operation"));
  EXPECT_EQ(queued, (std::vector<std::string>{"opt_in/Location/add", "opt_in/Location/add", "opt_in/Location/delete",
                                              "opt_in/Location/delete"}));
}

TEST_F(LocationTest, UpdatesStartOnlyWhenPermittedAndSwitchedOn) {
  struct Case {
    AuthorizationStatus status;
    bool sync;
    bool starts;
  };
  using S = AuthorizationStatus;
  // Updates start only for an authorised status (always or when in use) together with sync
  // switched on.
  const std::vector<Case> cases = {{S::AuthorizedAlways, true, true},
                                   {S::AuthorizedWhenInUse, true, true},
                                   {S::AuthorizedWhenInUse, false, false},
                                   {S::NotDetermined, true, false},
                                   {S::Denied, true, false},
                                   {S::Restricted, true, false}};
  for (const auto& c : cases) {
    // Stops first so each case starts from a manager that is not updating.
    manager->stopUpdatingLocation();
    manager->setStatus(c.status);
    kelvaneappstorage::sharedInstance().setShould_sync_location(c.sync);
    locations().startUpdatingLocation();
    EXPECT_EQ(manager->isUpdatingLocation(), c.starts) << int(c.status) << c.sync;
  }
  // Stopping needs permission too: without it the manager is left alone.
  manager->setStatus(S::Denied);
  // Started on the manager directly, past the controller's checks, so that a stop refused by the
  // controller would leave it running.
  manager->startUpdatingLocation();
  const int stops = manager->stopUpdatingCount;
  locations().stopUpdatingLocation();
  // Under Denied, the controller's stop never reaches the manager, so the stop count is unchanged.
  EXPECT_EQ(manager->stopUpdatingCount, stops);
  manager->setStatus(S::AuthorizedAlways);
  locations().stopUpdatingLocation();
  EXPECT_FALSE(manager->isUpdatingLocation());

  // Significant changes replace standard updates, and back.
  locations().startMonitoringSignificantLocationChanges();
  // Starting significant-change monitoring stops standard updates, and stopping it starts them
  // again.
  EXPECT_TRUE(manager->isMonitoringSignificantLocationChanges());
  EXPECT_FALSE(manager->isUpdatingLocation());
  locations().stopMonitoringSignificantLocationChanges();
  EXPECT_FALSE(manager->isMonitoringSignificantLocationChanges());
  EXPECT_TRUE(manager->isUpdatingLocation());

  // The manager was set up once, at creation.
  EXPECT_EQ(manager->desiredAccuracy, 3000);
  EXPECT_EQ(manager->distanceFilter, 100);
}

TEST_F(LocationTest, PositionsAreStoredGeocodedAndReported) {
  registerNow();
  // One known place: a 5000 m circle around its centre, with its city and country.
  geocoder->setPlaces({{{50.8333, 4.3333}, 5000, "Brussels", "BE"}});
  auto& storage = kelvaneappstorage::sharedInstance();

  // Far outside the only place, so the stored city stays empty.
  manager->deliverLocation(48.5, 2.25);  // nowhere the geocoder knows
  settle();
  // Coordinates are stored as text with eight decimals.
  EXPECT_EQ(storage.location_latitude(), "48.50000000");
  EXPECT_EQ(storage.location_longitude(), "2.25000000");
  EXPECT_EQ(storage.location_city(), "");
  // About 0.0068° north (about 760 m) and 0.022° east (about 1.5 km at this latitude) of the
  // place's centre, so roughly 1.7 km away and well inside its 5000 m.
  manager->deliverLocation(50.8401, 4.3552);
  settle();
  EXPECT_EQ(storage.location_city(), "Brussels");
  EXPECT_EQ(storage.location_country(), "BE");
  EXPECT_EQ(locations().cityString(), "Brussels");

  // The error is logged as domain, code and quoted message; in the reports below no report appears
  // for this position.
  geocoder->failWith(KLError{"kCLErrorDomain", 2, "network"});
  manager->deliverLocation(-33.86785, 151.20732);
  settle();
  EXPECT_EQ(storage.location_latitude(), "-33.86785000");  // stored before the geocoder answers
  EXPECT_TRUE(env.console->contains("Geocode failed with error: Error Domain=kCLErrorDomain Code=2 \"network\""));
  manager->fail(KLError{"kCLErrorDomain", 0, "unknown"});
  EXPECT_TRUE(env.console->contains("didFailWithError: Error Domain=kCLErrorDomain Code=0 \"unknown\""));

  // Answers that come back late carry the coordinates they were asked for.
  geocoder->failWith(std::nullopt);
  // Holding keeps each geocoder answer until completeNext, so both positions are in flight before
  // either answer comes back.
  geocoder->setHolding(true);
  manager->deliverLocation(50.85, 4.35);
  manager->deliverLocation(10.5, -20.125);
  geocoder->completeNext();
  geocoder->completeNext();
  settle();

  // Collects each position report sent to the backend, in the order sent.
  std::vector<std::vector<std::string>> sent;
  for (auto& r : backend.requests("/devices/location"))
    sent.push_back({r.json["location_latitude"], r.json["location_longitude"], r.json["location_city"],
                    r.json["location_country"]});
  // Each report carries the coordinates its own lookup was asked for, not the latest position:
  // 50.85, 4.35 is also within 5 km of the place, and 10.5, -20.125 is not.
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"48.50000000", "2.25000000", "", ""},
                                                         {"50.84010000", "4.35520000", "Brussels", "BE"},
                                                         {"50.85000000", "4.35000000", "Brussels", "BE"},
                                                         {"10.50000000", "-20.12500000", "", ""}}));
  // The answer for the second held position came last, so its empty city is what stays stored.
  EXPECT_EQ(storage.location_city(), "");  // the last answer wins
}

TEST_F(LocationTest, TheNearestTwentyTriggersAreMonitored) {
  // 25 geofences 1..25 km north of the device, stored in a scrambled order.
  for (int k : {7, 25, 3, 14, 1, 22, 9, 18, 5, 11, 24, 2, 16, 20, 8, 13, 23, 4, 19, 10, 6, 21, 15, 12, 17}) {
    const std::string id = "fence-" + std::to_string(k);
    // A fence k km north, taking 1° of latitude as 111.25 km. Odd k are enter triggers and even k
    // are exit triggers.
    triggers().addEventTriggerWithDictionary(message(id, k % 2 ? "enter_location" : "exit_location",
                                                     {{"trigger_geo_fence", fence(52 + k / 111.25, 4, 200)}}));
  }
  // A region that comes from no trigger, asked for after the triggers have already filled the
  // twenty places.
  platform::CircularRegion host;
  host.identifier = "the-host-s-own";
  host.center = {0, 0};
  host.radius = 10;
  manager->startMonitoringForRegion(host);
  EXPECT_EQ(manager->monitoredRegions().size(), 20u);  // each trigger was watched on arrival until full

  // A new position reselects the monitored set: the twenty closest are fence-1 to fence-20.
  manager->deliverLocation(52, 4);
  std::vector<std::string> nearest;
  for (int k = 1; k <= 20; ++k) nearest.push_back("fence-" + std::to_string(k));
  // monitoredIds is compared as sorted text, so "fence-10" sorts before "fence-2".
  std::sort(nearest.begin(), nearest.end());
  EXPECT_EQ(monitoredIds(), nearest);
  for (auto& r : manager->monitoredRegions()) {
    const int k = std::stoi(r.identifier.substr(6));
    // Entry is watched for enter triggers (odd k) and exit for exit triggers (even k).
    EXPECT_EQ(r.notifyOnEntry, k % 2 == 1) << r.identifier;
    EXPECT_EQ(r.notifyOnExit, k % 2 == 0) << r.identifier;
    EXPECT_EQ(r.radius, 200);
  }

  // From the far end, the far twenty.
  manager->deliverLocation(52 + 26 / 111.25, 4);
  EXPECT_EQ(manager->monitoredRegions().size(), 20u);
  EXPECT_EQ(monitoredIds().front(), "fence-10");  // 6..25, sorted as text

  // No stored trigger: nothing is monitored.
  for (int k = 1; k <= 25; ++k) triggers().deleteEventTriggersWithNotificationId("fence-" + std::to_string(k));
  manager->deliverLocation(52, 4);
  EXPECT_TRUE(manager->monitoredRegions().empty());
}

TEST_F(LocationTest, RegionsFromTriggers) {
  // Caps the radius of a watched region: the 5000 m fence below becomes a 1000 m region.
  manager->maximumDistance = 1000;
  struct Case {
    Dictionary payload;
    platform::CircularRegion region;
  };
  // Each region is centre, radius, identifier, notify on entry, notify on exit. An open-app
  // trigger notifies on neither, and text coordinates are read as numbers.
  const std::vector<Case> cases = {
      {message("big-one", "enter_location", {{"trigger_geo_fence", fence(52.37, 4.89, 5000)}}),
       {{52.37, 4.89}, 1000, "big-one", true, false}},
      {message("exit-one", "exit_location",
               {{"trigger_geo_fence",
                 {{"geo_fence_type", "dot"}, {"dot_latitude", "52.37"}, {"dot_longitude", "4.89"}, {"radius", 150}}}}),
       {{52.37, 4.89}, 150, "exit-one", false, true}},
      {message("open-one", "open_app", {{"trigger_geo_fence", fence(1, 2, 3)}}), {{1, 2}, 3, "open-one", false, false}},
  };
  for (const auto& c : cases) {
    auto trigger = KelvaneLocationEventTrigger::configurationFromDictionary(c.payload);
    EXPECT_EQ(locations().getCLCircularRegionFromTrigger(trigger), c.region) << c.payload.dump();
  }

  // Without circular-region monitoring nothing is watched.
  manager->monitoringAvailable = false;
  locations().startMonitoringLocationEventTrigger(
      KelvaneLocationEventTrigger::configurationFromDictionary(cases[0].payload));
  EXPECT_TRUE(manager->monitoredRegions().empty());
}

// Real input: the principal cities of Debian's time-zone table as geofences.
TEST_F(LocationTest, NearestTwentyOfTheTimeZoneCities) {
  std::ifstream in("/usr/share/zoneinfo/zone1970.tab");
  ASSERT_TRUE(in);
  std::string line;
  std::vector<std::pair<std::string, LocationCoordinate2D>> cities;
  // Reads a sign, degree digits, two minute digits and, when present, two second digits; for
  // example "+5050" gives 50 + 50/60 ≈ 50.8333.
  auto angle = [](const std::string& s, std::size_t degreeDigits) {
    double v = std::stod(s.substr(1, degreeDigits)) + std::stod(s.substr(1 + degreeDigits, 2)) / 60;
    if (s.size() > 3 + degreeDigits) v += std::stod(s.substr(3 + degreeDigits, 2)) / 3600;
    return s[0] == '-' ? -v : v;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string countries, coordinates, zone;
    std::getline(fields, countries, '\t');
    std::getline(fields, coordinates, '\t');
    std::getline(fields, zone, '\t');
    // The longitude starts at the first sign after the latitude's own leading sign.
    auto split = coordinates.find_first_of("+-", 1);
    cities.push_back({zone, {angle(coordinates.substr(0, split), 2), angle(coordinates.substr(split), 3)}});
    triggers().addEventTriggerWithDictionary(
        message(zone, "enter_location",
                {{"trigger_geo_fence", fence(cities.back().second.latitude, cities.back().second.longitude, 1000)}}));
  }
  // Guards against an empty or truncated table passing by accident.
  ASSERT_GT(cities.size(), 300u);
  const LocationCoordinate2D here{50.8476, 4.3572};  // Brussels
  manager->deliverLocation(here.latitude, here.longitude);

  // The expected set uses the same distanceBetween as the platform, sorted nearest first.
  std::sort(cities.begin(), cities.end(), [&](auto& a, auto& b) {
    return platform::distanceBetween(a.second, here) < platform::distanceBetween(b.second, here);
  });
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(cities[i].first);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(monitoredIds(), expected);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "Europe/Brussels"), expected.end());
  EXPECT_NE(std::find(expected.begin(), expected.end(), "Europe/Paris"), expected.end());
}

TEST_F(LocationTest, RegionsAreReportedAfterUpdatesStopAndUpdatesRestart) {
  manager->setStatus(AuthorizationStatus::AuthorizedWhenInUse);
  // With when-in-use permission, registering switches reporting on, so updates are already
  // running.
  registerNow();  // the backend switches reporting on
  triggers().addEventTriggerWithDictionary(
      message("gate-1", "enter_location", {{"trigger_geo_fence", fence(52, 4, 100)}}));
  ASSERT_TRUE(manager->isUpdatingLocation());
  locations().stopUpdatingLocation();
  EXPECT_FALSE(manager->isUpdatingLocation());
  // A region event still produces its message after updates were stopped, so stopping updates does
  // not stop region monitoring.
  manager->enterRegion("gate-1");
  settle();
  EXPECT_EQ(notified(), std::vector<std::string>{"gate-1"});
  locations().startUpdatingLocation();
  EXPECT_TRUE(manager->isUpdatingLocation());
}

// Calls from many threads are run one at a time on the main thread: the location manager is
// only ever called there, never by two calls at once, and never asked for more than 20 regions.
TEST_F(LocationTest, CallsFromOtherThreadsAreSerialised) {
  // The manager counts each call made off the main thread in callsElsewhere.
  manager->expectedThread = [this] { return env.mainThread->isCurrent(); };
  for (int k = 0; k < 30; ++k)
    triggers().addEventTriggerWithDictionary(
        message("t-" + std::to_string(k), "enter_location", {{"trigger_geo_fence", fence(52 + k * 0.01, 4, 100)}}));
  // With thirty triggers added, the 21st and later were refused; any refusal counted after this
  // point is a breach of the limit.
  const auto refusedBefore = manager->refusals().size();  // adding the 21st and later: refused
  std::atomic<bool> done{false};
  // This thread takes the main thread's role and runs its queue until the workers are done, so
  // calls posted from the workers run here one at a time.
  std::thread pump([&] {
    env.mainThread->adoptCurrentThread();
    while (!done) {
      env.pumpMain();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three workers each make 50 rounds of calls. Removals repeat ids (i % 30 across 50 rounds and
    // 3 threads), so most removals name triggers that are already gone.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        locations().startUpdatingLocation();
        locations().removeLocationEventTriggerForNotificationId("t-" + std::to_string(i % 30));
        platform::Location l;
        l.coordinate = {52 + (i % 7) * 0.01, 4};
        locations().updateEventTriggersWithCurrentLocation(l);
        locations().stopUpdatingLocation();
        (void)locations().latitudeString();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  pump.join();
  // With the pump stopped, this thread takes the main role back and drains whatever tasks are
  // still queued.
  env.mainThread->adoptCurrentThread();
  env.pumpMain();
  // At least one removal reached the manager as a stopped region.
  EXPECT_GT(manager->stopMonitoringCount.load(), 0);
  EXPECT_EQ(manager->callsElsewhere.load(), 0);
  EXPECT_EQ(manager->overlappingCalls.load(), 0);
  EXPECT_EQ(manager->refusals().size(), refusedBefore) << "asked to monitor more regions than the device allows";
}

// The selection equals the plain one (every geodesic, sorted) for geofences all over the world,
// near the poles and the date line included.
TEST_F(LocationTest, NearestTwentyMatchesTheExhaustiveSelectionWorldwide) {
  // A fixed seed gives the same centres on each run.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), jitter(-0.05, 0.05);
  std::vector<LocationCoordinate2D> centres;
  for (int i = 0; i < 1500; ++i) centres.push_back({lat(random), lon(random)});
  // 300 centres within about 0.05° of the north pole, clamped to stay at or below 90.
  for (int i = 0; i < 300; ++i) centres.push_back({std::clamp(89.9 + jitter(random), -90.0, 90.0), lon(random)});
  // 200 centres within 5° of the equator and between 179.945 and 179.995 of longitude, just west
  // of the date line.
  for (int i = 0; i < 200; ++i) centres.push_back({jitter(random) * 100, 179.97 + jitter(random) / 2});
  for (std::size_t i = 0; i < centres.size(); ++i)
    triggers().addEventTriggerWithDictionary(
        message("w-" + std::to_string(i), "enter_location",
                {{"trigger_geo_fence", fence(centres[i].latitude, centres[i].longitude, 100)}}));
  // Positions near and at the poles, just west of the date line, just west of the date line in the
  // south, and one in ordinary mid-latitudes.
  const std::vector<LocationCoordinate2D> positions = {
      {89.95, 10}, {0.5, -179.99}, {-45, 170}, {52.37, 4.89}, {-90, 0}};
  for (const auto& here : positions) {
    manager->deliverLocation(here.latitude, here.longitude);
    std::vector<std::size_t> order(centres.size());
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps equal distances in insertion order, so the older trigger comes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return platform::distanceBetween(centres[a], here) < platform::distanceBetween(centres[b], here);
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("w-" + std::to_string(order[i]));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(monitoredIds(), expected) << here.latitude << "," << here.longitude;
  }
}

// The index answers as reading every trigger does: random centres around places where boxes
// are awkward (the date line, the poles), exact duplicates (ties go to the older trigger),
// centres off the earth or unreadable, fences that are not dots (read as (0, 0)), and after
// triggers are deleted.
TEST_F(LocationTest, NearestFromTheIndexEqualsTheFullScan) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> unit(-1, 1), lat(-90, 90), lon(-180, 180);
  // Latitude and longitude are kept as the texts that will be stored, so unreadable ones can be
  // included.
  std::vector<std::pair<std::string, std::string>> centres;  // stored texts
  auto text = [](double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.6f", v);
    return std::string(buffer);
  };
  const std::vector<LocationCoordinate2D> clusters = {{52.37, 4.89}, {0.2, 179.999}, {-12, -179.995},
                                                      {89.999, 30},  {-89.99, -150}, {0, 0}};
  for (const auto& c : clusters)
    for (int i = 0; i < 60; ++i) {
      // Latitudes are clamped to the earth, and longitudes are wrapped back into range: 179.999 +
      // 0.04 = 180.039 becomes -179.961.
      const double a = std::clamp(c.latitude + unit(random) * 0.05, -90.0, 90.0);
      double b = c.longitude + unit(random) * 0.05;
      if (b > 180) b -= 360;
      if (b < -180) b += 360;
      centres.emplace_back(text(a), text(b));
      // For i = 0, 7, …, 56 (nine per cluster), the same centre is stored twice to make a tie.
      if (i % 7 == 0) centres.push_back(centres.back());  // a tie
    }
  for (int i = 0; i < 300; ++i) centres.emplace_back(text(lat(random)), text(lon(random)));
  for (auto bad : std::vector<std::pair<std::string, std::string>>{{"91", "0"},
                                                                   {"0", "-180.5"},
                                                                   {"abc", "4"},
                                                                   {"", ""},
                                                                   {"1e999", "5"},
                                                                   {"52.37 N", "4.89 E"},
                                                                   {"nan", "0"},
                                                                   {" 52.5", "+4.5"},
                                                                   {"5.e-1", "-.5"},
                                                                   {"1e1", "0x10"},
                                                                   {"\t7", "12abc"},
                                                                   {"1.5e308x", "4"}})
    centres.push_back(bad);
  std::size_t n = 0;
  // Saves the stored form directly with ids c-0, c-1, …, and n ends as the number saved.
  auto save = [&](const std::string& latitude, const std::string& longitude, const char* type) {
    KLLocationEventTrigger t;
    t.setNotification_id("c-" + std::to_string(n++));
    t.setTrigger_type(std::string("enter_location"));
    t.setGeo_fence_type(std::string(type));
    t.setDot_latitude(latitude);
    t.setDot_longitude(longitude);
    t.setRadius(100);
    store().saveLocationEventTrigger(t);
  };
  for (const auto& [a, b] : centres) save(a, b, "dot");
  // Two fences that are not dots, one of them with a latitude off the earth; each reads as (0, 0).
  save("52.37", "4.89", "polygon");
  save("95", "4.89", "");

  struct Case {
    LocationCoordinate2D here;
    std::size_t count;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With 360 cluster centres, 54 ties, 300 random centres, 12 bad ones and 2 more, 728 triggers
  // are stored. A count of 1000 asks for more than exist, and there are also positions off the
  // earth, a NaN latitude and a count of 0.
  const std::vector<Case> cases = {
      {{52.37, 4.89}, 20}, {{52.37, 4.89}, 7}, {{0.2, -179.9999}, 20}, {{0.2, 180}, 20},
      {{-12, 179.99}, 25}, {{90, 0}, 20},      {{-90, 10}, 20},        {{89.9999, -150}, 20},
      {{0, 0}, 20},        {{0, 0}, 3},        {{-40, -100}, 20},      {{10, 60}, 1000},
      {{nan, 4}, 20},      {{91, 0}, 20},      {{10, 181}, 20},        {{10, 10}, 0}};
  // Both the ids and the distances must match, and in the same order.
  auto ids = [](const std::vector<KelvaneLocationEventTrigger>& list) {
    std::vector<std::pair<std::string, double>> out;
    for (auto& t : list) out.emplace_back(t.notification_id().value_or(""), t.distance());
    return out;
  };
  auto compare = [&] {
    const auto all = triggers().getLocationEventTriggers();
    for (const auto& c : cases) {
      // The reference answer reads every trigger and does not use the index.
      const auto expected = KelvaneLocationController::nearestOf(all, c.here, c.count);
      EXPECT_EQ(ids(KelvaneLocationController::nearestStoredTriggers(c.here, c.count)), ids(expected))
          << c.here.latitude << "," << c.here.longitude << " x" << c.count;
    }
  };
  compare();
  // The index holds every centre on the earth and nothing else: unreadable texts read as 0, a
  // fence that is not a dot sits at (0, 0), and only "91", "-180.5" and "1.5e308x" are off the earth.
  auto indexed = store().getLocationEventTriggerCentresInBoxes({{-90, 90, -180, 180}});
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->size(), n - 3);

  // Deletes every third trigger (c-0, c-3, …) so the index is checked after removals too.
  for (std::size_t i = 0; i < n; i += 3) store().deleteLocationEventTriggersWithIdentifier("c-" + std::to_string(i));
  compare();
  // After deletion, the index on the whole earth holds as many centres as the full scan can return
  // when asked for all of them.
  EXPECT_EQ(store().getLocationEventTriggerCentresInBoxes({{-90, 90, -180, 180}})->size(),
            KelvaneLocationController::nearestOf(triggers().getLocationEventTriggers(), {0, 0}, n).size());
}
