#pragma once

#include <functional>

#include "kelvane/platform/Platform.h"

namespace kelvane::platform {

/// The platform once the SDK has started using it; null before (unlike Platform::current(),
/// it never puts the defaults in place).
const Platform* platformInUse();

/// The installed platform (in use from now on, as with Platform::current()), or null when
/// nothing is installed: for what must work before the host installs one, such as logging.
const Platform* currentIfInstalled();

/// Installs what `make` returns unless a platform is installed already (the facade's start puts
/// the Linux defaults in place this way); `make` is not called then. True when it installed.
bool installIfAbsent(const std::function<Platform()>& make);

/// Logs that host code or a task threw at a thread boundary (what: the exception's text or null).
void logException(const char* where, const char* what);

}  // namespace kelvane::platform
