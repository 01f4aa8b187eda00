// What the renderer draws, probed pixel by pixel, and text measured with Pango.

#include <gtest/gtest.h>

#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/Label.h"
#include "ui/ImageCodecs.h"
#include "ui/UiTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::near;
using kelvane::test::UiFixture;

namespace {
// A 4 × 2 picture: left half red, right half blue.
std::shared_ptr<Image> redBlue() {
  // Fills a row-major 4 × 2 bitmap (index y * 4 + x): columns 0 and 1 are opaque red, columns 2
  // and 3 opaque blue. The content-mode cases below rely on this split falling at the picture's
  // horizontal middle.
  auto b = std::make_shared<Bitmap>(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) b->pixels[y * 4 + x] = x < 2 ? 0xFFFF0000u : 0xFF0000FFu;
  return std::make_shared<Image>(b, 1.0);
}
// Counts pixels whose red channel is below 128 inside a rectangle given in points. Each edge is
// doubled into device pixels and truncated, so {20, 20, 150, 20} scans x 40..339 and y 40..79.
// Pure blue also counts as dark, because its red is 0.
int darkPixels(const Bitmap& b, Rect pointsRect) {
  int n = 0;
  for (int y = static_cast<int>(pointsRect.minY() * 2); y < static_cast<int>(pointsRect.maxY() * 2); ++y)
    for (int x = static_cast<int>(pointsRect.minX() * 2); x < static_cast<int>(pointsRect.maxX() * 2); ++x)
      if (b.rgbaAt(x, y).r < 128) ++n;
  return n;
}
}  // namespace

TEST_F(UiFixture, BackgroundsCornersClippingAlphaAndMasksShowWhereTheyShould) {
  auto card = std::make_shared<View>(Rect{50, 50, 200, 200});
  card->setBackgroundColor(Color::rgba(0, 1, 0));
  card->setCornerRadius(20);
  card->setClipsToBounds(true);
  // The child starts at (-10, -10), so its red would spill over the card's rounded top-left
  // corner. Only clipping keeps (51, 51) white: that point lies inside the card's frame but
  // outside the 20-point arc.
  auto inner = std::make_shared<View>(Rect{-10, -10, 100, 100});  // overflows the card's corner
  inner->setBackgroundColor(Color::rgba(1, 0, 0));
  card->addSubview(inner);
  auto veil = std::make_shared<View>(Rect{0, 400, 100, 100});
  veil->setBackgroundColor(Color::rgba(0, 0, 0));
  veil->setAlpha(0.5);
  auto masked = std::make_shared<View>(Rect{200, 400, 100, 100});
  masked->setBackgroundColor(Color::rgba(0, 0, 1));
  // Only the two bottom corners are rounded, with radius 30. So (201, 401), near the top-left,
  // stays blue, while (201, 499), near the bottom-left, shows the white behind.
  masked->setLayerMask(ShapeMask{{0, 0, 100, 100}, 30, kCornerBottomLeft | kCornerBottomRight});
  auto bordered = std::make_shared<View>(Rect{50, 550, 100, 50});
  bordered->setBorderColor(Color::rgba(1, 0, 0));
  bordered->setBorderWidth(2);
  for (auto& v : {card, veil, masked, bordered}) root->view()->addSubview(v);

  // The render is in device pixels, two per point, so the 375 × 667 point screen gives 750 × 1334.
  Bitmap b = render();
  ASSERT_EQ(b.width, 750);
  ASSERT_EQ(b.height, 1334);
  EXPECT_TRUE(near(pixel(b, 10, 10), 255, 255, 255)) << pixel(b, 10, 10);
  EXPECT_TRUE(near(pixel(b, 51, 51), 255, 255, 255)) << "the rounded corner is cut: " << pixel(b, 51, 51);
  EXPECT_TRUE(near(pixel(b, 70, 70), 255, 0, 0)) << pixel(b, 70, 70);
  EXPECT_TRUE(near(pixel(b, 200, 200), 0, 255, 0)) << pixel(b, 200, 200);
  // Half-opaque black over white blends to about 128 in each channel, so the probe allows a
  // tolerance of 3.
  EXPECT_TRUE(near(pixel(b, 50, 450), 128, 128, 128, 3)) << "half black over white: " << pixel(b, 50, 450);
  EXPECT_TRUE(near(pixel(b, 201, 401), 0, 0, 255)) << "top corners stay square: " << pixel(b, 201, 401);
  EXPECT_TRUE(near(pixel(b, 201, 499), 255, 255, 255)) << "bottom corners rounded: " << pixel(b, 201, 499);
  // The 2-point border starts at x = 50, so 50.5 lies on it, while x = 100 is the unfilled middle
  // of the view.
  EXPECT_TRUE(near(pixel(b, 50.5, 575), 255, 0, 0)) << pixel(b, 50.5, 575);
  EXPECT_TRUE(near(pixel(b, 100, 575), 255, 255, 255)) << "no fill inside a border: " << pixel(b, 100, 575);

  // Hiding the card removes its green fill and also its red child, so the point where the green
  // was turns white.
  card->setHidden(true);
  EXPECT_TRUE(near(pixel(render(), 200, 200), 255, 255, 255));
}

TEST_F(UiFixture, ShadowsFallAroundWhatAViewDraws) {
  auto dot = std::make_shared<View>(Rect{100, 100, 20, 20});
  dot->setBackgroundColor(Color::rgba(0, 0, 0));
  Shadow shadow;
  shadow.opacity = 0.8;
  shadow.radius = 6;
  shadow.offset = {0, 0};
  dot->setShadow(shadow);
  root->view()->addSubview(dot);
  Bitmap b = render();
  EXPECT_TRUE(near(pixel(b, 110, 110), 0, 0, 0));
  // The dot's right edge is at 120, so 123 sits inside the 6-point blur and must be partly
  // darkened. At 140, 20 points out, nothing of the shadow reaches.
  auto halo = pixel(b, 123, 110);  // 3 points outside the edge: darkened
  EXPECT_LT(halo.r, 230) << halo;
  EXPECT_GT(halo.r, 20) << halo;
  EXPECT_TRUE(near(pixel(b, 140, 110), 255, 255, 255)) << "far outside: " << pixel(b, 140, 110);
}

TEST_F(UiFixture, ImagesFollowTheirContentMode) {
  struct Case {
    ContentMode mode;
    Point red, blue, white;  // probes in the 100 × 100 view at (0, 100)
  };
  // The 4 × 2 picture in a 100 × 100 area.
  const Case cases[] = {
      {ContentMode::ScaleToFill, {10, 90}, {90, 10}, {-1, -1}},
      {ContentMode::ScaleAspectFill, {10, 10}, {90, 90}, {-1, -1}},  // 200 × 100, sides cut
      {ContentMode::ScaleAspectFit, {10, 40}, {90, 60}, {50, 10}},   // 100 × 50, bars above and below
      {ContentMode::Center, {49, 50}, {51, 50}, {10, 10}},           // 4 × 2 at the centre
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto view = std::make_shared<ImageView>(Rect{0, 100, 100, 100});
    view->setImage(redBlue());
    view->setContentMode(c.mode);
    view->setClipsToBounds(true);
    root->view()->addSubview(view);
    Bitmap b = render();
    // The tolerance of 8 allows for smoothing where the scaled edges are resampled.
    EXPECT_TRUE(near(pixel(b, c.red.x, 100 + c.red.y), 255, 0, 0, 8)) << pixel(b, c.red.x, 100 + c.red.y);
    EXPECT_TRUE(near(pixel(b, c.blue.x, 100 + c.blue.y), 0, 0, 255, 8)) << pixel(b, c.blue.x, 100 + c.blue.y);
    if (c.white.x >= 0) { EXPECT_TRUE(near(pixel(b, c.white.x, 100 + c.white.y), 255, 255, 255)); }
    EXPECT_TRUE(near(pixel(b, 150, 150), 255, 255, 255)) << "clipped to the view";
    // Removing the view lets each case render alone, with no leftover image views under the next
    // probes.
    view->removeFromSuperview();
  }
}

TEST_F(UiFixture, LabelsWrapAtWordsAndDrawWhereTheyMeasure) {
  auto label = std::make_shared<Label>();
  label->setText("The quick brown fox jumps over the lazy dog, again and again and again.");
  label->setFont(Font::systemFontOfSize(20));
  label->setNumberOfLines(0);
  // The height of one 20-point line serves as the unit for every height check below.
  Size oneLine = measureText("The quick", label->textStyle(), 0);
  Size wrapped = label->sizeThatFits({150, 0});
  EXPECT_LE(wrapped.width, 150);
  EXPECT_GE(wrapped.height, 4 * oneLine.height);  // several lines
  EXPECT_GT(oneLine.height, 20);                  // a 20-point font's line box
  label->setNumberOfLines(1);
  EXPECT_EQ(label->sizeThatFits({150, 0}).height, oneLine.height);
  // What the label measured follows every change of its text and font at the same width.
  label->setFont(Font::systemFontOfSize(40));
  EXPECT_GT(label->sizeThatFits({150, 0}).height, 1.5 * oneLine.height);
  label->setText("Hi");
  EXPECT_LT(label->sizeThatFits({150, 0}).width, 75);
  // These restore the long text, 20-point font and unlimited lines, so the rendered label matches
  // the earlier wrapped measurement.
  label->setText("The quick brown fox jumps over the lazy dog, again and again and again.");
  label->setFont(Font::systemFontOfSize(20));
  label->setNumberOfLines(0);
  // Empty text and a zero-size font both measure as an empty size rather than as a line box.
  EXPECT_EQ(measureText("", label->textStyle(), 100), (Size{0, 0}));
  EXPECT_EQ(measureText("text", {Font::systemFontOfSize(0), TextAlignment::Left, 0}, 100), (Size{0, 0}));

  label->setFrame({20, 20, 150, wrapped.height});
  root->view()->addSubview(label);
  Bitmap b = render();
  EXPECT_GT(darkPixels(b, {20, 20, 150, 20}), 50);                          // the first line
  // The last line begins about 20 points above the measured bottom. Checking x from 175, past the
  // frame's right edge at 170, and y from 25 below the bottom shows that nothing is drawn outside
  // the measured box.
  EXPECT_GT(darkPixels(b, {20, 20 + wrapped.height - 20, 150, 20}), 20);   // and the last
  EXPECT_EQ(darkPixels(b, {175, 20, 100, wrapped.height}), 0);            // nothing beyond the width
  EXPECT_EQ(darkPixels(b, {20, 25 + wrapped.height, 150, 40}), 0);        // nor below

  // Right alignment puts a short text at the right edge; bad UTF-8 is drawn, not refused.
  label->setText("Hi \xff");
  label->setTextAlignment(TextAlignment::Right);
  label->setNumberOfLines(1);
  label->setFrame({20, 20, 300, 30});
  b = render();
  EXPECT_EQ(darkPixels(b, {20, 20, 200, 30}), 0);
  EXPECT_GT(darkPixels(b, {260, 20, 60, 30}), 10);
}

TEST_F(UiFixture, ButtonsDrawTitleAndImageCentredAndSpinnersOnlyWhileTurning) {
  auto button = std::make_shared<Button>(Rect{0, 0, 200, 44});
  button->setBackgroundColor(Color::rgba(0, 0, 1));
  button->setTitle(std::string("OK"));
  button->setTitleColor(Color::whiteColor());
  button->setTitleFont(Font::systemFontOfSize(20));
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorView::Style::Gray);
  spinner->setCenter({100, 200});
  root->view()->addSubview(button);
  root->view()->addSubview(spinner);
  Bitmap b = render();
  int white = 0;
  // Rows 0..87 and columns 0..399 are the button in device pixels. Blue background has red 0, so
  // only pixels of the white title pass the test. Device x 150..250 means points 75..125, around
  // the centre at 100.
  for (int y = 0; y < 88; ++y)
    for (int x = 0; x < 400; ++x)
      if (b.rgbaAt(x, y).b > 200 && b.rgbaAt(x, y).r > 200) {
        ++white;
        EXPECT_GT(x, 150);  // the title sits near the middle
        EXPECT_LT(x, 250);
      }
  EXPECT_GT(white, 20);
  // A spinner that is not animating draws nothing.
  EXPECT_EQ(darkPixels(b, {90, 190, 20, 20}), 0);  // stopped: hidden
  spinner->startAnimating();
  int grey = 0;
  Bitmap turning = render();
  // Device pixels 180..219 and 380..419 are the 20-point box around the spinner's centre at (100,
  // 200).
  for (int y = 380; y < 420; ++y)
    for (int x = 180; x < 220; ++x)
      if (turning.rgbaAt(x, y).r < 230) ++grey;
  EXPECT_GT(grey, 20);
}

TEST_F(UiFixture, TheScreenIsWrittenAsAPngOfDevicePixels) {
  auto square = std::make_shared<View>(Rect{0, 0, 10, 10});
  square->setBackgroundColor(Color::rgba(1, 0, 0));
  root->view()->addSubview(square);
  auto path = env.root / "screen.png";
  ASSERT_TRUE(writeScreenPNG(path));
  auto back = readPNG(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 750);
  EXPECT_EQ(back->height, 1334);
  // A 10-point square covers device pixels 0..19, so (19, 19) is red and (20, 20) is outside it.
  EXPECT_TRUE(near(back->rgbaAt(19, 19), 255, 0, 0));
  EXPECT_TRUE(near(back->rgbaAt(20, 20), 255, 255, 255));
  // Writing fails for an empty bitmap and for a path inside a directory that does not exist.
  EXPECT_FALSE(writePNG(Bitmap(), env.root / "empty.png"));
  EXPECT_FALSE(writePNG(render(), env.root / "no-such-dir" / "x.png"));
}
