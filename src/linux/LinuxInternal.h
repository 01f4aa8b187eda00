#pragma once

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

/// Fills every service `platform` leaves empty with its Linux default.
void fillDefaults(Platform& platform, const LinuxPlatformOptions& options);

}  // namespace kelvane::platform
