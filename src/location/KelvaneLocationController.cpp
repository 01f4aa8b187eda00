#include "kelvane/KelvaneLocationController.h"

#include "kelvane/platform/Platform.h"

namespace kelvane {

KelvaneLocationController& KelvaneLocationController::sharedInstance() {
  static auto* instance = new KelvaneLocationController();
  return *instance;
}

void KelvaneLocationController::startUpdatingLocation() {
  if (!updating_.exchange(true)) platform::Platform::current().console->log("Location updates started");
}

void KelvaneLocationController::stopUpdatingLocation() {
  if (updating_.exchange(false)) platform::Platform::current().console->log("Location updates stopped");
}

void KelvaneLocationController::checkLocationServiceInUseAuthorization() {}
void KelvaneLocationController::checkLocationServiceAlwaysAuthorization() {}

}  // namespace kelvane
