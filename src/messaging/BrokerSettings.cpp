/*
 * Builds the settings for the message-broker connection from the configuration, using built-in
 * values for keys that are missing, and supplies the queue and routing-key names the consumer
 * uses. brokerSettings reads the values in a fixed order: the host derived from the server host,
 * then account, port, client certificate, peer verification and an optional CA file. It stops at
 * the first value it cannot read and reports why through `problem`. plistBoolean and decodeBase64
 * turn loosely typed configuration values into plain ones before they are stored.
 */
#include "messaging/BrokerSettings.h"

#include <cctype>
#include <filesystem>

#include "core/Config.h"
#include "kelvane/platform/Platform.h"
#include "core/FileUtil.h"
#include "core/Url.h"
#include "platform/PlatformInternal.h"

namespace kelvane::detail {

namespace {
// Fallback account, used when "brokerUser" or "brokerPassword" is missing or is not a string.
constexpr const char* kBuiltInUser = "quietotter";
constexpr const char* kBuiltInPassword = "k3r8b3wrm4vkm0wo";

// Only a string counts: a key set to a number or a boolean falls back to the default, just as a
// missing key does.
std::optional<std::string> configText(const std::string& key) {
  auto v = configValue(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Base64 as a property list may carry it: line breaks and spaces are dropped first.
std::optional<Bytes> decodeBase64(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  // Text that is empty or only whitespace gives nothing, which brokerSettings reports as "not
  // Base64", instead of an empty bundle.
  if (compact.empty()) return std::nullopt;
  return platform::base64Decode(compact);
}
}  // namespace

std::optional<bool> plistBoolean(const Dictionary& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Any other integer, such as 2 or -1, gives nothing rather than true.
    if (n == 0 || n == 1) return n == 1;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  // Lower-cased byte by byte, so "YES" and "Yes" both match "yes". A surrounding space makes the
  // text match nothing.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "yes" || text == "true" || text == "1") return true;
  if (text == "no" || text == "false" || text == "0") return false;
  return std::nullopt;
}

std::optional<std::string> hostOfUrl(const std::string& url) {
  // The HTTP client sends a server URL without a scheme over https; the broker reads it alike.
  auto parsed = parseUrl(url, "https");
  // A parse that finds no host gives nothing, as for text that is only a path.
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return std::move(parsed->host);
}

std::optional<BrokerSettings> brokerSettings(const std::string& serverHost, std::string* problem) {
  auto fail = [&](const std::string& why) -> std::optional<BrokerSettings> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  // The broker host is "message." + serverHost, so an empty server host would give just
  // "message.".
  if (serverHost.empty()) return fail("the configuration has no server host");
  BrokerSettings s;
  s.host = "message." + serverHost;
  s.user = configText("brokerUser").value_or(kBuiltInUser);
  s.password = configText("brokerPassword").value_or(kBuiltInPassword);
  // A negative integer is neither unsigned nor a string, so value stays -1 and fails the range
  // check. Huge unsigned values are clamped to 70000 before the cast, so they cannot wrap into
  // range. Text must be 1 to 5 digits: "8080" gives 8080, while "99999" parses but fails the
  // check.
  if (auto port = configValue("brokerPort")) {
    long value = -1;
    if (port->is_number_unsigned()) {
      value = static_cast<long>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 70000));
    } else if (port->is_string()) {
      const auto& text = port->get_ref<const std::string&>();
      if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos)
        value = std::stol(text);
    }
    if (value < 1 || value > 65535) return fail("\"brokerPort\" is not a port number");
    s.port = static_cast<int>(value);
  }
  auto certificate = configText("brokerClientCertificate");
  // A configured certificate replaces the built-in one entirely. Whichever is used must decode.
  auto bundle = decodeBase64(certificate ? *certificate : builtInClientCertificate());
  if (!bundle) return fail("the client certificate is not Base64");
  s.clientCertificate = std::move(*bundle);
  s.clientCertificatePassword = configText("brokerClientCertificatePassword").value_or("");
  // A null value counts as missing, so verifyPeer keeps its default of true. Any other value that
  // is not a boolean is an error rather than being ignored.
  if (auto verify = configValue("brokerVerifyPeer"); verify && !verify->is_null()) {
    auto flag = plistBoolean(*verify);
    if (!flag) return fail("\"brokerVerifyPeer\" is not a boolean (true, false, YES, NO, 1 or 0)");
    s.verifyPeer = *flag;
  }
  // This runs after brokerVerifyPeer, so a CA file turns verification on even when that key said
  // false.
  if (auto ca = configValue("brokerCACertificate"); ca && !ca->is_null()) {
    if (!ca->is_string()) return fail("\"brokerCACertificate\" is not a file name");
    const auto& name = ca->get_ref<const std::string&>();
    if (!name.empty()) {
      std::filesystem::path path(name);
      // A relative name resolves against the main bundle's directory: "certs/ca.pem" becomes the
      // bundle path plus "certs/ca.pem". The resolved path is stored before the read, so the
      // failure message names it.
      if (path.is_relative()) path = platform::Platform::current().mainBundle->bundlePath() / path;
      s.caCertificateFile = path.string();
      auto pem = platform::readWholeFile(path);
      // The only check is that a PEM marker appears somewhere in the file; the whole text is
      // stored as it is.
      if (!pem || pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail("the broker CA " + s.caCertificateFile + " cannot be read as a PEM certificate");
      s.caCertificatePem = std::move(*pem);
      s.verifyPeer = true;  // a CA given for the broker is meant to be checked
    }
  }
  return s;
}

// For example, apiKey "a" and udid "d" give queue "a.d" and routing key "kelvane.a.direct.d".
std::string brokerQueueName(const std::string& apiKey, const std::string& udid) { return apiKey + "." + udid; }

std::string brokerRoutingKey(const std::string& apiKey, const std::string& udid) {
  return "kelvane." + apiKey + ".direct." + udid;
}

}  // namespace kelvane::detail
