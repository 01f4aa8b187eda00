#pragma once

// A thin RAII wrapper of rabbitmq-c for the SDK's one use of it: one TLS connection with a
// client certificate held in memory, one channel, manually acknowledged consumption.
// A Connection is used by one thread at a time (rabbitmq-c is not thread-safe).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvane/Types.h"
#include "messaging/BrokerSettings.h"

struct amqp_connection_state_t_;

namespace kelvane::detail::amqp {

/// A client key and certificate (with any chain) taken out of a PKCS#12 bundle.
class TlsIdentity {
 public:
  /// Nothing, with the reason in `error`, when the bundle does not open with `password`.
  static std::shared_ptr<const TlsIdentity> fromPkcs12(const Bytes& bundle, const std::string& password,
                                                       std::string& error);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  /// The certificate's subject, for log lines.
  std::string subject() const;

 private:
  TlsIdentity() = default;
  friend class Connection;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

struct Delivery {
  std::uint64_t tag = 0;
  bool redelivered = false;
  std::string body;
  std::uint64_t bodySize = 0;  // as announced; larger than body when over the limit
  bool oversized = false;      // the body was over the limit and was not kept
};

enum class ReadResult { Delivery, Timeout, Failed };

/// What ended a wait for the broker (see Connection::wait).
enum class WaitResult { Readable, Woken, Timeout, Failed };

/// The heartbeat the consumer asks for, in seconds (the broker may ask for less). While the
/// connection is idle the broker sends one every half of it, and the consumer one at most
/// every whole: a connection that went dead (a suspended laptop, a dropped route) is noticed
/// within about two of them, and an idle listener wakes only for them.
inline constexpr int kHeartbeatSeconds = 30;

/// What bounds reading one delivery besides the broker's pace.
struct ReadLimits {
  /// Set when the reader's owner wants it to end: checked between waits while a delivery is read.
  const std::atomic<bool>* stop = nullptr;
  /// Nothing is read past this moment (the window's end).
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
  /// A delivery's frames (header and body) must all arrive within this time of its method.
  std::chrono::milliseconds perDelivery = std::chrono::seconds(10);
};

class Connection {
 public:
  Connection();
  ~Connection();  // closes (best effort) and frees
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// TLS connect to `address`:settings.port, log in and open channel 1.
  bool open(const BrokerSettings& settings, const std::string& address, const TlsIdentity& identity,
            std::string& error);
  bool isOpen() const { return open_; }

  bool declareExchange(const std::string& name, const std::string& type, std::string& error);
  /// A durable queue; `messages` gets the number of messages waiting in it.
  bool declareQueue(const std::string& name, std::string& error, std::uint32_t* messages = nullptr);
  bool bindQueue(const std::string& queue, const std::string& exchange, const std::string& key, std::string& error);
  bool setPrefetch(std::uint16_t count, std::string& error);
  /// Subscribes with manual acknowledgements; `consumerTag` gets the broker's tag.
  bool consume(const std::string& queue, std::string& consumerTag, std::string& error);
  bool cancel(const std::string& consumerTag, std::string& error);
  bool ack(std::uint64_t tag, bool multiple, std::string& error);
  /// A persistent message to `exchange` with `key`.
  bool publish(const std::string& exchange, const std::string& key, const std::string& body, std::string& error);

  /// Waits up to `timeout` for the next delivery. A body larger than `maxBody` is not kept (the
  /// delivery is marked oversized): up to 16 MB it is read and discarded a frame at a time; a
  /// larger one is rejected (not requeued) and the connection dropped without reading it, unless
  /// the broker gives it again (then it is discarded like a smaller one).
  /// A delivery whose frames do not all come within `limits` fails, and so does anything but a
  /// delivery or a timeout (the broker closing the channel or the connection, a broken socket).
  ReadResult read(Delivery& out, std::chrono::milliseconds timeout, std::size_t maxBody, const ReadLimits& limits,
                  std::string& error);

  /// Waits up to `timeout` until the broker has sent something (Readable: read() with no wait
  /// takes it) or `wakeFd` (an eventfd or pipe, -1 for none) becomes readable (Woken). Readable at
  /// once when frames are buffered already. Timeout means nothing came: a read() with no wait
  /// then sends a heartbeat that is due and notices heartbeats the broker missed.
  WaitResult wait(int wakeFd, std::chrono::milliseconds timeout, std::string& error);
  /// The heartbeat agreed with the broker, in seconds (0: none).
  int heartbeatSeconds() const;

  /// Closes the channel and the connection (with a short reply timeout) and frees the socket.
  void close();

 private:
  bool check(const char* what, std::string& error);
  amqp_connection_state_t_* state_ = nullptr;
  bool open_ = false;
};

}  // namespace kelvane::detail::amqp
