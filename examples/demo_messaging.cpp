// The road of a message: the backend publishes a push message, an inbox message and a popup
// message to this device's queue on the message broker and sends a "new_message" push; the
// app hands the push to the SDK, which opens a ten-second window, receives the three and acts
// on each. The backend's /_control/ routes stand in for the backend's own publishing and push
// service.

#include <httplib.h>
#include <kelvane/Kelvane.h>

// The SDK's internals, which the demo looks at to show what happened behind the facade.
#include "store/KelvaneNotificationsController.h"
#include <kelvane/KelvanePopupManager.h>
#include <kelvane/KelvanePopupViewController.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include "demo_support.h"

namespace kelvane_demo {

using namespace kelvane;
using namespace std::chrono_literals;

namespace {


std::string describe(const Dictionary& m) {
  return "\"" + m.value("content_title", std::string("?")) + "\" (" + m.value("message_type", std::string("?")) + ")";
}

class Watcher : public KelvaneMessageQueueControllerDelegate {
 public:
  void receivedNotification(const Dictionary& m) override { say("  received over the message queue: " + describe(m)); }
};

// The backend's control routes, over HTTPS with the demo's CA.
Dictionary backendCall(const std::string& serverUrl, const std::string& ca, const std::string& method,
                       const std::string& path, const Dictionary& body = nullptr) {
  httplib::Client client(serverUrl.substr(0, serverUrl.find('/', 8)));
  client.set_ca_cert_path(ca.c_str());
  auto answer = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  if (!answer || answer->status != 200) return nullptr;
  return Dictionary::parse(answer->body, nullptr, false);
}

}  // namespace

void showLocalNotification(const platform::LocalNotification& n) {
  say("  notification shown: \"" + n.alertBody + "\"");
  KelvaneSDK::sharedInstance().didReceiveLocalNotification(*platform::Platform::current().application, n);
}

void runMessagingDemo(const std::string& caFile) {
  say("== Messages from the backend");
  const std::string serverUrl = KelvaneHttpClient::sharedHTTPClient().baseURL();
  KelvaneSDK& sdk = KelvaneSDK::sharedInstance();
  const std::string udid = sdk.getUniqueDeviceId().value_or("");
  auto watcher = std::make_shared<Watcher>();
  sdk.getMessageQueueController().setDelegate(watcher);
  const auto inboxBefore = KelvaneNotificationsController::getNotifications().size();
  std::atomic<int> inboxUpdates{0};
  auto& center = *platform::Platform::current().notificationCenter;
  auto token = center.addObserver("kInboxUpdated", [&](const std::string&, const Dictionary&) { ++inboxUpdates; });

  auto message = [](const char* id, const char* type, const char* title, const char* text) {
    return Dictionary{{"id", id},           {"message_type", type},         {"trigger_type", nullptr},
                      {"contact_id", nullptr}, {"action_tap_perform", "open_app"}, {"action_tap_url", nullptr},
                      {"content_title", title}, {"content_text", text}};
  };
  Dictionary deliver = {{"udid", udid},
                        {"push_type", "new_message"},
                        {"messages",
                         {message("2001", "push", "Your parcel is on its way", "It is 50% of the way to you"),
                          message("2002", "inbox", "Weekly digest", "Five new running shoes this week"),
                          message("2003", "popup", "Enjoying the app?", "Tell us what you think")}}};
  if (backendCall(serverUrl, caFile, "POST", "/_control/deliver", deliver).is_null()) {
    say("  the backend could not publish (is the broker running?)");
    return;
  }
  say("  the backend published 3 messages to queue demo-api-key." + udid + " and sent a \"new_message\" push");
  Dictionary pushes = backendCall(serverUrl, caFile, "GET", "/_control/pushes");
  if (!pushes.is_array() || pushes.empty()) {
    say("  no push was sent");
    return;
  }
  const Dictionary push = pushes.back()["payload"];

  // The platform hands the push to the app, which forwards it to the SDK on the main thread.
  std::atomic<bool> done{false};
  auto& main = *platform::Platform::current().mainThread;
  main.post([&] {
    sdk.didReceiveRemoteNotification(*platform::Platform::current().application, push,
                                     [&](platform::BackgroundFetchResult) { done = true; });
  });
  say("  push handed to the SDK; the message window stays open for ten seconds");
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(100ms);
  center.removeObserver(token);
  std::this_thread::sleep_for(200ms);  // the last main-thread work (alerts, popups) runs

  say("  window closed; fetch completion called: " + std::string(done ? "yes" : "no"));
  const auto inbox = KelvaneNotificationsController::getNotifications();
  const auto updates = inboxUpdates.load();
  say("  inbox now holds " + std::to_string(inbox.size()) + (inbox.size() == 1 ? " message (" : " messages (") +
      std::to_string(inbox.size() - inboxBefore) + " new, announced " + std::to_string(updates) +
      (updates == 1 ? " time)" : " times)"));
  auto& popups = KelvanePopupManager::sharedManager();
  const Dictionary popup =
      popups.currentPopupViewController() ? popups.currentPopupViewController()->payload() : popups.payloadDictionary();
  if (!popup.is_null()) say("  popup shown by the popup manager: " + describe(popup));
  say("  the inbox, newest first:");
  for (auto& m : inbox)
    say("    " + std::string(m.is_read() ? "   " : "(*)") + " #" + m.notification_id().value_or("?") + " " +
        m.content_title().value_or(""));
}

}  // namespace kelvane_demo
