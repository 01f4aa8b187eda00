#include <gtest/gtest.h>

#include <string>

#include "core/Url.h"

using kelvane::detail::isHttpsUrl;
using kelvane::detail::kMaxUrlLength;
using kelvane::detail::parseUrl;

namespace {

struct Expected {
  const char* scheme;
  const char* host;
  int port;
  const char* path;
  const char* query = "";
  const char* fragment = "";
  bool userInfo = false;
};

struct Case {
  std::string text;
  const char* defaultScheme;
  std::optional<Expected> url;  // nothing: refused
};

}  // namespace

TEST(Url, ReadsWhatTheTransferWouldUseAndRefusesTheRest) {
  const std::string nul("https://good.test\0.evil.test/", 29);
  const Case cases[] = {
      {"https://api.kelvane.test/v1/x?y=1#top", "", Expected{"https", "api.kelvane.test", -1, "/v1/x", "y=1", "top"}},
      {"HTTPS://Api.Kelvane.TEST", "", Expected{"https", "Api.Kelvane.TEST", -1, "/"}},
      {"myapp://inbox/3", "", Expected{"myapp", "inbox", -1, "/3"}},
      {"file:///etc/hosts", "", Expected{"file", "", -1, "/etc/hosts"}},
      // userinfo tricks: the host is what follows the last '@' of the authority
      {"https://good.test@evil.test/", "", Expected{"https", "evil.test", -1, "/", "", "", true}},
      {"https://good.test:443@evil.test/", "", Expected{"https", "evil.test", -1, "/", "", "", true}},
      {"https://evil.test#@good.test", "", Expected{"https", "evil.test", -1, "/", "", "@good.test"}},
      {"https://evil.test\\@good.test/", "", std::nullopt},
      {"https://a@b@c.test/", "", std::nullopt},
      // addresses and ports
      {"https://[::1]:8443/x", "", Expected{"https", "::1", 8443, "/x"}},
      {"https://[::1/", "", std::nullopt},
      {"https://h.test:0/", "", Expected{"https", "h.test", 0, "/"}},
      {"https://h.test:65536/", "", std::nullopt},
      {"https://h.test:-1/", "", std::nullopt},
      {"https://0x7f.1/", "", Expected{"https", "127.0.0.1", -1, "/"}},
      {"https://ev%69l.test/", "", Expected{"https", "evil.test", -1, "/"}},
      // An escape that decodes to a control character, a space or a delimiter makes no host.
      {"https://0%7f:0/0?%zz", "", std::nullopt},
      {"https://h%00.test/", "", std::nullopt},
      {"https://h%0d%0a.test/", "", std::nullopt},
      {"https://h%20.test/", "", std::nullopt},
      {"https://evil.test%2fgood.test/", "", std::nullopt},
      {"https://evil.test%40good.test/", "", std::nullopt},
      // no scheme, or not one followed by "//" and a host
      {"api.kelvane.test/v1", "", std::nullopt},
      {"api.kelvane.test/v1", "https", Expected{"https", "api.kelvane.test", -1, "/v1"}},
      {"api.kelvane.test:8443/v1", "https", Expected{"https", "api.kelvane.test", 8443, "/v1"}},
      {"http://api.kelvane.test", "https", Expected{"http", "api.kelvane.test", -1, "/"}},
      {"javascript:alert(1)", "", std::nullopt},
      {"javascript:alert(1)", "https", std::nullopt},
      {"data:text/html,<b>x</b>", "", std::nullopt},
      {"https:/h.test/", "", std::nullopt},
      {"https:///h.test/", "", std::nullopt},
      {"//h.test/x", "https", std::nullopt},
      {"https://", "", std::nullopt},
      {"https://:443/", "", std::nullopt},
      {"", "https", std::nullopt},
      // spaces, control characters, NUL
      {" https://h.test/", "", std::nullopt},
      {"https://h.test/a b", "", std::nullopt},
      {"https://h.test/\n", "", std::nullopt},
      {"https://h.test/\x7f", "", std::nullopt},
      {"https://h.test\r\nHost: evil.test/", "", std::nullopt},
      {nul, "", std::nullopt},
      // length
      {"https://h.test/" + std::string(kMaxUrlLength - 15, 'a'), "", Expected{"https", "h.test", -1, nullptr}},
      {"https://h.test/" + std::string(kMaxUrlLength, 'a'), "", std::nullopt},
      {"https://" + std::string(100000, 'a') + ".test/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto url = parseUrl(c.text, c.defaultScheme);
    ASSERT_EQ(url.has_value(), c.url.has_value());
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.url->scheme);
    EXPECT_EQ(url->host, c.url->host);
    EXPECT_EQ(url->port, c.url->port);
    if (c.url->path) {
      EXPECT_EQ(url->path, c.url->path);
    }
    EXPECT_EQ(url->query, c.url->query);
    EXPECT_EQ(url->fragment, c.url->fragment);
    EXPECT_EQ(url->hasUserInfo, c.url->userInfo);
  }
}

TEST(Url, HttpsOnlyWithAHost) {
  for (const char* yes : {"https://h.test", "HTTPS://h.test/x?y", "https://[::1]:1/"}) EXPECT_TRUE(isHttpsUrl(yes)) << yes;
  for (const char* no : {"http://h.test", "https:h.test", "h.test", "https://", "file:///x", "ftp://h.test", ""})
    EXPECT_FALSE(isHttpsUrl(no)) << no;
}
