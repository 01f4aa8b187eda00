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
constexpr const char* kBuiltInUser = "quietotter";
constexpr const char* kBuiltInPassword = "k3m9q2vhz7xwp4rt";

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
  if (compact.empty()) return std::nullopt;
  return platform::base64Decode(compact);
}
}  // namespace

std::optional<std::string> hostOfUrl(const std::string& url) {
  // The HTTP client sends a server URL without a scheme over https; the broker reads it alike.
  auto parsed = parseUrl(url, "https");
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return std::move(parsed->host);
}

std::optional<BrokerSettings> brokerSettings(const std::string& serverHost, std::string* problem) {
  auto fail = [&](const std::string& why) -> std::optional<BrokerSettings> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (serverHost.empty()) return fail("the configuration has no server host");
  BrokerSettings s;
  s.host = "message." + serverHost;
  s.user = configText("brokerUser").value_or(kBuiltInUser);
  s.password = configText("brokerPassword").value_or(kBuiltInPassword);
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
  auto bundle = decodeBase64(certificate ? *certificate : builtInClientCertificate());
  if (!bundle) return fail("the client certificate is not Base64");
  s.clientCertificate = std::move(*bundle);
  s.clientCertificatePassword = configText("brokerClientCertificatePassword").value_or("");
  if (auto verify = configValue("brokerVerifyPeer")) {
    s.verifyPeer = verify->is_boolean() ? verify->get<bool>()
                                        : (verify->is_string() && verify->get_ref<const std::string&>() == "true");
  }
  if (auto ca = configText("brokerCACertificate"); ca && !ca->empty()) {
    std::filesystem::path path(*ca);
    if (path.is_relative()) path = platform::Platform::current().mainBundle->bundlePath() / path;
    s.caCertificateFile = path.string();
  }
  return s;
}

std::string brokerQueueName(const std::string& apiKey, const std::string& udid) { return apiKey + "." + udid; }

std::string brokerRoutingKey(const std::string& apiKey, const std::string& udid) {
  return "kelvane." + apiKey + ".direct." + udid;
}

}  // namespace kelvane::detail
