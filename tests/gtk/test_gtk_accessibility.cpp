// What a screen reader sees of the SDK's screens in a GTK window, and what a person at the
// keyboard does with them: the test's own AT-SPI bus (at-spi2-core's bus launcher on a private
// session bus) read with Debian's pyatspi, keys through XTest.

#include <X11/keysym.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtk/GtkWindowDriver.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/KelvanePopupViewController.h"
#include "store/KelvaneStoreController.h"
#include "support/HostWindowFixture.h"
#include "support/PrivateBus.h"

namespace kelvane::test {
namespace {

Dictionary card(const std::string& id, const std::string& title) {
  Dictionary appearance = cardAppearance();
  appearance["message_buttons"] = 2;
  appearance["button_one_label"] = "Shop now";
  appearance["button_two_label"] = "Later";
  return {{"id", id},
          {"message_type", "popup"},
          {"content_title", title},
          {"content_text", "Everything 20% off this weekend."},
          {"action_button_one_url", "https://shop.example.com/sale"},
          {"action_button_two_url", "https://shop.example.com/later"},
          {"appearance", appearance}};
}

struct Accessible {
  int depth = 0;
  std::string role, name, description;
  std::vector<std::string> actions;
};

struct GtkAccessibilityTest : HostWindowFixture {
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "no at-spi2-core";
    if (std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-pyatspi";
    bus = std::make_unique<PrivateBus>("none");
    // The accessibility bus's socket goes in XDG_RUNTIME_DIR under a fixed name: one of its own,
    // so that tests running at the same time do not share a bus.
    const auto runtime = bus->directory() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    launcher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.string()});
    if (!bus->waitForName("org.a11y.Bus", true, std::chrono::seconds(10))) GTEST_SKIP() << "no accessibility bus";
    ::setenv("GTK_A11Y", "atspi", 1);
    g_set_prgname("kelvane-gtk-test");  // the application's name on the bus
  }

  // Runs the probe while GTK's loop answers the bus; its lines up to the last.
  std::vector<std::string> probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", KELVANE_ATSPI_PROBE, g_get_prgname()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {}, {}, true);
    std::vector<std::string> lines;
    waitFor([&] {
      const std::string line = child.readLine(std::chrono::milliseconds(5));
      if (!line.empty()) lines.push_back(line);
      return !lines.empty() && (lines.back() == "end" || lines.back() == "pressed" || lines.back().rfind("error", 0) == 0);
    });
    return lines;
  }
  std::vector<Accessible> tree() {
    std::vector<Accessible> out;
    for (const auto& line : probe({"tree"})) {
      if (line.rfind("error", 0) == 0) ADD_FAILURE() << line;
      if (line.empty() || line[0] != '[') continue;
      auto j = nlohmann::json::parse(line);
      out.push_back({j[0].get<int>(), j[1].get<std::string>(), j[2].get<std::string>(), j[3].get<std::string>(),
                     j[4].get<std::vector<std::string>>()});
    }
    return out;
  }
  static const Accessible* find(const std::vector<Accessible>& t, const std::string& role, const std::string& name) {
    for (const auto& a : t)
      if (a.role == role && a.name == name) return &a;
    return nullptr;
  }
  std::string focusedName() {
    auto node = surface()->accessibleNode(surface()->focusedAccessible());
    return node ? node->name : std::string();
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ChildProcess> launcher;
};

TEST_P(GtkAccessibilityTest, ACardIsADialogWhoseButtonsAScreenReaderFindsAndPresses) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  onMain([&] {
    surface()->window()->rootViewController()->presentViewController(
        KelvanePopupViewController::initWithPayload(card("m-1", "Summer sale")), true);
  });
  settle();
  const auto t = tree();
  const Accessible* dialog = find(t, "dialog", "Summer sale");
  ASSERT_NE(dialog, nullptr) << "the card as a dialog named by its title (" << t.size() << " accessibles)";
  EXPECT_NE(find(t, "label", "Everything 20% off this weekend."), nullptr) << "its text as a label";
  for (const char* name : {"Shop now", "Later", "Close"}) {
    const Accessible* button = find(t, "push button", name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_GT(button->depth, dialog->depth) << name << " is inside the dialog";
    EXPECT_EQ(button->actions, std::vector<std::string>{"click"}) << name;
  }
  EXPECT_EQ(probe({"press", "Shop now"}).back(), "pressed");
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); })) << "the press ran the button's action";
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/sale"});
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();
  EXPECT_EQ(find(tree(), "dialog", "Summer sale"), nullptr) << "gone from the bus with the card";
}

TEST_P(GtkAccessibilityTest, InboxRowsAreListItemsNamedByTheirMessage) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  std::weak_ptr<KelvaneAppInboxTableViewController> list;
  onMain([&] {
    for (int i = 0; i < 3; ++i)
      KelvaneStoreController::sharedInstance().saveNotification(KelvaneNotification::configurationFromDictionary(
          {{"id", "in-" + std::to_string(i)},
           {"message_type", "inbox"},
           {"content_title", "Message " + std::to_string(i)},
           {"content_text", "Text " + std::to_string(i)}}));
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
  const auto t = tree();
  std::vector<std::string> rows;
  for (const auto& a : t)
    if (a.role == "list item") rows.push_back(a.name + " | " + a.description);
  ASSERT_EQ(rows.size(), 3u) << "the inbox's rows on the bus";
  for (int i = 0; i < 3; ++i) {
    const std::string title = "Message " + std::to_string(i), text = "Text " + std::to_string(i);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.find(title) != std::string::npos && r.find(text) != std::string::npos;
    })) << title << " with its text";
  }
  EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const Accessible& a) { return a.role == "list"; }));
}

// The keyboard, through XTest: Tab walks the card's controls in order, Enter runs the focused
// one; with two cards presented, Escape closes the top one and then the other.
TEST_P(GtkAccessibilityTest, TabWalksTheControlsEnterRunsTheFocusedOneEscapeClosesTheTopCard) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  onMain([&] {
    surface()->window()->rootViewController()->presentViewController(
        KelvanePopupViewController::initWithPayload(card("m-1", "Summer sale")), true);
  });
  settle();
  auto [sx, sy] = onScreen(187, 300);
  x->moveTo(sx, sy);  // no window manager: the keyboard follows the pointer
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    const std::string before = focusedName();
    x->key(XK_Tab);
    waitFor([&] { return focusedName() != before; }, std::chrono::seconds(3));
    order.push_back(focusedName());
  }
  // Around the card: its controls, then back to the first.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[3], order[0]) << "Tab goes round";
  std::vector<std::string> controls(order.begin(), order.begin() + 3);
  std::sort(controls.begin(), controls.end());
  EXPECT_EQ(controls, (std::vector<std::string>{"Close", "Later", "Shop now"}));
  while (focusedName() != "Later") {
    x->key(XK_Tab);
    ASSERT_TRUE(waitFor([&] { return !focusedName().empty(); }));
    spinFor(50);
  }
  x->key(XK_Return);
  ASSERT_TRUE(waitFor([&] { return !urls->opened().empty(); })) << "Enter ran the focused button";
  EXPECT_EQ(urls->opened(), std::vector<std::string>{"https://shop.example.com/later"});
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  settle();

  // Two cards, one over the other: Escape closes the top one, then the one under it.
  onMain([&] {
    auto root = surface()->window()->rootViewController();
    auto first = KelvanePopupViewController::initWithPayload(card("m-2", "First"));
    root->presentViewController(first, false);
    first->presentViewController(KelvanePopupViewController::initWithPayload(card("m-3", "Second")), false);
  });
  settle();
  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return find(tree(), "dialog", "Second") == nullptr; }));
  EXPECT_TRUE(surface()->isPresenting());
  EXPECT_NE(find(tree(), "dialog", "First"), nullptr);
  x->key(XK_Escape);
  ASSERT_TRUE(waitFor([&] { return !surface()->isPresenting(); }));
  EXPECT_EQ(driver->appEscapes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Gtk, GtkAccessibilityTest, ::testing::Values(HostWindowParam{makeGtkDriver, 1}), scaleName);

}  // namespace
}  // namespace kelvane::test
