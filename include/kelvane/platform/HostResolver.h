#pragma once

#include <optional>
#include <string>

#include "kelvane/Export.h"

namespace kelvane::platform {

/// Turns a host name into the numeric address the SDK connects to (the message broker's
/// host is derived from the server's). Thread-safe; may block while it asks the system.
class KELVANE_API HostResolver {
 public:
  virtual ~HostResolver() = default;
  /// A numeric IPv4 or IPv6 address for `host`, or nothing when the name is unknown.
  /// A numeric address is answered unchanged.
  virtual std::optional<std::string> addressForHost(const std::string& host) const = 0;
};

}  // namespace kelvane::platform
