/*
 * Tests how KelvaneSDK finds the controller currently on screen.
 * topViewControllerWithRootViewController starts from a root and goes down through a tab bar's
 * selected tab, a navigation stack's top, anything presented and the last child added.
 * currentViewController starts from the windows that env.windows reports and uses only a
 * normal-level one. Each test installs a fresh TestEnvironment, and the helpers build
 * untitled-kind controllers and windows with a level.
 */
#include <gtest/gtest.h>

#include "kelvane/KelvaneSDK.h"
#include "kelvane/sys/ui/ViewController.h"
#include "kelvane/sys/ui/Window.h"
#include "support/TestEnvironment.h"

using namespace kelvane;
using platform::ViewController;
using platform::Window;

// Fixture for the SDK lookups; env.install() runs before each test, so the window list each test
// sets starts from the environment's own state.
class ViewTree : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }
  static std::shared_ptr<ViewController> vc(const char* title,
                                            ViewController::Kind kind = ViewController::Kind::Other) {
    return std::make_shared<ViewController>(kind, title);
  }
  // Sets the level before the root, so the window is already classed as normal or alert when it
  // gets its controller.
  static std::shared_ptr<Window> window(double level, std::shared_ptr<ViewController> root) {
    auto w = std::make_shared<Window>();
    w->setWindowLevel(level);
    w->setRootViewController(std::move(root));
    return w;
  }
  test::TestEnvironment env;
};

// Builds tabs → nav → list → detail → two children, with a modal on the tabs. The modal is
// ignored, nav's top is detail, and detail's last child, child, wins over first-child. Once detail
// presents a sheet, the sheet wins. A null root and a tab bar with no selection both give null.
TEST_F(ViewTree, TopControllerFollowsTabsNavigationPresentationAndChildren) {
  auto& sdk = KelvaneSDK::sharedInstance();
  auto tabs = vc("tabs", ViewController::Kind::TabBar);
  auto nav = vc("nav", ViewController::Kind::Navigation);
  auto list = vc("list");
  auto detail = vc("detail");
  auto child = vc("child");
  tabs->setSelectedViewController(nav);
  tabs->presentViewController(vc("modal-on-tabs"));  // a tab bar follows its selected tab
  nav->pushViewController(list);
  nav->pushViewController(detail);
  detail->addChildViewController(vc("first-child"));
  detail->addChildViewController(child);
  EXPECT_EQ(sdk.topViewControllerWithRootViewController(tabs), child);

  auto sheet = vc("sheet");
  detail->presentViewController(sheet);  // the navigation's visible controller is the presented one
  EXPECT_EQ(sdk.topViewControllerWithRootViewController(tabs), sheet);
  EXPECT_EQ(sdk.topViewControllerWithRootViewController(nullptr), nullptr);
  EXPECT_EQ(sdk.topViewControllerWithRootViewController(vc("tabs-without-selection", ViewController::Kind::TabBar)),
            nullptr);
}

// The alert window is listed first and given as key, yet the root of the normal-level window is
// returned. With only the alert window left, the result is null.
TEST_F(ViewTree, CurrentControllerComesFromANormalLevelWindow) {
  auto& sdk = KelvaneSDK::sharedInstance();
  EXPECT_EQ(sdk.currentViewController(), nullptr);  // no windows

  auto appRoot = vc("app");
  auto alertWindow = window(Window::kLevelAlert, vc("alert"));
  env.windows->setWindows({alertWindow, window(Window::kLevelNormal, appRoot)}, alertWindow);
  EXPECT_EQ(sdk.currentViewController(), appRoot);

  env.windows->setWindows({alertWindow}, alertWindow);
  EXPECT_EQ(sdk.currentViewController(), nullptr);
}
