#pragma once

#include <atomic>

#include "kelvane/Export.h"

namespace kelvane {

/// Location reporting. This release keeps the on/off switch that registration and the
/// backend's answers drive; positions, geocoding and geofences come with the location layer.
class KELVANE_API KelvaneLocationController {
 public:
  static KelvaneLocationController& sharedInstance();
  void startUpdatingLocation();
  void stopUpdatingLocation();
  void checkLocationServiceInUseAuthorization();
  void checkLocationServiceAlwaysAuthorization();
  bool isUpdatingLocation() const { return updating_; }

 private:
  KelvaneLocationController() = default;
  std::atomic<bool> updating_{false};
};

}  // namespace kelvane
