// The SDK's screens to a screen reader: a real Qt window on a private X server, Qt's AT-SPI
// bridge on the test's own session and accessibility buses, and an AT-SPI client (pyatspi) in
// another process that finds the controls by role and name and presses them.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvanePopupViewController.h"
#include "qt/QtWindowDriver.h"
#include "store/KelvaneStoreController.h"
#include "support/HostWindowFixture.h"
#include "support/PrivateBus.h"

namespace kelvane::test {
// The shared scenarios run in test_qt_window; this binary links them too.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostCardTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostWindowTest);
namespace {

constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

std::unique_ptr<HostWindowDriver> makeAccessibleDriver() {
  auto d = std::make_unique<QtWindowDriver>();
  d->accessibility = true;
  return d;
}

struct QtAccessibility : HostWindowFixture {
  void SetUp() override {
    if (::access(kBusLauncher, X_OK) != 0 || ::access("/usr/lib/python3/dist-packages/pyatspi", F_OK) != 0)
      GTEST_SKIP() << "needs at-spi2-core and python3-pyatspi";
    bus = std::make_unique<PrivateBus>("none");
    // The accessibility bus's socket goes in XDG_RUNTIME_DIR under a fixed name: one of its own,
    // so that tests running at the same time (the GTK ones) do not share a bus.
    const auto runtime = bus->directory() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    launcher = std::make_unique<ChildProcess>(std::vector<std::string>{kBusLauncher},
                                              std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()});
    if (!bus->waitForName("org.a11y.Bus", true, std::chrono::seconds(10)))
      GTEST_SKIP() << "the accessibility bus launcher did not start";
  }

  /// Runs the AT-SPI client with `args` while Qt's loop turns (the bridge answers on it); its
  /// one line of JSON.
  nlohmann::json client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", KELVANE_QT_ATSPI_CLIENT, "kelvane_qt_test"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {}, "", true);
    std::string line;
    waitFor([&] {
      line = child.readLine(std::chrono::milliseconds(5));
      return !line.empty();
    }, std::chrono::seconds(30));
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line, nullptr, false);
  }

  static std::vector<std::string> named(const nlohmann::json& tree, const std::string& role) {
    std::vector<std::string> names;
    if (tree.is_array())
      for (const auto& n : tree)
        if (n["role"] == role) names.push_back(n["name"]);
    return names;
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ChildProcess> launcher;
};

TEST_P(QtAccessibility, ACardIsADialogWhoseButtonsAScreenReaderFindsAndPresses) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  onMain([&] {
    surface()->window()->rootViewController()->presentViewController(
        KelvanePopupViewController::initWithPayload(oneButtonCard()), true);
  });
  settle();

  const nlohmann::json tree = client({"dump"});
  ASSERT_TRUE(tree.is_array()) << tree.dump();
  EXPECT_EQ(named(tree, "dialog"), std::vector<std::string>{"Summer sale"}) << tree.dump();
  const auto buttons = named(tree, "push button");
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Shop now"), buttons.end()) << tree.dump();
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Close"), buttons.end()) << tree.dump();
  const auto labels = named(tree, "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Everything 20% off this weekend."), labels.end()) << tree.dump();

  EXPECT_EQ(client({"press", "push button", "Shop now"}), (nlohmann::json{{"pressed", "Shop now"}}));
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); }));
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/sale"});
  EXPECT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
}

TEST_P(QtAccessibility, TheInboxIsAListOfItemsNamedByTheirMessages) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  std::weak_ptr<KelvaneAppInboxTableViewController> list;
  onMain([&] {
    for (int i = 0; i < 3; ++i) {
      Dictionary payload = {{"id", "in-" + std::to_string(i)},
                            {"message_type", "inbox"},
                            {"content_title", "Message " + std::to_string(i)},
                            {"content_text", "Text " + std::to_string(i)}};
      KelvaneStoreController::sharedInstance().saveNotification(
          KelvaneNotification::configurationFromDictionary(payload));
    }
    auto created = KelvaneAppInboxTableViewController::create();
    list = created;
    auto nav = std::make_shared<KelvaneNavigationController>(created);
    surface()->window()->rootViewController()->presentViewController(nav, true);
  });
  // The rows are read off the UI thread and come to it when read.
  ASSERT_TRUE(waitFor([&] {
    auto shown = list.lock();
    return shown && !shown->isLoading();
  }));
  settle();
  const nlohmann::json tree = client({"dump"});
  ASSERT_TRUE(tree.is_array()) << tree.dump();
  EXPECT_EQ(named(tree, "list").size(), 1u) << tree.dump();
  const auto rows = named(tree, "list item");
  ASSERT_EQ(rows.size(), 3u) << tree.dump();
  for (int i = 0; i < 3; ++i) {
    const std::string title = "Message " + std::to_string(i);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const std::string& r) { return r.find(title) != std::string::npos; }),
              1)
        << title << " in " << tree.dump();
  }

  // Closed: a screen reader finds nothing of it any more.
  onMain([&] { surface()->escape(); });
  settle();
  const nlohmann::json after = client({"dump"});
  ASSERT_TRUE(after.is_array()) << after.dump();
  EXPECT_TRUE(named(after, "list item").empty()) << after.dump();
  EXPECT_TRUE(named(after, "list").empty()) << after.dump();
}

INSTANTIATE_TEST_SUITE_P(Qt, QtAccessibility, ::testing::Values(HostWindowParam{makeAccessibleDriver, 1}), scaleName);

}  // namespace
}  // namespace kelvane::test
