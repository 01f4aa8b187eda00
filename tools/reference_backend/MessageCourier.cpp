/*
 * Publishes device messages to an AMQP broker over a TLS socket and records simulated pushes, with
 * shared state guarded by one mutex. A Link, opened lazily, holds the single connection and
 * channel and remembers which device queues it has declared and bound to amq.direct; setBroker
 * discards it so the next call connects to the new endpoint. Publishing declares the queue unless
 * told not to, publishes each body as persistent, then makes a passive queue declare as a
 * synchronous round trip. On any runtime_error it discards the link and retries once. control maps
 * the /_control/ routes onto these calls and onto the recorded push list.
 */
#include "reference_backend/MessageCourier.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>

#include <fstream>
#include <set>
#include <stdexcept>

namespace kelvane::tools {

namespace {

using Json = nlohmann::json;
// Every operation uses this one channel, which Link::open opens after login.
constexpr amqp_channel_t kChannel = 1;

// Views the string's bytes without copying, so the result is valid only until s is destroyed or
// changed.
amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// One queue per device, e.g. api key "K" and udid "D" give "K.D".
std::string queueName(const std::string& apiKey, const std::string& udid) { return apiKey + "." + udid; }
// Routing key that binds the device queue to amq.direct; "K" and "D" give "kelvane.K.direct.D".
std::string routingKey(const std::string& apiKey, const std::string& udid) {
  return "kelvane." + apiKey + ".direct." + udid;
}

}  // namespace

// Reads the port the test broker wrote into dir/port, and falls back to 12766 when the file is
// missing or unreadable. The certificate paths are only composed here; open() throws later if they
// cannot be read.
BrokerEndpoint BrokerEndpoint::fromTestBrokerDir(const std::string& dir) {
  BrokerEndpoint e;
  std::ifstream portFile(dir + "/port");
  if (!(portFile >> e.port)) e.port = 12766;
  e.clientCert = dir + "/certs/client.pem";
  e.clientKey = dir + "/certs/client.key";
  return e;
}

// One connection with one channel; remembers the queues it declared.
struct MessageCourier::Link {
  // Null until open(), and the destructor closes only a connection that was created.
  amqp_connection_state_t conn = nullptr;
  // Queues declared and bound on this connection; discarding the Link forgets them, so a new
  // connection declares them again.
  std::set<std::string> declared;

  // Closes the channel, then the connection, then frees the state, so the broker sees an orderly
  // close rather than a dropped socket.
  ~Link() {
    if (conn) {
      amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn);
    }
  }

  // Turns the last RPC reply into an exception; library errors add the library's text, while other
  // failures report only the step name.
  void check(const char* what) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL)
      throw std::runtime_error(std::string("broker: ") + what + " failed" +
                               (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                                    ? std::string(": ") + amqp_error_string2(r.library_error)
                                    : std::string()));
  }

  // Order matters: the key pair is set before connecting, the TCP connect comes before login, and
  // the channel opens only after login. If a step throws, conn stays set, and the owner's reset of
  // the Link destroys it.
  void open(const BrokerEndpoint& e) {
    conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_ssl_socket_new(conn);
    if (!socket) throw std::runtime_error("broker: no TLS socket");
    amqp_ssl_socket_set_verify_peer(socket, 0);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    if (amqp_ssl_socket_set_key(socket, e.clientCert.c_str(), e.clientKey.c_str()) != AMQP_STATUS_OK)
      throw std::runtime_error("broker: cannot read " + e.clientCert);
    // The same 10 s limit bounds the connect and, through amqp_set_rpc_timeout, every later RPC.
    timeval timeout{10, 0};
    int rc = amqp_socket_open_noblock(socket, e.address.c_str(), e.port, &timeout);
    if (rc != AMQP_STATUS_OK) throw std::runtime_error(std::string("broker: cannot connect: ") + amqp_error_string2(rc));
    amqp_set_rpc_timeout(conn, &timeout);
    // Channel max 0 means no limit, frame max 131072 bytes, heartbeat 0 disables heartbeats.
    amqp_rpc_reply_t r = amqp_login(conn, e.virtualHost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, e.user.c_str(),
                                    e.password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("broker: login refused");
    amqp_channel_open(conn, kChannel);
    check("channel");
  }

  // Does nothing for a queue already in declared. Otherwise declares a durable, non-exclusive,
  // non-auto-delete queue and binds it with the device's routing key. The queue is recorded only
  // after both steps succeed, so a failed bind is tried again on the next call.
  void declare(const std::string& apiKey, const std::string& udid) {
    const std::string queue = queueName(apiKey, udid);
    if (declared.count(queue)) return;
    amqp_queue_declare(conn, kChannel, bytesOf(queue), 0, 1, 0, 0, amqp_empty_table);
    check("queue declaration");
    const std::string exchange = "amq.direct", key = routingKey(apiKey, udid);
    amqp_queue_bind(conn, kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(key), amqp_empty_table);
    check("queue binding");
    declared.insert(queue);
  }
};

MessageCourier::MessageCourier(std::function<std::string()> apiKey) : apiKey_(std::move(apiKey)) {}
MessageCourier::~MessageCourier() = default;

// Replacing the endpoint discards the open link, so the next operation connects to the new broker.
void MessageCourier::setBroker(BrokerEndpoint endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoint_ = std::move(endpoint);
  link_.reset();
}

// Port 0 marks that no broker is configured.
bool MessageCourier::hasBroker() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoint_.port != 0;
}

void MessageCourier::publishBodies(const std::string& udid, const std::vector<std::string>& bodies) {
  publishBodies(udid, bodies, true);
}

// Skips the declare, so the message is routed only if something else already bound the device's
// queue with this key.
void MessageCourier::publishWithoutBinding(const std::string& udid, const nlohmann::json& message) {
  publishBodies(udid, {message.dump()}, false);
}

// The API key is read once, before mutex_ is taken, so the declare and every body use the same key
// even if it changes meanwhile.
void MessageCourier::publishBodies(const std::string& udid, const std::vector<std::string>& bodies, bool bindFirst) {
  const std::string apiKey = apiKey_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (endpoint_.port == 0) throw std::runtime_error("broker: none configured");
  // A connection the broker dropped (a restart) is replaced once.
  for (int attempt = 0;; ++attempt) {
    try {
      // After a failed attempt link_ is null, so this is where the second attempt reconnects.
      if (!link_) {
        link_ = std::make_unique<Link>();
        link_->open(endpoint_);
      }
      if (bindFirst) link_->declare(apiKey, udid);
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.content_type = amqp_cstring_bytes("application/json");
      // Delivery mode 2 marks messages persistent, to match the durable queue.
      props.delivery_mode = 2;
      const std::string exchange = "amq.direct", key = routingKey(apiKey, udid);
      for (const auto& body : bodies) {
        // mandatory and immediate are 0, so the broker does not return an unroutable message to
        // the publisher.
        int rc = amqp_basic_publish(link_->conn, kChannel, bytesOf(exchange), bytesOf(key), 0, 0, &props,
                                    bytesOf(body));
        if (rc != AMQP_STATUS_OK) throw std::runtime_error(std::string("broker: publish: ") + amqp_error_string2(rc));
      }
      // A synchronous request on the same channel returns after the publishes were routed.
      const std::string queue = queueName(apiKey, udid);
      // A passive declare (passive=1) only checks that the queue exists. When publishing without
      // binding to a queue that does not exist, check throws, the loop tries once more, and the
      // second failure propagates.
      amqp_queue_declare(link_->conn, kChannel, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
      link_->check("queue check");
      return;
    } catch (const std::runtime_error&) {
      // Any failure, including one in open(), discards the connection. The first failure loops and
      // the second rethrows. Bodies already sent on a failed attempt are published again on the
      // retry.
      link_.reset();
      if (attempt > 0) throw;
    }
  }
}

void MessageCourier::publish(const std::string& udid, const nlohmann::json& message) {
  publishBodies(udid, {message.dump()});
}

// Counts through a passive declare, whose reply carries message_count. A failed open or check
// drops the link so the next call reconnects, and nothing is retried here.
std::uint32_t MessageCourier::queueDepth(const std::string& udid) {
  const std::string apiKey = apiKey_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!link_) {
    link_ = std::make_unique<Link>();
    try {
      link_->open(endpoint_);
    } catch (...) {
      link_.reset();
      throw;
    }
  }
  const std::string queue = queueName(apiKey, udid);
  // ok is null when the RPC failed; check then throws, so the 0 fallback is only a guard.
  auto* ok = amqp_queue_declare(link_->conn, kChannel, bytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  try {
    link_->check("queue check");
  } catch (...) {
    link_.reset();
    throw;
  }
  return ok ? ok->message_count : 0;
}

// Declares the queue first, so purging a device with no queue yet creates an empty one instead of
// failing.
void MessageCourier::purge(const std::string& udid) {
  const std::string apiKey = apiKey_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!link_) {
    link_ = std::make_unique<Link>();
    link_->open(endpoint_);
  }
  link_->declare(apiKey, udid);
  amqp_queue_purge(link_->conn, kChannel, bytesOf(queueName(apiKey, udid)));
  link_->check("purge");
}

// Only records the push; nothing is delivered. The payload is stored and returned unchanged.
nlohmann::json MessageCourier::sendPush(const std::string& udid, nlohmann::json payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  pushes_.push_back({udid, payload});
  return payload;
}

// The type lands at custom.data.type, e.g. fetchPush("pending_message") gives
// {"aps":{"content-available":1},"custom":{"data":{"source":...,"type":"pending_message"}}}.
nlohmann::json MessageCourier::fetchPush(const std::string& type) {
  return {{"aps", {{"content-available", 1}}}, {"custom", {{"data", {{"source", "kel_vane"}, {"type", type}}}}}};
}

std::vector<SentPush> MessageCourier::sentPushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

void MessageCourier::clearPushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  pushes_.clear();
}

// Returns nullopt for routes it does not own so the caller can try its own. Bad JSON, a missing
// udid or messages, and broker failures become a 400 carrying the exception text.
std::optional<std::pair<int, nlohmann::json>> MessageCourier::control(const std::string& method,
                                                                      const std::string& path,
                                                                      const std::string& body) {
  const std::string route = method + " " + path;
  if (route == "GET /_control/pushes") {
    Json list = Json::array();
    for (const auto& p : sentPushes()) list.push_back({{"udid", p.udid}, {"payload", p.payload}});
    return std::make_pair(200, list);
  }
  if (route != "POST /_control/publish" && route != "POST /_control/push" && route != "POST /_control/deliver")
    return std::nullopt;
  try {
    const Json request = Json::parse(body);
    const std::string udid = request.at("udid").get<std::string>();
    if (route == "POST /_control/push") {
      sendPush(udid, request.at("payload"));
      return std::make_pair(200, Json{{"ok", true}});
    }
    std::vector<std::string> bodies;
    // String items are published as their text and other JSON values are serialized, so {"a":1}
    // and "{\"a\":1}" produce the same body.
    for (const auto& m : request.at("messages")) bodies.push_back(m.is_string() ? m.get<std::string>() : m.dump());
    publishBodies(udid, bodies);
    // The push is recorded only after publishBodies returned, once the broker has routed the
    // messages; a publish failure skips the push.
    if (route == "POST /_control/deliver") sendPush(udid, fetchPush(request.value("push_type", "new_message")));
    return std::make_pair(200, Json{{"ok", true}, {"published", bodies.size()}});
  } catch (const std::exception& e) {
    return std::make_pair(400, Json{{"error", e.what()}});
  }
}

}  // namespace kelvane::tools
