#include "kelvane/KelvaneMessageQueueController.h"
#include "platform/Log.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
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
// How long a process that ends while listening waits for its connection's clean close.
constexpr auto kCloseAtExit = std::chrono::milliseconds(3000);
constexpr const char* kInboxUpdated = "kInboxUpdated";
constexpr std::size_t kRecentIds = 4096;
// A message the store refused in this many windows is set aside in the store and acknowledged,
// so the messages behind it flow again.
constexpr int kRefusalsBeforeSetAside = 3;
constexpr std::size_t kMaxRefusalsTracked = 256;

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
// when they cannot be made. A window's start warns when the broker goes unverified.
std::optional<std::pair<detail::BrokerSettings, std::shared_ptr<const detail::amqp::TlsIdentity>>> connectionSetup(
    const std::string& serverHost, bool windowStart = false) {
  std::string problem;
  auto settings = detail::brokerSettings(serverHost, &problem);
  if (!settings) {
    log("Message queue: the broker settings cannot be used: " + problem);
    return std::nullopt;
  }
  if (windowStart && !settings->verifyPeer)
    log("Message queue: WARNING: \"brokerVerifyPeer\" is off: the broker's certificate is not verified, "
        "so anyone on the network path can pose as " + settings->host);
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

// A popup message that comes before the facade is made waits for it in the app's defaults (the
// latest one: a later card replaces an earlier one on screen anyway) and is handed to the
// facade's presenter once it is installed.
constexpr const char* kHeldPopupKey = "heldPopup";

std::function<void(const Dictionary&)> popupPresenter() {
  std::lock_guard<std::mutex> lock(gPopupMutex);
  return gPopupPresenter;
}

void handOverHeldPopup() {
  auto presenter = popupPresenter();
  if (!presenter) return;
  try {
    auto defaults = Platform::current().userDefaults;
    if (!defaults) return;
    auto stored = defaults->objectForKey(kHeldPopupKey);
    if (!stored) return;
    Dictionary payload;
    if (stored->is_string()) payload = Dictionary::parse(stored->get<std::string>(), nullptr, false);
    if (payload.is_object()) presenter(payload);
    defaults->removeObject(kHeldPopupKey);
    defaults->synchronize();
  } catch (...) {
    log("Message queue: a held popup message could not be handed over");
  }
}

// False when the message could not be held (it stays on the broker).
bool holdPopup(const Dictionary& message, const std::string& id) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Dictionary::exception&) {
    log("Message queue: popup message " + id + " dropped: it cannot be held until the SDK has started");
    return true;
  }
  auto defaults = Platform::current().userDefaults;
  if (!defaults) return false;
  defaults->setObject(kHeldPopupKey, text);
  if (!defaults->synchronize()) return false;
  log("Message queue: popup message " + id + " held until the SDK has started");
  handOverHeldPopup();  // the facade may have been made meanwhile
  return true;
}

}  // namespace

namespace detail {
void setPopupPresenter(std::function<void(const Dictionary&)> presenter) {
  const bool installed = static_cast<bool>(presenter);
  {
    std::lock_guard<std::mutex> lock(gPopupMutex);
    gPopupPresenter = std::move(presenter);
  }
  if (installed) handOverHeldPopup();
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
  std::vector<std::size_t> positions;  // in the delivery group, of each record held
  bool failed = false;                 // the save failed: nothing from `failedAt` on is acted on
  std::size_t failedAt = 0;            // position of the first record that could not be stored
  // The deliveries' bodies decoded (by position; nothing for one that did not decode), and the
  // messages among them the store remembered as acted on lately, asked in one read for all.
  std::vector<std::optional<Dictionary>> decoded;
  std::vector<std::string> decodeProblems;
  std::unordered_set<std::string> storeRecent;
  bool storeAsked = false;
};

enum class Outcome {
  Done,     // acted on (or held in the inbox group) or deliberately dropped
  Retry,    // cannot be acted on yet
  Refused,  // the store could not keep it
};

struct KelvaneMessageQueueController::Impl {
  mutable std::mutex mutex;
  bool isClosingConnection = false;
  std::optional<std::string> apiKey;
  std::string hostString;
  std::shared_ptr<detail::ConsumerWindow> window;  // the open window's connection, or nothing
  bool listening = false;                          // windows stay open until closeConnection()
  std::vector<FetchCompletion> completions;        // called when the pending close runs
  std::weak_ptr<KelvaneMessageQueueControllerDelegate> delegate;
  std::atomic<bool> inboxChanged{false};
  // Messages acted on lately, by kind and id, to recognise one delivered again: a redelivery
  // whose acknowledgement was lost with its connection, or the same message published twice.
  // Kept here and in the store (which remembers them across launches).
  std::mutex recentMutex;
  std::deque<std::string> recentOrder;
  std::unordered_set<std::string> recent;
  // How many windows each message the store refused was refused in (by kind and id).
  std::unordered_map<std::string, int> refusals;

  static std::string recentKey(const std::string& kind, const std::string& id) { return kind + '\n' + id; }
  bool seenLately(const std::string& kind, const std::string& id, const InboxGroup* group = nullptr) {
    const std::string key = recentKey(kind, id);
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      if (recent.count(key) > 0) return true;
    }
    if (group && group->storeAsked) return group->storeRecent.count(key) > 0;
    return KelvaneStoreController::sharedInstance().isRecentMessage(kind, id);
  }
  /// Decodes the group's bodies and asks the store, in one read, which of the messages it
  /// remembers (those this process remembers need no question).
  void prepareGroup(const std::vector<detail::amqp::Delivery>& deliveries, InboxGroup& group);
  /// `inStore`: false when the store remembered them already, with the messages it saved.
  void remember(const std::string& kind, const std::vector<std::string>& ids, bool inStore = true) {
    if (ids.empty()) return;
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      for (const auto& id : ids) {
        std::string key = recentKey(kind, id);
        refusals.erase(key);
        if (!recent.insert(key).second) continue;
        recentOrder.push_back(std::move(key));
        if (recentOrder.size() > kRecentIds) {
          recent.erase(recentOrder.front());
          recentOrder.pop_front();
        }
      }
    }
    if (inStore) KelvaneStoreController::sharedInstance().rememberRecentMessages(kind, ids);
  }
  /// The delivery at `position` was refused by the store: the number of deliveries of the group
  /// that are done, `position` + 1 when it was set aside after enough windows.
  std::size_t refused(const std::vector<detail::amqp::Delivery>& deliveries, std::size_t position);

  Outcome act(const Dictionary& message, bool recognised, const std::optional<std::string>& currentContact,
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
    if (auto setup = connectionSetup(impl_->hostString, true)) {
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
    // Another start may have opened a window meanwhile: the one stored first is the window,
    // a window made here and not stored is dropped before its thread starts.
    if (opened && impl_->window) {
      window = impl_->window;
      opened = false;
    } else if (opened) {
      impl_->window = window;
      if (impl_->listening) window->listen();
    }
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
      // A listening connection outlives the window; the completions are called all the same.
      if (!isListening()) closeConnection();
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
    impl_->listening = false;
    window.swap(impl_->window);
  }
  if (window) window->close();
}

void KelvaneMessageQueueController::listenWhileActive() {
  std::shared_ptr<detail::ConsumerWindow> window;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    first = !impl_->listening;
    impl_->listening = true;
    window = impl_->window;
  }
  if (window) window->listen();
  if (first) log("Message queue: listening while the app is active");
  // A process that ends while listening closes its connection first, as resigning active does
  // (the broker then sees a clean close, not a dropped socket), waiting for that a short while.
  static const bool closesAtExit = std::atexit([] {
                                     if (windowThreads().isCurrent() || declarationThreads().isCurrent()) return;
                                     auto& controller = sharedInstance();
                                     if (!controller.isListening()) return;
                                     controller.closeConnection();
                                     detail::waitForMessagingIdle(kCloseAtExit);
                                   }) == 0;
  (void)closesAtExit;
}

bool KelvaneMessageQueueController::isListening() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->listening;
}

namespace detail {
bool stopMessaging() {
  if (windowThreads().isCurrent() || declarationThreads().isCurrent()) return false;
  KelvaneMessageQueueController::sharedInstance().closeConnection();
  return windowThreads().join() && declarationThreads().join();
}
}  // namespace detail

// --- messages ------------------------------------------------------------------------------

void KelvaneMessageQueueController::Impl::prepareGroup(const std::vector<detail::amqp::Delivery>& deliveries,
                                                       InboxGroup& group) {
  group.decoded.resize(deliveries.size());
  group.decodeProblems.resize(deliveries.size());
  std::vector<std::pair<std::string, std::string>> ask;
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    if (deliveries[i].oversized) continue;
    group.decoded[i] = detail::decodeDeliveryBody(deliveries[i].body, &group.decodeProblems[i]);
    const auto& message = group.decoded[i];
    if (!message || detail::messageProblem(*message)) continue;
    std::string kind = detail::messageKind(*message), id = detail::messageText(message->at("id"));
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      if (recent.count(recentKey(kind, id)) > 0) continue;
    }
    ask.emplace_back(std::move(kind), std::move(id));
  }
  const auto seen = KelvaneStoreController::sharedInstance().areRecentMessages(ask);
  for (std::size_t i = 0; i < ask.size(); ++i)
    if (seen[i]) group.storeRecent.insert(recentKey(ask[i].first, ask[i].second));
  group.storeAsked = true;
}

std::size_t KelvaneMessageQueueController::Impl::deliverGroup(const std::vector<detail::amqp::Delivery>& deliveries) {
  InboxGroup group;
  prepareGroup(deliveries, group);
  // The current contact is read once for deliveries received together (reading it is a file read).
  const auto current = kelvanecurrentcontact::sharedInstance().unique_contact_id();
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    const Outcome outcome = deliver(deliveries[i], current, group, i);
    if (outcome == Outcome::Done) continue;
    // The inbox messages held come before this one: they may still be kept.
    if (!saveInboxGroup(group)) return refused(deliveries, group.failedAt);
    return outcome == Outcome::Refused ? refused(deliveries, i) : i;
  }
  return saveInboxGroup(group) ? deliveries.size() : refused(deliveries, group.failedAt);
}

std::size_t KelvaneMessageQueueController::Impl::refused(const std::vector<detail::amqp::Delivery>& deliveries,
                                                         std::size_t position) {
  const auto& delivery = deliveries[position];
  auto message = detail::decodeDeliveryBody(delivery.body);
  if (!message || detail::messageProblem(*message)) return position;
  const std::string kind = detail::messageKind(*message);
  const std::string id = detail::messageText(message->at("id"));
  const std::string key = recentKey(kind, id);
  {
    std::lock_guard<std::mutex> lock(recentMutex);
    if (refusals.size() >= kMaxRefusalsTracked && refusals.count(key) == 0) refusals.clear();
    if (++refusals[key] < kRefusalsBeforeSetAside) return position;
  }
  const std::string reason = "the store refused it in " + std::to_string(kRefusalsBeforeSetAside) + " windows";
  if (!KelvaneStoreController::sharedInstance().setMessageAside(delivery.body, reason)) return position;
  log("Message queue: " + kind + " message " + id + " set aside in the store (" + reason + ")");
  remember(kind, {id});
  return position + 1;
}

bool KelvaneMessageQueueController::Impl::saveInboxGroup(InboxGroup& group) {
  if (group.failed) return false;
  if (group.records.empty()) return true;
  auto& store = KelvaneStoreController::sharedInstance();
  std::size_t stored = 0;
  // Stored and recognised together: a message kept is never told to the delegate again.
  if (auto written = store.saveNewNotifications(group.records, "inbox")) {
    stored = group.records.size();
    if (*written < group.records.size())
      log("Message queue: " + std::to_string(group.records.size() - *written) +
          " inbox message(s) were already stored");
    if (*written > 0) inboxChanged = true;
  } else {
    // One of them may be a message the store can never keep: they go one at a time, so the
    // ones before it are kept and it alone waits.
    for (; stored < group.records.size(); ++stored) {
      auto one = store.saveNewNotifications({group.records[stored]}, "inbox");
      if (!one) break;
      if (*one > 0) inboxChanged = true;
    }
  }
  remember("inbox",
           std::vector<std::string>(group.ids.begin(), group.ids.begin() + static_cast<std::ptrdiff_t>(stored)), false);
  if (stored < group.records.size()) {
    group.failed = true;
    group.failedAt = group.positions[stored];
    return false;
  }
  group.records.clear();
  group.ids.clear();
  group.positions.clear();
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
  std::optional<Dictionary> message;
  if (position < group.decoded.size()) {
    message = std::move(group.decoded[position]);  // decoded with the group
    problem = group.decodeProblems[position];
  } else {
    message = detail::decodeDeliveryBody(delivery.body, &problem);
  }
  if (!message) {
    log("Message queue: dropped a delivery: " + problem);
    return Outcome::Done;
  }
  // A message acted on already (published or delivered again) is acknowledged, and told once.
  if (!detail::messageProblem(*message)) {
    const std::string kind = detail::messageKind(*message), id = detail::messageText(message->at("id"));
    if (seenLately(kind, id, &group)) {
      log("Message queue: " + (kind.empty() ? std::string("message") : kind + " message") + " " + id +
          " was already acted on");
      return Outcome::Done;
    }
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
    return act(*message, true, currentContact, &group, position);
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

Outcome KelvaneMessageQueueController::Impl::act(const Dictionary& message, bool recognised,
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
  const bool isTrigger = detail::isTriggerMessage(message);
  const std::string kind = detail::messageKind(message);
  if (!recognised && seenLately(kind, id)) {
    log("Message queue: message " + id + " was already acted on");
    return Outcome::Done;
  }

  // Messages are acted on in order: inbox messages held for the group's save are stored
  // before any other kind of message is acted on.
  if ((isTrigger || kind != "inbox") && group && !saveInboxGroup(*group)) return Outcome::Retry;

  if (isTrigger) {
    std::function<bool(const Dictionary&)> receiver;
    {
      std::lock_guard<std::mutex> lock(gPopupMutex);
      receiver = gTriggerReceiver;
    }
    if (!receiver) {
      log("Message queue: trigger message " + id + " kept on the broker until the SDK has started");
      return Outcome::Retry;
    }
    if (!receiver(message)) return Outcome::Refused;
    remember(kind, {id});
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
      group->records.push_back(std::move(record));
      group->ids.push_back(id);
      group->positions.push_back(position);
      return Outcome::Done;  // remembered once stored
    }
    auto written = store.saveNewNotifications({record}, "inbox");
    if (!written) return Outcome::Refused;
    if (*written == 0) {
      log("Message queue: inbox message " + id + " is already stored");
    } else {
      p.notificationCenter->post(kInboxUpdated);
    }
  } else if (kind == "popup") {
    if (auto presenter = popupPresenter()) {
      presenter(message);
    } else if (!holdPopup(message, id)) {
      return Outcome::Retry;
    }
  }
  remember(kind, {id});
  return Outcome::Done;
}

}  // namespace kelvane
