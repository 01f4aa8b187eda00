#pragma once

// A hostile broker for the consumer's tests: a TLS server on loopback (with the test broker's
// certificate, so the SDK verifies it like the real one) that speaks just enough AMQP 0-9-1 to
// let a consumer log in and subscribe, and then runs a script that sends what it likes: a
// header announcing a huge body, a body one byte at a time. One connection at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelvane::test {

class FakeAmqpPeer {
 public:
  /// Runs on the peer's thread once the client consumes; the connection ends when it returns
  /// and the client has closed (or the peer stops).
  using Script = std::function<void(FakeAmqpPeer&)>;

  FakeAmqpPeer(const std::string& certDir, Script script) : script_(std::move(script)) {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a client that hung up fails instead
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(ctx_.get(), (certDir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAmqpPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }  // accepted so far
  bool connected() const { return connected_; }      // one is open now
  bool rejected() const { return rejected_; }        // the client rejected a delivery
  std::uint64_t bodyBytesSent() const { return bodySent_; }

  // --- for the script ---
  /// A delivery's method and its header announcing `bodySize` bytes.
  bool deliver(std::uint64_t tag, std::uint64_t bodySize) {
    std::string args = shortString("ctag") + be(tag, 8) + std::string(1, '\0') + shortString("amq.direct") +
                       shortString("q");
    std::string header = be(60, 2) + be(0, 2) + be(bodySize, 8) + be(0, 2);
    return method(1, 60, 60, args) && frame(2, 1, header);
  }
  /// One body frame (written without copying, so that sending costs the test no memory).
  bool body(const char* bytes, std::size_t size) {
    const std::string head = std::string(1, '\x03') + be(1, 2) + be(size, 4);
    if (!write(head.data(), head.size()) || !write(bytes, size) || !write("\xCE", 1)) return false;
    bodySent_ += size;
    return true;
  }
  bool body(const std::string& bytes) { return body(bytes.data(), bytes.size()); }
  bool stopping() const { return stop_; }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  static std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  }
  static std::string shortString(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
  static std::string longString(const std::string& s) { return be(s.size(), 4) + s; }

  bool write(const char* bytes, std::size_t size) {
    return SSL_write(ssl_.get(), bytes, static_cast<int>(size)) == static_cast<int>(size);
  }
  bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
  bool frame(int type, int channel, const std::string& payload) {
    return write(std::string(1, static_cast<char>(type)) + be(static_cast<std::uint64_t>(channel), 2) +
                 be(payload.size(), 4) + payload + std::string(1, '\xCE'));
  }
  bool method(int channel, int classId, int methodId, const std::string& args) {
    return frame(1, channel,
                 be(static_cast<std::uint64_t>(classId), 2) + be(static_cast<std::uint64_t>(methodId), 2) + args);
  }
  // Reads exactly n bytes; false when the client is gone or the peer stops.
  bool read(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      if (stop_) return false;
      const int r = SSL_read(ssl_.get(), &out[got], static_cast<int>(n - got));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return false;
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      timeval sendTv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTv, sizeof sendTv);
      ssl_.reset(SSL_new(ctx_.get()));
      SSL_set_fd(ssl_.get(), fd);
      connected_ = true;
      if (SSL_accept(ssl_.get()) == 1) converse();
      connected_ = false;
      ssl_.reset();
      ::close(fd);
    }
  }

  void converse() {
    std::string data;
    if (!read(data, 8)) return;  // "AMQP" 0 0 9 1
    if (!method(0, 10, 10, std::string("\0\x09", 2) + be(0, 4) + longString("PLAIN") + longString("en_US"))) return;
    bool scripted = false;
    for (;;) {
      std::string head, payload, end;
      if (!read(head, 7)) return;
      const std::size_t size = (static_cast<std::size_t>(static_cast<unsigned char>(head[3])) << 24) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(head[4])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(head[5])) << 8) |
                               static_cast<unsigned char>(head[6]);
      if (size > 1 << 20 || !read(payload, size) || !read(end, 1)) return;
      if (head[0] != 1 || payload.size() < 4) continue;
      const int channel = (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      const int id = (static_cast<unsigned char>(payload[0]) << 24) | (static_cast<unsigned char>(payload[1]) << 16) |
                     (static_cast<unsigned char>(payload[2]) << 8) | static_cast<unsigned char>(payload[3]);
      bool ok = true;
      switch (id) {
        case (10 << 16) | 11:  // start-ok
          ok = method(0, 10, 30, be(0, 2) + be(131072, 4) + be(0, 2));
          break;
        case (10 << 16) | 40:  // connection.open
          ok = method(0, 10, 41, shortString(""));
          break;
        case (20 << 16) | 10:  // channel.open
          ok = method(channel, 20, 11, longString(""));
          break;
        case (60 << 16) | 10:  // qos
          ok = method(channel, 60, 11, "");
          break;
        case (50 << 16) | 10:  // queue.declare
          ok = method(channel, 50, 11, shortString("q") + be(0, 4) + be(0, 4));
          break;
        case (50 << 16) | 20:  // queue.bind
          ok = method(channel, 50, 21, "");
          break;
        case (60 << 16) | 20:  // consume
          ok = method(channel, 60, 21, shortString("ctag"));
          if (ok && !scripted) {
            scripted = true;
            script_(*this);
          }
          break;
        case (60 << 16) | 30:  // cancel
          ok = method(channel, 60, 31, shortString("ctag"));
          break;
        case (60 << 16) | 90:  // reject
          rejected_ = true;
          break;
        case (20 << 16) | 40:  // channel.close
          ok = method(channel, 20, 41, "");
          break;
        case (10 << 16) | 50:  // connection.close
          method(0, 10, 51, "");
          return;
        default:
          break;
      }
      if (!ok) return;
    }
  }

  Script script_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, connected_{false}, rejected_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> bodySent_{0};
};

}  // namespace kelvane::test
