#include "kelvane/KelvaneMessageQueueController.h"
#include "platform/Log.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/Config.h"
#include "core/Identity.h"
#include "kelvane/KelvaneNotification.h"
#include "store/KelvaneStoreController.h"
#include "messaging/Amqp.h"
#include "messaging/BrokerSettings.h"
#include "messaging/ConsumerWindow.h"
#include "messaging/DeliveryDecoder.h"
#include "messaging/MessagingInternal.h"
#include "platform/Threads.h"

namespace kelvane {

using platform::Platform;

namespace {

constexpr auto kWindow = std::chrono::milliseconds(10000);
constexpr const char* kInboxUpdated = "kInboxUpdated";
constexpr std::size_t kRecentIds = 4096;

void log(const std::string& line) { platform::logLine(line); }

// Never destroyed: connection threads may still present a popup while the process exits.
std::mutex& gPopupMutex = *new std::mutex();
std::function<void(const Dictionary&)>& gPopupPresenter = *new std::function<void(const Dictionary&)>();
std::function<bool(const Dictionary&)>& gTriggerReceiver = *new std::function<bool(const Dictionary&)>();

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

// The controller's threads. Each chain runs one thread at a time: a window's connection thread
// waits for the previous window's to end (two windows never hold connections at once), and so
// does a queue declaration for the one before; whoever starts one, the main thread above all,
// never waits for a broker. stopMessaging() joins them. Never destroyed: a thread may still
// run while the process exits.
platform::ThreadChain& windowThreads() {
  static auto* chain = new platform::ThreadChain(detail::kMessagingIdleKind);
  return *chain;
}
platform::ThreadChain& declarationThreads() {
  static auto* chain = new platform::ThreadChain(detail::kMessagingIdleKind);
  return *chain;
}

}  // namespace

namespace detail {
void setPopupPresenter(std::function<void(const Dictionary&)> presenter) {
  std::lock_guard<std::mutex> lock(gPopupMutex);
  gPopupPresenter = std::move(presenter);
}
void setTriggerReceiver(std::function<bool(const Dictionary&)> receiver) {
  std::lock_guard<std::mutex> lock(gPopupMutex);
  gTriggerReceiver = std::move(receiver);
}
}  // namespace detail

// Inbox messages of one delivery group, held to be stored together in one transaction.
struct InboxGroup {
  std::vector<KelvaneNotification> records;
  std::vector<std::string> ids;
  std::size_t first = 0;  // position in the delivery group of the first record held
  bool failed = false;    // the save failed: nothing from `first` on is acted on
};

enum class Outcome {
  Done,   // acted on (or held in the inbox group) or deliberately dropped
  Retry,  // could not be kept now
};

struct KelvaneMessageQueueController::Impl {
  mutable std::mutex mutex;
  bool isClosingConnection = false;
  std::optional<std::string> apiKey;
  std::string hostString;
  std::shared_ptr<detail::ConsumerWindow> window;  // the open window's connection, or nothing
  std::vector<FetchCompletion> completions;        // called when the pending close runs
  std::weak_ptr<KelvaneMessageQueueControllerDelegate> delegate;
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

  Outcome act(const Dictionary& message, bool redelivered, const std::optional<std::string>& currentContact,
              InboxGroup* group, std::size_t position);
  Outcome deliver(const detail::amqp::Delivery& delivery, const std::optional<std::string>& currentContact,
                  InboxGroup& group, std::size_t position);
  std::size_t deliverGroup(const std::vector<detail::amqp::Delivery>& deliveries);
  /// Stores the held inbox messages (one transaction). False when they could not be stored.
  bool saveInboxGroup(InboxGroup& group);
  void inboxFlushed() {
    if (inboxChanged.exchange(false)) Platform::current().notificationCenter->post(kInboxUpdated);
  }
};

static std::atomic<int> gCreateQueueCount{0};
static std::atomic<int> gStartCount{0};

namespace detail {
int createQueueCount() { return gCreateQueueCount.load(); }
int startCount() { return gStartCount.load(); }
}  // namespace detail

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


// --- queue declaration -------------------------------------------------------------------

void KelvaneMessageQueueController::createQueue() {
  ++gCreateQueueCount;
  auto udid = kelvaneappstorage::sharedInstance().udidString();
  if (!udid || udid->empty()) return;
  // A short connection on a thread of its own: a broker that is slow to answer holds up no
  // queue of the SDK's.
  declarationThreads().start([udid = *udid] {
    try {
      // A broker whose name does not resolve is not worth the certificate work.
      const std::string host = serverHost();
      if (auto settings = detail::brokerSettings(host, nullptr);
          settings && !Platform::current().hostResolver->addressForHost(settings->host)) {
        log("Message queue: cannot resolve " + settings->host);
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
  });
}

// --- windows -------------------------------------------------------------------------------

void KelvaneMessageQueueController::startMessageQueueControllerWithFetchCompletionHandler(
    FetchCompletion completion) {
  ++gStartCount;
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
      callbacks.deliver = [impl](const std::vector<detail::amqp::Delivery>& d) { return impl->deliverGroup(d); };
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
  if (opened) windowThreads().start([window] { window->run(); });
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

namespace detail {
bool stopMessaging() {
  if (windowThreads().isCurrent() || declarationThreads().isCurrent()) return false;
  KelvaneMessageQueueController::sharedInstance().closeConnection();
  return windowThreads().join() && declarationThreads().join();
}
}  // namespace detail

// --- messages ------------------------------------------------------------------------------

std::size_t KelvaneMessageQueueController::Impl::deliverGroup(const std::vector<detail::amqp::Delivery>& deliveries) {
  InboxGroup group;
  // The current contact is read once for deliveries received together (reading it is a file read).
  const auto current = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    if (deliver(deliveries[i], current, group, i) == Outcome::Retry) {
      // The inbox messages held come before this one: they may still be kept.
      return saveInboxGroup(group) ? i : group.first;
    }
  }
  return saveInboxGroup(group) ? deliveries.size() : group.first;
}

bool KelvaneMessageQueueController::Impl::saveInboxGroup(InboxGroup& group) {
  if (group.failed) return false;
  if (group.records.empty()) return true;
  auto written = KelvaneStoreController::sharedInstance().saveNewNotifications(group.records);
  if (!written) {
    group.failed = true;
    return false;
  }
  if (*written < group.records.size())
    log("Message queue: " + std::to_string(group.records.size() - *written) +
        " inbox message(s) were already stored");
  if (*written > 0) inboxChanged = true;
  for (const auto& id : group.ids) remember(id);
  group.records.clear();
  group.ids.clear();
  return true;
}

Outcome KelvaneMessageQueueController::Impl::deliver(const detail::amqp::Delivery& delivery,
                                                     const std::optional<std::string>& currentContact,
                                                     InboxGroup& group, std::size_t position) {
  if (delivery.oversized) {
    log("Message queue: dropped a message of " + std::to_string(delivery.bodySize) + " bytes (over the limit)");
    return Outcome::Done;
  }
  std::string problem;
  auto message = detail::decodeDeliveryBody(delivery.body, &problem);
  if (!message) {
    log("Message queue: dropped a delivery: " + problem);
    return Outcome::Done;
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
    return act(*message, delivery.redelivered, currentContact, &group, position);
  } catch (const std::exception& e) {
    log(std::string("Message queue: dropped a message that failed: ") + e.what());
  } catch (...) {
    log("Message queue: dropped a message that failed");
  }
  return Outcome::Done;
}

void KelvaneMessageQueueController::processNotification(const Dictionary& message) {
  impl_->act(message, false, kelvanecurrentcontact::sharedInstance().unique_contact_id(), nullptr, 0);
}

Outcome KelvaneMessageQueueController::Impl::act(const Dictionary& message, bool redelivered,
                                                 const std::optional<std::string>& current, InboxGroup* group,
                                                 std::size_t position) {
  const Platform& p = Platform::current();
  if (auto it = message.find("contact_id"); it != message.end() && !it->is_null()) {
    // A message that names the device's own current contact is not acted on here; one that
    // names another contact, or none, goes on.
    if (current && detail::messageText(*it) == *current) return Outcome::Done;
  }
  if (auto problem = detail::messageProblem(message)) {
    log("Message queue: dropped a message: " + *problem);
    return Outcome::Done;
  }
  const std::string id = detail::messageText(message.at("id"));
  auto& store = KelvaneStoreController::sharedInstance();
  if (redelivered && seenLately(id)) {
    log("Message queue: message " + id + " was already acted on");
    return Outcome::Done;
  }

  auto type = message.find("message_type");
  const std::string kind = type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
  auto trigger = message.find("trigger_type");
  const bool isTrigger = trigger == message.end() || !trigger->is_null();
  // Messages are acted on in order: inbox messages held for the group's save are stored
  // before any other kind of message is acted on.
  if ((isTrigger || kind != "inbox") && group && !saveInboxGroup(*group)) return Outcome::Retry;

  if (isTrigger) {
    if (redelivered && store.countNotificationsWithPredicate(StorePredicate::equal("notification_id", id)) > 0) {
      log("Message queue: trigger message " + id + " is already kept");
      return Outcome::Done;
    }
    std::function<bool(const Dictionary&)> receiver;
    {
      std::lock_guard<std::mutex> lock(gPopupMutex);
      receiver = gTriggerReceiver;
    }
    if (!receiver) {
      log("Message queue: trigger message " + id + " kept on the broker until the SDK has started");
      return Outcome::Retry;
    }
    if (!receiver(message)) return Outcome::Retry;
    remember(id);
    return Outcome::Done;
  }

  if (kind == "push") {
    const auto text = detail::notificationText(message);
    platform::LocalNotification n;
    n.alertBody = text.value_or("");
    n.soundName = platform::kLocalNotificationDefaultSoundName;
    n.applicationIconBadgeNumber = 0;
    n.userInfo = detail::localNotificationUserInfo(message);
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
    if (!store.isAvailable()) return Outcome::Retry;
    auto record = KelvaneNotification::configurationFromDictionary(message);
    record.setDeliver_at(p.clock->now());
    record.setContact_id(current);
    if (group) {
      if (group->records.empty()) group->first = position;
      group->records.push_back(std::move(record));
      group->ids.push_back(id);
      return Outcome::Done;  // remembered once stored
    }
    auto written = store.saveNewNotifications({record});
    if (!written) return Outcome::Retry;
    if (*written == 0) {
      log("Message queue: inbox message " + id + " is already stored");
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
  return Outcome::Done;
}

}  // namespace kelvane
