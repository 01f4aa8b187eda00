/*
 * Wraps rabbitmq-c and OpenSSL for one TLS connection to the broker, authenticated by a client
 * certificate held in memory. initialiseOnce runs before any OpenSSL use, from
 * TlsIdentity::fromPkcs12 and from the Connection constructor. A TlsIdentity owns the key,
 * certificate and chain parsed from a PKCS#12 bundle, and Connection::open installs them into the
 * context of a fresh TLS socket, sets up peer checking, connects, logs in and opens channel 1.
 * Each later request is one library call followed by a reply or status check, and any failure
 * clears open_, so later reads fail with "not connected" and close skips the closing requests.
 * read and wait then drive a manually acknowledged consumer.
 */
#include "messaging/Amqp.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/FileUtil.h"
#include "platform/PlatformInternal.h"

namespace kelvane::detail::amqp {

namespace {

// Every request uses this one channel, which open opens after login.
constexpr amqp_channel_t kChannel = 1;
// The channel and frame limits the login asks for.
constexpr int kChannelMax = 65535;
constexpr int kFrameMax = 131072;
// The reply timeout bounds the TLS handshake and each synchronous request; close lowers it to
// kCloseTimeout, so its two closing requests hold a silent broker about 4 s at most.
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kReplyTimeout{10, 0};
constexpr timeval kCloseTimeout{2, 0};
// A body over the caller's limit up to this size is read and discarded, frame by frame; a larger
// one is not read at all the first time it comes.
constexpr std::uint64_t kMaxDiscardedBody = 16u << 20;
// The pause after rejecting a huge body before the socket is half-closed.
constexpr auto kRejectGrace = std::chrono::milliseconds(500);

// Both entry points call this, so whichever comes first does the setup; concurrent first callers
// wait until it has finished.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL is set up once for the process, without its exit-time clean-up (the SDK's
    // threads may still be in a TLS exchange while the process exits).
    platform::initCrypto();
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Tells rabbitmq-c not to initialise OpenSSL itself, since that was done just above.
    amqp_set_initialize_ssl_library(0);
  });
}

// Takes the oldest error queued on this thread and clears the rest, so a stale one never colours a
// later message; an empty queue gives "unknown error".
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The view borrows the string's storage without copying, so the string must outlive the call it is
// passed to.
amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string describe(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // Only connection and channel closes carry a decoded reason that is read here.
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return "the broker closed the connection: " + std::to_string(m->reply_code) + " " + textOf(m->reply_text);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return "the broker closed the channel: " + std::to_string(m->reply_code) + " " + textOf(m->reply_text);
      }
      return "the broker answered with an unexpected method";
  }
  return "unknown reply";
}

// Adds the certificates of a PEM text to the context's trust store; false when it holds none.
bool addTrustedCertificates(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  int added = 0;
  // The loop ends at the first block that does not read as a certificate, which is normally the
  // end of the text.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  // The read that ends the loop leaves an error queued; it is dropped so no later opensslError
  // reports it.
  ERR_clear_error();
  // Counts only certificates the store took: a PEM text with two certificates gives 2 and true,
  // one with none gives false.
  return added > 0;
}

}  // namespace

// --- identity ------------------------------------------------------------------------

struct TlsIdentity::Parts {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  ~Parts() {
    X509_free(cert);
    EVP_PKEY_free(key);
    // Frees the chain's certificates and the stack itself; a null member is skipped.
    sk_X509_pop_free(chain, X509_free);
  }
};

// Defined here, where Parts is complete, as the unique_ptr to it requires.
TlsIdentity::~TlsIdentity() = default;

std::shared_ptr<const TlsIdentity> TlsIdentity::fromPkcs12(const Bytes& bundle, const std::string& password,
                                                           std::string& error) {
  initialiseOnce();
  // d2i advances its pointer, so a copy is passed and the bundle is left as it was.
  const unsigned char* p = bundle.data();
  std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bundle.size())),
                                                 PKCS12_free);
  if (!p12) {
    error = "the client certificate is not a PKCS#12 bundle: " + opensslError();
    return nullptr;
  }
  auto parts = std::make_unique<Parts>();
  bool ok = PKCS12_parse(p12.get(), password.c_str(), &parts->key, &parts->cert, &parts->chain) == 1;
  if (!ok) {
    // Bundles made with the older PKCS#12 ciphers (RC2, 3DES) need OpenSSL's legacy provider.
    ERR_clear_error();
    // Runs once per process, on the first failed parse. The default provider is loaded too,
    // because explicitly loading any provider stops OpenSSL from loading the default one on its
    // own.
    static const bool legacyLoaded = [] {
      OSSL_PROVIDER_load(nullptr, "default");
      return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
    }();
    if (legacyLoaded) {
      // A fresh Parts, so whatever the failed first parse left behind is freed rather than mixed
      // into the retry.
      parts = std::make_unique<Parts>();
      ok = PKCS12_parse(p12.get(), password.c_str(), &parts->key, &parts->cert, &parts->chain) == 1;
    }
  }
  // A bundle can open yet lack a key or a certificate; either gap is refused.
  if (!ok || !parts->cert || !parts->key) {
    error = "the client certificate does not open: " + opensslError();
    return nullptr;
  }
  // Built with new because the constructor is private, out of make_shared's reach.
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  identity->parts_ = std::move(parts);
  return identity;
}

std::string TlsIdentity::subject() const {
  char text[256] = "";
  X509_NAME_oneline(X509_get_subject_name(parts_->cert), text, sizeof text);
  return text;
}

// --- connection ----------------------------------------------------------------------

Connection::Connection() { initialiseOnce(); }

Connection::~Connection() { close(); }

// Reads the reply to the last synchronous request; a failure leaves the connection unusable until
// the next open.
bool Connection::check(const char* what, std::string& error) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  error = std::string(what) + ": " + describe(reply);
  open_ = false;  // a refused request closes the channel; the connection is given up
  return false;
}

bool Connection::open(const BrokerSettings& settings, const std::string& address, const TlsIdentity& identity,
                      std::string& error) {
  // An object can be reopened: any earlier connection is closed and freed first.
  close();
  state_ = amqp_new_connection();
  // Early failures leave state_ set and open_ false; the next close or the destructor frees it.
  if (!state_) {
    error = "out of memory";
    return false;
  }
  amqp_socket_t* socket = amqp_ssl_socket_new(state_);
  if (!socket) {
    error = "cannot create a TLS socket";
    return false;
  }
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  // The key must match the certificate, or the handshake could not prove the identity.
  if (SSL_CTX_use_certificate(ctx, identity.parts_->cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.parts_->key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    error = "the client certificate is not usable: " + opensslError();
    return false;
  }
  // The chain is sent during the handshake; add1 takes its own reference, so Parts keeps its
  // copies.
  for (int i = 0; identity.parts_->chain && i < sk_X509_num(identity.parts_->chain); ++i)
    SSL_CTX_add1_chain_cert(ctx, sk_X509_value(identity.parts_->chain, i));

  // The name is checked by OpenSSL against the broker's host, not against the address the
  // socket connects to.
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  if (settings.verifyPeer) {
    // The system's CAs, and the deployment's own on top of them.
    SSL_CTX_set_default_verify_paths(ctx);
    // The system paths can be missing; the errors that leaves are dropped.
    ERR_clear_error();
    // An empty PEM text means only the system CAs are trusted.
    if (!settings.caCertificatePem.empty() && !addTrustedCertificates(ctx, settings.caCertificatePem)) {
      error = "the broker CA " + settings.caCertificateFile + " holds no certificate";
      return false;
    }
    // The name is set on the context's verify parameters, so the broker's certificate is checked
    // against settings.host even when `address` is a bare IP.
    X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), settings.host.c_str(), settings.host.size());
    amqp_ssl_socket_set_verify_peer(socket, 1);
  } else {
    amqp_ssl_socket_set_verify_peer(socket, 0);
  }

  // Copies, because the library calls take non-const pointers.
  timeval connectTimeout = kConnectTimeout;
  timeval replyTimeout = kReplyTimeout;
  amqp_set_handshake_timeout(state_, &replyTimeout);
  amqp_set_rpc_timeout(state_, &replyTimeout);
  // A refused certificate surfaces here as a failed open.
  int rc = amqp_socket_open_noblock(socket, address.c_str(), settings.port, &connectTimeout);
  if (rc != AMQP_STATUS_OK) {
    error = "cannot connect to " + settings.host + " (" + address + ":" + std::to_string(settings.port) +
            "): " + amqp_error_string2(rc);
    // Clears the errors a failed handshake queued, so they do not leak into a later opensslError
    // on this thread.
    ERR_clear_error();
    return false;
  }
  // Asks for kHeartbeatSeconds; heartbeatSeconds later reports what was agreed.
  amqp_rpc_reply_t reply = amqp_login(state_, settings.virtualHost.c_str(), kChannelMax, kFrameMax, kHeartbeatSeconds,
                                      AMQP_SASL_METHOD_PLAIN, settings.user.c_str(), settings.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    error = "login to " + settings.host + " refused: " + describe(reply);
    ERR_clear_error();
    return false;
  }
  // Set only after login succeeded; a refused channel open turns it back off through check.
  open_ = true;
  amqp_channel_open(state_, kChannel);
  return check("channel", error);
}

bool Connection::declareExchange(const std::string& name, const std::string& type, std::string& error) {
  // Not passive, durable, not auto-deleted, not internal; redeclaring an existing exchange with
  // other settings is refused and fails the channel.
  amqp_exchange_declare(state_, kChannel, bytesOf(name), bytesOf(type), 0, 1, 0, 0, amqp_empty_table);
  return check("exchange declaration", error);
}

bool Connection::declareQueue(const std::string& name, std::string& error, std::uint32_t* messages) {
  // Not passive, durable, not exclusive, not auto-deleted.
  auto* ok = amqp_queue_declare(state_, kChannel, bytesOf(name), 0, 1, 0, 0, amqp_empty_table);
  if (!check("queue declaration", error)) return false;
  // With no declare-ok reply, `messages` is left untouched.
  if (messages && ok) *messages = ok->message_count;
  return true;
}

bool Connection::bindQueue(const std::string& queue, const std::string& exchange, const std::string& key,
                           std::string& error) {
  amqp_queue_bind(state_, kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(key), amqp_empty_table);
  return check("queue binding", error);
}

bool Connection::setPrefetch(std::uint16_t count, std::string& error) {
  // No byte limit; `count` caps the unacknowledged deliveries on this channel.
  amqp_basic_qos(state_, kChannel, 0, count, 0);
  return check("prefetch", error);
}

bool Connection::consume(const std::string& queue, std::string& consumerTag, std::string& error) {
  // An empty tag lets the broker choose one; no_ack 0 means each delivery waits for ack.
  auto* ok = amqp_basic_consume(state_, kChannel, bytesOf(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (!check("subscription", error)) return false;
  consumerTag = ok ? textOf(ok->consumer_tag) : std::string();
  return true;
}

bool Connection::cancel(const std::string& consumerTag, std::string& error) {
  amqp_basic_cancel(state_, kChannel, bytesOf(consumerTag));
  return check("cancel", error);
}

bool Connection::ack(std::uint64_t tag, bool multiple, std::string& error) {
  // An ack gets no reply, so only the send status can report a failure.
  int rc = amqp_basic_ack(state_, kChannel, tag, multiple ? 1 : 0);
  if (rc == AMQP_STATUS_OK) return true;
  error = std::string("acknowledgement: ") + amqp_error_string2(rc);
  open_ = false;
  return false;
}

bool Connection::publish(const std::string& exchange, const std::string& key, const std::string& body,
                         std::string& error) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = 2;  // persistent
  // Neither mandatory nor immediate: the broker drops a message no queue matches, and a true
  // result only means it was sent.
  int rc = amqp_basic_publish(state_, kChannel, bytesOf(exchange), bytesOf(key), 0, 0, &props, bytesOf(body));
  if (rc == AMQP_STATUS_OK) return true;
  error = std::string("publish: ") + amqp_error_string2(rc);
  open_ = false;
  return false;
}

ReadResult Connection::read(Delivery& out, std::chrono::milliseconds timeout, std::size_t maxBody,
                            const ReadLimits& limits, std::string& error) {
  using Clock = std::chrono::steady_clock;
  auto fail = [&](std::string why) {
    error = std::move(why);
    open_ = false;
    return ReadResult::Failed;
  };
  // A negative wait becomes a poll with no wait; 1500 ms gives {1 s, 500000 µs}.
  auto waitFor = [&](amqp_frame_t& frame, std::chrono::milliseconds wait) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(wait.count(), 0);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return amqp_simple_wait_frame_noblock(state_, &frame, &tv);
  };
  if (!open_) return fail("not connected");
  // Lets the library reuse the memory of frames already handled.
  amqp_maybe_release_buffers(state_);
  amqp_frame_t frame{};
  int rc = waitFor(frame, timeout);
  if (rc == AMQP_STATUS_TIMEOUT) return ReadResult::Timeout;
  if (rc != AMQP_STATUS_OK) return fail(std::string("connection lost: ") + amqp_error_string2(rc));
  // Heartbeats and stray content frames count as nothing arriving.
  if (frame.frame_type != AMQP_FRAME_METHOD) return ReadResult::Timeout;  // nothing to act on

  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD:
      break;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      return fail("the broker closed the channel: " + std::to_string(m->reply_code) + " " + textOf(m->reply_text));
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string why =
          "the broker closed the connection: " + std::to_string(m->reply_code) + " " + textOf(m->reply_text);
      amqp_connection_close_ok_t ok{};
      // Answers the broker's close with close-ok before giving up, as AMQP expects.
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      return fail(why);
    }
    case AMQP_BASIC_CANCEL_METHOD:
      return fail("the broker cancelled the subscription");
    default:
      return ReadResult::Timeout;  // acknowledgements of our own requests and the like
  }

  auto* deliver = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
  out.tag = deliver->delivery_tag;
  out.redelivered = deliver->redelivered != 0;
  // A reused Delivery must not keep the previous body or flags.
  out.oversized = false;
  out.body.clear();

  // The rest of the delivery comes in short waits, so that the owner's stop, the delivery's own
  // deadline and the window's end are each noticed at once, however slowly the peer sends.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  // The earlier of the window's end and the per-delivery limit: with 10 s per delivery and the
  // window ending in 3 s, the deadline is 3 s away.
  const auto deadline = std::min(limits.end, Clock::now() + limits.perDelivery);
  auto waitPart = [&](amqp_frame_t& part) -> std::optional<std::string> {
    for (;;) {
      if (limits.stop && limits.stop->load()) return std::string("stopped amid a delivery");
      const auto now = Clock::now();
      if (now >= deadline) return std::string("a delivery did not arrive in time");
      // The cast truncates, so 1 ms is added: 0.4 ms left waits 1 ms rather than 0 in a spin.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      // Waits in slices of at most 100 ms: 350 ms left gives waits of 100, 100, 100 and 51 ms.
      const int status = waitFor(part, std::min(kSlice, left));
      if (status == AMQP_STATUS_OK) return std::nullopt;
      if (status != AMQP_STATUS_TIMEOUT)
        return std::string("connection lost in a delivery: ") + amqp_error_string2(status);
    }
  };

  if (auto problem = waitPart(frame)) return fail(*problem);
  // The frame after a deliver method must be its header.
  if (frame.frame_type != AMQP_FRAME_HEADER) return fail("a delivery without its header");
  out.bodySize = frame.payload.properties.body_size;
  // With maxBody 1 MB: a 5 MB body is read and discarded, a 20 MB first delivery is rejected with
  // the connection dropped, and a 20 MB redelivery is read and discarded.
  out.oversized = out.bodySize > maxBody;
  if (out.bodySize > kMaxDiscardedBody && !out.redelivered) {
    // Not worth reading at all. The broker is asked to drop the message (a reject without
    // requeue) and given a moment to act on that before the connection goes with whatever of
    // the body is on its way. Should the broker give it again all the same, it is read and
    // thrown away like a smaller one, within the delivery's deadline.
    amqp_basic_reject(state_, kChannel, out.tag, 0);
    // The thread sleeps the full grace period, whatever `stop` says.
    std::this_thread::sleep_for(kRejectGrace);
    ::shutdown(amqp_get_sockfd(state_), SHUT_WR);
    return fail("a message of " + std::to_string(out.bodySize) + " bytes is over the limit of " +
                std::to_string(maxBody) + ": dropped with the connection");
  }
  // Reserves the announced size only for a body that is kept.
  if (!out.oversized) out.body.reserve(static_cast<std::size_t>(out.bodySize));
  std::uint64_t received = 0;
  // An empty body skips the loop and is returned as a delivery with no bytes.
  while (received < out.bodySize) {
    if (auto problem = waitPart(frame)) return fail(*problem);
    if (frame.frame_type != AMQP_FRAME_BODY) return fail("a delivery with a missing body");
    const auto& part = frame.payload.body_fragment;
    // Also keeps `received` from ever passing bodySize.
    if (part.len > out.bodySize - received) return fail("a delivery longer than announced");
    received += part.len;
    if (out.oversized) {
      amqp_maybe_release_buffers(state_);  // a discarded body costs one frame of memory, not its size
    } else {
      out.body.append(static_cast<const char*>(part.bytes), part.len);
    }
  }
  return ReadResult::Delivery;
}

WaitResult Connection::wait(int wakeFd, std::chrono::milliseconds timeout, std::string& error) {
  if (!open_ || !state_) {
    error = "not connected";
    return WaitResult::Failed;
  }
  // Frames already read into the library's buffers never show on the socket, so polling would wait
  // for data that is here.
  if (amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_)) return WaitResult::Readable;
  pollfd fds[2] = {{amqp_get_sockfd(state_), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // The wait is bounded to 0…24 h so it fits poll's int: -5 ms polls at once.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 24 * 3600 * 1000);
  // A wakeFd of -1 leaves only the socket polled.
  const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(ms));
  if (n < 0) {
    // A signal ends the wait as a timeout, so the caller just waits again.
    if (errno == EINTR) return WaitResult::Timeout;
    error = std::string("waiting for the broker: ") + std::strerror(errno);
    open_ = false;
    return WaitResult::Failed;
  }
  if (n == 0) return WaitResult::Timeout;
  // When both are ready, the wake wins over the socket.
  if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::Woken;
  // Data, or a closed or broken socket: the read that follows says which.
  return fds[0].revents ? WaitResult::Readable : WaitResult::Timeout;
}

// 0 before any open.
int Connection::heartbeatSeconds() const { return state_ ? amqp_get_heartbeat(state_) : 0; }

void Connection::close() {
  if (!state_) return;
  // After a failure the closing requests are skipped and the state is only freed.
  if (open_) {
    timeval shortWait = kCloseTimeout;
    // Each closing request waits at most kCloseTimeout; their results are ignored.
    amqp_set_rpc_timeout(state_, &shortWait);
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  // Frees the socket and the state whether or not the closes were answered.
  amqp_destroy_connection(state_);
  ERR_clear_error();
  state_ = nullptr;
  open_ = false;
}

}  // namespace kelvane::detail::amqp
