// The Linux location services: a location manager fed by the host (single positions or GPX
// tracks), region entries and exits derived from the fed positions, and a reverse geocoder
// that answers from a table of places. Distances are geodesics on the WGS84 ellipsoid.

#include "kelvane/platform/LinuxLocation.h"

#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

#include "kelvane/platform/Platform.h"
#include "platform/Log.h"


namespace kelvane::platform {

namespace {

// Significant-change mode delivers a position only when it lies at least this far from the last
// delivered one.
constexpr double kSignificantChangeMetres = 500;
// 64 << 20 is 64 MiB, the figure named in the error messages below.
constexpr std::size_t kMaxGpxBytes = 64u << 20;
// Point elements met after this many kept points are read past, not kept.
constexpr std::size_t kMaxGpxPoints = 1'000'000;


// Runs one delegate call at a thread boundary: nothing the host throws escapes.
template <class F>
void guarded(F&& f) {
  // Catches everything, so a throwing delegate neither escapes the queue task nor stops the later
  // events of the same batch, each of which post guards separately.
  try {
    f();
  } catch (const std::exception& e) {
    logLine(std::string("Location delegate threw: ") + e.what());
  } catch (...) {
    logLine("Location delegate threw");
  }
}

// Any other status suppresses region events and turns position deliveries into kCLErrorDenied
// failures in feed.
bool isAuthorized(AuthorizationStatus s) {
  return s == AuthorizationStatus::AuthorizedAlways || s == AuthorizationStatus::AuthorizedWhenInUse;
}

}  // namespace


// --- the Linux location manager --------------------------------------------------------------

struct LinuxLocationManager::Impl : std::enable_shared_from_this<LinuxLocationManager::Impl> {
  using Event = std::function<void(LocationManagerDelegate&, LocationManager&)>;

  // A state of -1 means no position has been fed since monitoring began, so the next position only
  // sets the side and reports no crossing.
  struct Watched {
    CircularRegion region;
    int state = -1;  // -1 unknown, 0 outside, 1 inside
  };

  std::shared_ptr<Executor> queue;
  mutable std::mutex mutex;  // guards everything below; never held while calling out
  // Set by the constructor and cleared by the destructor under the mutex; a queued task that finds
  // it null drops its events.
  LinuxLocationManager* owner = nullptr;
  // Locked only when a posted task runs, so a delegate released by then receives nothing.
  std::weak_ptr<LocationManagerDelegate> delegate;
  AuthorizationStatus status;
  std::vector<AuthorizationRequest> requests;
  double desiredAccuracy = 0;
  double distanceFilter = -1;  // none: every position
  // Radii given to startMonitoringForRegion are clamped to this.
  double maximumDistance;
  bool updating = false;
  bool significant = false;
  std::vector<Watched> regions;
  // The last valid position fed, delivered or not; it gives a newly monitored region its starting
  // side.
  std::optional<Location> lastFed;
  // The distance filter measures from this and passes it as the old location. It is reset when
  // updates start from a stopped state.
  std::optional<Location> lastDelivered;

  Impl(std::shared_ptr<Executor> q, const LinuxLocationOptions& o)
      : queue(std::move(q)), status(o.authorizationStatus), maximumDistance(o.maximumRegionMonitoringDistance) {}

  // Hands events to the delegate on the callback queue, in order.
  void post(std::vector<Event> events) {
    if (events.empty()) return;
    // The task holds only a weak pointer, so queued events never keep Impl alive; once it is gone
    // they are dropped.
    std::weak_ptr<Impl> weak = shared_from_this();
    queue->post([weak, events = std::move(events)] {
      auto self = weak.lock();
      if (!self) return;
      // The delegate and owner are copied under the lock, and the lock is released before any
      // delegate call, as the mutex rule requires.
      std::shared_ptr<LocationManagerDelegate> d;
      LinuxLocationManager* manager;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        d = self->delegate.lock();
        manager = self->owner;
      }
      if (!d || !manager) return;
      for (auto& e : events) guarded([&] { e(*d, *manager); });
    });
  }

  // Codes used in this file: 0 unknown location, 1 denied, 5 region monitoring failure, 8 in the
  // geocoder.
  static Event failure(long code, std::string message) {
    KLError error{"kCLErrorDomain", code, std::move(message)};
    return [error](LocationManagerDelegate& d, LocationManager& m) { d.didFailWithError(m, error); };
  }

  bool feed(const Location& location) {
    // The negated comparison also rejects a NaN accuracy. A rejected position leaves the region
    // states and lastFed untouched.
    if (!location.coordinate.isValid() || !(location.horizontalAccuracy >= 0)) {
      post({failure(0, "kCLErrorLocationUnknown: the position is not a valid coordinate")});
      return false;
    }
    std::vector<Event> events;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool authorized = isAuthorized(status);
      // A region reports only a crossing from a known side. Its state is updated even when
      // unauthorised or when notification is off, so a crossing that was not reported then is
      // never replayed later. Example: state 0, position inside, notifyOnEntry set gives
      // didEnterRegion, and the state becomes 1.
      for (auto& w : regions) {
        const int inside = w.region.containsCoordinate(location.coordinate) ? 1 : 0;
        if (authorized && w.state == 0 && inside && w.region.notifyOnEntry) {
          events.push_back([r = w.region](LocationManagerDelegate& d, LocationManager& m) { d.didEnterRegion(m, r); });
        } else if (authorized && w.state == 1 && !inside && w.region.notifyOnExit) {
          events.push_back([r = w.region](LocationManagerDelegate& d, LocationManager& m) { d.didExitRegion(m, r); });
        }
        w.state = inside;
      }
      lastFed = location;
      if (updating || significant) {
        if (!authorized) {
          events.push_back(failure(1, "kCLErrorDenied: location services are not authorised"));
        } else {
          // Standard updates take precedence over the significant-change distance. A filter of -1
          // or 0 delivers every position. Example: with a 100 m filter, a point 80 m from
          // lastDelivered is dropped and the baseline stays, so a later point 120 m from it is
          // delivered.
          double threshold = updating ? distanceFilter : kSignificantChangeMetres;
          bool deliver = !lastDelivered || threshold <= 0 ||
                         distanceBetween(lastDelivered->coordinate, location.coordinate) >= threshold;
          if (deliver) {
            events.push_back([location, old = lastDelivered](LocationManagerDelegate& d, LocationManager& m) {
              d.didUpdateToLocation(m, location, old);
            });
            lastDelivered = location;
          }
        }
      }
    }
    // Posted after the lock is released, keeping the rule that the mutex is never held while
    // calling out.
    post(std::move(events));
    return true;
  }
};

LinuxLocationManager::LinuxLocationManager(std::shared_ptr<Executor> callbackQueue, LinuxLocationOptions options)
    : impl_(std::make_shared<Impl>(std::move(callbackQueue), options)) {
  impl_->owner = this;
}

// Tasks that run after this find owner null and deliver nothing.
LinuxLocationManager::~LinuxLocationManager() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->owner = nullptr;
}

void LinuxLocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->delegate = std::move(delegate);
}

AuthorizationStatus LinuxLocationManager::authorizationStatus() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

// Only records the request for authorizationRequests and logs it; the status changes only through
// setAuthorizationStatus.
void LinuxLocationManager::requestAlwaysAuthorization() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.push_back(AuthorizationRequest::Always);
  }
  logLine("Location permission requested: always");
}

void LinuxLocationManager::requestWhenInUseAuthorization() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.push_back(AuthorizationRequest::WhenInUse);
  }
  logLine("Location permission requested: when in use");
}

std::vector<AuthorizationRequest> LinuxLocationManager::authorizationRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

void LinuxLocationManager::setAuthorizationStatus(AuthorizationStatus status) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Setting the status it already has posts no didChangeAuthorizationStatus.
    if (impl_->status == status) return;
    impl_->status = status;
  }
  impl_->post(
      {[status](LocationManagerDelegate& d, LocationManager& m) { d.didChangeAuthorizationStatus(m, status); }});
}

void LinuxLocationManager::setDesiredAccuracy(double metres) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->desiredAccuracy = metres;
}

double LinuxLocationManager::desiredAccuracy() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->desiredAccuracy;
}

void LinuxLocationManager::setDistanceFilter(double metres) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // NaN and infinities become -1, meaning no filter.
  impl_->distanceFilter = std::isfinite(metres) ? metres : -1;
}

double LinuxLocationManager::distanceFilter() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->distanceFilter;
}

void LinuxLocationManager::startUpdatingLocation() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->updating) impl_->lastDelivered.reset();  // the first position after a start is delivered
  impl_->updating = true;
}

void LinuxLocationManager::stopUpdatingLocation() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->updating = false;
}

bool LinuxLocationManager::isUpdatingLocation() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->updating;
}

void LinuxLocationManager::startMonitoringSignificantLocationChanges() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The baseline is reset only when neither mode was running, so turning this on while updating
  // keeps the current baseline.
  if (!impl_->significant && !impl_->updating) impl_->lastDelivered.reset();
  impl_->significant = true;
}

void LinuxLocationManager::stopMonitoringSignificantLocationChanges() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->significant = false;
}

bool LinuxLocationManager::isMonitoringSignificantLocationChanges() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->significant;
}

double LinuxLocationManager::maximumRegionMonitoringDistance() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->maximumDistance;
}

void LinuxLocationManager::startMonitoringForRegion(const CircularRegion& region) {
  std::optional<Impl::Event> refusal;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The negated comparison refuses a NaN radius as well as a negative one.
    if (!region.center.isValid() || !(region.radius >= 0)) {
      refusal = Impl::failure(5, "kCLErrorRegionMonitoringFailure: not a valid circle");
    } else {
      Impl::Watched w{region, -1};
      w.region.radius = std::min(region.radius, impl_->maximumDistance);
      // The starting side comes from lastFed, so the region is not reported for the side it is
      // already on, only for the next crossing.
      if (impl_->lastFed) w.state = w.region.containsCoordinate(impl_->lastFed->coordinate) ? 1 : 0;
      auto it = std::find_if(impl_->regions.begin(), impl_->regions.end(),
                             [&](const Impl::Watched& x) { return x.region.identifier == region.identifier; });
      // Re-monitoring an identifier replaces its entry without the count check; only new
      // identifiers can hit kMaximumMonitoredRegions.
      if (it != impl_->regions.end()) {
        *it = std::move(w);
      } else if (impl_->regions.size() >= kMaximumMonitoredRegions) {
        refusal = Impl::failure(5, "kCLErrorRegionMonitoringFailure: too many regions");
      } else {
        impl_->regions.push_back(std::move(w));
      }
    }
  }
  // The refusal is posted after the lock is released.
  if (refusal) impl_->post({*refusal});
}

// Matches by identifier alone; the argument's centre and radius are ignored.
void LinuxLocationManager::stopMonitoringForRegion(const CircularRegion& region) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& r = impl_->regions;
  r.erase(std::remove_if(r.begin(), r.end(),
                         [&](const Impl::Watched& w) { return w.region.identifier == region.identifier; }),
          r.end());
}

std::vector<CircularRegion> LinuxLocationManager::monitoredRegions() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<CircularRegion> out;
  out.reserve(impl_->regions.size());
  for (auto& w : impl_->regions) out.push_back(w.region);
  return out;
}

bool LinuxLocationManager::feedLocation(const Location& location) { return impl_->feed(location); }

// A non-positive, NaN or infinite factor feeds every point at once and counts the accepted ones.
// Otherwise each point is scheduled and all are counted, accepted or not.
std::size_t LinuxLocationManager::replayTrack(const std::vector<Location>& track, double speedFactor) {
  if (!(speedFactor > 0) || !std::isfinite(speedFactor)) {
    std::size_t taken = 0;
    for (auto& point : track) taken += impl_->feed(point) ? 1 : 0;
    return taken;
  }
  std::weak_ptr<Impl> weak = impl_;
  std::chrono::duration<double> offset{0};
  std::optional<Date> first;
  for (std::size_t i = 0; i < track.size(); ++i) {
    const auto& point = track[i];
    // The offset runs from the first point's timestamp. When either timestamp is missing, a point
    // comes 1 s after the previous one. Example: at factor 2, t0, t0+10s, t0+5s and an untimed
    // point give offsets 0, 10, 10 and 11 s, that is delays of 0, 5000, 5000 and 5500 ms.
    if (i > 0) {
      std::chrono::duration<double> next = offset + std::chrono::seconds(1);
      if (first && point.timestamp) next = *point.timestamp - *first;
      offset = std::max(offset, next);  // a track never runs backwards
    }
    if (i == 0 && point.timestamp) first = point.timestamp;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(offset / speedFactor);
    // Through the weak pointer, feeds still pending when the manager's Impl is gone are dropped.
    impl_->queue->postAfter(delay, [weak, point] {
      if (auto self = weak.lock()) self->feed(point);
    });
  }
  return track.size();
}

// --- GPX ---------------------------------------------------------------------------------------

namespace {

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;
struct XmlReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using XmlReader = std::unique_ptr<xmlTextReader, XmlReaderFree>;

// A null input gives an empty string. Space, tab, CR and LF are stripped from both ends, and
// all-blank text gives "".
std::string trimmed(const xmlChar* raw) {
  std::string s = raw ? reinterpret_cast<const char*>(raw) : "";
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// A single leading '+' is skipped, because from_chars refuses it. The whole text must parse to a
// finite value: "+12.5" gives 12.5, while "12.5m", "" and "inf" give nothing.
std::optional<double> number(const std::string& s) {
  double v = 0;
  const char* begin = s.data();
  if (!s.empty() && s[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|+HH:MM|-HH:MM|+HHMM]"; no zone means UTC.
std::optional<Date> isoTime(const std::string& s) {
  // Checks the bounds before reading, so a short string fails here. Once the seconds parse, the
  // size is at least 19, which covers the separator reads below.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), sec = digits(17, 2);
  if (!Y || !M || !D || !h || !m || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The day is checked only against 31, and a seconds value of 60 is let through to timegm.
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  std::size_t i = 19;
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    // The fraction is prefixed with "0" and cut to the dot plus nine digits: ".5" becomes "0.5",
    // which is 0.5 s.
    fraction = std::strtod(("0" + s.substr(i, std::min<std::size_t>(j - i, 10))).c_str(), nullptr);
    i = j;
  }
  long offsetSeconds = 0;
  if (i < s.size()) {
    if (s[i] == 'Z' && i + 1 == s.size()) {
      ++i;
    } else if ((s[i] == '+' || s[i] == '-') && (s.size() == i + 6 || s.size() == i + 5)) {
      auto oh = digits(i + 1, 2);
      auto om = s.size() == i + 6 ? (s[i + 3] == ':' ? digits(i + 4, 2) : std::nullopt) : digits(i + 3, 2);
      if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
      offsetSeconds = (*oh * 3600L + *om * 60L) * (s[i] == '-' ? -1 : 1);
      i = s.size();
    } else {
      return std::nullopt;
    }
  }
  std::tm tm{};
  tm.tm_year = *Y - 1900;
  tm.tm_mon = *M - 1;
  tm.tm_mday = *D;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  const time_t t = ::timegm(&tm);
  // -1 is also the genuine result for the last second of 1969, so it counts as a failure only in
  // other years.
  if (t == static_cast<time_t>(-1) && *Y != 1969) return std::nullopt;
  // The system clock counts nanoseconds: it reaches about 292 years either side of 1970.
  constexpr auto kReach =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 2 * 86400;
  // The two-day margin keeps the offset and fraction added below from overflowing the clock.
  if (t > kReach || t < -kReach) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00Z.
  auto when = std::chrono::system_clock::from_time_t(t) - std::chrono::seconds(offsetSeconds);
  return when +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

// The text of a point's <ele> or <time> is short; anything longer is no number or time.
constexpr std::size_t kMaxGpxValueBytes = 256;

bool named(const xmlChar* name, const char* wanted) {
  return name && std::strcmp(reinterpret_cast<const char*>(name), wanted) == 0;
}

// Both lat and lon are required, are trimmed, must parse as numbers and must form a valid
// coordinate. The attribute strings are freed on every path.
std::optional<Location> pointAt(xmlTextReader* reader) {
  XmlText lat(xmlTextReaderGetAttribute(reader, BAD_CAST "lat")), lon(xmlTextReaderGetAttribute(reader, BAD_CAST "lon"));
  if (!lat || !lon) return std::nullopt;
  auto la = number(trimmed(lat.get())), lo = number(trimmed(lon.get()));
  if (!la || !lo) return std::nullopt;
  Location point;
  point.coordinate = {*la, *lo};
  if (!point.coordinate.isValid()) return std::nullopt;
  return point;
}

// Whether the document type the reader is on declares entities (internal or parameter ones).
// (The node, not the document: asking the reader for its document would make it keep the whole
// tree, and hand it to the caller to free.)
bool declaresEntities(xmlTextReader* reader) {
  const xmlNode* node = xmlTextReaderCurrentNode(reader);
  if (!node || node->type != XML_DTD_NODE) return false;
  const auto* dtd = reinterpret_cast<const xmlDtd*>(node);
  // Either table may be absent, which counts as zero entries.
  auto count = [](void* table) { return table ? xmlHashSize(static_cast<xmlHashTablePtr>(table)) : 0; };
  return count(dtd->entities) > 0 || count(dtd->pentities) > 0;
}

// Reads a GPX document node by node, so that memory holds the points and little else: the
// reader keeps no tree. Points hold no points; the first kMaxGpxPoints are kept.
class GpxReader {
 public:
  // The first element must be gpx. A DTD that declares entities, or any entity reference, fails
  // the whole read. The result is the first non-empty list, in the order track points, route
  // points, waypoints, so kinds are never mixed.
  std::vector<Location> read(xmlTextReader* reader, std::string* error) {
    int status = 0;
    while ((status = xmlTextReaderRead(reader)) == 1) {
      const int type = xmlTextReaderNodeType(reader);
      const int depth = xmlTextReaderDepth(reader);
      const xmlChar* name = xmlTextReaderConstLocalName(reader);
      if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
        if (declaresEntities(reader)) return fail(error, "the document declares entities, which tracks may not");
      } else if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
        return fail(error, "the document refers to entities, which tracks may not");
      } else if (type == XML_READER_TYPE_ELEMENT) {
        if (!sawRoot_) {
          sawRoot_ = true;
          if (!named(name, "gpx")) return fail(error, "not a GPX document");
          continue;
        }
        // A self-closing element has no end event, so its point or field is finished right away.
        const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
        if (point_) {
          // Only ele and time that are direct children of the point are read; deeper ones are
          // ignored.
          if (depth == pointDepth_ + 1 && (named(name, "ele") || named(name, "time"))) {
            field_ = named(name, "ele") ? Field::Elevation : Field::Time;
            value_.clear();
            valueTooLong_ = false;
            if (empty) finishField();
          }
          continue;  // points hold no points
        }
        const int kind = named(name, "trkpt") ? 0 : named(name, "rtept") ? 1 : named(name, "wpt") ? 2 : -1;
        if (kind < 0) continue;
        // Beyond the cap, point elements are passed over, and their children are treated as
        // ordinary elements.
        if (total_ >= kMaxGpxPoints) continue;
        auto point = pointAt(reader);
        skipping_ = !point;  // a point without a valid coordinate is read past and skipped
        point_ = point ? *point : Location();
        kind_ = kind;
        pointDepth_ = depth;
        if (empty) finishPoint();
      } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
        // Text and CDATA pieces are concatenated, since one value may arrive in several nodes.
        if (point_ && field_ != Field::None) append(xmlTextReaderConstValue(reader));
      } else if (type == XML_READER_TYPE_END_ELEMENT && point_) {
        if (depth == pointDepth_) {
          finishPoint();
        } else if (depth == pointDepth_ + 1 && field_ != Field::None) {
          finishField();
        }
      }
    }
    // A parse error discards any points already found and appends the parser's last message, if
    // there is one.
    if (status < 0) {
      const xmlError* e = xmlGetLastError();
      return fail(error,
                  std::string("not well-formed XML") + (e && e->message ? ": " + trimmed(BAD_CAST e->message) : ""));
    }
    if (!sawRoot_) return fail(error, "not a GPX document");
    for (auto& list : found_)
      if (!list.empty()) return std::move(list);
    return fail(error, "the track has no points");
  }

 private:
  enum class Field { None, Elevation, Time };

  static std::vector<Location> fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return {};
  }
  // Once the cap would be exceeded, the value stops growing and is marked, so finishField never
  // uses a truncated value.
  void append(const xmlChar* text) {
    if (!text) return;
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
    if (value_.size() + n > kMaxGpxValueBytes) {
      valueTooLong_ = true;
      return;
    }
    value_.append(reinterpret_cast<const char*>(text), n);
  }
  // An over-long or unparsable elevation leaves the altitude unchanged. An over-long time clears
  // the timestamp, and an unparsable one gets isoTime's empty result, so neither keeps a time.
  void finishField() {
    if (!skipping_ && !valueTooLong_) {
      const std::string text = trimmed(BAD_CAST value_.c_str());
      if (field_ == Field::Elevation) {
        if (auto v = number(text)) point_->altitude = *v;
      } else {
        point_->timestamp = isoTime(text);
      }
    } else if (!skipping_ && field_ == Field::Time) {
      point_->timestamp.reset();
    }
    field_ = Field::None;
  }
  // Points without a valid coordinate are dropped here. The state is reset either way, ready for
  // the next point.
  void finishPoint() {
    if (point_ && !skipping_) {
      found_[kind_].push_back(*point_);
      ++total_;
    }
    point_.reset();
    skipping_ = false;
    field_ = Field::None;
  }

  bool sawRoot_ = false;
  std::optional<Location> point_;  // the point being read
  bool skipping_ = false;          // it has no valid coordinate
  // kind_ indexes found_: 0 trkpt, 1 rtept, 2 wpt.
  int kind_ = 0, pointDepth_ = 0;
  Field field_ = Field::None;
  std::string value_;
  bool valueTooLong_ = false;
  std::vector<Location> found_[3];  // track points, route points, waypoints
  std::size_t total_ = 0;
};

// No network, no external entities, no DTD loading, no entity substitution: a track is data,
// never instructions.
constexpr int kGpxParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The parser is initialised once per process, even when reads run concurrently.
void initialiseXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::vector<Location> readGpxTrackFromMemory(const std::string& xml, std::string* error) {
  initialiseXml();
  // Checked before the int cast, so the size handed to libxml2 always fits.
  if (xml.size() > kMaxGpxBytes) {
    setError(error, "the track is larger than 64 MiB");
    return {};
  }
  XmlReader reader(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "track.gpx", nullptr, kGpxParseOptions));
  if (!reader) {
    setError(error, "cannot read the track");
    return {};
  }
  return GpxReader().read(reader.get(), error);
}

namespace {

// A file read in chunks by the reader, never more than the cap (the file may grow meanwhile).
struct GpxFile {
  std::ifstream in;
  // One byte beyond the cap may be read, so reaching zero proves the file went over the cap.
  std::size_t left = kMaxGpxBytes + 1;
};

// Returns 0 at end of input or at the cap, and -1 only when nothing was read and the stream
// failed. A short final read returns its count.
int readGpxFile(void* context, char* buffer, int length) {
  auto* file = static_cast<GpxFile*>(context);
  if (length <= 0 || file->left == 0) return 0;
  const auto wanted = std::min(static_cast<std::size_t>(length), file->left);
  file->in.read(buffer, static_cast<std::streamsize>(wanted));
  const auto got = static_cast<std::size_t>(file->in.gcount());
  if (got == 0 && file->in.bad()) return -1;
  file->left -= got;
  return static_cast<int>(got);
}

// The stream is closed by GpxFile's destructor; the reader, declared after source, is freed first.
int closeGpxFile(void*) { return 0; }

}  // namespace

std::vector<Location> readGpxTrack(const std::filesystem::path& file, std::string* error) {
  initialiseXml();
  std::error_code ec;
  // The size check refuses early, but the file may grow while it is read, so the left counter
  // enforces the cap again.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    setError(error, "cannot read " + file.string() + ": " + ec.message());
    return {};
  }
  if (size > kMaxGpxBytes) {
    setError(error, "the track is larger than 64 MiB");
    return {};
  }
  GpxFile source;
  source.in.open(file, std::ios::binary);
  if (!source.in) {
    setError(error, "cannot read " + file.string());
    return {};
  }
  XmlReader reader(xmlReaderForIO(readGpxFile, closeGpxFile, &source, "track.gpx", nullptr, kGpxParseOptions));
  if (!reader) {
    setError(error, "cannot read " + file.string());
    return {};
  }
  auto points = GpxReader().read(reader.get(), error);
  // The cap was crossed, so the result is refused even if parsing found points.
  if (source.left == 0) {
    setError(error, "the track is larger than 64 MiB");
    return {};
  }
  return points;
}

// --- the table geocoder ------------------------------------------------------------------------

TableReverseGeocoder::TableReverseGeocoder(std::shared_ptr<Executor> callbackQueue, std::vector<GeocodingPlace> places)
    : queue_(std::move(callbackQueue)), places_(std::move(places)) {}

void TableReverseGeocoder::setPlaces(std::vector<GeocodingPlace> places) {
  std::lock_guard<std::mutex> lock(mutex_);
  places_ = std::move(places);
}

// Picks the nearest place whose radius contains the coordinate. A NaN distance never matches, and
// on a tie the earlier place wins. The result has at most one placemark.
std::vector<Placemark> TableReverseGeocoder::placemarksFor(const LocationCoordinate2D& coordinate) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const GeocodingPlace* best = nullptr;
  double bestDistance = 0;
  for (auto& place : places_) {
    const double d = distanceBetween(place.center, coordinate);
    if (!(d <= place.radius)) continue;
    if (!best || d < bestDistance) {
      best = &place;
      bestDistance = d;
    }
  }
  if (!best) return {};
  return {Placemark{best->city, best->country}};
}

// Without a completion nothing is done. An invalid coordinate gives error 8, no matching place
// gives no placemarks and no error, and the completion always runs on the callback queue.
void TableReverseGeocoder::reverseGeocodeLocation(const Location& location, Completion completion) {
  if (!completion) return;
  std::optional<KLError> error;
  std::vector<Placemark> placemarks;
  if (!location.coordinate.isValid()) {
    error = KLError{"kCLErrorDomain", 8, "kCLErrorGeocodeFoundNoResult: not a valid coordinate"};
  } else {
    placemarks = placemarksFor(location.coordinate);
  }
  queue_->post([completion = std::move(completion), placemarks = std::move(placemarks), error] {
    guarded([&] { completion(placemarks, error); });
  });
}

}  // namespace kelvane::platform
