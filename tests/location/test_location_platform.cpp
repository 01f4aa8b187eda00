// The location services: the fake and the Linux default honour the same contract; the Linux
// default derives positions, region events and places from what the host feeds it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kelvane/platform/LinuxPlatform.h"
#include "support/LocationFakes.h"
#include "support/TestEnvironment.h"
#include "support/CaseName.h"

using namespace kelvane;
using namespace kelvane::platform;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

/// Every delegate call, in order, as text.
class RecordingLocationDelegate : public LocationManagerDelegate {
 public:
  // Records "update lat,lon", with " from lat,lon" added when the delegate is given a previous
  // location.
  void didUpdateToLocation(LocationManager&, const Location& l, const std::optional<Location>& old) override {
    add("update " + coordinates(l) + (old ? " from " + coordinates(*old) : ""));
  }
  void didFailWithError(LocationManager&, const KLError& e) override { add("fail " + std::to_string(e.code)); }
  void didChangeAuthorizationStatus(LocationManager&, AuthorizationStatus s) override {
    add(std::string("status ") + authorizationStatusName(s));
  }
  void didEnterRegion(LocationManager&, const CircularRegion& r) override { add("enter " + r.identifier); }
  void didExitRegion(LocationManager&, const CircularRegion& r) override { add("exit " + r.identifier); }

  // Hands back everything recorded so far and leaves the list empty, so each check sees only the
  // calls since the last one.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  // Seven significant digits: 52 prints as "52", and 120 m north prints as "52.00108", which the
  // distance-filter test matches on.
  static std::string coordinates(const Location& l) {
    std::ostringstream s;
    s.precision(7);
    s << l.coordinate.latitude << "," << l.coordinate.longitude;
    return s.str();
  }
  // Guarded by the mutex so calls can be recorded from one thread and taken from another.
  void add(std::string c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// A point `metres` north of (52, 4).
Location north(double metres) { return locationAt(52 + metres / 111250.0, 4); }

// One test case of the manager contract; name is what PrintTo shows for the case.
struct ManagerCase {
  const char* name;
  // Builds the manager over the test's main thread; `changeStatus` is what the host or the
  // user does; `requests` what the manager recorded.
  std::function<std::shared_ptr<LocationManager>(std::shared_ptr<Executor>)> make;
  std::function<void(LocationManager&, AuthorizationStatus)> changeStatus;
  std::function<std::vector<AuthorizationRequest>(LocationManager&)> requests;
};
void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

class LocationManagerContract : public ::testing::TestWithParam<ManagerCase> {
 protected:
  // The environment is installed before the manager is built, and the manager is built over the
  // environment's main-thread executor.
  void SetUp() override {
    env.install();
    manager = GetParam().make(env.mainThread);
    manager->setDelegate(delegate);
  }
  // Runs the main-thread executor first so delegate calls queued there are delivered before the
  // list is taken.
  Calls calls() {
    env.pumpMain();
    return delegate->take();
  }
  TestEnvironment env;
  std::shared_ptr<LocationManager> manager;
  std::shared_ptr<RecordingLocationDelegate> delegate = std::make_shared<RecordingLocationDelegate>();
};

// Center, radius and identifier are set; the notify flags keep their default values.
CircularRegion circle(const std::string& id, double radius, double lat = 52, double lon = 4) {
  CircularRegion r;
  r.center = {lat, lon};
  r.radius = radius;
  r.identifier = id;
  return r;
}

}  // namespace

// Twenty regions named r0 to r19 with radii of 50 to 69 m fill the limit; re-adding r3 with ten
// times the maximum distance replaces it in place, so the count stays at 20 and its radius is
// clamped down to the maximum. None of this produces a delegate call.
TEST_P(LocationManagerContract, RegionsAreKeptByIdentifierCappedAndAtMostTwenty) {
  EXPECT_TRUE(manager->isMonitoringAvailableForCircularRegions());
  const double max = manager->maximumRegionMonitoringDistance();
  ASSERT_GT(max, 0);
  for (int i = 0; i < 20; ++i) manager->startMonitoringForRegion(circle("r" + std::to_string(i), 50 + i));
  manager->startMonitoringForRegion(circle("r3", max * 10));  // replaces r3, capped
  EXPECT_EQ(manager->monitoredRegions().size(), 20u);
  EXPECT_TRUE(calls().empty());

  // A new identifier beyond the twentieth is refused through the delegate with error code 5 rather
  // than silently dropped; the set keeps its 20 regions.
  manager->startMonitoringForRegion(circle("r20", 10));  // the 21st is refused
  EXPECT_EQ(calls(), Calls{"fail 5"});
  // Latitude 91 is outside the valid range, so this circle is refused with the same code even
  // though the set is full anyway.
  manager->startMonitoringForRegion(circle("bad", 10, 91, 0));  // so is a circle off the earth
  EXPECT_EQ(calls(), Calls{"fail 5"});

  auto regions = manager->monitoredRegions();
  ASSERT_EQ(regions.size(), 20u);
  auto r3 = std::find_if(regions.begin(), regions.end(), [](auto& r) { return r.identifier == "r3"; });
  ASSERT_NE(r3, regions.end());
  EXPECT_EQ(r3->radius, max);

  // Removal matches on identifier alone: this circle's centre and radius differ from the stored
  // r3, yet it still goes. An unknown identifier is ignored without a delegate call.
  manager->stopMonitoringForRegion(circle("r3", 0, 0, 0));  // by identifier only
  manager->stopMonitoringForRegion(circle("unknown", 1));
  EXPECT_EQ(manager->monitoredRegions().size(), 19u);
}

// Continuous updates and significant-change monitoring are two separate flags: stopping one leaves
// the other as it was.
TEST_P(LocationManagerContract, UpdateSwitchesAreIndependent) {
  manager->setDesiredAccuracy(3000);
  manager->setDistanceFilter(100);
  EXPECT_FALSE(manager->isUpdatingLocation());
  manager->startUpdatingLocation();
  manager->startMonitoringSignificantLocationChanges();
  EXPECT_TRUE(manager->isUpdatingLocation());
  EXPECT_TRUE(manager->isMonitoringSignificantLocationChanges());
  manager->stopUpdatingLocation();
  EXPECT_FALSE(manager->isUpdatingLocation());
  EXPECT_TRUE(manager->isMonitoringSignificantLocationChanges());
  manager->stopMonitoringSignificantLocationChanges();
  EXPECT_FALSE(manager->isMonitoringSignificantLocationChanges());
}

// Both kinds of request are recorded in the order they were made. Only a status change driven by
// the case's changeStatus reaches the delegate, as "status" plus the status name.
TEST_P(LocationManagerContract, RequestsAreRecordedAndStatusChangesReported) {
  ASSERT_TRUE(manager->canRequestAlwaysAuthorization());
  ASSERT_TRUE(manager->canRequestWhenInUseAuthorization());
  manager->requestWhenInUseAuthorization();
  manager->requestAlwaysAuthorization();
  EXPECT_EQ(GetParam().requests(*manager),
            (std::vector<AuthorizationRequest>{AuthorizationRequest::WhenInUse, AuthorizationRequest::Always}));
  GetParam().changeStatus(*manager, AuthorizationStatus::Denied);
  EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::Denied);
  EXPECT_EQ(calls(), Calls{"status denied"});
  GetParam().changeStatus(*manager, AuthorizationStatus::AuthorizedAlways);
  EXPECT_EQ(calls(), Calls{"status authorized always"});
}

// Each case pairs a manager with its own way of changing status and reading recorded requests. The
// casts are valid because make built that concrete type. The fake ignores the executor.
INSTANTIATE_TEST_SUITE_P(
    Platform, LocationManagerContract,
    ::testing::Values(
        ManagerCase{"fake", [](std::shared_ptr<Executor>) { return std::make_shared<FakeLocationManager>(); },
                    [](LocationManager& m, AuthorizationStatus s) {
                      static_cast<FakeLocationManager&>(m).changeAuthorization(s);
                    },
                    [](LocationManager& m) { return static_cast<FakeLocationManager&>(m).authorizationRequests(); }},
        ManagerCase{"linux", [](std::shared_ptr<Executor> q) { return std::make_shared<LinuxLocationManager>(q); },
                    [](LocationManager& m, AuthorizationStatus s) {
                      static_cast<LinuxLocationManager&>(m).setAuthorizationStatus(s);
                    },
                    [](LocationManager& m) { return static_cast<LinuxLocationManager&>(m).authorizationRequests(); }}),
    kelvane::test::CaseName());

// --- the Linux default ---------------------------------------------------------------------

class LinuxLocation : public ::testing::Test {
 protected:
  // The manager is already built by its member initializer. That works because env is declared
  // before manager and is therefore constructed first.
  void SetUp() override {
    env.install();
    manager->setDelegate(delegate);
  }
  Calls calls() {
    env.pumpMain();
    return delegate->take();
  }
  TestEnvironment env;
  std::shared_ptr<LinuxLocationManager> manager = std::make_shared<LinuxLocationManager>(env.mainThread);
  std::shared_ptr<RecordingLocationDelegate> delegate = std::make_shared<RecordingLocationDelegate>();
};

// With no options the manager starts as AuthorizedWhenInUse. Passed options replace both the
// starting status and the maximum region distance.
TEST_F(LinuxLocation, DefaultsComeFromTheOptions) {
  EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::AuthorizedWhenInUse);
  LinuxLocationOptions options;
  options.authorizationStatus = AuthorizationStatus::NotDetermined;
  options.maximumRegionMonitoringDistance = 250;
  LinuxLocationManager other(env.mainThread, options);
  EXPECT_EQ(other.authorizationStatus(), AuthorizationStatus::NotDetermined);
  EXPECT_EQ(other.maximumRegionMonitoringDistance(), 250);
  // A status set to what it already is reports nothing.
  manager->setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
  // Setting the status to its current value (AuthorizedWhenInUse) sends no delegate call.
  EXPECT_TRUE(calls().empty());
}

TEST_F(LinuxLocation, GeodesicDistancesOnTheEllipsoid) {
  // Distances are compared to a millimetre. A degree along the equator is the WGS84 equatorial
  // radius times pi/180, which is about 111319.49 m.
  EXPECT_NEAR(distanceBetween({40.6, -73.8}, {51.6, -0.5}), 5551759.400319, 1e-3);  // JFK to LHR
  EXPECT_NEAR(distanceBetween({0, 0}, {0, 1}), 111319.490793, 1e-3);                // a degree of the equator
  EXPECT_NEAR(distanceBetween({52, 4}, {52, 4}), 0, 1e-9);
  // A latitude outside the valid range, or a NaN coordinate, yields NaN instead of a distance.
  EXPECT_TRUE(std::isnan(distanceBetween({91, 0}, {0, 0})));
  EXPECT_TRUE(std::isnan(distanceBetween({0, 0}, {0, std::nan("")})));
}

// With a 100 m filter the feeds at 0, 50, 120, 150 and 230 m give three updates. 0 is the first
// fix, 50 is dropped, 120 is 120 m from 0, 150 is only 30 m from 120 and is dropped, and 230 is
// 110 m from 120. Each delivered update is measured from the last delivered fix, not the last fed
// one.
TEST_F(LinuxLocation, TheDistanceFilterDropsSmallMoves) {
  manager->setDistanceFilter(100);
  // Feeding before startUpdatingLocation is called produces nothing.
  manager->feedLocation(north(0));  // not updating yet: nothing
  EXPECT_TRUE(calls().empty());
  manager->startUpdatingLocation();
  for (double m : {0.0, 50.0, 120.0, 150.0, 230.0}) manager->feedLocation(north(m));
  auto got = calls();
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].rfind("update 52,", 0), 0u);
  // The previous location reported is the first fix, (52, 4).
  EXPECT_NE(got[1].find(" from 52,4"), std::string::npos);      // 120 m, after the first
  // 52 + 120 / 111250 = 52.0010787, printed as 52.00108, so the 230 m fix is reported as coming
  // from the 120 m fix.
  EXPECT_NE(got[2].find(" from 52.00108"), std::string::npos);  // 230 m, after the 120 m fix

  // Stopped: nothing; started again: the first position is delivered whatever the distance.
  manager->stopUpdatingLocation();
  // While updates are stopped, fed positions produce no delegate calls.
  manager->feedLocation(north(500));
  EXPECT_TRUE(calls().empty());
  // After a restart the first fix is delivered even though 510 m is only 10 m from the 500 m
  // position fed while stopped.
  manager->startUpdatingLocation();
  manager->feedLocation(north(510));
  EXPECT_EQ(calls().size(), 1u);

  // Significant-change monitoring alone reports moves of 500 m.
  manager->stopUpdatingLocation();
  // With only significant-change monitoring on, the feeds at 700 m and 1100 m together yield
  // exactly one update.
  manager->startMonitoringSignificantLocationChanges();
  manager->feedLocation(north(700));
  manager->feedLocation(north(1100));
  EXPECT_EQ(calls().size(), 1u);
}

// Both regions are 100 m circles around (52, 4). One reports only entries and the other only
// exits, so each crossing produces at most one of the two events.
TEST_F(LinuxLocation, EntriesAndExitsComeFromCrossingTheCircles) {
  auto enter = circle("enter-only", 100);
  enter.notifyOnExit = false;
  auto exit = circle("exit-only", 100);
  exit.notifyOnEntry = false;
  manager->startMonitoringForRegion(enter);
  manager->startMonitoringForRegion(exit);

  // At 20 m the device is inside both circles. The first fix only sets each region's
  // inside/outside state, so no event is sent.
  manager->feedLocation(north(20));  // the first position only tells where the device is
  EXPECT_TRUE(calls().empty());
  // 300 m is outside both circles. Only exit-only reports the exit, because enter-only has
  // notifyOnExit turned off.
  manager->feedLocation(north(300));
  EXPECT_EQ(calls(), Calls{"exit exit-only"});
  // 250 m stays outside, then 50 m crosses back in, which reports the entry for enter-only only.
  // 60 m stays inside, so nothing further happens.
  manager->feedLocation(north(250));
  manager->feedLocation(north(50));
  manager->feedLocation(north(60));
  EXPECT_EQ(calls(), Calls{"enter enter-only"});

  // Watching again from inside reports nothing; leaving and coming back does.
  manager->stopMonitoringForRegion(enter);
  // A region that is added again takes its state from the current position. At 70 m it is inside
  // already, so no entry is reported.
  manager->startMonitoringForRegion(enter);
  manager->feedLocation(north(70));
  EXPECT_TRUE(calls().empty());
  // 400 m crosses out of both circles and 0 m crosses back in, which gives one exit and one entry
  // in that order.
  manager->feedLocation(north(400));
  manager->feedLocation(north(0));
  EXPECT_EQ(calls(), (Calls{"exit exit-only", "enter enter-only"}));

  // Region events need no location updates, but they need permission.
  manager->setAuthorizationStatus(AuthorizationStatus::Denied);
  manager->feedLocation(north(400));
  manager->startUpdatingLocation();
  manager->feedLocation(north(0));
  EXPECT_EQ(calls(), (Calls{"status denied", "fail 1"}));

  // Invalid positions are refused and reported.
  EXPECT_FALSE(manager->feedLocation(locationAt(std::nan(""), 4)));
  EXPECT_FALSE(manager->feedLocation(locationAt(10, 181)));
  EXPECT_EQ(calls(), (Calls{"fail 0", "fail 0"}));
}

namespace {

// Builds a track of five valid points, 0.001 degree apart along latitude 4. Each point's elevation
// equals its index, and the times are 10 s apart; the ternary zero-pads only the first seconds
// value. Two invalid points follow (latitude 95, and a latitude of "x"), and a waypoint is placed
// before the track.
std::string gpxFixture() {
  std::ostringstream gpx;
  gpx << R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="kelvane tests" xmlns="http://www.topografix.com/GPX/1/1">
 <wpt lat="1" lon="1"><name>ignored when there is a track</name></wpt>
 <trk><name>walk</name><trkseg>
)";
  for (int i = 0; i < 5; ++i)
    gpx << "  <trkpt lat=\"" << 52 + i * 0.001 << "\" lon=\"4\"><ele>" << i
        << "</ele><time>2024-05-01T10:00:" << (i * 10 < 10 ? "0" : "") << i * 10 << "Z</time></trkpt>\n";
  gpx << "  <trkpt lat=\"95\" lon=\"4\"/>\n  <trkpt lat=\"x\" lon=\"4\"/>\n </trkseg></trk>\n</gpx>\n";
  return gpx.str();
}

}  // namespace

TEST_F(LinuxLocation, ATrackReplaysAtItsSpeedFactor) {
  std::string error;
  auto track = readGpxTrackFromMemory(gpxFixture(), &error);
  // Only the five track points are read: the waypoint is not used when there is a track, and the
  // two invalid points are dropped.
  ASSERT_EQ(track.size(), 5u) << error;  // the two bad points are skipped
  EXPECT_EQ(track[4].altitude, 4);
  // The second point's timestamp is 10 s after the first, read as UTC.
  EXPECT_EQ(track[1].timestamp, Date(std::chrono::seconds(1714557610)));

  manager->startUpdatingLocation();
  // The track points are 10 s apart, so a factor of 10 spaces them 1 s apart. The return value
  // counts the points scheduled.
  EXPECT_EQ(manager->replayTrack(track, 10), 5u);  // 10 s apart on the track: 1 s apart now
  // The first point is delivered at once; the rest wait on the test clock.
  EXPECT_EQ(calls().size(), 1u);
  // One millisecond short of the 1 s gap delivers nothing, and the missing millisecond delivers
  // the second point.
  env.clock->advance(999ms);
  EXPECT_TRUE(calls().empty());
  env.clock->advance(1ms);
  EXPECT_EQ(calls().size(), 1u);
  // Three more seconds deliver the remaining three points.
  env.clock->advance(3s);
  EXPECT_EQ(calls().size(), 3u);

  // Without a factor the whole track goes at once.
  manager->stopUpdatingLocation();
  manager->startUpdatingLocation();
  // Without a speed factor all five points are delivered in one pump, regardless of their
  // timestamps.
  EXPECT_EQ(manager->replayTrack(track), 5u);
  EXPECT_EQ(calls().size(), 5u);
}

// Each case gives the expected number of points and, if the first point has a usable time, its
// seconds since 1970. The fractional .500 is lost by the cast to seconds. The +02:00 offset and
// the zoneless form with a space both land on the same second as a UTC time would.
TEST(GpxTrack, ReadsTheFormsOfGpxAndRefusesWhatIsNot) {
  struct Case {
    const char* name;
    std::string xml;
    std::size_t points;
    std::optional<long long> firstTime;  // seconds since 1970
  };
  const std::vector<Case> cases = {
      {"gpx 1.0 route", R"(<gpx version="1.0" xmlns="http://www.topografix.com/GPX/1/0"><rte>
         <rtept lat=" 48.5 " lon="+2.25"><time>2024-05-01T12:00:00.500+02:00</time></rtept>
         <rtept lat="48.6" lon="2.3"/></rte></gpx>)",
       2, 1714557600},
      {"waypoints only", R"(<gpx><wpt lat="-33.9" lon="151.2"><time>2024-05-01 10:00:00</time></wpt></gpx>)", 1,
       1714557600},
      {"an unreadable time is left out", R"(<gpx><wpt lat="1" lon="2"><time>yesterday</time></wpt></gpx>)", 1,
       std::nullopt},
      {"a time before the clock's range is left out",
       R"(<gpx><wpt lat="1" lon="2"><time>1012-05-01T12:00:00Z</time></wpt></gpx>)", 1, std::nullopt},
      {"a time after it too", R"(<gpx><wpt lat="1" lon="2"><time>9999-12-31T23:59:59Z</time></wpt></gpx>)", 1,
       std::nullopt},
      {"no points", "<gpx version=\"1.1\"><trk/></gpx>", 0, std::nullopt},
      {"not gpx", "<kml><Placemark/></kml>", 0, std::nullopt},
      {"not well-formed", "<gpx><trk>", 0, std::nullopt},
      {"a document declaring an external entity is refused",
       R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY e SYSTEM "file:///etc/hostname">]>
         <gpx><wpt lat="1" lon="2"><ele>&e;</ele></wpt></gpx>)",
       0, std::nullopt},
      {"a document declaring an internal entity is refused",
       R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY e "12">]><gpx><wpt lat="1" lon="2"><ele>&e;</ele></wpt></gpx>)",
       0, std::nullopt},
      {"a parameter entity too", R"(<!DOCTYPE gpx [<!ENTITY % p "x">]><gpx><wpt lat="1" lon="2"/></gpx>)", 0,
       std::nullopt},
      {"a type without entities is read", R"(<!DOCTYPE gpx [<!ELEMENT gpx ANY>]><gpx><wpt lat="1" lon="2"/></gpx>)",
       1, std::nullopt},
      {"points in points, empty and invalid ones", R"(<gpx><trk><trkseg>
         <trkpt lat="1" lon="2"><trkpt lat="3" lon="4"/><time/></trkpt>
         <trkpt lat="91" lon="2"><ele>5</ele></trkpt><trkpt lat="5" lon="6"/></trkseg></trk></gpx>)",
       2, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto points = readGpxTrackFromMemory(c.xml, &error);
    EXPECT_EQ(points.size(), c.points) << c.name;
    // The reader keeps this rule throughout: an error message is set exactly when no point was
    // read.
    EXPECT_EQ(points.empty(), !error.empty()) << c.name << ": " << error;
    if (!points.empty()) {
      // No case gives its first point an elevation, so the altitude is 0 when absent.
      EXPECT_EQ(points[0].altitude, 0) << c.name;
      EXPECT_EQ(points[0].timestamp.has_value(), c.firstTime.has_value()) << c.name;
      if (c.firstTime && points[0].timestamp) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(points[0].timestamp->time_since_epoch()).count(),
                  *c.firstTime)
            << c.name;
      }
    }
  }
  std::string error;
  // A path that cannot be opened gives an empty track and a non-empty error.
  EXPECT_TRUE(readGpxTrack("/nonexistent/track.gpx", &error).empty());
  EXPECT_FALSE(error.empty());
  // A real XML file that is not a track.
  for (const char* real : {"/usr/share/xml/iso-codes/iso_3166-1.xml", "/usr/share/mime/packages/freedesktop.org.xml",
                           "/usr/share/dbus-1/session.conf"}) {
    // Host files that are not installed are skipped, so the test does not depend on the machine's
    // packages.
    if (!std::filesystem::exists(real)) continue;
    error.clear();
    EXPECT_TRUE(readGpxTrack(real, &error).empty()) << real;
    // Well-formed XML whose root is not gpx produces this exact error text.
    EXPECT_EQ(error, "not a GPX document") << real;
  }
}

TEST(GpxTrack, EntitiesAreRefusedAndLargeDocumentsReadInLittleMemory) {
  // Ten levels of ten references: a billion copies of "lol" if anything expanded them.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY l0 \"lol\">";
  // Each level l1 to l9 refers ten times to the one below it, so l9 alone would stand for 10^9
  // copies of the base text.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><gpx><wpt lat=\"1\" lon=\"2\"><ele>&l9;</ele></wpt></gpx>";
  // One 10 KB entity used in ten thousand points.
  std::string wide = "<!DOCTYPE gpx [<!ENTITY e \"" + std::string(10000, '1') + "\">]><gpx>";
  for (int i = 0; i < 10000; ++i) wide += "<wpt lat=\"1\" lon=\"2\"><ele>&e;</ele></wpt>";
  wide += "</gpx>";
  std::string error;
  for (const std::string* xml : {&bomb, &wide}) {
    error.clear();
    EXPECT_TRUE(readGpxTrackFromMemory(*xml, &error).empty());
    // The message only has to contain "entit", so both "entity" and "entities" pass.
    EXPECT_NE(error.find("entit"), std::string::npos) << error;
  }

  // Four million empty elements and a point: read node by node, the document's tree is never
  // built (it would take hundreds of megabytes).
  std::string big = "<gpx>";
  // 4,000,000 elements of 4 bytes each is 16,000,000 bytes. Reserving 16 MiB (16,777,216 bytes)
  // covers that plus the closing part, so the string is not reallocated while it is being built.
  big.reserve(16u << 20);
  for (int i = 0; i < 4'000'000; ++i) big += "<e/>";
  big += "<wpt lat=\"1\" lon=\"2\"/></gpx>";
  // The string is fully built before the first measurement, so only memory taken by the reader
  // counts toward the difference.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(readGpxTrackFromMemory(big, &error).size(), 1u) << error;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory aside: the process's peak says little there
  // ru_maxrss is in kilobytes on Linux, so the peak may grow by at most 100 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 * 1024);  // kilobytes
#endif

  // The same from a file, read in chunks.
  const auto file = std::filesystem::temp_directory_path() / ("kelvane-gpx-" + std::to_string(::getpid()) + ".gpx");
  {
    // The inner scope closes the stream, flushing the whole document to disk before it is read
    // back.
    std::ofstream out(file, std::ios::binary);
    out << big;
  }
  // The 16 MB string is released so that only the chunked file reader holds document data during
  // the read.
  big.clear();
  big.shrink_to_fit();
  EXPECT_EQ(readGpxTrack(file, &error).size(), 1u) << error;
  std::filesystem::remove(file);
}

// --- geocoders -----------------------------------------------------------------------------

namespace {

// The time-zone table Debian ships: "CC[,CC]\t+DDMM[SS]+DDDMM[SS]\tArea/City..." per line.
std::vector<GeocodingPlace> zoneTablePlaces() {
  std::vector<GeocodingPlace> places;
  std::ifstream in("/usr/share/zoneinfo/zone1970.tab");
  std::string line;
  // Parses a signed angle of the form sign, degreeDigits of degrees, two of minutes and optionally
  // two of seconds. For example, "+5050" with 2 degree digits gives 50 + 50/60 = 50.8333. The
  // seconds are read only when the string is longer than 3 + degreeDigits.
  auto angle = [](const std::string& s, std::size_t degreeDigits) {
    double deg = std::stod(s.substr(1, degreeDigits));
    double min = std::stod(s.substr(1 + degreeDigits, 2));
    double sec = s.size() > 3 + degreeDigits ? std::stod(s.substr(3 + degreeDigits, 2)) : 0;
    return (s[0] == '-' ? -1 : 1) * (deg + min / 60 + sec / 3600);
  };
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string countries, coordinates, zone;
    std::getline(fields, countries, '\t');
    std::getline(fields, coordinates, '\t');
    std::getline(fields, zone, '\t');
    // The search starts at index 1, skipping the latitude's own sign, so it finds the sign that
    // begins the longitude.
    auto split = coordinates.find_first_of("+-", 1);
    GeocodingPlace p;
    p.center = {angle(coordinates.substr(0, split), 2), angle(coordinates.substr(split), 3)};
    // Every place gets a 1000 m radius. The city is the last path part of the zone with
    // underscores turned into spaces, and the country is the first two-letter code listed.
    p.radius = 1000;
    p.city = zone.substr(zone.rfind('/') + 1);
    std::replace(p.city.begin(), p.city.end(), '_', ' ');
    p.country = countries.substr(0, 2);
    places.push_back(p);
  }
  return places;
}

struct GeocoderCase {
  const char* name;
  std::function<std::shared_ptr<ReverseGeocoder>(std::shared_ptr<Executor>, std::vector<GeocodingPlace>)> make;
};
void PrintTo(const GeocoderCase& c, std::ostream* os) { *os << c.name; }
class ReverseGeocoderContract : public ::testing::TestWithParam<GeocoderCase> {};

}  // namespace

TEST_P(ReverseGeocoderContract, AnswersFromItsPlacesOnItsQueue) {
  TestEnvironment env;
  env.install();
  auto places = zoneTablePlaces();
  // Fewer than 300 places would mean the table is missing or was not read.
  ASSERT_GT(places.size(), 300u);
  auto geocoder = GetParam().make(env.mainThread, places);

  std::vector<std::pair<std::vector<Placemark>, std::optional<KLError>>> answers;
  auto ask = [&](double lat, double lon) {
    // Each answer is a pair of placemarks and an optional error, stored in the order the callbacks
    // run.
    geocoder->reverseGeocodeLocation(locationAt(lat, lon), [&](auto& p, auto& e) { answers.emplace_back(p, e); });
  };
  ask(50.8333, 4.3333);         // Europe/Brussels, +5050+00420
  // 0.02 degrees of latitude is about 2.2 km, which is beyond the 1000 m radius, so the answer is
  // empty with no error.
  ask(50.8333 + 0.02, 4.3333);  // two kilometres north: no place
  ask(-33.8667, 151.2167);      // Australia/Sydney, -3352+15113
  ask(95, 0);                   // not on the earth
  // Nothing is checked before the main executor runs, because the answers are expected to arrive
  // through it.
  env.pumpMain();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].first, (std::vector<Placemark>{{"Brussels", "BE"}}));
  EXPECT_FALSE(answers[0].second);
  EXPECT_TRUE(answers[1].first.empty());
  EXPECT_FALSE(answers[1].second);
  EXPECT_EQ(answers[2].first, (std::vector<Placemark>{{"Sydney", "AU"}}));
  EXPECT_TRUE(answers[3].first.empty());
  // An off-earth location gives no placemarks and an error.
  EXPECT_TRUE(answers[3].second);

  // Every city of the table geocodes to itself.
  auto table = TableReverseGeocoder(env.mainThread, places);
  for (auto& p : places) {
    auto found = table.placemarksFor(p.center);
    // Exactly one match for each center also shows that no two places in the table lie within 1000
    // m of each other.
    ASSERT_EQ(found.size(), 1u) << p.city;
    EXPECT_EQ(found[0].locality, p.city);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, ReverseGeocoderContract,
    ::testing::Values(GeocoderCase{"fake",
                                   [](std::shared_ptr<Executor>, std::vector<GeocodingPlace> places) {
                                     // The fake is given the same places the table geocoder gets,
                                     // but no executor.
                                     auto g = std::make_shared<FakeReverseGeocoder>();
                                     g->setPlaces(std::move(places));
                                     return g;
                                   }},
                      GeocoderCase{"table",
                                   [](std::shared_ptr<Executor> q, std::vector<GeocodingPlace> places) {
                                     return std::make_shared<TableReverseGeocoder>(q, std::move(places));
                                   }}),
    kelvane::test::CaseName());

// The platform built from the options carries both Linux defaults. The casts check their concrete
// types, and the Denied status and the single place show that the host's options reached them. The
// data directory is removed afterwards.
TEST(LinuxPlatformLocation, TheDefaultsAreInstalledWithTheHostsOptions) {
  LinuxPlatformOptions options;
  options.bundleDirectory = std::filesystem::temp_directory_path();
  options.dataDirectory = std::filesystem::temp_directory_path() / "kelvane-location-defaults";
  options.location.authorizationStatus = AuthorizationStatus::Denied;
  options.geocodingPlaces = {{{52, 4}, 500, "Somewhere", "NL"}};
  Platform p = makeLinuxPlatform(options);
  auto manager = std::dynamic_pointer_cast<LinuxLocationManager>(p.locationManager);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::Denied);
  auto geocoder = std::dynamic_pointer_cast<TableReverseGeocoder>(p.reverseGeocoder);
  ASSERT_TRUE(geocoder);
  EXPECT_EQ(geocoder->placemarksFor({52, 4}), (std::vector<Placemark>{{"Somewhere", "NL"}}));
  std::filesystem::remove_all(options.dataDirectory);
}
