#pragma once

// Where and how the SDK reaches the message broker. The defaults are the SDK's own; a
// deployment may override the account, the client certificate, the port and peer
// verification with optional keys of "KelvaneConfig":
//   "brokerUser", "brokerPassword"        the AMQP account (SASL PLAIN)
//   "brokerPort"                          integer or decimal text
//   "brokerClientCertificate"             Base64 PKCS#12 bundle (key and certificate)
//   "brokerClientCertificatePassword"     its password (default: empty)
//   "brokerVerifyPeer"                    boolean (true/false, 1/0, "YES"/"NO", "true"/"false"):
//                                         verify the broker's certificate and name (default: on;
//                                         off is logged as a warning at every start)
//   "brokerCACertificate"                 PEM file of a CA trusted for the broker on top of the
//                                         system's, relative to the app bundle or absolute; it
//                                         turns verification on
// A value that cannot be read (a boolean that is not one, an unreadable CA file) answers no
// settings: the consumer does not start.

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
  bool verifyPeer = true;
  std::string caCertificateFile;  // for log lines; empty: the system's CAs only
  std::string caCertificatePem;   // its text, trusted on top of the system's CAs
};

/// The built-in client certificate, Base64 PKCS#12.
const char* builtInClientCertificate();

/// A property list's boolean as apps write it: true/false, the integers 1/0, or the text
/// "YES"/"NO", "true"/"false", "1"/"0" (any case). Nothing for anything else.
std::optional<bool> plistBoolean(const Dictionary& value);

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
