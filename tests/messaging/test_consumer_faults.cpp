// Messages are acknowledged only once acted on: a closing window or a dying process loses none.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "../store/StoreFixture.h"
#include "MessagingFixture.h"

using namespace kelvane;
using namespace kelvane::test;

namespace {

std::vector<std::string> inboxBodies(int count) {
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i)
    bodies.push_back(Dictionary{{"id", "m-" + std::to_string(i)},
                                {"message_type", "inbox"},
                                {"trigger_type", nullptr},
                                {"action_tap_perform", "open_inbox"},
                                {"content_title", "Message " + std::to_string(i)},
                                {"content_text", std::string(900, 'x')}}
                         .dump());
  return bodies;
}

// Every stored message id, and whether any is stored twice.
std::pair<std::size_t, std::size_t> storedAndDistinct() {
  auto all = KelvaneStoreController::sharedInstance().getNotifications();
  std::set<std::string> ids;
  for (const auto& n : all) ids.insert(n.notification_id().value_or(""));
  return {all.size(), ids.size()};
}

// This process's TCP sockets to the test broker.
std::set<int> brokerSockets(int port = 12766) {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

std::size_t storedCount() { return KelvaneStoreController::sharedInstance().countNotificationsWithPredicate({}); }

// Cuts every connection of this process to the broker, as a network fault would: the broker
// puts back what was not acknowledged, and marks it redelivered.
void cutBrokerConnections(int port) {
  for (int fd : brokerSockets(port)) ::shutdown(fd, SHUT_RDWR);
}

std::size_t notificationsFor(TestEnvironment& env, const std::string& id) {
  std::size_t n = 0;
  for (const auto& note : env.localNotifications->all()) n += note.userInfo.value("id", "") == id;
  return n;
}

}  // namespace

// Messages acted on whose acknowledgement was lost with the connection come back flagged as
// redelivered: a push is not notified again, a popup not shown again, a trigger not kept twice.
TEST_F(MessagingTest, RedeliveredMessagesAlreadyActedOnAreNotActedOnAgain) {
  registerDevice();
  showScreen();
  publish(message("push-1", "push"));
  publish(message("popup-1", "popup"));
  publish(message("trigger-1", "push", {{"trigger_type", "set_tag"}, {"trigger_tag", "checkout"}}));
  publish(message("last-1", "push"));
  const auto endpoint = tools::BrokerEndpoint::fromTestBrokerDir(kBrokerDir);
  std::atomic<bool> cut{false};
  received->setHook([&](const Dictionary& m) {
    // The three before it are acted on; their acknowledgement is still to come.
    if (m.value("id", "") == "last-1" && !cut.exchange(true)) cutBrokerConnections(endpoint.port);
  });
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return cut.load() && notificationsFor(env, "last-1") == 1; }));
  ASSERT_TRUE(waitFor([] { return popupsPresented().size() == 1; }));
  auto card = KelvanePopupManager::sharedManager().currentPopupViewController();
  ASSERT_TRUE(card);
  card->dismissViewControllerAnimated(false);  // closed: shown again, it would be back on screen
  card.reset();
  env.pumpMain();
  backend.messages().setBroker(endpoint);  // the backend's own connection was cut too

  const auto deliveriesBefore = detail::messagingCounters().deliveries;
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return detail::messagingCounters().deliveries >= deliveriesBefore + 4 && waiting() == 0; }))
      << "the four messages were not redelivered";
  env.background->drain();
  env.pumpMain();
  for (const char* id : {"push-1", "last-1"}) EXPECT_EQ(notificationsFor(env, id), 1u) << id;
  EXPECT_EQ(KelvanePopupManager::sharedManager().currentPopupViewController(), nullptr) << "the popup came back";
  EXPECT_EQ(stored("trigger-1"), 1u);
  passWindow();
}

TEST_F(MessagingTest, ABacklogLargerThanAWindowDrainsOverTwoWindowsWithNothingLost) {
  registerDevice();
  constexpr int kBacklog = 1000;  // several prefetch windows
  publishBodies(inboxBodies(kBacklog));

  // The first window closes while the consumer is busy with its 300th message.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false};
  received->setHook([&](const Dictionary& m) {
    if (m["id"] != "m-299") return;
    holding = true;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  int calls = 0;
  startWindow([&](BackgroundFetchResult) { ++calls; });
  ASSERT_TRUE(waitFor([&] { return holding.load(); }, 60s));
  passWindow();
  EXPECT_EQ(calls, 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  // The group in hand when the window closed (up to m-299 and what came with it) was kept and
  // acknowledged; everything else is back on the queue.
  const auto kept = storedCount();
  EXPECT_GE(kept, 300u);
  EXPECT_LT(kept, static_cast<std::size_t>(kBacklog));
  EXPECT_EQ(waiting(), static_cast<std::uint32_t>(kBacklog - kept));

  received->setHook(nullptr);
  startWindow([&](BackgroundFetchResult) { ++calls; });
  ASSERT_TRUE(waitFor([&] { return storedCount() == kBacklog; }, 60s)) << storedCount();
  passWindow();
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(storedAndDistinct(), std::make_pair(std::size_t(kBacklog), std::size_t(kBacklog)));
}

TEST_F(MessagingTest, AConsumerKilledMidWindowLosesNothingAndStoresNothingTwice) {
  registerDevice();
  constexpr int kBacklog = 2000;
  publishBodies(inboxBodies(kBacklog));
  KelvaneStoreController::sharedInstance().isAvailable();  // the store file exists before the child opens it

  // A second process of the same app (same files, same device) consumes slowly and is killed.
  const std::string bundle = env.bundleDir.string(), root = env.root.string(), device = udid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(KELVANE_CONSUMER_CHILD, KELVANE_CONSUMER_CHILD, bundle.c_str(), root.c_str(), device.c_str(), nullptr);
    ::_exit(127);
  }
  const bool busy = waitFor([&] { return storedCount() >= 200; }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(busy) << "the child consumed nothing";
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto keptByChild = storedCount();
  EXPECT_LT(keptByChild, std::size_t(kBacklog)) << "the child was not killed mid-window";

  // The next window, in this process, delivers the rest and what the child had not acknowledged.
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return storedCount() >= kBacklog && waiting() == 0; }, 60s)) << storedCount();
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(storedAndDistinct(), std::make_pair(std::size_t(kBacklog), std::size_t(kBacklog)));
  // The messages the child kept are recognised here: the delegate hears only of the others.
  EXPECT_EQ(received->count(), kBacklog - keptByChild);
}

TEST_F(MessagingTest, AMessageThatCannotBeKeptWaitsWithEverythingAfterIt) {
  registerDevice();
  ASSERT_TRUE(KelvaneStoreController::sharedInstance().isAvailable());
  const auto storeFile = env.documentsDir / "kelvanesdk.sqlite";
  {
    RawDatabase raw(storeFile);
    raw.exec("CREATE TRIGGER full BEFORE INSERT ON KelvaneNotification BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto notified = [&] {
    std::vector<std::string> ids;
    for (const auto& n : env.localNotifications->all()) ids.push_back(n.userInfo.value("id", ""));
    return ids;
  };
  publish(message("push-a", "push"));
  publish(message("inbox-b", "inbox"));
  publish(message("inbox-c", "inbox"));
  publish(message("push-d", "push"));

  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return env.console->contains("could not be kept"); }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  // The push before the inbox messages was shown and acknowledged; the push after them was not
  // shown, and waits with them.
  EXPECT_EQ(notified(), std::vector<std::string>{"push-a"});
  EXPECT_EQ(waiting(), 3u);

  {
    RawDatabase raw(storeFile);
    raw.exec("DROP TRIGGER full");
  }
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return waiting() == 0 && notified().size() >= 2; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(notified(), (std::vector<std::string>{"push-a", "push-d"}));
  EXPECT_EQ(stored("inbox-b"), 1u);
  EXPECT_EQ(stored("inbox-c"), 1u);
}

TEST_F(MessagingTest, ATriggerMessageIsKeptOnceAndWaitsWhileTheStoreRefusesIt) {
  registerDevice();
  const auto storeFile = env.documentsDir / "kelvanesdk.sqlite";
  Dictionary noAction = message("trig-a", "push", {{"trigger_type", "set_tag"}, {"trigger_tag", "tag-a"}});
  noAction.erase("action_tap_perform");  // read as no action, like the trigger controller does
  publish(noAction);
  publish(message("trig-b", "push", {{"trigger_type", "open_app"}}));
  publish(message("trig-b", "push", {{"trigger_type", "open_app"}}));  // published twice
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return stored("trig-a") == 1 && stored("trig-b") == 1; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(stored("trig-a"), 1u);
  EXPECT_EQ(stored("trig-b"), 1u);
  EXPECT_EQ(waiting(), 0u);

  // A message the store refuses stays on the broker, and is kept once the store takes it.
  {
    RawDatabase raw(storeFile);
    raw.exec("CREATE TRIGGER full BEFORE INSERT ON KelvaneNotification BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  publish(message("trig-c", "push", {{"trigger_type", "open_app"}}));
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return env.console->contains("could not be kept"); }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(waiting(), 1u);
  {
    RawDatabase raw(storeFile);
    raw.exec("DROP TRIGGER full");
  }
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return stored("trig-c") == 1; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(waiting(), 0u);
}

// The same message published twice (a retry by the backend, not a broker redelivery) is acted
// on, and told to the delegate, once: push, inbox and popup alike.
TEST_F(MessagingTest, AMessagePublishedTwiceIsActedOnOnce) {
  registerDevice();
  showScreen();
  for (int round = 0; round < 2; ++round) {
    publish(message("twice-push", "push"));
    publish(message("twice-inbox", "inbox"));
    publish(message("twice-popup", "popup"));
  }
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return env.console->contains("popup message twice-popup was already acted on"); }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(env.localNotifications->all().size(), 1u);
  env.pumpMain();
  std::size_t pushAlerts = 0;
  for (const auto& a : env.alerts->shown()) pushAlerts += a.title == "Title twice-push";
  EXPECT_EQ(pushAlerts, 1u);
  EXPECT_EQ(stored("twice-inbox"), 1u);
  EXPECT_EQ(received->count(), 3u);

  // Later windows recognise them too.
  publish(message("twice-push", "push"));
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return waiting() == 0; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(env.localNotifications->all().size(), 1u);
  EXPECT_EQ(received->count(), 3u);
}

// One message the store never keeps waits a few windows, is then set aside in the store and
// acknowledged, and the messages behind it flow again.
TEST_F(MessagingTest, AMessageTheStoreNeverKeepsIsSetAsideAfterAFewWindows) {
  registerDevice();
  ASSERT_TRUE(KelvaneStoreController::sharedInstance().isAvailable());
  {
    RawDatabase raw(env.documentsDir / "kelvanesdk.sqlite");
    raw.exec(
        "CREATE TRIGGER poison BEFORE INSERT ON KelvaneNotification WHEN NEW.notification_id = 'inbox-bad' "
        "BEGIN SELECT RAISE(ABORT, 'never'); END");
  }
  publish(message("inbox-ok1", "inbox"));
  const Dictionary bad = message("inbox-bad", "inbox");
  publish(bad);
  publish(message("inbox-ok2", "inbox"));
  publish(message("push-after", "push"));
  auto& store = KelvaneStoreController::sharedInstance();
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& line : env.console->lines()) n += line.find("could not be kept") != std::string::npos;
    return n;
  };
  for (std::size_t window = 1; window <= 3; ++window) {
    SCOPED_TRACE(window);
    startWindow(nullptr);
    ASSERT_TRUE(waitFor([&] { return window < 3 ? refusals() >= window : !store.getMessagesSetAside().empty(); }));
    passWindow();
    ASSERT_TRUE(detail::waitForMessagingIdle(30s));
    EXPECT_EQ(store.getMessagesSetAside().empty(), window < 3);
    EXPECT_EQ(waiting(), window < 3 ? 3u : 2u);
  }
  ASSERT_EQ(store.getMessagesSetAside().size(), 1u);
  EXPECT_EQ(Dictionary::parse(store.getMessagesSetAside()[0]), bad);
  EXPECT_TRUE(env.console->contains("inbox message inbox-bad set aside in the store"));

  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return waiting() == 0 && stored("inbox-ok2") == 1; }));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(30s));
  EXPECT_EQ(env.localNotifications->all().size(), 1u);
  EXPECT_EQ(stored("inbox-bad"), 0u);
  EXPECT_EQ(stored("inbox-ok1"), 1u);
}

// The connection breaks while a group is acted on: its acknowledgement cannot go out. That is a
// lost connection like any other: logged, and tried again four seconds later within the window.
TEST_F(MessagingTest, AFailedAcknowledgementReconnectsAfterTheRecoveryDelay) {
  registerDevice();
  publish(message("ack-1", "inbox"));
  publish(message("ack-2", "inbox"));
  const auto before = detail::messagingCounters();
  const auto others = brokerSockets();  // the backend's own connections
  std::atomic<bool> broken{false};
  received->setHook([&](const Dictionary&) {
    if (broken.exchange(true)) return;
    for (int fd : brokerSockets())
      if (!others.count(fd)) ::shutdown(fd, SHUT_RDWR);
  });
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return connectionFailures() == 1; }, 10s)) << "the failed acknowledgement went unnoticed";
  EXPECT_EQ(detail::messagingCounters().acknowledged, before.acknowledged);
  env.clock->advance(4s);
  env.pumpMain();
  ASSERT_TRUE(waitFor([&] {
    return detail::messagingCounters().connectionsOpened == before.connectionsOpened + 2 && waiting() == 0 &&
           detail::messagingCounters().acknowledged >= before.acknowledged + 2;
  }));
  EXPECT_EQ(stored("ack-1"), 1u);
  EXPECT_EQ(stored("ack-2"), 1u);
  passWindow();
}

// Starts from several threads at the same moment open one window, which the window's close ends.
TEST_F(MessagingTest, StartsAtTheSameMomentOpenOneWindow) {
  registerDevice();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    constexpr int kStarters = 4;
    std::atomic<int> ready{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i)
      starters.emplace_back([&] {
        ++ready;
        while (ready.load() < kStarters) std::this_thread::yield();
        startWindow(nullptr);
      });
    for (auto& t : starters) t.join();
    passWindow();
    ASSERT_TRUE(detail::waitForMessagingIdle(20s)) << "a window outlived its close";
  }
  EXPECT_EQ(detail::messagingCounters().mostWindowThreads, 1);
}

// Messages over the size limit are dropped: one of a few MB is read and thrown away, one larger
// still is rejected unread (the broker drops it) and its connection goes; the next connection
// carries on with what follows, and neither comes back.
TEST_F(MessagingTest, MessagesOverTheLimitAreDroppedAndTheRestFlows) {
  registerDevice();
  publishBodies({std::string(3 << 20, ' ')});
  publish(message("after-small", "inbox"));
  publishBodies({std::string(20 << 20, ' ')});
  publish(message("after-big", "inbox"));
  startWindow(nullptr);
  ASSERT_TRUE(waitFor([&] { return connectionFailures() == 1; }, 30s));
  EXPECT_TRUE(env.console->contains("a message of 20971520 bytes is over the limit"));
  env.clock->advance(4s);
  env.pumpMain();
  ASSERT_TRUE(waitFor([&] { return stored("after-small") == 1 && stored("after-big") == 1 && waiting() == 0; }))
      << consoleText() << waiting() << " waiting";
  EXPECT_TRUE(env.console->contains("dropped a message of 3145728 bytes"));
  passWindow();
  ASSERT_TRUE(detail::waitForMessagingIdle(20s));
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(connectionFailures(), 1u);
}
