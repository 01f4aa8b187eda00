#pragma once

// A test process with the SDK installed, the reference backend on loopback and the shared
// test broker (started by the "broker" ctest fixture) reachable as "message.127.0.0.1".

#include <fstream>
#include <map>
#include <sstream>

#include "../api/ApiFixture.h"
#include "core/Identity.h"
#include "kelvane/KelvaneMessageQueueController.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/sys/ui/Window.h"
#include "store/KelvaneStoreController.h"
#include "messaging/MessagingInternal.h"
#include "reference_backend/MessageCourier.h"

namespace kelvane::test {

using namespace std::chrono_literals;

/// Keeps every message the consumer reports.
class ReceivedMessages : public KelvaneMessageQueueControllerDelegate {
 public:
  void receivedNotification(const Dictionary& message) override {
    std::function<void(const Dictionary&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
      hook = hook_;
    }
    if (hook) hook(message);
  }
  std::vector<Dictionary> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  /// Runs on the connection thread for each message, after it was recorded.
  void setHook(std::function<void(const Dictionary&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Dictionary> messages_;
  std::function<void(const Dictionary&)> hook_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MessagingTest : public ApiTest {
 protected:
  static constexpr const char* kBrokerDir = KELVANE_TEST_BROKER_DIR;

  void SetUp() override {
    ApiTest::SetUp();
    env.hostResolver->add("message.127.0.0.1", "127.0.0.1");
    backend.messages().setBroker(tools::BrokerEndpoint::fromTestBrokerDir(kBrokerDir));
    writeConfig({});  // the broker is verified with the test CA
    KelvaneSDK::sharedInstance();
    queue().setDelegate(received);
  }

  void TearDown() override {
    queue().closeConnection();
    EXPECT_TRUE(detail::waitForMessagingIdle(30s)) << "a connection thread is still running";
    EXPECT_TRUE(waitForHttpIdle());  // (delivery tags) before the backend goes away
  }

  KelvaneMessageQueueController& queue() { return KelvaneMessageQueueController::sharedInstance(); }
  /// Opens a window (or joins the open one) the way the facade does: its messages other than
  /// inbox messages go to the facade's sink.
  void startWindow(KelvaneMessageQueueController::FetchCompletion completion) {
    KelvaneSDK::sharedInstance().startMessageQueueControllerWithFetchCompletionHandler(std::move(completion));
  }

  /// Registers the device and waits for its queue to be declared.
  void registerDevice() {
    const auto before = detail::messagingCounters().queueDeclarations;
    registerNow();
    ASSERT_TRUE(env.pumpUntil([&] { return detail::messagingCounters().queueDeclarations > before; }, 20s))
        << "the queue was not declared";
  }
  std::string udid() { return kelvaneappstorage::sharedInstance().udidString().value_or(""); }
  std::string contact() { return kelvanecurrentcontact::sharedInstance().unique_contact_id().value_or(""); }

  void publish(const Dictionary& message) { backend.messages().publish(udid(), message); }
  void publishBodies(const std::vector<std::string>& bodies) { backend.messages().publishBodies(udid(), bodies); }
  std::uint32_t waiting() { return backend.messages().queueDepth(udid()); }

  /// The 10 seconds of a window pass on the fake clock.
  void passWindow() {
    env.clock->advance(10s);
    env.pumpMain();
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return env.pumpUntil(done, timeout);
  }
  std::size_t stored(const std::string& id) {
    return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate(
        StorePredicate::equal("notification_id", id));
  }

  std::string testCa() const { return std::string(kBrokerDir) + "/certs/ca.pem"; }

  /// Rewrites "KelvaneConfig.plist" with extra keys: text, booleans as "true"/"false", or a
  /// value's XML as it is ("<integer>1</integer>"). "brokerCACertificate" is the test CA unless
  /// given; given as "" it is left out.
  void writeConfig(std::map<std::string, std::string> extra) {
    if (!extra.count("brokerCACertificate")) extra["brokerCACertificate"] = testCa();
    if (extra["brokerCACertificate"].empty()) extra.erase("brokerCACertificate");
    std::ofstream out(env.bundleDir / "KelvaneConfig.plist");
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>serverUrl</key><string>" << backend.baseUrl() << "</string><key>apiKey</key><string>" << kApiKey
        << "</string>";
    for (const auto& [key, value] : extra) {
      out << "<key>" << key << "</key>";
      if (value == "true" || value == "false") {
        out << "<" << value << "/>";
      } else if (!value.empty() && value[0] == '<') {
        out << value;
      } else {
        out << "<string>" << value << "</string>";
      }
    }
    out << "</dict></plist>\n";
  }

  /// An immediate message of `type` with the keys every message carries.
  static Dictionary message(const std::string& id, const std::string& type, Dictionary extra = Dictionary::object()) {
    Dictionary m = {{"id", id},
                    {"message_type", type},
                    {"trigger_type", nullptr},
                    {"contact_id", nullptr},
                    {"action_tap_perform", "open_app"},
                    {"action_tap_url", nullptr},
                    {"content_title", "Title " + id},
                    {"content_text", "Text " + id}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }

  /// The payload the popup manager is showing as a card or a dialog, if any.
  static std::vector<Dictionary> popupsPresented() {
    auto& manager = KelvanePopupManager::sharedManager();
    if (auto card = manager.currentPopupViewController()) return {card->payload()};
    Dictionary payload = manager.payloadDictionary();
    if (payload.is_null()) return {};
    return {payload};
  }
  /// Puts a view controller on screen.
  void showScreen() {
    auto w = std::make_shared<platform::Window>();
    w->setRootViewController(std::make_shared<platform::ViewController>());
    env.windows->setWindows({w}, w);
  }
  std::size_t logLines(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& line : env.console->lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  /// Every console line, for a failure's message.
  std::string consoleText() const {
    std::string all;
    for (const auto& line : env.console->lines()) all += line + "\n";
    return all;
  }
  std::size_t connectionFailures() const { return logLines("Message queue connection failed"); }

  std::shared_ptr<ReceivedMessages> received = std::make_shared<ReceivedMessages>();
};

}  // namespace kelvane::test
