// The message screen: title and date, a web page for HTML messages, the text of the others,
// the image area, and the links inside a page.

#include <cstring>
#include <fstream>

#include "inbox/InboxFixture.h"

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The page gives the test one heading to read back and four links: one https link and three whose
// javascript, data and file schemes must not reach the URL opener.
const char* kPage =
    "<html><head><title>Offer</title></head><body><h1>Weekend offer</h1>"
    "<p>Save 20% on <a href=\"https://shop.example.com/sale\">everything</a>.</p>"
    "<p><a href=\"javascript:steal()\">Run</a> <a href=\"data:text/html,x\">Data</a> "
    "<a href=\"file:///etc/passwd\">File</a></p></body></html>";

// Adds to InboxTest the route to the message screen by tapping a row, and a wait for its web view
// to finish loading.
struct ContentTest : InboxTest {
  // Opens the inbox and taps its first row.
  std::shared_ptr<KelvaneAppInboxContentViewController> open() {
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions
    // returning void. A failed tap therefore still returns, possibly with a null screen that the
    // caller's next line dereferences.
    present();
    EXPECT_TRUE(ui::sendTap(*window, rowCentre(0)));
    auto screen = contentScreen();
    EXPECT_TRUE(screen);
    return screen;
  }
  bool waitForPage(const std::shared_ptr<KelvaneAppInboxContentViewController>& s) {
    // pumpUntil keeps running the environment until the web view stops loading and reports whether
    // that happened. The lambda captures the screen by reference, so it is re-checked on every
    // pump.
    return env.pumpUntil([&] { return !s->contentWebView()->isLoading(); });
  }
};

}  // namespace

TEST_F(ContentTest, AnHtmlMessageLoadsItsPageWithASpinnerUntilItHasLoaded) {
  env.urlLoader->serve("https://news.example.com/offer.html", Bytes(kPage, kPage + std::strlen(kPage)));
  // The third argument is the message's age in minutes, which is why the date label below reads "3
  // minutes ago".
  store("1", "Weekend", 3, false, {{"content_type", "html"}, {"content_html", "https://news.example.com/offer.html"}});
  auto screen = open();
  EXPECT_EQ(screen->titleLabel()->text(), "Weekend");
  EXPECT_EQ(screen->dateLabel()->text(), "3 minutes ago");
  // Straight after opening, the spinner runs and the web view is already shown. The image area
  // stays hidden because the message is HTML.
  EXPECT_TRUE(screen->activityIndicatorView()->isAnimating());
  EXPECT_FALSE(screen->contentWebView()->isHidden());
  EXPECT_TRUE(screen->contentImageView()->isHidden());
  ASSERT_TRUE(waitForPage(screen));
  EXPECT_FALSE(screen->activityIndicatorView()->isAnimating());
  ASSERT_TRUE(screen->contentWebView()->document());
  EXPECT_EQ(screen->contentWebView()->document()->blocks.at(0).text, "Weekend offer");
  // Time is moved past the screen transition so the render shows the final layout.
  advance(300);
  auto image = render();
  // The page's link is drawn in the link colour.
  EXPECT_TRUE(showsColour(image, screen->contentWebView(), 0, 122, 255));

  // Links open only through the can-open check, and never script, data or foreign files.
  const auto& links = screen->contentWebView()->linkControls();
  // Every anchor becomes a control, including the three refused ones. Four taps therefore reach
  // the view.
  ASSERT_EQ(links.size(), 4u);
  // Layout runs first so centreOf reads the links' current frames.
  window->layoutIfNeeded();
  for (auto& link : links) EXPECT_TRUE(ui::sendTap(*window, centreOf(link)));
  // Of the four taps only the https link reaches the opener. The javascript, data and file links
  // never get there.
  EXPECT_EQ(env.urls->opened(), (std::vector<std::string>{"https://shop.example.com/sale"}));
  ASSERT_TRUE(waitForPage(screen));  // the file link was tried in the view and refused there
  // The loader still holds only the request for the page itself. The refused file link added none.
  EXPECT_EQ(env.urlLoader->requests().size(), 1u);
}

TEST_F(ContentTest, APageThatFailsStopsTheSpinnerAndSaysSo) {
  // Nothing is served for this address, so the load fails. The screen then swaps the web view for
  // the text label.
  store("1", "Broken", 1, false, {{"content_type", "html"}, {"content_html", "https://news.example.com/gone"}});
  auto screen = open();
  ASSERT_TRUE(waitForPage(screen));
  EXPECT_FALSE(screen->activityIndicatorView()->isAnimating());
  EXPECT_TRUE(screen->contentWebView()->isHidden());
  EXPECT_FALSE(screen->contentLabel()->isHidden());
  EXPECT_EQ(screen->contentLabel()->text(), KelvaneAppInboxContentViewController::kPageFailedText);
}

TEST_F(ContentTest, MessagesWithoutAPageShowTheirTextAndTheImageAreaOnlyForImages) {
  struct Case {
    Dictionary fields;
    bool imageShown;
    std::string text;
  };
  // The cases cover a text message, no content_type at all (treated as text), an image message,
  // "Image" with a capital (not matched, so no image area), and HTML whose address is not a usable
  // web address. The last two fail without any request.
  const Case cases[] = {
      {{{"content_type", "text"}}, false, "Text of M"},
      {Dictionary::object(), false, "Text of M"},
      {{{"content_type", "image"}, {"content_image", "https://img.example.com/p.png"}}, true, "Text of M"},
      {{{"content_type", "Image"}}, false, "Text of M"},
      {{{"content_type", "html"}, {"content_html", "not an address"}},
       false,
       KelvaneAppInboxContentViewController::kPageFailedText},
      {{{"content_type", "html"}, {"content_html", "javascript:alert(1)"}},
       false,
       KelvaneAppInboxContentViewController::kPageFailedText},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each screen is built directly rather than through the inbox. The selected message has to be
    // set before view() builds the screen.
    auto screen = KelvaneAppInboxContentViewController::create();
    auto message = KelvaneNotification::configurationFromDictionary([&] {
      // ++n gives each case its own id, 1 to 6.
      Dictionary d = {{"id", std::to_string(++n)}, {"content_title", "M"}, {"content_text", "Text of M"}};
      // Fields from the case override the base title, text and id.
      for (auto& [k, v] : c.fields.items()) d[k] = v;
      return d;
    }());
    screen->setSelectedNotification(KLNotification::configurationFromNotification(message));
    // view() is called only to make the screen build itself and fill its labels from the selected
    // message.
    screen->view();
    SCOPED_TRACE(c.fields.dump());
    EXPECT_EQ(!screen->contentImageView()->isHidden(), c.imageShown);
    EXPECT_FALSE(screen->activityIndicatorView()->isAnimating());
    EXPECT_TRUE(screen->contentWebView()->isHidden());
    EXPECT_EQ(screen->contentLabel()->text(), c.text);
    // The dictionaries carry no delivery date, and a missing date is shown as "Just now".
    EXPECT_EQ(screen->dateLabel()->text(), "Just now");  // no delivery date
  }
  env.background->drain();  // pictures are asked for on the background queue
  env.pumpMain();
  // Only one request in all: the third case's picture. The two HTML cases with bad addresses never
  // reached the loader.
  EXPECT_EQ(env.urlLoader->requests(), (std::vector<std::string>{"https://img.example.com/p.png"}));
}

TEST_F(ContentTest, AnImageMessageShowsItsPicture) {
  // A 40 by 20 picture at scale 1, filled with half-intensity green.
  auto picture = ui::Image::drawn({40, 20}, 1, [](ui::GraphicsContext& c) {
    c.fillRect({0, 0, 40, 20}, ui::Color::rgba(0, 0.5, 0));
  });
  // A PNG of the picture, served for the message.
  auto path = env.root / "p.png";
  // Writing the bitmap out and reading the file back gives the loader real PNG bytes to serve.
  ASSERT_TRUE(ui::writePNG(*picture->bitmap(), path));
  std::ifstream in(path, std::ios::binary);
  Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  env.urlLoader->serve("https://img.example.com/p.png", png);
  store("1", "Picture", 1, false, {{"content_type", "image"}, {"content_image", "https://img.example.com/p.png"}});
  auto screen = open();
  // The picture arrives asynchronously, so the environment is pumped until the image view has one.
  ASSERT_TRUE(env.pumpUntil([&] { return screen->contentImageView()->image() != nullptr; }));
  advance(300);
  auto image = render();
  // The green channel of 0.5 × 255 = 127.5 is expected as 128 in the rendered pixels.
  EXPECT_TRUE(showsColour(image, screen->contentImageView(), 0, 128, 0));
}
