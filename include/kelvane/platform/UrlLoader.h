#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::platform {

/// Reads the whole content of a URL (pictures for popups). Called on the background queue; it
/// blocks until the content has arrived, failed, or taken too long. Thread-safe.
class KELVANE_API UrlLoader {
 public:
  /// The default cap on what one read may bring.
  static constexpr std::size_t kDefaultMaxBytes = 16u * 1024u * 1024u;
  virtual ~UrlLoader() = default;
  /// The content, or nothing when the URL cannot be read, answers with an error status, or
  /// would bring more than `maxBytes`.
  virtual std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes = kDefaultMaxBytes) = 0;
};

}  // namespace kelvane::platform
