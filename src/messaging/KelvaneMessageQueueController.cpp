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
// As many as the store remembers: once the store's are read, the ids in memory are the store's.
constexpr std::size_t kRecentIds = KelvaneStoreController::kRecentMessageIds;
// A message the store refused in this many windows is set aside in the store and acknowledged,
// so the messages behind it flow again.
constexpr int kRefusalsBeforeSetAside = 3;
constexpr std::size_t kMaxRefusalsTracked = 256;

void log(const std::string& line) { platform::logLine(line); }

// The sink the consumer was last started with. Never destroyed: a connection thread may still
// hand it a message while the process exits.
std::mutex& gSinkMutex = *new std::mutex();
detail::MessageSink& gSink = *new detail::MessageSink();

detail::MessageSink currentSink() {
  std::lock_guard<std::mutex> lock(gSinkMutex);
  return gSink;
}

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

}  // namespace

// Inbox messages of one delivery group, held to be stored together in one transaction.
struct InboxGroup {
  std::vector<KelvaneNotification> records;
  std::vector<std::string> ids;
  std::vector<std::size_t> positions;  // in the delivery group, of each record held
  bool failed = false;                 // the save failed: nothing from `failedAt` on is acted on
  std::size_t failedAt = 0;            // position of the first record that could not be stored
  // The deliveries' bodies decoded, once (by position; nothing for one that did not decode),
  // and the messages among them the store remembered as acted on lately, asked in one read for all.
  std::vector<std::optional<detail::ReceivedMessage>> decoded;
  std::vector<std::string> decodeProblems;
  std::unordered_set<std::string> storeRecent;
  bool storeAsked = false;
  detail::MessageSink sink;  // where the group's messages other than inbox messages go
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
  // Kept here and in the store (which remembers them across launches). The store's are read
  // into memory once (`recentLoaded`); from then on memory answers alone (every id remembered
  // is written to both, and both keep the latest kRecentIds), and the store is its backing.
  std::mutex recentMutex;
  std::deque<std::string> recentOrder;
  std::unordered_set<std::string> recent;
  bool recentLoaded = false;
  // How many windows each message the store refused was refused in (by kind and id).
  std::unordered_map<std::string, int> refusals;

  static std::string recentKey(const std::string& kind, const std::string& id) { return kind + '\n' + id; }
  bool seenLately(const std::string& kind, const std::string& id, const InboxGroup* group = nullptr) {
    const std::string key = recentKey(kind, id);
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      if (recent.count(key) > 0) return true;
      if (recentLoaded) return false;
    }
    if (group && group->storeAsked) return group->storeRecent.count(key) > 0;
    return KelvaneStoreController::sharedInstance().isRecentMessage(kind, id);
  }
  /// Decodes the group's bodies and asks the store, in one read, which of the messages it
  /// remembers (those this process remembers need no question).
  void prepareGroup(const std::vector<detail::amqp::Delivery>& deliveries, InboxGroup& group);
  /// Reads the ids the store remembers into memory, once (again later when the store could not
  /// be read).
  void loadRecent() {
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      if (recentLoaded) return;
    }
    auto stored = KelvaneStoreController::sharedInstance().recentMessages();
    if (!stored) return;
    std::lock_guard<std::mutex> lock(recentMutex);
    if (recentLoaded) return;
    // The store's come first (they are older than any this process remembered, which the store
    // holds as well), then those of memory not among them.
    std::deque<std::string> order;
    std::unordered_set<std::string> all;
    all.reserve(kRecentIds + stored->size());
    for (auto& [kind, id] : *stored) {
      std::string key = recentKey(kind, id);
      if (all.insert(key).second) order.push_back(std::move(key));
    }
    for (auto& key : recentOrder)
      if (all.insert(key).second) order.push_back(std::move(key));
    while (order.size() > kRecentIds) {
      all.erase(order.front());
      order.pop_front();
    }
    recentOrder = std::move(order);
    recent = std::move(all);
    recentLoaded = true;
  }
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
  std::size_t refused(const std::vector<detail::amqp::Delivery>& deliveries, const InboxGroup& group,
                      std::size_t position);

  /// `group`: the delivery group the message is of (nothing for processNotification), whose
  /// inbox messages are held to be stored together.
  Outcome act(const detail::ReceivedMessage& received, bool recognised,
              const std::optional<std::string>& currentContact, const detail::MessageSink& sink, InboxGroup* group,
              std::size_t position);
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
        // A window opened before the device had its id (the app came to the front before its
        // first registration answered) consumes from the queue now that there is one.
        auto& controller = sharedInstance();
        std::shared_ptr<detail::ConsumerWindow> window;
        {
          std::lock_guard<std::mutex> lock(controller.impl_->mutex);
          window = controller.impl_->window;
        }
        if (window) window->subscribe(queue, detail::brokerRoutingKey(*apiKey, udid));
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

namespace detail {
void startMessageQueue(MessageSink sink, KelvaneMessageQueueController::FetchCompletion completion) {
  if (sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = std::move(sink);
  }
  KelvaneMessageQueueController::sharedInstance().startMessageQueueControllerWithFetchCompletionHandler(
      std::move(completion));
}
}  // namespace detail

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
                                     // Threads that ended are joined: none is left behind at exit.
                                     if (detail::waitForMessagingIdle(kCloseAtExit)) {
                                       windowThreads().join();
                                       declarationThreads().join();
                                     }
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
  group.sink = currentSink();
  loadRecent();
  group.decoded.resize(deliveries.size());
  group.decodeProblems.resize(deliveries.size());
  std::vector<std::pair<std::string, std::string>> ask;
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    if (deliveries[i].oversized) continue;
    group.decoded[i] = detail::decodeDelivery(deliveries[i].body, &group.decodeProblems[i]);
    const auto& received = group.decoded[i];
    if (!received || received->problem) continue;
    {
      std::lock_guard<std::mutex> lock(recentMutex);
      // Memory answers for the store once it holds the store's ids.
      if (recentLoaded || recent.count(recentKey(received->kind, received->id)) > 0) continue;
    }
    ask.emplace_back(received->kind, received->id);
  }
  group.storeAsked = true;
  if (ask.empty()) return;
  const auto seen = KelvaneStoreController::sharedInstance().areRecentMessages(ask);
  for (std::size_t i = 0; i < ask.size(); ++i)
    if (seen[i]) group.storeRecent.insert(recentKey(ask[i].first, ask[i].second));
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
    if (!saveInboxGroup(group)) return refused(deliveries, group, group.failedAt);
    return outcome == Outcome::Refused ? refused(deliveries, group, i) : i;
  }
  return saveInboxGroup(group) ? deliveries.size() : refused(deliveries, group, group.failedAt);
}

std::size_t KelvaneMessageQueueController::Impl::refused(const std::vector<detail::amqp::Delivery>& deliveries,
                                                         const InboxGroup& group, std::size_t position) {
  const auto& received = group.decoded[position];
  if (!received || received->problem) return position;
  const std::string key = recentKey(received->kind, received->id);
  {
    std::lock_guard<std::mutex> lock(recentMutex);
    if (refusals.size() >= kMaxRefusalsTracked && refusals.count(key) == 0) refusals.clear();
    if (++refusals[key] < kRefusalsBeforeSetAside) return position;
  }
  const std::string reason = "the store refused it in " + std::to_string(kRefusalsBeforeSetAside) + " windows";
  if (!KelvaneStoreController::sharedInstance().setMessageAside(deliveries[position].body, reason)) return position;
  log("Message queue: " + received->kind + " message " + received->id + " set aside in the store (" + reason + ")");
  remember(received->kind, {received->id});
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
  const auto& received = group.decoded[position];
  if (!received) {
    log("Message queue: dropped a delivery: " + group.decodeProblems[position]);
    return Outcome::Done;
  }
  // A message acted on already (published or delivered again) is acknowledged, and told once.
  if (!received->problem && seenLately(received->kind, received->id, &group)) {
    log("Message queue: " + received->describe() + " was already acted on");
    return Outcome::Done;
  }
  std::shared_ptr<KelvaneMessageQueueControllerDelegate> observer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    observer = delegate.lock();
  }
  if (observer) {
    try {
      observer->receivedNotification(received->message);
    } catch (...) {
      log("Message queue: the delegate threw");
    }
  }
  try {
    return act(*received, true, currentContact, group.sink, &group, position);
  } catch (const std::exception& e) {
    log(std::string("Message queue: dropped a message that failed: ") + e.what());
  } catch (...) {
    log("Message queue: dropped a message that failed");
  }
  return Outcome::Done;
}

void KelvaneMessageQueueController::processNotification(const Dictionary& message) {
  impl_->act(detail::readMessage(message), false, kelvanecurrentcontact::sharedInstance().unique_contact_id(),
             currentSink(), nullptr, 0);
}

Outcome KelvaneMessageQueueController::Impl::act(const detail::ReceivedMessage& received, bool recognised,
                                                 const std::optional<std::string>& current,
                                                 const detail::MessageSink& sink, InboxGroup* group,
                                                 std::size_t position) {
  const Dictionary& message = received.message;
  if (auto it = message.find("contact_id"); it != message.end() && !it->is_null()) {
    // A message that names the device's own current contact is not acted on here; one that
    // names another contact, or none, goes on.
    if (current && detail::messageText(*it) == *current) return Outcome::Done;
  }
  if (received.problem) {
    log("Message queue: dropped a message: " + *received.problem);
    return Outcome::Done;
  }
  const std::string& id = received.id;
  const std::string& kind = received.kind;
  if (!recognised && seenLately(kind, id)) {
    log("Message queue: message " + id + " was already acted on");
    return Outcome::Done;
  }

  if (kind == "inbox") {
    auto& store = KelvaneStoreController::sharedInstance();
    if (!store.isAvailable()) return Outcome::Retry;
    auto record = KelvaneNotification::configurationFromDictionary(message);
    const Platform& p = Platform::current();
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
    remember(kind, {id});
    return Outcome::Done;
  }

  // Messages are acted on in order: inbox messages held for the group's save are stored
  // before any other kind of message is handed on.
  if (group && !saveInboxGroup(*group)) return Outcome::Retry;
  if (!sink) {
    log("Message queue: " + received.describe() + " kept on the broker until the SDK starts the consumer");
    return Outcome::Retry;
  }
  switch (sink(received)) {
    case detail::SinkResult::Done:
      remember(kind, {id});
      return Outcome::Done;
    case detail::SinkResult::Later:
      return Outcome::Retry;
    case detail::SinkResult::Refused:
      return Outcome::Refused;
  }
  return Outcome::Retry;
}

}  // namespace kelvane
