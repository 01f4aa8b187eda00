// The value types of the platform interfaces.

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "kelvane/platform/Location.h"
#include "kelvane/platform/WebPageLoader.h"

namespace kelvane {

// A coordinate is valid only when both parts are finite and within the degree ranges, bounds
// included, so latitude 90 with longitude -180 passes while NaN, infinity or latitude 90.5 fail.
bool LocationCoordinate2D::isValid() const {
  return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90 && latitude <= 90 &&
         longitude >= -180 && longitude <= 180;
}

}  // namespace kelvane

namespace kelvane::platform {

// Returns a string literal, so the pointer stays valid for the whole run and needs no freeing.
const char* authorizationStatusName(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::NotDetermined:
      return "not determined";
    case AuthorizationStatus::Restricted:
      return "restricted";
    case AuthorizationStatus::Denied:
      return "denied";
    case AuthorizationStatus::AuthorizedAlways:
      return "authorized always";
    case AuthorizationStatus::AuthorizedWhenInUse:
      return "authorized when in use";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

// Gives the WGS84 geodesic distance in metres; either point invalid gives NaN, so callers test the
// result with isfinite.
double distanceBetween(const LocationCoordinate2D& a, const LocationCoordinate2D& b) {
  if (!a.isValid() || !b.isValid()) return std::numeric_limits<double>::quiet_NaN();
  double metres = 0;
  GeographicLib::Geodesic::WGS84().Inverse(a.latitude, a.longitude, b.latitude, b.longitude, metres);
  return metres;
}

// A NaN distance from an invalid point is never contained, and a point exactly radius away counts
// as inside.
bool CircularRegion::containsCoordinate(const LocationCoordinate2D& c) const {
  const double d = distanceBetween(center, c);
  return std::isfinite(d) && d <= radius;
}

std::string urlScheme(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && (url[i] == ' ' || url[i] == '\t' || url[i] == '\n' || url[i] == '\r' || url[i] == '\f')) ++i;
  std::string scheme;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
    if (!letter && (scheme.empty() || !other)) return {};
    // Adding 32 turns ASCII 'A'..'Z' into 'a'..'z'.
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return {};
}

}  // namespace kelvane::platform
