// A broker that misbehaves on purpose: huge announced bodies and bodies that trickle in cost
// neither memory nor a thread past the window.

#include <atomic>
#include <cstddef>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_TEST_SANITIZED_HEAP 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's own count
#endif

#include "FakeAmqpPeer.h"
#include "MessagingFixture.h"
#include "messaging/Amqp.h"
#include "messaging/BrokerSettings.h"
#include "messaging/ConsumerWindow.h"

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The most heap memory the process gains while this lives, in bytes. A sanitizer's process keeps
// shadow memory and freed blocks aside, so its peak says little there: its allocator's live
// bytes are sampled instead, every millisecond, long enough to see any body held whole.
class HeapGrowth {
 public:
  HeapGrowth() : start_(current()), peak_(start_) {
#ifdef KELVANE_TEST_SANITIZED_HEAP
    sampler_ = std::thread([this] {
      while (!done_) {
        const auto now = current();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
#endif
  }
  ~HeapGrowth() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::int64_t bytes() {
#ifndef KELVANE_TEST_SANITIZED_HEAP
    peak_ = current();
#endif
    return static_cast<std::int64_t>(peak_.load()) - static_cast<std::int64_t>(start_);
  }

 private:
  static std::uint64_t current() {
#ifdef KELVANE_TEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream status("/proc/self/status");  // the kernel's high-water mark of the process
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
#endif
  }
  const std::uint64_t start_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// Sends a body one byte every half second until the client goes or `limit` bytes went.
void trickle(FakeAmqpPeer& peer, int limit) {
  for (int i = 0; i < limit && !peer.stopping(); ++i) {
    if (!peer.body("x")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

class HostilePeerTest : public MessagingTest {
 protected:
  std::string certDir() const { return std::string(kBrokerDir) + "/certs"; }
  void useFakeBroker(const FakeAmqpPeer& peer) { writeConfig({{"brokerPort", std::to_string(peer.port())}}); }
};

}  // namespace

TEST_F(HostilePeerTest, ABodyOverTheLimitCostsNoMemoryAndAHugeOneIsNotRead) {
  registerDevice();
  struct Case {
    std::uint64_t announced, sent;
    bool dropsConnection;  // rejected unread; otherwise read, thrown away and acknowledged
  } cases[] = {
      {12u << 20, 12u << 20, false},
      {48u << 20, 48u << 20, true},
      {std::uint64_t(1) << 40, 48u << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    FakeAmqpPeer peer(certDir(), [&](FakeAmqpPeer& p) {
      if (!p.deliver(1, c.announced)) return;
      const std::string chunk(131064, 'x');
      while (p.bodyBytesSent() < c.sent &&
             p.body(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), c.sent - p.bodyBytesSent())))) {
      }
    });
    useFakeBroker(peer);
    HeapGrowth heap;
    const auto failures = connectionFailures();
    startWindow(nullptr);
    if (c.dropsConnection) {
      ASSERT_TRUE(waitFor([&] { return connectionFailures() > failures && !peer.connected(); }, 20s));
      EXPECT_TRUE(env.console->contains("bytes is over the limit of"));
      EXPECT_TRUE(waitFor([&] { return peer.rejected(); }, 5s)) << "the message would come back for ever";
      EXPECT_LT(peer.bodyBytesSent(), c.sent / 2) << "the body was read";
      // The connection is tried again after the recovery delay, as any lost connection is.
      env.clock->advance(4s);
      env.pumpMain();
      EXPECT_TRUE(waitFor([&] { return peer.connections() == 2; }, 10s));
    } else {
      ASSERT_TRUE(waitFor([&] { return env.console->contains("dropped a message of " + std::to_string(c.sent)); }));
      EXPECT_EQ(connectionFailures(), failures);
    }
    EXPECT_LT(heap.bytes(), std::int64_t(6) << 20);
    passWindow();
    ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  }
}

TEST_F(HostilePeerTest, ABodyThatTricklesInEndsWithTheWindowOrItsDeadline) {
  registerDevice();
  struct Case {
    const char* name;
    bool closeWindow;
    std::chrono::milliseconds endsWithin;
    const char* line;  // logged, if anything
  } cases[] = {
      {"the window closes", true, 3s, nullptr},
      {"the delivery's deadline passes", false, 14s, "a delivery did not arrive in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAmqpPeer peer(certDir(), [](FakeAmqpPeer& p) {
      if (p.deliver(1, 100)) trickle(p, 100);
    });
    useFakeBroker(peer);
    startWindow(nullptr);
    ASSERT_TRUE(waitFor([&] { return peer.bodyBytesSent() >= 2; }, 20s));
    if (c.closeWindow) {
      passWindow();
      EXPECT_TRUE(detail::waitForMessagingIdle(c.endsWithin)) << "the thread outlived its window";
    } else {
      EXPECT_TRUE(waitFor([&] { return env.console->contains(c.line); }, c.endsWithin));
      passWindow();
      ASSERT_TRUE(detail::waitForMessagingIdle(20s));
    }
    EXPECT_TRUE(waitFor([&] { return !peer.connected(); }, 3s)) << "the connection outlived its window";
    EXPECT_EQ(received->count(), 0u);
  }
}

// However late its close comes (a stalled main thread), a window's connection ends at its limit.
TEST_F(HostilePeerTest, AWindowNeverClosedEndsAtItsLimit) {
  FakeAmqpPeer peer(certDir(), [](FakeAmqpPeer&) {});  // consumes, and nothing comes
  useFakeBroker(peer);
  std::string error;
  auto settings = detail::brokerSettings("127.0.0.1", &error);
  ASSERT_TRUE(settings) << error;
  auto identity =
      detail::amqp::TlsIdentity::fromPkcs12(settings->clientCertificate, settings->clientCertificatePassword, error);
  ASSERT_TRUE(identity) << error;
  detail::WindowCallbacks callbacks;
  callbacks.deliver = [](const std::vector<detail::amqp::Delivery>& d) { return d.size(); };
  auto window = std::make_shared<detail::ConsumerWindow>(*settings, identity, callbacks, 1500ms);
  window->subscribe("q", "k");
  std::atomic<bool> ended{false};
  std::thread thread([&] {
    window->run();
    ended = true;
  });
  ASSERT_TRUE(waitFor([&] { return peer.connected(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s));
  thread.join();
  EXPECT_TRUE(waitFor([&] { return !peer.connected(); }, 3s));
  EXPECT_TRUE(env.console->contains("the window outlived its limit"));
}
