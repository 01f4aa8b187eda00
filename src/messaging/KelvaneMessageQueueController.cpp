#include "kelvane/KelvaneMessageQueueController.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/Config.h"
#include "kelvane/Identity.h"
#include "kelvane/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneStoreController.h"
#include "messaging/Amqp.h"
#include "messaging/BrokerSettings.h"
#include "messaging/ConsumerWindow.h"
#include "messaging/DeliveryDecoder.h"
#include "messaging/MessagingInternal.h"

namespace kelvane {

using platform::Platform;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(10000);
constexpr const char* kInboxUpdated = "kInboxUpdated";
constexpr std::size_t kRecentIds = 4096;

void log(const std::string& line) { Platform::current().console->log(line); }

// Never destroyed: connection threads may still present a popup while the process exits.
std::mutex& gPopupMutex = *new std::mutex();
std::function<void(const Dictionary&)>& gPopupPresenter = *new std::function<void(const Dictionary&)>();

// The parsed client identity, kept while the configured bundle stays the same.
std::shared_ptr<const detail::amqp::TlsIdentity> identityFor(const detail::BrokerSettings& s, std::string& error) {
  // Never destroyed: a connection thread may still use them while the process exits.
  static auto& mutex = *new std::mutex();
  static auto& lastBundle = *new Bytes();
  static auto& lastPassword = *new std::string();
  static auto& last = *new std::shared_ptr<const detail::amqp::TlsIdentity>();
  std::lock_guard<std::mutex> lock(mutex);
  if (last && lastBundle == s.clientCertificate && lastPassword == s.clientCertificatePassword) return last;
  auto identity = detail::amqp::TlsIdentity::fromPkcs12(s.clientCertificate, s.clientCertificatePassword, error);
  if (identity) {
    lastBundle = s.clientCertificate;
    lastPassword = s.clientCertificatePassword;
    last = identity;
  }
  return identity;
}

// Settings and identity for a connection to the broker of `serverHost`; nothing (logged)
// when they cannot be made.
std::optional<std::pair<detail::BrokerSettings, std::shared_ptr<const detail::amqp::TlsIdentity>>> connectionSetup(
    const std::string& serverHost) {
  std::string problem;
  auto settings = detail::brokerSettings(serverHost, &problem);
  if (!settings) {
    log("Message queue: " + problem);
    return std::nullopt;
  }
  auto identity = identityFor(*settings, problem);
  if (!identity) {
    log("Message queue: " + problem);
    return std::nullopt;
  }
  return std::make_pair(std::move(*settings), std::move(identity));
}

std::string serverHost() { return detail::hostOfUrl(detail::configString("serverUrl").value_or("")).value_or(""); }

}  // namespace

namespace detail {
void setPopupPresenter(std::function<void(const Dictionary&)> presenter) {
  std::lock_guard<std::mutex> lock(gPopupMutex);
  gPopupPresenter = std::move(presenter);
}
}  // namespace detail

struct KelvaneMessageQueueController::Impl {
  mutable std::mutex mutex;
  bool isClosingConnection = false;
  std::optional<std::string> apiKey;
  std::string hostString;
  std::shared_ptr<detail::ConsumerWindow> window;  // the open window's connection, or nothing
  std::vector<FetchCompletion> completions;        // called when the pending close runs
  std::weak_ptr<KelvaneMessageQueueControllerDelegate> delegate;
  std::atomic<int> startCount{0};
  std::atomic<bool> inboxChanged{false};
  // Ids of messages acted on lately, to recognise a redelivery of one whose acknowledgement
  // was lost with its connection.
  std::mutex recentMutex;
  std::deque<std::string> recentOrder;
  std::unordered_set<std::string> recent;

  bool seenLately(const std::string& id) {
    std::lock_guard<std::mutex> lock(recentMutex);
    return recent.count(id) > 0;
  }
  void remember(const std::string& id) {
    std::lock_guard<std::mutex> lock(recentMutex);
    if (!recent.insert(id).second) return;
    recentOrder.push_back(id);
    if (recentOrder.size() > kRecentIds) {
      recent.erase(recentOrder.front());
      recentOrder.pop_front();
    }
  }

  detail::DeliveryOutcome act(const Dictionary& message, bool redelivered, bool batched);
  detail::DeliveryOutcome deliver(const detail::amqp::Delivery& delivery);
  void inboxFlushed() {
    if (inboxChanged.exchange(false)) Platform::current().notificationCenter->post(kInboxUpdated);
  }
};

static std::atomic<int> gCreateQueueCount{0};

KelvaneMessageQueueController& KelvaneMessageQueueController::sharedInstance() {
  static auto* instance = new KelvaneMessageQueueController();
  return *instance;
}

KelvaneMessageQueueController::KelvaneMessageQueueController() : impl_(std::make_unique<Impl>()) {
  impl_->hostString = serverHost();
  Platform::current().notificationCenter->addObserver(
      platform::kApplicationWillResignActive, [this](const std::string&, const Dictionary&) { closeConnection(); });
}

std::string KelvaneMessageQueueController::apiKeyString() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->apiKey) {
    auto key = detail::configString("apiKey");
    if (!key) return std::string();
    impl_->apiKey = key;
  }
  return *impl_->apiKey;
}

bool KelvaneMessageQueueController::isClosingConnection() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->isClosingConnection;
}

void KelvaneMessageQueueController::setDelegate(std::weak_ptr<KelvaneMessageQueueControllerDelegate> d) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->delegate = std::move(d);
}

std::shared_ptr<KelvaneMessageQueueControllerDelegate> KelvaneMessageQueueController::delegate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->delegate.lock();
}

int KelvaneMessageQueueController::createQueueCount() const { return gCreateQueueCount.load(); }
int KelvaneMessageQueueController::startCount() const { return impl_->startCount.load(); }

// --- queue declaration -------------------------------------------------------------------

void KelvaneMessageQueueController::createQueue() {
  ++gCreateQueueCount;
  auto udid = kelvaneappstorage::sharedInstance().udidString();
  if (!udid || udid->empty()) return;
  detail::messagingThreadStarted();
  // A short connection on a thread of its own: a broker that is slow to answer holds up no
  // queue of the SDK's.
  std::thread([udid = *udid] {
    try {
      // A broker whose name does not resolve is not worth the certificate work.
      const std::string host = serverHost();
      if (auto settings = detail::brokerSettings(host, nullptr);
          settings && !Platform::current().hostResolver->addressForHost(settings->host)) {
        log("Message queue: cannot resolve " + settings->host);
        detail::messagingThreadEnded();
        return;
      }
      auto setup = connectionSetup(host);
      auto apiKey = detail::configString("apiKey");
      if (setup && apiKey) {
        auto& [settings, identity] = *setup;
        std::string error;
        auto address = Platform::current().hostResolver->addressForHost(settings.host);
        detail::amqp::Connection connection;
        const std::string queue = detail::brokerQueueName(*apiKey, udid);
        if (!address) {
          log("Message queue: cannot resolve " + settings.host);
        } else if (!connection.open(settings, *address, *identity, error) ||
                   !connection.declareExchange(detail::kBrokerExchange, detail::kBrokerExchangeType, error) ||
                   !connection.declareQueue(queue, error) ||
                   !connection.bindQueue(queue, detail::kBrokerExchange, detail::brokerRoutingKey(*apiKey, udid),
                                         error)) {
          log("Message queue: cannot declare the queue " + queue + ": " + error);
        } else {
          ++detail::liveCounters().queueDeclarations;
        }
        connection.close();
      }
    } catch (const std::exception& e) {
      log(std::string("Message queue: queue declaration stopped: ") + e.what());
    } catch (...) {
      log("Message queue: queue declaration stopped");
    }
    detail::messagingThreadEnded();
  }).detach();
}

// --- windows -------------------------------------------------------------------------------

void KelvaneMessageQueueController::startMessageQueueControllerWithFetchCompletionHandler(
    FetchCompletion completion) {
  ++impl_->startCount;
  auto udid = kelvaneappstorage::sharedInstance().udidString();
  const std::string apiKey = apiKeyString();
  std::shared_ptr<detail::ConsumerWindow> window;
  bool opened = false, scheduleClose = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    window = impl_->window;
  }
  if (!window) {
    if (auto setup = connectionSetup(impl_->hostString)) {
      Impl* impl = impl_.get();
      detail::WindowCallbacks callbacks;
      callbacks.deliver = [impl](const detail::amqp::Delivery& d) { return impl->deliver(d); };
      callbacks.flushed = [impl] { impl->inboxFlushed(); };
      window = std::make_shared<detail::ConsumerWindow>(std::move(setup->first), std::move(setup->second),
                                                        std::move(callbacks));
      opened = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (opened) impl_->window = window;
    if (completion) impl_->completions.push_back(std::move(completion));
    if (!impl_->isClosingConnection) impl_->isClosingConnection = scheduleClose = true;
  }
  if (opened) window->start();
  if (window && udid && !udid->empty() && !apiKey.empty())
    window->subscribe(detail::brokerQueueName(apiKey, *udid), detail::brokerRoutingKey(apiKey, *udid));
  if (scheduleClose) {
    Platform::current().mainThread->postAfter(kWindow, [this] {
      std::vector<FetchCompletion> completions;
      {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->isClosingConnection = false;
        completions.swap(impl_->completions);
      }
      closeConnection();
      for (auto& c : completions) {
        try {
          c(BackgroundFetchResult::NewData);
        } catch (...) {
          log("Message queue: a fetch-completion handler threw");
        }
      }
    });
  }
}

void KelvaneMessageQueueController::closeConnection() {
  std::shared_ptr<detail::ConsumerWindow> window;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    window.swap(impl_->window);
  }
  if (window) window->close();
}

// --- messages ------------------------------------------------------------------------------

detail::DeliveryOutcome KelvaneMessageQueueController::Impl::deliver(const detail::amqp::Delivery& delivery) {
  if (delivery.oversized) {
    log("Message queue: dropped a message of " + std::to_string(delivery.bodySize) + " bytes (over the limit)");
    return detail::DeliveryOutcome::Done;
  }
  std::string problem;
  auto message = detail::decodeDeliveryBody(delivery.body, &problem);
  if (!message) {
    log("Message queue: dropped a delivery: " + problem);
    return detail::DeliveryOutcome::Done;
  }
  std::shared_ptr<KelvaneMessageQueueControllerDelegate> observer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    observer = delegate.lock();
  }
  if (observer) {
    try {
      observer->receivedNotification(*message);
    } catch (...) {
      log("Message queue: the delegate threw");
    }
  }
  try {
    return act(*message, delivery.redelivered, true);
  } catch (const std::exception& e) {
    log(std::string("Message queue: dropped a message that failed: ") + e.what());
  } catch (...) {
    log("Message queue: dropped a message that failed");
  }
  return detail::DeliveryOutcome::Done;
}

void KelvaneMessageQueueController::processNotification(const Dictionary& message) {
  impl_->act(message, false, false);
}

detail::DeliveryOutcome KelvaneMessageQueueController::Impl::act(const Dictionary& message, bool redelivered,
                                                                bool batched) {
  using detail::DeliveryOutcome;
  const Platform& p = Platform::current();
  const auto current = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  if (auto it = message.find("contact_id"); it != message.end() && !it->is_null()) {
    // A message that names the device's own current contact is not acted on here; one that
    // names another contact, or none, goes on.
    if (current && detail::messageText(*it) == *current) return DeliveryOutcome::Done;
  }
  if (auto problem = detail::messageProblem(message)) {
    log("Message queue: dropped a message: " + *problem);
    return DeliveryOutcome::Done;
  }
  const std::string id = detail::messageText(message.at("id"));
  auto& store = KelvaneStoreController::sharedInstance();
  if (redelivered && seenLately(id)) {
    log("Message queue: message " + id + " was already acted on");
    return DeliveryOutcome::Done;
  }

  const Dictionary userInfo = detail::localNotificationUserInfo(message);
  const auto text = detail::notificationText(message);
  auto trigger = message.find("trigger_type");
  if (trigger == message.end() || !trigger->is_null()) {
    if (redelivered && store.countNotificationsWithPredicate(StorePredicate::equal("notification_id", id)) > 0) {
      log("Message queue: trigger message " + id + " is already kept");
      return DeliveryOutcome::Done;
    }
    KelvaneEventTriggerController::sharedInstance().addEventTriggerWithDictionary(message);
    remember(id);
    return DeliveryOutcome::Done;
  }

  auto type = message.find("message_type");
  const std::string kind = type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
  if (kind == "push") {
    platform::LocalNotification n;
    n.alertBody = text.value_or("");
    n.soundName = platform::kLocalNotificationDefaultSoundName;
    n.applicationIconBadgeNumber = 0;
    n.userInfo = userInfo;
    p.localNotifications->scheduleLocalNotification(n);
    if (p.application->state() == platform::ApplicationState::Active) {
      platform::Alert alert;
      auto title = message.find("content_title");
      if (title != message.end() && !title->is_null()) alert.title = detail::messageText(*title);
      alert.message = text.value_or("");
      alert.buttons = {"OK"};
      p.mainThread->post([alert] { Platform::current().alerts->show(alert, nullptr); });
    }
  } else if (kind == "inbox") {
    if (!store.isAvailable()) return DeliveryOutcome::Retry;
    const auto sameId = StorePredicate::equal("notification_id", id);
    if (store.countNotificationsWithPredicate(sameId) > 0) {
      log("Message queue: inbox message " + id + " is already stored");
      return DeliveryOutcome::Done;
    }
    auto record = KelvaneNotification::configurationFromDictionary(message);
    record.setDeliver_at(p.clock->now());
    record.setContact_id(current);
    store.saveNotification(record);
    if (store.countNotificationsWithPredicate(sameId) == 0) return DeliveryOutcome::Retry;  // not written
    if (batched) {
      inboxChanged = true;
    } else {
      p.notificationCenter->post(kInboxUpdated);
    }
  } else if (kind == "popup") {
    std::function<void(const Dictionary&)> presenter;
    {
      std::lock_guard<std::mutex> lock(gPopupMutex);
      presenter = gPopupPresenter;
    }
    if (!presenter) {
      log("Message queue: popup message " + id + " dropped: the SDK is not started");
    } else {
      presenter(message);
    }
  }
  remember(id);
  return DeliveryOutcome::Done;
}

}  // namespace kelvane
