#pragma once

// The reference backend's message desk: it publishes messages to a device's queue on the
// message broker (AMQP over TLS with a client certificate, as the real backend does) and
// records the pushes it "sends" (there is no push service here: a test or the demo picks
// them up and hands them to the SDK as the platform would).
//
// Thread-safe. The broker connection is opened on first use and kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::tools {

struct BrokerEndpoint {
  std::string address = "127.0.0.1";
  int port = 0;            // 0: no broker
  std::string clientCert;  // PEM files of a certificate the broker accepts
  std::string clientKey;
  std::string virtualHost = "klmsg";
  std::string user = "quietotter";
  std::string password = "k3m9q2vhz7xwp4rt";

  /// The endpoint of a broker made by tools/test_broker/kelvane-test-broker.sh in `dir`.
  static BrokerEndpoint fromTestBrokerDir(const std::string& dir);
};

struct SentPush {
  std::string udid;
  nlohmann::json payload;
};

class MessageCourier {
 public:
  /// `apiKey` answers the backend's API key at the time of a publish.
  explicit MessageCourier(std::function<std::string()> apiKey);
  ~MessageCourier();

  void setBroker(BrokerEndpoint endpoint);
  bool hasBroker() const;

  /// Publishes persistent messages to the queue of device `udid` (declaring the queue and its
  /// binding first, so nothing published for a known device is unroutable). Bodies are sent
  /// as given. Returns once the broker has routed them; throws std::runtime_error on failure.
  void publishBodies(const std::string& udid, const std::vector<std::string>& bodies);
  void publish(const std::string& udid, const nlohmann::json& message);
  /// Publishes to the device's routing key without declaring or binding its queue: the message
  /// reaches the queue only when the device's own registration bound it with that key.
  void publishWithoutBinding(const std::string& udid, const nlohmann::json& message);
  /// The number of messages waiting in the device's queue (not counting unacknowledged ones).
  std::uint32_t queueDepth(const std::string& udid);
  /// Removes every waiting message of the device's queue.
  void purge(const std::string& udid);

  /// Records a push to device `udid`; answers the payload.
  nlohmann::json sendPush(const std::string& udid, nlohmann::json payload);
  /// The silent push that tells a device to fetch its messages ("new_message" or "pending_message").
  static nlohmann::json fetchPush(const std::string& type = "new_message");
  std::vector<SentPush> sentPushes() const;
  void clearPushes();

  /// The /_control/ routes of the desk; nothing when the route is not one of them.
  ///   POST /_control/publish  {"udid", "messages": [objects or raw texts]}
  ///   POST /_control/push     {"udid", "payload"}
  ///   POST /_control/deliver  {"udid", "messages": [...], "push_type": "new_message"}: publish, then push
  ///   GET  /_control/pushes   [{"udid", "payload"}...]
  std::optional<std::pair<int, nlohmann::json>> control(const std::string& method, const std::string& path,
                                                        const std::string& body);

 private:
  void publishBodies(const std::string& udid, const std::vector<std::string>& bodies, bool bindFirst);
  struct Link;
  std::function<std::string()> apiKey_;
  mutable std::mutex mutex_;
  BrokerEndpoint endpoint_;
  std::unique_ptr<Link> link_;
  std::vector<SentPush> pushes_;
};

}  // namespace kelvane::tools
