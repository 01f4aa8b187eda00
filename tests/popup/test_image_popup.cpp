// The picture popup a host shows from a URL.

#include <gtest/gtest.h>

#include <fstream>

#include "kelvane/KLPopupViewController.h"
#include "popup/PopupTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::near;
using kelvane::test::UiFixture;

namespace {
// Draws a solid red picture of the given size at scale 1, writes it as p.png in `dir` and returns
// the file's bytes. Each call overwrites the same file.
Bytes pngOf(Size size, const std::filesystem::path& dir) {
  auto image = Image::drawn(size, 1, [&](GraphicsContext& g) { g.fillRect({0, 0, size.width, size.height}, Color::rgba(1, 0, 0)); });
  writePNG(*image->bitmap(), dir / "p.png");
  std::ifstream in(dir / "p.png", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST_F(UiFixture, APictureFitsTheScreenKeepingItsProportions) {
  struct Case {
    Size picture, shown;
  };
  // In this fixture pictures shrink to at most 335 wide and 627 tall, keeping their proportions.
  // 1000 by 500 scales by 0.335 to 335 by 167.5; 500 by 2000 scales by 0.3135 to 156.75 by 627.
  // Pictures that already fit, and an empty one, are unchanged.
  const Case cases[] = {
      {{300, 200}, {300, 200}},  {{1000, 500}, {335, 167.5}}, {{500, 2000}, {156.75, 627}},
      {{375, 667}, {375, 667}},  {{0, 0}, {0, 0}},
  };
  // The URL is never served; only the size computation is used.
  auto popup = KLPopupViewController::initWithURL("https://cdn.example.com/never.png");
  for (const auto& c : cases) {
    Size s = popup->setFitScreenForContentSize(c.picture);
    EXPECT_DOUBLE_EQ(s.width, c.shown.width);
    EXPECT_DOUBLE_EQ(s.height, c.shown.height);
  }
}

TEST_F(UiFixture, ThePictureZoomsInIsCentredAndOnlyATapOutsideCloses) {
  // A 300 by 200 red picture, served before the popup is made.
  env.urlLoader->serve("https://cdn.example.com/photo.png", pngOf({300, 200}, env.root));
  auto popup = KLPopupViewController::initWithURL("https://cdn.example.com/photo.png");
  // Until it is presented, the picture is invisible and shrunk to a thousandth on each axis, so it
  // appears to zoom in.
  EXPECT_EQ(popup->imageView()->alpha(), 0.0);
  EXPECT_EQ(popup->imageView()->transform(), Transform::scale(0.001, 0.001));
  EXPECT_FALSE(popup->lightStatusBar());
  EXPECT_TRUE(popup->activityIndicatorView()->isAnimating());
  EXPECT_EQ(popup->modalPresentationStyle(), ModalPresentationStyle::OverFullScreen);
  root->presentViewController(popup, true);
  advance(300);  // presented, then appearing over 0.2 s
  EXPECT_EQ(popup->imageView()->alpha(), 1.0);
  EXPECT_EQ(popup->view()->backgroundColor(), KLPopupViewController::kColor_modalBackground());
  EXPECT_EQ(popup->preferredStatusBarStyle(), StatusBarStyle::LightContent);
  ASSERT_TRUE(test::waitForPictures());
  // Runs the main loop once so the posted picture result is applied.
  advance(0);
  EXPECT_FALSE(popup->activityIndicatorView()->isAnimating());
  EXPECT_EQ(popup->contentSize(), (Size{300, 200}));
  // Centred on a 375 by 667 screen: (375 − 300) / 2 = 37.5 and (667 − 200) / 2 = 233.5.
  EXPECT_EQ(popup->imageView()->frame(), (Rect{37.5, 233.5, 300, 200}));
  Bitmap b = render();
  EXPECT_TRUE(near(pixel(b, 187, 333), 255, 0, 0)) << pixel(b, 187, 333);
  // A colour channel at 70% over white: blend(29) = lround(20.3 + 76.5) = 97.
  auto blend = [](int c) { return static_cast<int>(std::lround(c * 0.7 + 255 * 0.3)); };
  EXPECT_TRUE(near(pixel(b, 20, 20), blend(29), blend(39), blend(57))) << pixel(b, 20, 20);
  // The corner pixel shows the background through the rounding, so it gets a wider tolerance of
  // 40.
  EXPECT_TRUE(near(pixel(b, 37.6, 233.6), blend(29), blend(39), blend(57), 40)) << "rounded corner";

  // sendTap reports that the tap was delivered; the picture itself ignores it.
  EXPECT_TRUE(sendTap(*window, {187, 333}));  // on the picture: nothing
  advance(500);
  EXPECT_EQ(root->presentedViewController(), popup);
  EXPECT_TRUE(sendTap(*window, {20, 20}));  // outside: closes
  advance(200);
  // The picture view is removed when the popup closes, not only hidden.
  EXPECT_EQ(popup->imageView()->superview(), nullptr);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(UiFixture, ClosingWithoutAnimationStillTearsDownAndCompletes) {
  // Nothing serves this URL, so the read finds no picture and the spinner is never stopped.
  auto popup = KLPopupViewController::initWithURL("https://cdn.example.com/silent.png");
  root->presentViewController(popup, false);
  advance(0);
  ASSERT_TRUE(test::waitForPictures());
  advance(0);
  EXPECT_TRUE(popup->activityIndicatorView()->isAnimating());  // no answer: keeps turning
  bool done = false;
  // Even without animation, completion runs only after two turns of the main loop.
  popup->dismissPopupViewControllerAnimated(false, [&] { done = true; });
  advance(0);
  advance(0);
  EXPECT_TRUE(done);
  EXPECT_EQ(popup->imageView()->superview(), nullptr);
  EXPECT_EQ(popup->activityIndicatorView()->superview(), nullptr);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

// The container helpers link parent and child and place the child's view in the given holder;
// removal undoes both.
TEST_F(UiFixture, ChildControllersAreAddedAndRemovedWithTheirViews) {
  auto child = std::make_shared<ViewController>();
  auto holder = std::make_shared<View>();
  root->view()->addSubview(holder);
  KLChildViewController::containerAddChildViewController(root, child, holder);
  EXPECT_EQ(child->parentViewController(), root);
  EXPECT_EQ(child->view()->superview(), holder);
  KLChildViewController::containerRemoveChildViewController(child);
  EXPECT_EQ(child->parentViewController(), nullptr);
  EXPECT_EQ(child->view()->superview(), nullptr);
  EXPECT_TRUE(root->childViewControllers().empty());
}

// Only the factories make the popup controllers: one made otherwise had no screen (the picture
// popup) or no shared owner to hand its views (the card, which threw when its view loaded).
TEST(PopupControllers, OnlyTheFactoriesMakeThem) {
  // Neither popup controller can be built from its input directly; only its factory makes one.
  EXPECT_FALSE((std::is_constructible_v<KLPopupViewController, std::string>));
  EXPECT_FALSE((std::is_constructible_v<KLPopupViewController, const char*>));
  EXPECT_FALSE((std::is_constructible_v<KelvanePopupViewController, const Dictionary&>));
  EXPECT_FALSE((std::is_constructible_v<KelvanePopupViewController, Dictionary>));
}
