#pragma once

// Where and how the SDK reaches the message broker. The defaults are the SDK's own; a
// deployment may override the account, the client certificate, the port and peer
// verification with optional keys of "KelvaneConfig":
//   "brokerUser", "brokerPassword"        the AMQP account (SASL PLAIN)
//   "brokerPort"                          integer or decimal text
//   "brokerClientCertificate"             Base64 PKCS#12 bundle (key and certificate)
//   "brokerClientCertificatePassword"     its password (default: empty)
//   "brokerVerifyPeer"                    boolean: verify the broker's certificate and name
//   "brokerCACertificate"                 PEM file of the CA that signed the broker's certificate,
//                                         relative to the app bundle or absolute (default: the
//                                         system's CAs)

#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::detail {

inline constexpr const char* kBrokerExchange = "amq.direct";
inline constexpr const char* kBrokerExchangeType = "direct";
inline constexpr int kBrokerPort = 12766;
inline constexpr const char* kBrokerVirtualHost = "klmsg";

struct BrokerSettings {
  std::string host;  // "message." + the server's host: the TLS peer name
  int port = kBrokerPort;
  std::string virtualHost = kBrokerVirtualHost;
  std::string user;
  std::string password;
  Bytes clientCertificate;  // PKCS#12
  std::string clientCertificatePassword;
  bool verifyPeer = false;
  std::string caCertificateFile;  // empty: the system's CAs
};

/// The built-in client certificate, Base64 PKCS#12.
const char* builtInClientCertificate();

/// The host of a URL ("https://h:1/x" -> "h"; brackets of an IPv6 address are removed);
/// nothing when the text has no host.
std::optional<std::string> hostOfUrl(const std::string& url);

/// The settings for the broker of the server host `serverHost`, read from the configuration
/// (defaults for every key it lacks). `problem` says what is wrong when nothing is answered.
std::optional<BrokerSettings> brokerSettings(const std::string& serverHost, std::string* problem = nullptr);

/// "<apiKey>.<udid>" and "kelvane.<apiKey>.direct.<udid>".
std::string brokerQueueName(const std::string& apiKey, const std::string& udid);
std::string brokerRoutingKey(const std::string& apiKey, const std::string& udid);

}  // namespace kelvane::detail
