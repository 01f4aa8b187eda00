// Views, controls, controllers and windows: geometry, hit testing, layout and presentation.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/Label.h"
#include "kelvane/sys/ui/ScrollView.h"
#include "ui/UiTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::UiFixture;

namespace {

// Records its hooks in order.
class Recorder : public ViewController {
 public:
  // Logs "<title>.<hook>" through a pointer whose vector the test keeps alive. willAppear records
  // whether the presentation was animated.
  explicit Recorder(std::string name, std::vector<std::string>* log) : ViewController(Kind::Other, name), log_(log) {}
  void viewDidLoad() override { note("load"); }
  // Logs each layout pass, so tests can count how many passes actually ran.
  void viewWillLayoutSubviews() override { note("layout"); }
  void viewWillAppear(bool animated) override { note(animated ? "willAppear(animated)" : "willAppear"); }
  void viewDidAppear(bool) override { note("didAppear"); }
  void viewWillDisappear(bool) override { note("willDisappear"); }
  void viewDidDisappear(bool) override { note("didDisappear"); }

 private:
  void note(const std::string& what) { log_->push_back(title() + "." + what); }
  std::vector<std::string>* log_;
};

}  // namespace

// The parent grows by 100 wide and 200 high. fill takes all of it: 80 + 100 = 180 and 80 + 200 =
// 280. pinnedRight moves its left margin: 70 + 100 = 170. centred splits the change between its
// margins: x 40 + 50 = 90, y 40 + 100 = 140. fixed has no mask and stays put.
TEST(Views, AutoresizingSharesAChangeAmongTheFlexibleParts) {
  auto parent = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto fill = std::make_shared<View>(Rect{10, 10, 80, 80});
  fill->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  auto pinnedRight = std::make_shared<View>(Rect{70, 0, 20, 20});
  pinnedRight->setAutoresizingMask(kFlexibleLeftMargin);
  auto centred = std::make_shared<View>(Rect{40, 40, 20, 20});
  centred->setAutoresizingMask(kFlexibleLeftMargin | kFlexibleRightMargin | kFlexibleTopMargin | kFlexibleBottomMargin);
  auto fixed = std::make_shared<View>(Rect{5, 5, 10, 10});
  for (auto& v : {fill, pinnedRight, centred, fixed}) parent->addSubview(v);

  parent->setFrame({0, 0, 200, 300});
  EXPECT_EQ(fill->frame(), (Rect{10, 10, 180, 280}));
  EXPECT_EQ(pinnedRight->frame(), (Rect{170, 0, 20, 20}));
  EXPECT_EQ(centred->frame(), (Rect{90, 140, 20, 20}));
  EXPECT_EQ(fixed->frame(), (Rect{5, 5, 10, 10}));
  EXPECT_TRUE(parent->needsLayout());
}

// above is added after below and covers 100–300, so it wins where they overlap. inner sits at
// above's (10, 10), which is root's 110–130, so point (5, 5) in inner is (115, 115) in root.
TEST(Views, HitTestFindsTheTopmostVisibleInteractiveView) {
  auto root = std::make_shared<View>(Rect{0, 0, 300, 300});
  auto below = std::make_shared<View>(Rect{0, 0, 200, 200});
  auto above = std::make_shared<View>(Rect{100, 100, 200, 200});
  auto inner = std::make_shared<View>(Rect{10, 10, 20, 20});
  root->addSubview(below);
  root->addSubview(above);
  above->addSubview(inner);
  EXPECT_EQ(root->hitTest({50, 50}), below);
  EXPECT_EQ(root->hitTest({150, 150}), above);
  EXPECT_EQ(root->hitTest({115, 115}), inner);
  EXPECT_EQ(inner->convertPointToView({5, 5}, root.get()), (Point{115, 115}));
  EXPECT_EQ(root->convertPointFromView({5, 5}, inner.get()), (Point{115, 115}));
  EXPECT_EQ(inner->convertPointFromView({115, 115}, root.get()), (Point{5, 5}));

  above->setHidden(true);  // hidden views and their subviews take no touches
  EXPECT_EQ(root->hitTest({115, 115}), below);
  above->setHidden(false);
  above->setUserInteractionEnabled(false);
  // With above non-interactive, (250, 250) lies only in above and root, so root answers itself.
  // (400, 10) is outside root, so the result is null.
  EXPECT_EQ(root->hitTest({250, 250}), root);
  EXPECT_EQ(root->hitTest({400, 10}), nullptr);

  // A scaled view is hit where it shows: scaled about its centre to a tenth.
  above->setUserInteractionEnabled(true);
  // Scaled to 0.1 about its centre (200, 200), the 200 × 200 view now covers 190–210. (195, 195)
  // is inside it, while (150, 150) falls through to below.
  above->setTransform(Transform::scale(0.1, 0.1));
  EXPECT_EQ(root->hitTest({195, 195}), above);  // centre (200, 200), now 20 × 20
  EXPECT_EQ(root->hitTest({150, 150}), below);
  // A scroll view's offset moves its content.
  auto frameView = std::make_shared<View>(Rect{0, 0, 100, 100});
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 100, 100});
  auto content = std::make_shared<View>(Rect{0, 150, 100, 50});
  frameView->addSubview(scroll);
  scroll->addSubview(content);
  scroll->setContentSize({100, 200});
  EXPECT_EQ(frameView->hitTest({50, 60}), scroll);
  scroll->setContentOffset({0, 500});  // clamped to the content's end
  EXPECT_EQ(scroll->contentOffset(), (Point{0, 100}));
  EXPECT_EQ(frameView->hitTest({50, 60}), content);
}

// The label takes no touches, so a tap on it reaches the button. The touch-down handler fails the
// test if it ever runs. onRoot waits for onImage to fail: a tap on the image runs only the picture
// handler, and a tap elsewhere runs only the outside handler.
TEST_F(UiFixture, TapsReachControlsAndRecognizersThatNeedNotWait) {
  auto button = std::make_shared<Button>(Rect{10, 10, 100, 44});
  int pressed = 0, picture = 0, outside = 0;
  // token is only an identity key: both targets register under it, so one removeTarget drops both
  // and targetCount becomes 0.
  int token;
  button->addTarget(&token, [&](Control&) { ++pressed; }, kControlEventTouchUpInside);
  button->addTarget(&token, [&](Control&) { ADD_FAILURE() << "not a touch-down"; }, kControlEventTouchDown);
  auto label = std::make_shared<Label>(Rect{0, 0, 100, 20});  // takes no touches of its own
  button->addSubview(label);
  auto image = std::make_shared<View>(Rect{100, 200, 100, 100});
  auto onImage = std::make_shared<GestureRecognizer>([&](GestureRecognizer&) { ++picture; });
  auto onRoot = std::make_shared<GestureRecognizer>([&](GestureRecognizer&) { ++outside; });
  onRoot->requireGestureRecognizerToFail(onImage);
  image->addGestureRecognizer(onImage);
  root->view()->addGestureRecognizer(onRoot);
  root->view()->addSubview(button);
  root->view()->addSubview(image);

  EXPECT_TRUE(sendTap(*window, {15, 15}));  // on the label, inside the button
  EXPECT_EQ(pressed, 1);
  EXPECT_TRUE(sendTap(*window, {150, 250}));
  EXPECT_EQ(picture, 1);
  EXPECT_EQ(outside, 0);  // waited for the picture's recognizer, which recognised
  EXPECT_TRUE(sendTap(*window, {300, 600}));
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(picture, 1);

  button->removeTarget(&token);
  EXPECT_EQ(button->targetCount(), 0u);
  EXPECT_TRUE(sendTap(*window, {15, 15}));  // the button still takes the tap, but runs nothing
  EXPECT_EQ(pressed, 1);
  // A disabled button does not take the tap, so sendTap reports false.
  button->setEnabled(false);
  EXPECT_FALSE(sendTap(*window, {15, 15}));
}

// An animated presentation completes at 300 ms, not 299. A second presentation while one is shown
// is refused and its completion never runs. Dismissing from root removes both a and b after 300
// ms, and the log shows no disappear hooks for b. Unanimated, the screen changes at once and the
// completion waits for advance(0).
TEST_F(UiFixture, PresentAndDismissRunTheHooksInOrderWithTheirCompletions) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  bool presented = false;
  root->presentViewController(a, true, [&] { presented = true; });
  EXPECT_EQ(root->presentedViewController(), a);
  EXPECT_EQ(a->presentingViewController(), root);
  EXPECT_TRUE(a->isBeingPresented());
  // The presented view goes straight onto the window and fills its bounds.
  EXPECT_EQ(a->view()->superview(), window);  // over the whole window
  EXPECT_EQ(a->view()->frame(), window->bounds());
  advance(299);
  EXPECT_FALSE(presented);
  advance(1);
  EXPECT_TRUE(presented);
  EXPECT_FALSE(a->isBeingPresented());

  // One presentation at a time; a second one is refused and its completion never runs.
  bool refused = true;
  root->presentViewController(b, false, [&] { refused = false; });
  advance(1000);
  EXPECT_TRUE(refused);
  EXPECT_EQ(b->presentingViewController(), nullptr);

  // A presented controller presents further; dismissing the lower one takes both away.
  a->presentViewController(b, false);
  advance(0);
  bool dismissed = false;
  root->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  EXPECT_TRUE(a->isBeingDismissed());
  EXPECT_EQ(root->presentedViewController(), a);  // still there while it animates
  advance(300);
  EXPECT_TRUE(dismissed);
  EXPECT_FALSE(a->isBeingDismissed());
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(b->presentingViewController(), nullptr);
  EXPECT_EQ(window->subviews().size(), 1u);  // the root's view only

  // Without animation the screen changes at once and the completion follows on the next turn;
  // a controller dismisses itself through its presenter.
  root->presentViewController(a, false);
  advance(0);
  bool closed = false;
  a->dismissViewControllerAnimated(false, [&] { closed = true; });
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(closed);
  advance(0);
  EXPECT_TRUE(closed);

  EXPECT_EQ(log, (std::vector<std::string>{"a.load", "a.willAppear(animated)", "a.didAppear", "b.load",
                                           "b.willAppear", "b.didAppear", "a.willDisappear", "a.didDisappear",
                                           "a.willAppear", "a.didAppear", "a.willDisappear", "a.didDisappear"}));
}

// The new root's view is the window's only subview. Both presented controllers lose their
// presenter, and a's didDisappear is the last hook logged.
TEST_F(UiFixture, ReplacingTheRootTakesAwayWhatItPresented) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  root->presentViewController(a, false);
  a->presentViewController(b, false);
  advance(0);
  auto next = std::make_shared<ui::ViewController>(ui::ViewController::Kind::Other, "next");
  window->setRootViewController(next);
  ASSERT_EQ(window->subviews().size(), 1u);
  EXPECT_EQ(window->subviews()[0], next->view());
  EXPECT_EQ(a->presentingViewController(), nullptr);
  EXPECT_EQ(b->presentingViewController(), nullptr);
  EXPECT_EQ(log.back(), "a.didDisappear");
  // The new root presents as usual.
  next->presentViewController(a, false);
  EXPECT_EQ(a->view()->superview(), window);
}

// Two layout passes in a row log one viewWillLayoutSubviews. Resizing the window resizes the
// presented view immediately and marks layout again, so the next pass logs a second entry.
TEST_F(UiFixture, LayoutAsksTheControllerFirstAndRunsOnlyWhenNeeded) {
  std::vector<std::string> log;
  auto vc = std::make_shared<Recorder>("vc", &log);
  root->presentViewController(vc);
  window->layoutIfNeeded();
  window->layoutIfNeeded();
  EXPECT_EQ(std::count(log.begin(), log.end(), "vc.layout"), 1);
  window->setFrame({0, 0, 667, 375});  // a rotation resizes the presented screen
  EXPECT_EQ(vc->view()->frame(), (Rect{0, 0, 667, 375}));
  window->layoutIfNeeded();
  EXPECT_EQ(std::count(log.begin(), log.end(), "vc.layout"), 2);
}

// The test itself calls only did-move-to-root and will-move-to-null. The expected log also holds
// will:parent first and did:none last, so addChildViewController and
// removeFromParentViewController send those two.
TEST_F(UiFixture, ChildControllersAreToldWhenTheyMove) {
  struct Child : ViewController {
    std::vector<std::string> moves;
    void willMoveToParentViewController(const std::shared_ptr<ViewController>& p) override {
      moves.push_back(p ? "will:parent" : "will:none");
    }
    void didMoveToParentViewController(const std::shared_ptr<ViewController>& p) override {
      moves.push_back(p ? "did:parent" : "did:none");
    }
  };
  auto child = std::make_shared<Child>();
  root->addChildViewController(child);
  child->didMoveToParentViewController(root);
  EXPECT_EQ(child->parentViewController(), root);
  EXPECT_EQ(root->childViewControllers().size(), 1u);
  child->willMoveToParentViewController(nullptr);
  child->removeFromParentViewController();
  EXPECT_TRUE(root->childViewControllers().empty());
  EXPECT_EQ(child->moves, (std::vector<std::string>{"will:parent", "did:parent", "will:none", "did:none"}));
}

TEST_F(UiFixture, AnAlertRunsThePressedActionAndGoesAway) {
  auto alert = std::make_shared<AlertController>("Error", "The server said no");
  std::vector<std::string> pressed;
  for (const char* title : {"Cancel", "Retry"})
    alert->addAction({title, AlertAction::Style::Default, [&](const AlertAction& a) { pressed.push_back(a.title); }});
  root->presentViewController(alert, true);
  advance(300);
  window->layoutIfNeeded();
  auto retry = alert->buttonForAction(1);
  ASSERT_TRUE(retry);
  // Two buttons sit side by side at the bottom of a box centred on the screen.
  Rect box = alert->alertView()->frame();
  // The box is centred on a 375 × 667 window: 375 / 2 = 187.5 and 667 / 2 = 333.5.
  EXPECT_NEAR(box.midX(), 187.5, 0.5);
  EXPECT_NEAR(box.midY(), 333.5, 0.5);
  // In the box's space, Retry starts at x 135 and its bottom is the box's bottom edge.
  EXPECT_EQ(retry->frame().x(), 135);
  EXPECT_EQ(retry->frame().maxY(), box.height());
  Point center = retry->convertPointToView({retry->bounds().midX(), retry->bounds().midY()}, window.get());
  EXPECT_TRUE(sendTap(*window, center));
  // The alert is already dismissing, so the second tap runs no action and pressed holds one
  // "Retry".
  EXPECT_TRUE(sendTap(*window, center));  // a second press before it is gone runs nothing
  EXPECT_EQ(pressed, (std::vector<std::string>{"Retry"}));
  EXPECT_TRUE(alert->isBeingDismissed());
  advance(300);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// Title and message are each one 64 KiB word. Presenting, laying out and rendering must finish
// within 3 s, and the box must stay within the 0–667 screen height.
TEST_F(UiFixture, AnAlertWithHugeOneWordTextsShowsQuicklyWithinTheScreen) {
  const std::string word(64 * 1024, 'W');
  auto alert = std::make_shared<AlertController>(word, word);
  alert->addAction({"OK", AlertAction::Style::Default, nullptr});
  const auto start = std::chrono::steady_clock::now();
  root->presentViewController(alert, true);
  advance(300);
  window->layoutIfNeeded();
  render();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const Rect box = alert->alertView()->frame();
  EXPECT_GE(box.minY(), 0);
  EXPECT_LE(box.maxY(), 667);

  // Only the first few kilobytes of a text are laid out, ended by an ellipsis.
  const TextStyle style{Font::systemFontOfSize(13), TextAlignment::Left, 0};
  const std::string cut = std::string(4096, 'W') + "\xE2\x80\xA6";
  // Equal measurements show that only the first 4096 bytes, followed by the appended character,
  // are laid out.
  EXPECT_EQ(measureText(word, style, 200), measureText(cut, style, 200));
  // A cut never splits a character: a text of three-byte characters is cut between two.
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
  // 3000 three-byte characters make 9000 bytes. 4096 is not a multiple of 3, so the cut falls back
  // to 4095 bytes, which is 1365 whole characters.
  EXPECT_EQ(measureText(euros, style, 200), measureText(euros.substr(0, 4095) + "\xE2\x80\xA6", style, 200));
}

#ifndef NDEBUG
// Debug builds only. Changing the root or presenting from another thread must abort with "off the
// main thread". The "threadsafe" death-test style reruns the binary up to the death statement,
// which suits statements that start threads.
TEST_F(UiFixture, ChangingTheScreenOffTheMainThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto other = std::make_shared<ViewController>(ViewController::Kind::Other, "other");
  EXPECT_DEATH(std::thread([&] { window->setRootViewController(other); }).join(), "off the main thread");
  EXPECT_DEATH(std::thread([&] { root->presentViewController(other, false); }).join(), "off the main thread");
  window->setRootViewController(other);  // the test's own thread is the main thread
  EXPECT_EQ(window->rootViewController(), other);
}
#endif
