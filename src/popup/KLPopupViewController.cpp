/*
 * Shows a picture fetched from a URL in a full-screen popup. build lays out a scroll view, a
 * content view, the picture and a spinner, then starts a read whose result is applied on the main
 * thread through a weak reference. When the view appears the picture grows from nearly nothing and
 * the backdrop fades in; a tap beside the picture, or on an invisible Close control, fades it out
 * and dismisses it. Construction goes through initWithURL, so build runs only once a shared_ptr
 * owns the object, as weak_from_this needs. KLChildViewController adds and removes child
 * controllers.
 */
#include "kelvane/KLPopupViewController.h"
#include "kelvane/ui/Control.h"

#include "kelvane/platform/Platform.h"
#include "popup/PictureReader.h"

namespace kelvane {

using platform::Platform;
using ui::Rect;
using ui::Size;

KLPopupViewController::KLPopupViewController(ConstructionKey, std::string url)
    : ViewController(Kind::Other, "KLPopupViewController"), url_(std::move(url)) {}

std::shared_ptr<KLPopupViewController> KLPopupViewController::initWithURL(const std::string& url) {
  auto vc = std::make_shared<KLPopupViewController>(ConstructionKey{}, url);
  vc->build();
  return vc;
}

void KLPopupViewController::build() {
  imageView_ = std::make_shared<ui::ImageView>();
  imageView_->setUserInteractionEnabled(true);  // its own taps do nothing rather than close
  auto root = view();
  const Rect b = root->bounds();
  scrollView_ = std::make_shared<ui::ScrollView>(b);
  // The content is exactly as large as the scroll view, so nothing scrolls.
  scrollView_->setContentSize(b.size);
  scrollView_->setAlwaysBounceHorizontal(false);
  scrollView_->setShowsVerticalScrollIndicator(false);
  scrollView_->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
  root->addSubview(scrollView_);
  scrollContentView_ = std::make_shared<ui::View>(b);
  scrollContentView_->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);  // pinned to the scroll view
  scrollView_->addSubview(scrollContentView_);
  root->setBackgroundColor(ui::Color::clear());
  scrollContentView_->setBackgroundColor(ui::Color::clear());
  scrollContentView_->addSubview(imageView_);
  setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
  setupContentViewPosition();
  // Starts hidden, with the picture scaled to a thousandth and a clear backdrop, until
  // viewDidAppear animates it in.
  loadVisibleState(false);
  spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorView::Style::White);
  spinner_->startAnimating();
  spinner_->setCenter(scrollContentView_->center());
  scrollContentView_->addSubview(spinner_);
  setup();

  // The read's callback holds only a weak reference, so a pending read does not keep the popup
  // alive, and once the popup is gone its result is dropped.
  std::weak_ptr<ViewController> weak = weak_from_this();
  // cancelLoading_ is shared with the read, and the destructor sets it to call the read off.
  detail::readPicture(url_, cancelLoading_, [weak](detail::PictureRead read) {
    using Outcome = detail::PictureRead::Outcome;
    if (read.outcome == Outcome::Nothing) return;  // the spinner keeps turning
    // An error status means no picture will come: the spinner stops over an empty picture.
    const bool came = read.outcome == Outcome::Content;
    // Decoding happens on the reading thread; undecodable data gives a null image and then a 0 by
    // 0 content size.
    auto image = came ? ui::Image::imageWithData(read.content) : nullptr;
    // View changes are made only on the main thread.
    Platform::current().mainThread->post([weak, image, came] {
      auto self = std::static_pointer_cast<KLPopupViewController>(weak.lock());
      if (!self) return;
      self->spinner_->stopAnimating();
      if (!came) return;
      self->imageView_->setImage(image);
      // setupContentViewPosition then fits this size into the bounds and recentres the picture.
      self->contentSize_ = image ? image->size() : Size{0, 0};
      self->setupContentViewPosition();
    });
  });
}

KLPopupViewController::~KLPopupViewController() {
  cancelLoading_->store(true);  // a read still under way is called off
}

void KLPopupViewController::viewDidLoad() {}

void KLPopupViewController::setup() {
  imageView_->setCornerRadius(kCornerRadius);
  imageView_->setClipsToBounds(true);
  createGestureEvents();
}

void KLPopupViewController::createGestureEvents() {
  // This recognizer has no action, and the outside recognizer waits for it to fail, so a tap on
  // the picture never closes the popup.
  auto onPicture = std::make_shared<ui::GestureRecognizer>();
  imageView_->addGestureRecognizer(onPicture);
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto outside = std::make_shared<ui::GestureRecognizer>([weak](ui::GestureRecognizer&) {
    if (auto self = std::static_pointer_cast<KLPopupViewController>(weak.lock()))
      self->dismissPopupViewControllerAnimatedPassiveAction();
  });
  outside->requireGestureRecognizerToFail(onPicture);
  view()->addGestureRecognizer(outside);
  // For the keyboard and screen readers: a "Close" control in the top right corner, drawing
  // nothing, doing what a tap beside the picture does.
  auto root = view();
  root->setAccessibilityRole(ui::AccessibilityRole::Dialog);
  root->setAccessibilityLabel(std::string("Picture"));
  imageView_->setAccessibilityLabel(std::string("Picture"));
  // A 44-point square at the top right; the flexible left and bottom margins keep it in that
  // corner when the root view resizes.
  const double side = 44;
  auto close = std::make_shared<ui::Control>(ui::Rect{root->bounds().width() - side, 0, side, side});
  close->setAutoresizingMask(ui::kFlexibleLeftMargin | ui::kFlexibleBottomMargin);
  close->setAccessibilityLabel(std::string("Close"));
  close->addTarget(
      this,
      [weak](ui::Control&) {
        // The weak capture keeps the control from holding the popup alive.
        if (auto self = std::static_pointer_cast<KLPopupViewController>(weak.lock()))
          self->dismissPopupViewControllerAnimatedPassiveAction();
      },
      ui::kControlEventTouchUpInside);
  root->addSubview(close);
}

void KLPopupViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  startPopupAppearance();
}

void KLPopupViewController::startPopupAppearance() {
  std::weak_ptr<ViewController> weak = weak_from_this();
  // Animates from the hidden state to the visible one over 0.2 seconds.
  ui::View::animateWithDuration(0.2, [this] { loadVisibleState(true); });
}

void KLPopupViewController::setLightStatusBar(bool light) {
  lightStatusBar_ = light;
  setNeedsStatusBarAppearanceUpdate();
}

// Visible gives full alpha, a light status bar, the modal backdrop and an unscaled picture; hidden
// gives alpha 0, a clear backdrop and a picture scaled to 0.001, which the animation then grows.
void KLPopupViewController::loadVisibleState(bool visible) {
  for (auto& v : subviews()) v->setAlpha(visible ? 1.0 : 0.0);
  setLightStatusBar(visible);
  view()->setBackgroundColor(visible ? kColor_modalBackground() : kColor_modalBackgroundClear());
  imageView_->setTransform(visible ? ui::Transform::identity() : ui::Transform::scale(0.001, 0.001));
}

// A size that fits the bounds is kept, and 0 by 0 is returned as is. Otherwise the aspect ratio is
// kept: a width that is too wide becomes the bounds width minus 40, then a height that is still
// too tall becomes the bounds height minus 40. For example, 750x500 in 375x667 gives r 1.5 and
// 335x223.3, and 300x1000 gives 188.1x627.
Size KLPopupViewController::setFitScreenForContentSize(Size size) const {
  const Rect b = const_cast<KLPopupViewController*>(this)->view()->bounds();
  double w = size.width, h = size.height;
  if (w <= b.width() && h <= b.height()) return {w, h};
  const double r = w / h;
  if (w > b.width()) {
    w = b.width() - 40;
    h = w / r;
  }
  if (h > b.height()) {
    h = b.height() - 40;
    w = r * h;
  }
  return {w, h};
}

void KLPopupViewController::setupContentViewPosition() {
  // contentSize_ is overwritten with the fitted size, so calling this again changes nothing.
  contentSize_ = setFitScreenForContentSize(contentSize_);
  imageView_->setBounds({0, 0, contentSize_.width, contentSize_.height});
  scrollView_->setContentSize(scrollView_->bounds().size);
  imageView_->setCenter(view()->center());
}

// Fades out over 0.2 seconds, or at once, then removes the spinner and picture and asks the
// presenter to dismiss without animation, passing completion on; with no presenter, completion
// runs directly. The strong self keeps the controller alive until the animation ends.
void KLPopupViewController::dismissPopupViewControllerAnimated(bool animated, std::function<void()> completion) {
  auto self = std::static_pointer_cast<KLPopupViewController>(shared_from_this());
  ui::View::animateWithDuration(
      animated ? 0.2 : 0, [this] { loadVisibleState(false); },
      [self, completion = std::move(completion)](bool) {
        self->spinner_->removeFromSuperview();
        self->imageView_->removeFromSuperview();
        if (auto presenter = self->presentingViewController())
          presenter->dismissViewControllerAnimated(false, completion);
        else if (completion)
          completion();
      });
}

void KLChildViewController::containerAddChildViewController(const std::shared_ptr<ui::ViewController>& parent,
                                                            const std::shared_ptr<ui::ViewController>& child,
                                                            const std::shared_ptr<ui::View>& rootView) {
  // A null parent or child does nothing.
  if (!parent || !child) return;
  parent->addChildViewController(child);
  (rootView ? rootView : parent->view())->addSubview(child->view());
  child->didMoveToParentViewController(parent);
}

void KLChildViewController::containerRemoveChildViewController(const std::shared_ptr<ui::ViewController>& child) {
  if (!child) return;
  // The steps run in the reverse of adding: the notice comes first, then the view goes, only when
  // loaded, and the parent link is removed last.
  child->willMoveToParentViewController(nullptr);
  if (child->isViewLoaded()) child->view()->removeFromSuperview();
  child->removeFromParentViewController();
}

}  // namespace kelvane
