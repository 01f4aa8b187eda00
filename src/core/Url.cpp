#include "core/Url.h"

#include <curl/curl.h>

#include <memory>

#include "core/Curl.h"

namespace kelvane::detail {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the scheme `text` starts with ("https" in "https://x"), 0 when it has none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (isAsciiLetter(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text, std::string_view defaultScheme) {
  if (text.empty() || text.size() > kMaxUrlLength) return std::nullopt;
  // libcurl reads a C string: a NUL would cut the URL short of what was checked.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return std::nullopt;
  }
  std::string full;
  std::size_t length = schemeLength(text);
  if (length > 0 && !defaultScheme.empty() && (length + 1 >= text.size() || text[length + 1] != '/')) length = 0;
  if (length == 0) {
    if (defaultScheme.empty()) return std::nullopt;
    full.append(defaultScheme).append("://").append(text);
    length = defaultScheme.size();
  } else {
    full.assign(text);
  }
  Url url;
  url.scheme = lowerCase(std::string_view(full).substr(0, length));
  // Exactly "//" and an authority; libcurl alone would take "https:/h" or "https:///h" as "https://h".
  if (full.compare(length + 1, 2, "//") != 0) return std::nullopt;
  if (full.size() > length + 3 && full[length + 3] == '/' && url.scheme != "file") return std::nullopt;
  // A browser reads "https://evil.test\\@good.test" as a host of evil.test, libcurl as good.test:
  // an authority with a backslash is read by no one.
  const std::size_t authorityEnd = full.find_first_of("/?#", length + 3);
  if (full.find('\\', length + 3) < authorityEnd) return std::nullopt;

  ensureCurlGlobalInit();
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (auto scheme = part(handle.get(), CURLUPART_SCHEME)) url.scheme = lowerCase(*scheme);
  url.host = part(handle.get(), CURLUPART_HOST).value_or("");
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  if (url.host.empty() && url.scheme != "file") return std::nullopt;
  // libcurl decodes escapes in the host: one that becomes a control character, a space or a
  // delimiter would name a host other than the one the text shows.
  for (char c : url.host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || std::string_view("/?#@\\").find(c) != std::string_view::npos)
      return std::nullopt;
  }
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    // libcurl has checked it is a number up to 65535.
    int value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    url.port = value;
  }
  url.path = part(handle.get(), CURLUPART_PATH).value_or("");
  url.query = part(handle.get(), CURLUPART_QUERY).value_or("");
  url.fragment = part(handle.get(), CURLUPART_FRAGMENT).value_or("");
  url.hasUserInfo = part(handle.get(), CURLUPART_USER).has_value() || part(handle.get(), CURLUPART_PASSWORD).has_value();
  return url;
}

bool isHttpsUrl(std::string_view text) {
  const auto url = parseUrl(text);
  return url && url->scheme == "https";
}

}  // namespace kelvane::detail
