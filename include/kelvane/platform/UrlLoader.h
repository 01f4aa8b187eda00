#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::platform {

/// What one read of a URL came to.
struct UrlRead {
  /// The content; nothing when the URL could not be read, answered with an error status, would
  /// have brought more than the cap, or the read was called off.
  std::optional<Bytes> content;
  /// The status of a server that answered with an error (404, 500 ...); 0 otherwise.
  int errorStatus = 0;
};

/// Reads the whole content of a URL (pictures for popups). Called off the main thread; it
/// blocks until the content has arrived, failed, or taken too long. Thread-safe.
class KELVANE_API UrlLoader {
 public:
  /// The default cap on what one read may bring.
  static constexpr std::size_t kDefaultMaxBytes = 16u * 1024u * 1024u;
  virtual ~UrlLoader() = default;
  /// The content, or nothing when the URL cannot be read, answers with an error status, or
  /// would bring more than `maxBytes`.
  virtual std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes = kDefaultMaxBytes) = 0;
  /// As contentsOfURL, telling an error status apart, and ending early (with nothing) once
  /// `cancelled` answers true; the loader asks it now and then while it waits. The default
  /// reads with contentsOfURL and reports no status.
  virtual UrlRead read(const std::string& url, std::size_t maxBytes, const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) return {};
    return {contentsOfURL(url, maxBytes), 0};
  }
};

}  // namespace kelvane::platform
