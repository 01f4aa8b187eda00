/*
 * A location manager and a reverse geocoder for tests. The manager records authorization requests,
 * monitored regions, refusals and start/stop counts, and tests drive its delegate by hand through
 * deliverLocation, changeAuthorization, enterRegion, exitRegion and fail. The delegate is held
 * weakly, so every callback is skipped once it is gone. The geocoder answers from places the test
 * sets, either at once or, while holding, only when completeNext is called. Shared state sits
 * behind each object's mutex, and delegate callbacks and completions run after it is released.
 */
#include "support/LocationFakes.h"

#include <algorithm>
#include <thread>

namespace kelvane::test {

// Accuracy is fixed at 10 for every location built here; the timestamp stays empty unless one is
// given.
Location locationAt(double latitude, double longitude, std::optional<Date> timestamp) {
  Location l;
  l.coordinate = {latitude, longitude};
  l.horizontalAccuracy = 10;
  l.timestamp = timestamp;
  return l;
}

void FakeLocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<LocationManagerDelegate> FakeLocationManager::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null once the delegate is released, which turns each deliver or change call into a no-op.
  return delegate_.lock();
}

AuthorizationStatus FakeLocationManager::authorizationStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FakeLocationManager::setStatus(AuthorizationStatus s) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = s;
}

void FakeLocationManager::requestAlwaysAuthorization() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(AuthorizationRequest::Always);
}

void FakeLocationManager::requestWhenInUseAuthorization() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(AuthorizationRequest::WhenInUse);
}

std::vector<AuthorizationRequest> FakeLocationManager::authorizationRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts a call made off expectedThread (only when one is set) and a call that starts while
// another is still running. For example, a second thread entering startUpdatingLocation during the
// yield below raises callsUnderWay_ to 2 and overlappingCalls by one.
FakeLocationManager::CallCheck::CallCheck(FakeLocationManager& m) : m_(m) {
  if (m_.expectedThread && !m_.expectedThread()) ++m_.callsElsewhere;
  if (++m_.callsUnderWay_ > 1) ++m_.overlappingCalls;
  std::this_thread::yield();  // leaves room for another call to overlap this one
}

// Runs at the end of the checked call's scope, so the count covers its whole body.
FakeLocationManager::CallCheck::~CallCheck() { --m_.callsUnderWay_; }

void FakeLocationManager::startUpdatingLocation() {
  CallCheck check(*this);
  updating = true;
  ++startUpdatingCount;
}

void FakeLocationManager::stopUpdatingLocation() {
  CallCheck check(*this);
  updating = false;
  ++stopUpdatingCount;
}

void FakeLocationManager::startMonitoringForRegion(const CircularRegion& region) {
  CallCheck check(*this);
  std::optional<KLError> refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CircularRegion r = region;
    // The stored radius is clamped: with maximumDistance 1000, a requested 5000 is kept as 1000.
    // The validity test below still reads the unclamped request.
    r.radius = std::min(r.radius, maximumDistance.load());
    auto it = std::find_if(regions_.begin(), regions_.end(),
                           [&](const CircularRegion& x) { return x.identifier == region.identifier; });
    // !(radius >= 0) also refuses a NaN radius, which a plain radius < 0 would let through.
    if (!region.center.isValid() || !(region.radius >= 0)) {
      refusal = KLError{"kCLErrorDomain", 5, "not a valid circle"};
    } else if (it != regions_.end()) {
      *it = r;
    } else if (regions_.size() >= kMaximumMonitoredRegions) {
      refusal = KLError{"kCLErrorDomain", 5, "too many regions"};
    } else {
      regions_.push_back(r);
    }
    if (refusal) refusals_.push_back(*refusal);
  }
  // delegate() takes mutex_ itself, so the refusal reaches the delegate only after the block above
  // has released the lock.
  if (refusal)
    if (auto d = delegate()) d->didFailWithError(*this, *refusal);
}

void FakeLocationManager::stopMonitoringForRegion(const CircularRegion& region) {
  CallCheck check(*this);
  // Counted even when no region has this identifier; every entry with it is removed.
  ++stopMonitoringCount;
  std::lock_guard<std::mutex> lock(mutex_);
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(),
                                [&](const CircularRegion& x) { return x.identifier == region.identifier; }),
                 regions_.end());
}

std::vector<CircularRegion> FakeLocationManager::monitoredRegions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return regions_;
}

std::vector<KLError> FakeLocationManager::refusals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusals_;
}

void FakeLocationManager::deliverLocation(const Location& location, const std::optional<Location>& old) {
  // The callback runs synchronously on the caller's thread.
  if (auto d = delegate()) d->didUpdateToLocation(*this, location, old);
}

void FakeLocationManager::deliverLocation(double latitude, double longitude) {
  deliverLocation(locationAt(latitude, longitude));
}

void FakeLocationManager::changeAuthorization(AuthorizationStatus s) {
  // The status is stored first, so a delegate reading authorizationStatus() during the callback
  // sees the new value.
  setStatus(s);
  if (auto d = delegate()) d->didChangeAuthorizationStatus(*this, s);
}

void FakeLocationManager::enterRegion(const std::string& identifier) {
  CircularRegion r;
  r.identifier = identifier;
  // An unknown identifier yields a region carrying only that identifier; a monitored one yields
  // its stored copy, clamped radius included. monitoredRegions returns a copy, so the lock is not
  // held here.
  for (auto& m : monitoredRegions())
    if (m.identifier == identifier) r = m;
  if (auto d = delegate()) d->didEnterRegion(*this, r);
}

void FakeLocationManager::exitRegion(const std::string& identifier) {
  CircularRegion r;
  r.identifier = identifier;
  for (auto& m : monitoredRegions())
    if (m.identifier == identifier) r = m;
  if (auto d = delegate()) d->didExitRegion(*this, r);
}

void FakeLocationManager::fail(const KLError& error) {
  if (auto d = delegate()) d->didFailWithError(*this, error);
}

// --- geocoder --------------------------------------------------------------------------------

void FakeReverseGeocoder::setPlaces(std::vector<GeocodingPlace> places) {
  std::lock_guard<std::mutex> lock(mutex_);
  places_ = std::move(places);
}

void FakeReverseGeocoder::failWith(std::optional<KLError> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = std::move(error);
}

void FakeReverseGeocoder::setHolding(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = hold;
}

std::vector<Location> FakeReverseGeocoder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::pair<std::vector<Placemark>, std::optional<KLError>> FakeReverseGeocoder::answerFor(
    const Location& location) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A configured error wins over everything, an invalid coordinate comes next, and otherwise the
  // nearest place whose radius holds the point is chosen. With A at 300 m (radius 500) and B at
  // 200 m (radius 1000), B is chosen. A distance equal to the radius still counts, and no match
  // gives an empty list with no error.
  if (error_) return {{}, error_};
  if (!location.coordinate.isValid()) return {{}, KLError{"kCLErrorDomain", 8, "not a valid coordinate"}};
  const GeocodingPlace* best = nullptr;
  double bestDistance = 0;
  for (auto& p : places_) {
    double d = distanceBetween(p.center, location.coordinate);
    if (d <= p.radius && (!best || d < bestDistance)) {
      best = &p;
      bestDistance = d;
    }
  }
  if (!best) return {{}, std::nullopt};
  return {{Placemark{best->city, best->country}}, std::nullopt};
}

void FakeReverseGeocoder::reverseGeocodeLocation(const Location& location, Completion completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(location);
    // Every request is logged, held or not. A held completion keeps its location and waits for
    // completeNext.
    if (holding_) {
      held_.emplace_back(location, std::move(completion));
      return;
    }
  }
  // The completion is called outside the lock, so it may call into the geocoder again.
  auto [placemarks, error] = answerFor(location);
  if (completion) completion(placemarks, error);
}

// Held requests complete oldest first. The answer is computed now, so places or an error set after
// the request apply to it. Returns false when nothing is held.
bool FakeReverseGeocoder::completeNext() {
  std::pair<Location, Completion> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) return false;
    next = std::move(held_.front());
    held_.pop_front();
  }
  auto [placemarks, error] = answerFor(next.first);
  if (next.second) next.second(placemarks, error);
  return true;
}

}  // namespace kelvane::test
