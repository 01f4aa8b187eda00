// Addresses from messages and configuration: reading any bytes as a URL must end without a
// crash, refuse what carries control characters, and answer only parts that hold together.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/Url.h"

namespace {

bool hasControlOrSpace(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  return false;
}

void check(std::string_view text, std::string_view defaultScheme) {
  using kelvane::detail::parseUrl;
  const auto url = parseUrl(text, defaultScheme);
  if (!url) return;
  if (hasControlOrSpace(text) || text.size() > kelvane::detail::kMaxUrlLength) std::abort();
  if (url->scheme.empty()) std::abort();
  for (char c : url->scheme)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (url->host.empty() && url->scheme != "file") std::abort();
  if (url->host.find_first_of("/?#@\\") != std::string::npos || hasControlOrSpace(url->host)) std::abort();
  if (url->port < -1 || url->port > 65535) std::abort();
  // The same text reads the same way every time.
  const auto again = parseUrl(text, defaultScheme);
  if (!again || again->host != url->host || again->port != url->port || again->path != url->path) std::abort();
  if (defaultScheme.empty() && kelvane::detail::isHttpsUrl(text) != (url->scheme == "https")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, {});
  check(text, "https");
  return 0;
}
