// The screen of one inbox message.

#include "inbox/InterfaceFile.h"
#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/ui/Image.h"

namespace kelvane {

namespace {

// Loaded as <name>.json from the app's resource bundle, or else the SDK's own description of that
// name.
constexpr const char* kContentInterface = "KelvaneAppInboxContentViewController";
// Pictures of image messages are read up to this size.
constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;

}  // namespace

// The controller must be owned by a shared_ptr: viewDidLoad and loadImage call shared_from_this on
// it.
std::shared_ptr<KelvaneAppInboxContentViewController> KelvaneAppInboxContentViewController::create() {
  // The screen has no title of its own: the bar shows only the way back and the cross.
  return std::shared_ptr<KelvaneAppInboxContentViewController>(new KelvaneAppInboxContentViewController());
}

// The app's description is used only when it has all six outlets with the right view types. Any
// outlet still missing, as with the empty last-resort tree, is made here as a hidden view added to
// root, so none of the members is ever null.
void KelvaneAppInboxContentViewController::loadView() {
  auto interface = inbox::loadInterface(kContentInterface, [](const inbox::Interface& i) {
    return i.outlet<ui::Label>("titleLabel") && i.outlet<ui::Label>("contentLabel") &&
           i.outlet<ui::Label>("dateLabel") && i.outlet<ui::ActivityIndicatorView>("activityIndicatorView") &&
           i.outlet<ui::ImageView>("contentImageView") && i.outlet<ui::WebView>("contentWebView");
  });
  auto root = interface.root;
  auto outlet = [&](auto made, const char* name) {
    using T = typename decltype(made)::element_type;
    auto v = interface.outlet<T>(name);
    if (!v) {
      v = made;
      v->setHidden(true);
      root->addSubview(v);
    }
    return v;
  };
  titleLabel_ = outlet(std::make_shared<ui::Label>(), "titleLabel");
  contentLabel_ = outlet(std::make_shared<ui::Label>(), "contentLabel");
  contentLabel_->setAccessibilityRole(ui::AccessibilityRole::Text);
  dateLabel_ = outlet(std::make_shared<ui::Label>(), "dateLabel");
  activityIndicatorView_ = outlet(std::make_shared<ui::ActivityIndicatorView>(), "activityIndicatorView");
  contentImageView_ = outlet(std::make_shared<ui::ImageView>(), "contentImageView");
  contentWebView_ = outlet(std::make_shared<ui::WebView>(), "contentWebView");
  root->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
  setView(root);
}

// The spinner starts for every message; showText stops it at once for non-html messages, and for
// html only the web view's finish or failure callbacks do. An html address whose scheme is not
// http, https or file shows the failure text without loading anything.
void KelvaneAppInboxContentViewController::viewDidLoad() {
  setupNavigationBar();
  const KLNotification message = selectedNotification_.value_or(KLNotification{});
  titleLabel_->setText(message.content_title().value_or(""));
  dateLabel_->setText(KelvaneUtils::timeAgoSinceDate(message.deliver_at()));
  const std::string type = message.content_type().value_or("");
  contentImageView_->setHidden(type != "image");
  if (type == "image" && message.content_image()) loadImage(*message.content_image());
  activityIndicatorView_->startAnimating();
  if (type == "html") {
    contentLabel_->setHidden(true);
    contentWebView_->setHidden(false);
    contentWebView_->setDelegate(std::static_pointer_cast<KelvaneAppInboxContentViewController>(shared_from_this()));
    const std::string url = message.content_html().value_or("");
    const std::string scheme = platform::urlScheme(url);
    if (scheme == "http" || scheme == "https" || scheme == "file")
      contentWebView_->loadRequest(url);
    else
      showText(kPageFailedText);  // not an address a page can come from
  } else {
    // Any other message shows its text; there is nothing to wait for.
    showText(message.content_text().value_or(""));
  }
  view()->setNeedsLayout();
}

// The spinner's centre is the area's horizontal middle and at most 120 down: in an area 320 by 600
// the middle is at 300, so a 40 by 40 spinner gets frame (140, 100, 40, 40).
void KelvaneAppInboxContentViewController::viewDidLayoutSubviews() {
  // The spinner sits in the middle of the page area.
  if (auto area = activityIndicatorView_->superview()) {
    const ui::Rect b = area->bounds();
    const ui::Size s = activityIndicatorView_->frame().size;
    activityIndicatorView_->setFrame(
        {b.midX() - s.width / 2, std::min(120.0, b.midY()) - s.height / 2, s.width, s.height});
  }
}

// Stops the spinner and swaps the web view for the label; used both for plain messages and for
// pages that cannot load.
void KelvaneAppInboxContentViewController::showText(const std::string& text) {
  activityIndicatorView_->stopAnimating();
  contentWebView_->setHidden(true);
  contentLabel_->setHidden(false);
  contentLabel_->setText(text);
}

// Only http and https pictures are fetched, up to kMaxImageBytes, and decoded on the background
// queue; a failure or exception leaves the image view empty. The result reaches the view on the
// main thread through a weak pointer, so a closed screen is neither kept alive nor touched.
void KelvaneAppInboxContentViewController::loadImage(const std::string& url) {
  const std::string scheme = platform::urlScheme(url);
  if (scheme != "http" && scheme != "https") return;
  std::weak_ptr<KelvaneAppInboxContentViewController> weak =
      std::static_pointer_cast<KelvaneAppInboxContentViewController>(shared_from_this());
  platform::Platform::current().backgroundQueue->post([weak, url] {
    std::shared_ptr<ui::Image> image;
    try {
      const auto& p = platform::Platform::current();
      if (auto data = p.urlLoader ? p.urlLoader->contentsOfURL(url, kMaxImageBytes) : std::nullopt)
        image = ui::Image::imageWithData(*data);
    } catch (...) {
      image = nullptr;
    }
    if (!image) return;
    platform::Platform::current().mainThread->post([weak, image] {
      if (auto self = weak.lock()) self->contentImageView_->setImage(image);
    });
  });
}

// Does nothing outside a navigation controller. The button holds only a weak pointer, so it does
// not keep the controller alive.
void KelvaneAppInboxContentViewController::setupNavigationBar() {
  auto nav = ui::navigationControllerOf(*this);
  if (!nav) return;
  nav->navigationBar()->setTranslucent(false);
  auto item = nav->navigationItemFor(*this);
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonItem::SystemItem::Stop, [weak] {
    if (auto self = std::static_pointer_cast<KelvaneAppInboxContentViewController>(weak.lock())) self->dismiss();
  }));
  item->setExtendsUnderOpaqueBars(false);
}

void KelvaneAppInboxContentViewController::dismiss() {
  // The cross closes the whole inbox, not only this screen.
  auto nav = navigationController();
  (nav ? nav : shared_from_this())->dismissViewControllerAnimated(true);
}

void KelvaneAppInboxContentViewController::webViewDidFinishLoad(ui::WebView&) {
  activityIndicatorView_->stopAnimating();
}

void KelvaneAppInboxContentViewController::didFailLoadWithError(ui::WebView&, const std::string&) {
  showText(kPageFailedText);
}

}  // namespace kelvane
