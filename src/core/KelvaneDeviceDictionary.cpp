/*
 * Builds the device description from the installed Platform and kelvaneappstorage, reading both
 * afresh on each call. Screen size is reported in pixels and the OS version as its major number
 * only.
 */
#include "core/KelvaneDeviceDictionary.h"

#include <cstdint>
#include <cstdlib>

#include "core/Identity.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;

std::string KelvaneDeviceDictionary::deviceName() { return Platform::current().device->machine(); }

std::string KelvaneDeviceDictionary::deviceStatus() {
  if (Platform::current().device->isSimulator()) return "development";
  // A bundle carrying an embedded.mobileprovision resource is treated as development; only builds
  // without it, off the simulator, report production.
  if (Platform::current().mainBundle->pathForResource("embedded", "mobileprovision")) return "development";
  return "production";
}

namespace {

// Truncates toward zero into a 32-bit integer; values outside the range saturate.
std::string pixels(double points, double scale) {
  double v = points * scale;
  if (!(v == v)) return "0";  // NaN
  // Example: 414 points at scale 3 gives 1242.0, so "1242"; the bounds checks keep the cast
  // defined.
  if (v >= 2147483647.0) return "2147483647";
  if (v <= -2147483648.0) return "-2147483648";
  return std::to_string(static_cast<std::int32_t>(v));
}

std::string majorVersion(const std::string& version) {
  // strtol stops at the first non-digit: "17.4.1" gives "17", and a non-numeric string gives "0".
  return std::to_string(std::strtol(version.c_str(), nullptr, 10));
}

}  // namespace

Dictionary KelvaneDeviceDictionary::deviceDictionary() {
  const Platform& p = Platform::current();
  auto& storage = kelvaneappstorage::sharedInstance();
  const std::string carrier = p.device->carrierName().value_or("");
  const std::string pushToken = storage.pushTokenString().value_or("");

  auto languages = p.device->preferredLanguages();
  std::string language = languages.empty() ? "" : languages.front();
  // Keeps only the part before the first hyphen: "en-GB" becomes "en"; with no hyphen, npos keeps
  // the whole string.
  language = language.substr(0, language.find('-'));

  const auto bounds = p.device->screenBounds();
  const double scale = p.device->screenScale();

  // app_language and device_serial_number are always sent empty; location_country is stored but
  // not sent.
  return Dictionary{
      {"platform", "ios"},
      {"platform_version", majorVersion(p.device->systemVersion())},
      {"app_version", p.mainBundle->infoString("CFBundleShortVersionString").value_or("")},
      {"app_sdk_version", kSdkVersion},
      {"manufacturer", "Apple"},
      {"model", deviceName()},
      {"system_language", language},
      {"app_language", ""},
      {"device_serial_number", ""},
      {"device_identifier", storage.uuidString()},
      {"push_token", pushToken},
      {"timezone", p.device->localTimeZoneName()},
      {"location_latitude", storage.location_latitude()},
      {"location_longitude", storage.location_longitude()},
      {"location_city", storage.location_city()},
      {"app_build", deviceStatus()},
      {"mobile_carrier", carrier},
      {"screen_width", pixels(bounds.width, scale)},
      {"screen_height", pixels(bounds.height, scale)},
  };
}

}  // namespace kelvane
