#pragma once

#include <string>

#include "kelvane/Types.h"

namespace kelvane {

/// The description of the device, the host app and the SDK sent with every registration.
class KelvaneDeviceDictionary {
 public:
  /// The SDK's own version, reported as "app_sdk_version".
  static constexpr int kSdkVersion = 19;

  /// The 19-entry description, built afresh from the platform and the stored values.
  static Dictionary deviceDictionary();
  /// "development" or "production": the push environment of the app's token.
  static std::string deviceStatus();
  /// The machine identifier (the uname machine field).
  static std::string deviceName();
};

}  // namespace kelvane
