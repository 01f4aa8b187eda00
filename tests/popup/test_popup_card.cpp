// The popup card: its layout against the worked examples, its pixels, its buttons and cross.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kelvane/AnimatedGIF.h"
#include "popup/PopupTestSupport.h"
#include "ui/GifWriter.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::cardPayload;
using kelvane::test::near;
using kelvane::test::UiFixture;

namespace {
// Drives the popup card through the shared UI fixture: each test builds a payload with
// cardPayload, presents the card over the root controller with show, then checks frames, rendered
// pixels, taps, picture loading or the seen flag. Loops dismiss each card without animation and
// advance the clock by zero before presenting the next one, so one case's card never covers the
// next. Picture tests first serve, fail or hold URLs on the environment's loader, then wait for
// the background reads before looking at the image area. The GIF test checks how frame delays turn
// into repeat counts and a total duration.
struct CardTest : UiFixture {
  // Presents without animation, so the first zero advance leaves the card in place. The forced
  // layout settles the subviews, and the second turn then applies the bottom button's mask.
  // Without that second turn the mask checks below would see no mask.
  std::shared_ptr<KelvanePopupViewController> show(const Dictionary& payload) {
    auto card = KelvanePopupViewController::initWithPayload(payload);
    root->presentViewController(card, false);
    advance(0);
    window->layoutIfNeeded();
    advance(0);  // the bottom button's mask comes a turn later
    return card;
  }
};
}  // namespace

TEST_F(CardTest, FramesFollowTheWorkedExamples) {
  struct Case {
    const char* layout;
    const char* size;
    int buttons;
    Rect card, image, body, bar;
  };
  // Each row gives layout, popup_size, button count, then the expected frames of card, image area,
  // text area and button bar. On the 375×667 large screen each button takes 44 points, so two
  // buttons give a bar of 88 at 579 = 667 − 88. Three buttons reserve 132 at 535 while only two
  // are built, and −4 leaves an empty bar at 667. A capital "Medium" is unknown, so the card
  // collapses to zero size at the screen centre 187.5, 333.5, and the bar sits 44 above it with no
  // width.
  const Case cases[] = {
      {"more_text", "large", 2, {0, 0, 375, 667}, {0, 0, 375, 247}, {0, 247, 375, 332}, {0, 579, 375, 88}},
      {"more_image", "large", 2, {0, 0, 375, 667}, {0, 0, 375, 387}, {0, 387, 375, 192}, {0, 579, 375, 88}},
      {"text_only", "large", 2, {0, 0, 375, 667}, {0, 0, 375, 0}, {0, 0, 375, 579}, {0, 579, 375, 88}},
      {"image_only", "large", 2, {0, 0, 375, 667}, {0, 0, 375, 667}, {0, 667, 375, 0}, {0, 579, 375, 88}},
      {"more_text", "large", 0, {0, 0, 375, 667}, {0, 0, 375, 247}, {0, 247, 375, 420}, {0, 667, 375, 0}},
      {"text_only", "large", 3, {0, 0, 375, 667}, {0, 0, 375, 0}, {0, 0, 375, 535}, {0, 535, 375, 132}},
      {"more_text", "large", -4, {0, 0, 375, 667}, {0, 0, 375, 247}, {0, 247, 375, 420}, {0, 667, 375, 0}},
      {"more_text", "medium", 1, {32, 77, 311.5, 513.5}, {0, 0, 311.5, 190}, {0, 190, 311.5, 279.5}, {0, 469.5, 311.5, 44}},
      {"more_text", "Medium", 1, {187.5, 333.5, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, -44, 0, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.size + " " + std::to_string(c.buttons));
    auto payload = cardPayload(c.layout, c.buttons);
    // The size string is set over the payload from cardPayload, so the same helper serves every
    // row.
    payload["appearance"]["popup_size"] = c.size;
    auto card = show(payload);
    EXPECT_EQ(card->contentView()->frame(), c.card);
    EXPECT_EQ(card->imageView()->frame(), c.image);
    EXPECT_EQ(card->bodyView()->frame(), c.body);
    EXPECT_EQ(card->buttonsView()->frame(), c.bar);
    // The 16-point cross sits 10 points inside the card's top-right corner.
    EXPECT_EQ(card->dismissButton()->frame(), (Rect{c.card.maxX() - 26, c.card.minY() + 10, 16, 16}));
    const auto& buttons = card->buttonsView()->actionButtons();
    // The built count is clamped to 0..2: a bar sized for three still holds two buttons, and −4
    // holds none.
    ASSERT_EQ(buttons.size(), static_cast<std::size_t>(std::clamp(c.buttons, 0, 2)));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Buttons stack in the bar's own coordinates at full card width, so the second one starts at
      // y = 44.
      EXPECT_EQ(buttons[i]->frame(), (Rect{0, 44.0 * static_cast<double>(i), c.card.width(), 44}));
      // Only the last of one or two buttons is masked: bottom corners rounded by 10.
      const bool bottom = c.buttons <= 2 && i + 1 == buttons.size();
      // With three buttons, c.buttons <= 2 is false, so neither built button has a mask even
      // though the second is last.
      ASSERT_EQ(bool(buttons[i]->layerMask()), bottom);
      if (bottom) {
        EXPECT_EQ(*buttons[i]->layerMask(),
                  (ShapeMask{{0, 0, c.card.width(), 44}, 10, kCornerBottomLeft | kCornerBottomRight}));
      }
    }
    // The zero advance lets the dismissal complete before the next row presents its card.
    card->dismissViewControllerAnimated(false);
    advance(0);
  }
}

TEST_F(CardTest, TheTextAreaStacksTitleAndTextWithinItsMargins) {
  auto card = show(cardPayload("more_text", 2));
  auto body = card->bodyView();
  Rect title = body->titleLabel()->frame(), text = body->textLabel()->frame();
  // The title sits at the 10-point inset and 8 points from the top, and 355 = 375 − 2 × 10 is its
  // width.
  EXPECT_EQ(title.origin, (Point{10, 8}));
  EXPECT_EQ(title.width(), 355);
  EXPECT_GT(title.height(), 22);
  // The text follows the title's bottom edge with the same 8-point gap, so a taller title pushes
  // it down.
  EXPECT_EQ(text.origin, (Point{10, title.maxY() + 8}));
  EXPECT_EQ(body->textLabel()->text(), "Everything 20% off this weekend.\nOnly in the app.");
  EXPECT_GT(text.height(), 2 * 15);  // two lines
  EXPECT_EQ(body->titleLabel()->font().size, 22);
  EXPECT_EQ(body->textLabel()->textAlignment(), TextAlignment::Center);
}

TEST_F(CardTest, ThePixelsShowBackdropCardButtonsAndCross) {
  // A large text_only card with two buttons fills the whole 375×667 screen, as the frame table
  // shows.
  auto card = show(cardPayload("text_only", 2));
  Bitmap b = render();
  // A zero-sized card leaves the backdrop: 1D2739 at 70 % over the white screen.
  auto blend = [](int c) { return static_cast<int>(std::lround(c * 0.7 + 255 * 0.3)); };
  EXPECT_TRUE(near(pixel(b, 5, 100), 255, 244, 224)) << "the card fills the large screen";
  EXPECT_TRUE(near(pixel(b, 187, 300), 255, 244, 224)) << "text area in the background colour";
  EXPECT_TRUE(near(pixel(b, 5, 600), 10, 132, 255)) << "button one's fill: " << pixel(b, 5, 600);
  EXPECT_TRUE(near(pixel(b, 5, 640), 255, 255, 255)) << "button two's fill: " << pixel(b, 5, 640);
  // A sample half a point from the edge falls on button two's border, hence the wider tolerance of
  // 30.
  EXPECT_TRUE(near(pixel(b, 0.5, 645), 10, 132, 255, 30)) << "button two's border: " << pixel(b, 0.5, 645);
  // The rounded bottom corner leaves the point (0.2, 666.8) outside the card, so the backdrop
  // shows there.
  EXPECT_TRUE(near(pixel(b, 0.2, 666.8), blend(29), blend(39), blend(57), 12))
      << "the bottom corner is rounded: " << pixel(b, 0.2, 666.8);
  // The cross: white strokes over the card at its centre, shadowed around.
  EXPECT_TRUE(near(pixel(b, 357, 18), 255, 255, 255)) << pixel(b, 357, 18);
  card->dismissViewControllerAnimated(false);
  advance(0);

  auto payload = cardPayload("more_text", 1);
  // An unknown size gives a zero-sized card at the screen centre, so 20, 20 shows only the
  // backdrop.
  payload["appearance"]["popup_size"] = "nothing-known";
  show(payload);
  b = render();
  EXPECT_TRUE(near(pixel(b, 20, 20), blend(29), blend(39), blend(57))) << pixel(b, 20, 20);
  // For the zero card at 187.5, 333.5 the cross frame starts at 187.5 − 26 = 161.5 and 333.5 + 10
  // = 343.5, so its centre is 169.5, 351.5.
  EXPECT_TRUE(near(pixel(b, 169.5, 351.5), 255, 255, 255, 20)) << "the cross below the centre: " << pixel(b, 169.5, 351.5);
}

// The texts at the top of a card keep clear of the close cross, and the white cross stays
// legible on a light card: its shadow darkens the card around it.
TEST_F(CardTest, TheTopTextKeepsClearOfTheCrossWhichShowsOnALightCard) {
  // narrowed says whether the top label is expected to give up width to the cross, rather than
  // take the full card width minus the insets.
  struct Case {
    const char* name;
    const char* layout;
    const char* size;
    const char* titleAlignment;
    const char* title;
    bool narrowed;
  };
  const Case cases[] = {
      {"large", "text_only", "large", "center", "Summer sale: 20% off today", true},
      {"medium", "text_only", "medium", "center", "Summer sale: 20% off", true},
      {"left", "text_only", "medium", "left", "Summer sale: 20% off", true},
      {"no-title", "text_only", "medium", "center", "", true},  // the text comes up under the cross
      {"picture-above", "more_text", "medium", "center", "Summer sale: 20% off", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = cardPayload(c.layout, 1);
    payload["content_title"] = c.title;
    payload["appearance"]["popup_size"] = c.size;
    payload["appearance"]["title_alignment"] = c.titleAlignment;
    auto card = show(payload);
    auto body = card->bodyView();
    const Rect cross = card->dismissButton()->frame();
    const Rect cardFrame = card->contentView()->frame();
    // Labels are measured in the window, because the cross frame is in the window's coordinates
    // too.
    auto inWindow = [&](const std::shared_ptr<ui::Label>& label) {
      return body->convertRectToView(label->frame(), window.get());
    };
    // A rect is clear of the cross when it is empty in height or lies wholly left of, right of,
    // above or below the cross frame.
    auto clear = [&](const Rect& r) {
      return r.height() == 0 || r.maxX() <= cross.minX() || r.minX() >= cross.maxX() || r.maxY() <= cross.minY() ||
             r.minY() >= cross.maxY();
    };
    const Rect title = inWindow(body->titleLabel()), text = inWindow(body->textLabel());
    EXPECT_TRUE(clear(title)) << title.x() << "," << title.y() << " " << title.width() << "x" << title.height();
    EXPECT_TRUE(clear(text)) << text.x() << "," << text.y() << " " << text.width() << "x" << text.height();
    // With an empty title the text label is the one nearest the top, so it is the one checked
    // against the cross.
    const Rect top = c.title[0] ? title : text;
    if (!c.narrowed) {
      // With the picture above, the text starts below the image and keeps the full width between
      // the 10-point insets.
      EXPECT_EQ(top.width(), cardFrame.width() - 20);
    } else if (std::string(c.titleAlignment) == "center" || !c.title[0]) {
      // A centred label is narrowed on both sides alike, so its midpoint still matches the card's.
      EXPECT_LT(top.width(), cardFrame.width() - 20);
      EXPECT_NEAR(top.midX(), cardFrame.midX(), 0.01) << "a centred text stays centred";
    } else {
      EXPECT_EQ(top.minX(), cardFrame.minX() + 10) << "a left-aligned text keeps its left margin";
    }
    card->dismissViewControllerAnimated(false);
    advance(0);
  }

  auto card = show(cardPayload("text_only", 2));  // a light card: #fff4e0
  const Rect cross = card->dismissButton()->frame();
  Bitmap b = render();
  EXPECT_TRUE(near(pixel(b, cross.midX(), cross.midY()), 255, 255, 255)) << "the white strokes";
  for (Point p : {Point{cross.midX(), cross.minY() + 1}, Point{cross.minX() + 1, cross.midY()}}) {
    const auto around = pixel(b, p.x, p.y);
    // The bound is three quarters of the card colour's channel sum: (255 + 244 + 224) × 3 / 4 =
    // 542 in integer arithmetic. Points one point inside the cross's top and left edges must come
    // out darker than that.
    EXPECT_LT(around.r + around.g + around.b, (255 + 244 + 224) * 3 / 4) << "the shadow shows at " << p.x << "," << p.y
                                                                         << ": " << around;
  }
}

TEST_F(CardTest, ButtonsOpenWhatMayBeOpenedAndEveryTapCloses) {
  struct Case {
    int buttons;
    Point tap;  // in the window
    std::vector<std::string> opened;
  };
  // With two buttons the bar spans 579..667, so y 600 hits button one (579..623) and 640 hits
  // button two. A single button sits at 623..667, where 645 lands. The point 321, 53.9 lies 28
  // left of the cross's 349 and 27.9 below its 26.
  const Case cases[] = {
      {2, {100, 600}, {"https://shop.example.com/sale"}},
      {2, {100, 640}, {"myapp://later"}},
      {0, {357, 18}, {}},     // the cross
      {0, {321, 53.9}, {}},   // 28 points outside the cross still closes
      {1, {100, 645}, {"https://shop.example.com/sale"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.buttons) + " buttons, tap at " + std::to_string(c.tap.x) + "," + std::to_string(c.tap.y));
    // The count is taken first, so only URLs opened by this tap are compared.
    auto before = env.urls->opened().size();
    auto card = show(cardPayload("text_only", c.buttons));
    ASSERT_TRUE(sendTap(*window, c.tap));
    auto opened = env.urls->opened();
    EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), c.opened);
    EXPECT_TRUE(card->isBeingDismissed());
    // Advancing 300 lets the animated dismissal finish, after which the root presents nothing.
    advance(300);
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }
  // A tap just beyond the cross's area falls on the card and closes nothing.
  auto card = show(cardPayload("text_only", 0));
  // x 320.9 is 28.1 left of the cross, just beyond the 28-point reach tested above.
  sendTap(*window, {320.9, 30});
  EXPECT_FALSE(card->isBeingDismissed());
  // A button whose URL the platform cannot open still closes the card, opening nothing.
  auto payload = cardPayload("text_only", 1, "m-2");
  payload["action_button_one_url"] = "nocolon";
  // The card from the missed tap is still shown, so it is dismissed before the next one is
  // presented.
  card->dismissViewControllerAnimated(false);
  advance(0);
  card = show(payload);
  auto before = env.urls->opened().size();
  sendTap(*window, {100, 645});
  EXPECT_EQ(env.urls->opened().size(), before);
  EXPECT_TRUE(card->isBeingDismissed());
}

TEST_F(CardTest, PicturesLoadInTheBackgroundAndTheSpinnerStopsOnlyWhenDataCame) {
  Bytes png;
  {
    // A red 40×20 image is drawn and written as PNG, then read back as bytes, so the loader serves
    // real PNG data.
    auto image = Image::drawn({40, 20}, 1, [](GraphicsContext& g) { g.fillRect({0, 0, 40, 20}, Color::rgba(1, 0, 0)); });
    auto path = env.root / "red.png";
    ASSERT_TRUE(writePNG(*image->bitmap(), path));
    std::ifstream in(path, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  env.urlLoader->serve("https://cdn.example.com/summer.png", png);
  // Two 2×2 frames with delays 10 and 20 make a GIF that decodes as animated.
  Bytes gif = test::makeGif(2, 2, {test::solidFrame(2, 2, 0, 10), test::solidFrame(2, 2, 2, 20)});
  env.urlLoader->serve("https://cdn.example.com/anim.gif", gif);
  // The same GIF bytes are also served under a capitalised path, to show that the path's spelling
  // alone decides how the data is read.
  env.urlLoader->serve("https://cdn.example.com/ANIM.GIF", gif);
  env.urlLoader->serve("https://cdn.example.com/broken.gif", Bytes{'n', 'o'});
  env.urlLoader->failWith("https://cdn.example.com/gone.png", 404);
  env.urlLoader->failWith("https://cdn.example.com/down.png", 503);

  struct Case {
    std::optional<std::string> url;
    bool spinning, animated, hasImage;
  };
  const Case cases[] = {
      {"https://cdn.example.com/summer.png", false, false, true},
      {"https://cdn.example.com/anim.gif?v=2", false, false, false},  // a GIF not served: stops, stays empty
      {"https://cdn.example.com/anim.gif", false, true, true},
      {"https://cdn.example.com/ANIM.GIF", false, false, true},       // capitals: read as a still image
      {"https://cdn.example.com/broken.gif", false, false, false},    // undecodable GIF: stops, stays empty
      {"https://cdn.example.com/silent.png", true, false, false},     // never answers: keeps turning
      {"https://cdn.example.com/gone.png", false, false, false},      // an error status: stops, stays empty
      {"https://cdn.example.com/down.png", false, false, false},
      {"http://cdn.example.com/summer.png", true, false, false},      // not https: not read
      {std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)"));
    auto payload = cardPayload("text_only", 0);
    if (c.url)
      payload["content_image"] = *c.url;
    else
      payload.erase("content_image");
    auto card = show(payload);
    // The reads run in the background; waiting for them and then advancing by zero delivers their
    // results to the card.
    ASSERT_TRUE(test::waitForPictures());
    advance(0);
    auto area = card->imageView();
    EXPECT_EQ(area->frame().height(), 0);  // text_only still has the (empty) area and loads
    // The spinner keeps turning only where no answer came: no URL, a rejected scheme, or a URL
    // that never replies.
    EXPECT_EQ(area->activityIndicatorView()->isAnimating(), c.spinning);
    auto image = area->backgroundView()->image();
    EXPECT_EQ(bool(image), c.hasImage);
    if (image) { EXPECT_EQ(image->isAnimated(), c.animated); }
    card->dismissViewControllerAnimated(false);
    advance(0);
  }
  // A 20000 × 20000 picture is refused: the area stays empty.
  Bytes huge = {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x4E, 0x20, 0x4E, 0x00, 0x00, 0x00, 0x3B};
  env.urlLoader->serve("https://cdn.example.com/huge.gif", huge);
  auto payload = cardPayload("more_image", 0);
  payload["content_image"] = "https://cdn.example.com/huge.gif";
  auto card = show(payload);
  ASSERT_TRUE(test::waitForPictures());
  advance(0);
  EXPECT_EQ(card->imageView()->backgroundView()->image(), nullptr);
}

// Where a picture may come from: https, or a regular file of the app's bundle under the cap.
// Nothing else is asked for, and nothing blocks (a FIFO or a terminal would block for ever).
TEST_F(CardTest, PicturesComeOnlyFromHttpsOrRegularFilesOfTheBundle) {
  namespace fs = std::filesystem;
  // Every file written here holds the same three bytes, so a Content outcome can be compared with
  // picture.
  const Bytes picture = {'p', 'i', 'c'};
  auto write = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write("pic", 3);
  };
  const fs::path bundle = fs::canonical(env.bundleDir);
  write(bundle / "pic.png");
  write(bundle / "images" / "a b.png");
  write(env.root / "outside.png");
  // The link is inside the bundle but resolves to a file outside it, and it must be refused.
  fs::create_symlink(env.root / "outside.png", bundle / "link.png");
  std::ofstream(bundle / "big.png").close();
  // The file is one byte over the bundle cap, so its size alone rules it out.
  fs::resize_file(bundle / "big.png", detail::kMaxBundlePictureBytes + 1);
  // Opening a FIFO for reading would block with no writer, so any attempt to read it would stall
  // the loop below.
  ASSERT_EQ(::mkfifo((bundle / "pipe.png").c_str(), 0600), 0);
  env.urlLoader->serve("https://cdn.example.com/a.png", picture);
  // The http URL is served too, so the request list below shows it was never asked for rather than
  // merely unanswered.
  env.urlLoader->serve("http://cdn.example.com/a.png", picture);

  using Outcome = detail::PictureRead::Outcome;
  const std::string file = "file://" + bundle.string();
  struct Case {
    std::string url;
    Outcome outcome;
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.png", Outcome::Content},
      {file + "/pic.png", Outcome::Content},
      {"file://localhost" + bundle.string() + "/images/a%20b.png", Outcome::Content},
      {"http://cdn.example.com/a.png", Outcome::Nothing},
      {"ftp://cdn.example.com/a.png", Outcome::Nothing},
      {file + "/pipe.png", Outcome::Nothing},
      {"file:///dev/stdin", Outcome::Nothing},
      {file + "/big.png", Outcome::Nothing},
      {file + "/link.png", Outcome::Nothing},
      {file + "/../outside.png", Outcome::Nothing},
      {"file://" + env.root.string() + "/outside.png", Outcome::Nothing},
      {"file://other.example.com" + bundle.string() + "/pic.png", Outcome::Nothing},
      {file + "/pic%00.png", Outcome::Nothing},
      {file + "/missing.png", Outcome::Nothing},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto read = detail::readPictureNow(c.url, nullptr);
    EXPECT_EQ(read.outcome, c.outcome);
    if (c.outcome == Outcome::Content) { EXPECT_EQ(read.content, picture); }
  }
  // All cases finishing within 5 seconds shows that neither the FIFO nor stdin was opened for
  // reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Only the https case reached the loader; every file URL was settled locally or refused.
  EXPECT_EQ(env.urlLoader->requests(), std::vector<std::string>{"https://cdn.example.com/a.png"});
}

// A picture that takes long keeps nothing else waiting (the background queue runs tag syncs and
// the facade's popups), and it is called off when its card goes away.
TEST_F(CardTest, ASlowPictureHoldsNothingUpAndGoesWithItsCard) {
  const std::string slow = "https://cdn.example.com/slow.png";
  // The loader keeps this read unanswered until it is cancelled.
  env.urlLoader->hold(slow);
  auto payload = cardPayload("more_image", 0);
  payload["content_image"] = slow;
  auto card = show(payload);
  // Polls every 2 ms for up to 3 seconds and returns the final check, so a condition met at the
  // last moment still counts.
  auto waitFor = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  // Waits until the held read has started, so the checks below run while it is pending.
  ASSERT_TRUE(waitFor([&] { return env.urlLoader->waitingReads() == 1; }));

  std::atomic<bool> ran{false};
  // Posting to the background queue while the picture is pending shows the read does not occupy
  // that queue.
  env.background->post([&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); })) << "the background queue waits behind a picture";
  EXPECT_TRUE(card->imageView()->activityIndicatorView()->isAnimating());

  card->dismissViewControllerAnimated(false);
  advance(0);
  // Dropping the last test reference lets the card go, and with it the pending read is cancelled.
  card.reset();
  EXPECT_TRUE(waitFor([&] { return env.urlLoader->waitingReads() == 0; }));
  EXPECT_EQ(env.urlLoader->cancelledReads(), 1);
  EXPECT_TRUE(test::waitForPictures());
}

TEST_F(CardTest, GifDelaysBecomeAFrameListByTheirGreatestCommonDivisor) {
  using test::solidFrame;
  auto noBlock = solidFrame(1, 1, 3, 0);
  // A negative delay makes the helper leave out the frame's control block.
  noBlock.delay = -1;
  struct Case {
    std::vector<test::GifFrameSpec> frames;
    std::vector<std::size_t> repeats;
    double duration;
  };
  // Delays are in hundredths of a second and are divided by their greatest common divisor. For 10,
  // 20 and 30 the divisor is 10, giving repeats 1, 2 and 3 and a total of 60 hundredths, or 0.6 s.
  // A zero delay counts as 10, so 10 and 5 give repeats 2 and 1 over 0.15 s. A missing block
  // counts as 1, and 4 with 6 give repeats 2 and 3 over 0.10 s.
  const Case cases[] = {
      {{solidFrame(1, 1, 0, 10), solidFrame(1, 1, 1, 20), solidFrame(1, 1, 2, 30)}, {1, 2, 3}, 0.6},
      {{solidFrame(1, 1, 0, 0), solidFrame(1, 1, 1, 5)}, {2, 1}, 0.15},  // 0 shows for 0.1 s
      {{solidFrame(1, 1, 0, 1), noBlock}, {1, 1}, 0.02},                 // no control block: 1
      {{solidFrame(1, 1, 0, 4), solidFrame(1, 1, 1, 6)}, {2, 3}, 0.10},
  };
  for (const auto& c : cases) {
    auto image = AnimatedGIF::animatedImageWithAnimatedGIFData(test::makeGif(1, 1, c.frames));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->repeats(), c.repeats);
    EXPECT_NEAR(image->duration(), c.duration, 1e-9);
  }
  // Absent data and three bytes that are no GIF both yield no image.
  EXPECT_EQ(AnimatedGIF::animatedImageWithAnimatedGIFData(std::nullopt), nullptr);
  EXPECT_EQ(AnimatedGIF::animatedImageWithAnimatedGIFData(Bytes{1, 2, 3}), nullptr);
  std::shared_ptr<Image> got;
  bool called = false;
  // The URL is not served, so the callback runs at once with no image.
  AnimatedGIF::animatedImageForAnimatedGIFURL(std::string("https://nowhere.example.com/x.gif"),
                                              [&](std::shared_ptr<Image> image) {
                                                called = true;
                                                got = image;
                                              });
  EXPECT_TRUE(called);
  EXPECT_EQ(got, nullptr);
}

TEST_F(CardTest, ThePopupCountsAsSeenOnceItAppearsInTheForeground) {
  auto card = KelvanePopupViewController::initWithPayload(cardPayload("more_text", 1));
  // Presented while the app is in the background, the card appears but is not yet logged as seen.
  env.application->setState(platform::ApplicationState::Background);
  root->presentViewController(card, true);
  advance(300);
  EXPECT_FALSE(card->isPushOpenLogged());
  env.application->setState(platform::ApplicationState::Active);
  // Becoming active and posting the foreground notification is what logs the waiting card.
  env.notificationCenter->post(platform::kApplicationWillEnterForeground);
  advance(0);
  EXPECT_TRUE(card->isPushOpenLogged());

  auto second = KelvanePopupViewController::initWithPayload(cardPayload("more_text", 1, "m-9"));
  // A card presented while the app is already active is logged as soon as it appears.
  card->presentViewController(second, false);
  advance(0);
  EXPECT_TRUE(second->isPushOpenLogged());
}
