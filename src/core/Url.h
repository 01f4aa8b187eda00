#pragma once

// URLs as libcurl reads them, so that what the SDK checks is what its transfers will use.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::detail {

/// The longest text taken as a URL.
inline constexpr std::size_t kMaxUrlLength = 64 * 1024;

/// The parts of a hierarchical URL ("scheme://[user@]host[:port]/path?query#fragment").
struct Url {
  std::string scheme;    // lower case
  std::string host;      // as written (IPv4 numbers normalised); an IPv6 address without brackets
  int port = -1;         // -1 when the URL names none
  std::string path;      // still percent-encoded; "/" at least, except for file URLs
  std::string query;     // without the '?'
  std::string fragment;  // without the '#'
  bool hasUserInfo = false;
};

/// Reads `text` as a URL. Nothing is answered for text that is empty, longer than
/// kMaxUrlLength, holds a space, a control character or NUL, lacks "scheme://" (a file URL
/// may have an empty host, no other may), has a backslash before its path (browsers and
/// libcurl disagree on such a host), or that libcurl refuses (bad port, bad host...).
/// When `defaultScheme` is given, text without a scheme is read as "<defaultScheme>://text";
/// as for libcurl, "name:" then counts as a scheme only when a '/' follows the colon
/// ("host:8443/x" is a host and port).
std::optional<Url> parseUrl(std::string_view text, std::string_view defaultScheme = {});

/// True for a well-formed https URL with a host.
bool isHttpsUrl(std::string_view text);

}  // namespace kelvane::detail
