/*
 * Builds a popup card from a configuration derived from its payload. The card has an optional
 * image area whose picture is read off the main thread, an optional text area, an optional column
 * of action buttons, and a close cross. viewDidLoad builds the views; viewWillLayoutSubviews sizes
 * the card, splits its height between image, text and buttons, then tells the text area where the
 * cross lies so the labels keep off it. A button tap opens that button's URL and asks the
 * controller, as the bar's delegate, to dismiss; the cross dismisses too. Appearing in the
 * foreground marks the push open at once; in the background, on the next foreground notification.
 */
#include "kelvane/KelvanePopupViewController.h"

#include <algorithm>

#include "core/Url.h"
#include "popup/AnimatedGIF.h"
#include "popup/PictureReader.h"
#include "popup/PopupValues.h"
#include "kelvane/KelvanePopupGeometry.h"

namespace kelvane {

using platform::Platform;
using ui::Rect;
using ui::Size;

namespace {

// Height of one action button row; the card's height split below reserves this much per button.
constexpr double kButtonHeight = 44;
constexpr double kCrossSize = 16;

// The last path component's extension of a URL, without query or fragment.
std::string pathExtension(const std::string& url) {
  const auto parsed = detail::parseUrl(url);
  if (!parsed) return "";
  const std::string& path = parsed->path;
  // With no slash in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole path
  // is the name. Example: "/img/cat.gif" gives "gif", and "/img/archive" gives "".
  const std::string name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

// --- image area ------------------------------------------------------------------------------

KelvaneImageView::KelvaneImageView(const KelvanePopupImageConfiguration& configuration)
    : configuration_(configuration) {
  setClipsToBounds(true);
  backgroundView_ = std::make_shared<ui::ImageView>();
  // Any alignment other than fill or stretch shows the picture centred at its own size.
  switch (configuration_.image_alignment) {
    case KLImageAlignmentFill:
      backgroundView_->setContentMode(ui::ContentMode::ScaleAspectFill);
      break;
    case KLImageAlignmentStretch:
      backgroundView_->setContentMode(ui::ContentMode::ScaleToFill);
      break;
    default:
      backgroundView_->setContentMode(ui::ContentMode::Center);
  }
  addSubview(backgroundView_);
  spinner_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorView::Style::Gray);
  // The spinner turns until a picture arrives or a read answers that none will come.
  spinner_->startAnimating();
  addSubview(spinner_);
}

std::shared_ptr<KelvaneImageView> KelvaneImageView::initWithConfiguration(
    const KelvanePopupImageConfiguration& configuration) {
  auto view = std::make_shared<KelvaneImageView>(configuration);
  // Loading starts only after make_shared, because startLoading needs weak_from_this, which has no
  // owner inside the constructor.
  view->startLoading();
  return view;
}

KelvaneImageView::~KelvaneImageView() {
  // cancelLoading_ is shared with the picture threads; once raised, readPicture skips the
  // callback, so no result reaches this dead view.
  cancelLoading_->store(true);  // a read still under way is called off
}

void KelvaneImageView::startLoading() {
  if (!configuration_.content_image) return;  // the spinner keeps turning
  const std::string url = *configuration_.content_image;
  // A weak reference lets the view go away while its read is still running.
  std::weak_ptr<View> weak = weak_from_this();
  auto show = [weak](std::shared_ptr<ui::Image> image) {
    // readPicture calls back on a picture thread; the views are touched only in the task posted to
    // the main thread.
    Platform::current().mainThread->post([weak, image] {
      auto self = std::static_pointer_cast<KelvaneImageView>(weak.lock());
      if (!self) return;
      self->spinner_->stopAnimating();
      self->backgroundView_->setImage(image);
    });
  };
  using Outcome = detail::PictureRead::Outcome;
  // The comparison is exact, so only a lowercase "gif" extension takes the animated path.
  if (pathExtension(url) == "gif") {
    // A GIF stops the spinner whatever came: the animation, or an empty area.
    detail::readPicture(url, cancelLoading_, [show](detail::PictureRead read) {
      std::optional<Bytes> data;
      if (read.outcome == Outcome::Content) data = std::move(read.content);
      show(AnimatedGIF::animatedImageWithAnimatedGIFData(data));
    });
  } else {
    detail::readPicture(url, cancelLoading_, [show](detail::PictureRead read) {
      if (read.outcome == Outcome::Nothing) return;  // no data: the spinner keeps turning
      // An error status means no picture will come: the spinner stops over an empty area.
      show(read.outcome == Outcome::Content ? ui::Image::imageWithData(read.content) : nullptr);
    });
  }
}

void KelvaneImageView::layoutSubviews() {
  View::layoutSubviews();
  Rect b = bounds();
  backgroundView_->setFrame(b);
  spinner_->setCenter(b.center());
}

// --- text area -------------------------------------------------------------------------------

KelvaneBodyView::KelvaneBodyView(const KelvanePopupBodyConfiguration& c) : configuration_(c) {
  // Clipping keeps labels that grow past the area's bottom from drawing over the buttons.
  setClipsToBounds(true);
  titleLabel_ = std::make_shared<ui::Label>();
  titleLabel_->setText(c.content_title.value_or(""));
  titleLabel_->setTextColor(c.title_color);
  titleLabel_->setTextAlignment(c.title_alignment);
  titleLabel_->setNumberOfLines(0);
  titleLabel_->setFont(ui::Font::systemFontOfSize(c.title_size.value_or(0)));
  addSubview(titleLabel_);
  textLabel_ = std::make_shared<ui::Label>();
  // The message's "\n" sequences become line breaks; the title is shown as given.
  textLabel_->setText(detail::withLineBreaks(c.content_text.value_or("")));
  textLabel_->setTextColor(c.message_color);
  textLabel_->setTextAlignment(c.message_alignment);
  textLabel_->setNumberOfLines(0);
  textLabel_->setFont(ui::Font::systemFontOfSize(c.message_size.value_or(0)));
  addSubview(textLabel_);
}

std::shared_ptr<KelvaneBodyView> KelvaneBodyView::initWithConfiguration(const KelvanePopupBodyConfiguration& c) {
  return std::make_shared<KelvaneBodyView>(c);
}

void KelvaneBodyView::setClearArea(ui::Rect area) {
  // The card sets this on every layout pass; an unchanged area asks for no new layout.
  if (area == clearArea_) return;
  clearArea_ = area;
  setNeedsLayout();
}

Rect KelvaneBodyView::placeLabel(ui::Label& label, double y) const {
  // Labels start 10 points in and span the width less 20. Their height is what the text needs at
  // that width, or 0 when the view is too narrow.
  double x = 10, width = std::max(0.0, bounds().width() - 20);
  double height = width > 0 ? label.sizeThatFits({width, 0}).height : 0;
  const auto overlaps = [](const Rect& a, const Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
  };
  constexpr double kGap = 4;
  const Rect keepOff = clearArea_.insetBy(-kGap, -kGap);
  // Only a label that actually reaches the keep-off area, which is the clear area grown by 4
  // points on every side, is narrowed.
  if (!clearArea_.isEmpty() && height > 0 && overlaps({x, y, width, height}, keepOff)) {
    // How far the label runs into the keep-off area from its left edge. With a width of 300 the
    // label spans x 10 to 290; a cross at x 260 gives a keep-off edge of 256 and a reach of 34.
    const double reach = x + width - keepOff.minX();
    const bool centred = label.textAlignment() == ui::TextAlignment::Center;
    if (centred) x += reach;
    // Continuing the example, a left-aligned label narrows to 246. A centred one also moves right
    // by 34 and narrows to 212, so it stays centred between equal margins.
    width = std::max(0.0, width - (centred ? 2 : 1) * reach);
    // The narrower label wraps differently, so its height is measured again.
    height = width > 0 ? label.sizeThatFits({width, 0}).height : 0;
  }
  return {x, y, width, height};
}

void KelvaneBodyView::layoutSubviews() {
  View::layoutSubviews();
  // The constraints, solved: both labels span the width less 10 points on each side and take
  // their natural heights; the area's bottom may leave room below the text or clip it.
  const Rect title = placeLabel(*titleLabel_, 8);
  titleLabel_->setFrame(title);
  textLabel_->setFrame(placeLabel(*textLabel_, 8 + title.height() + 8));
}

// --- buttons ---------------------------------------------------------------------------------

KelvaneActionButton::KelvaneActionButton(const KelvanePopupButtonConfiguration& c) : configuration_(c) {
  setClipsToBounds(true);
  setOpaque(true);
  // Each style is applied only when the configuration gives it; a border always has width 1.
  if (c.label) setTitle(*c.label);
  if (c.backgroundColor) setBackgroundColor(*c.backgroundColor);
  if (c.borderColor) {
    setBorderColor(*c.borderColor);
    setBorderWidth(1.0);
  }
  if (c.textColor) setTitleColor(*c.textColor);
  if (c.size) setTitleFont(ui::Font::systemFontOfSize(*c.size));
}

std::shared_ptr<KelvaneActionButton> KelvaneActionButton::buttonFromConfiguration(
    const KelvanePopupButtonConfiguration& c) {
  return std::make_shared<KelvaneActionButton>(c);
}

void KelvaneActionButton::setNeedsDisplay() {
  // Only the bottom button gets its lower corners rounded, with radius 10. The mask is built in a
  // posted task, so it uses the bounds the button has when that task runs.
  if (!configuration_.isBottomButton) return;
  std::weak_ptr<View> weak = weak_from_this();
  Platform::current().mainThread->post([weak] {
    if (auto self = weak.lock())
      self->setLayerMask(ui::ShapeMask{self->bounds(), 10, ui::kCornerBottomLeft | ui::kCornerBottomRight});
  });
}

KelvaneButtonsView::KelvaneButtonsView(const KelvanePopupButtonsConfiguration& c) : configuration_(c) {
  // At most two buttons, button one above button two; each is created only if its configuration is
  // present.
  for (const auto* bc : {&c.actionButtonOneConfigurations, &c.actionButtonTwoConfigurations}) {
    if (!*bc) continue;
    auto button = KelvaneActionButton::buttonFromConfiguration(**bc);
    button->addTarget(
        this,
        [this](ui::Control& sender) {
          // The bar owns its buttons, so it outlives their actions.
          buttonAction(static_cast<KelvaneActionButton&>(sender));
        },
        ui::kControlEventTouchUpInside);
    actionButtons_.push_back(button);
    addSubview(button);
  }
}

KelvaneButtonsView::~KelvaneButtonsView() {
  // Each button's action captures this bar, so the actions are removed as the bar goes.
  for (auto& b : actionButtons_) b->removeTarget(nullptr);
}

std::shared_ptr<KelvaneButtonsView> KelvaneButtonsView::initWithConfiguration(
    const KelvanePopupButtonsConfiguration& c) {
  return std::make_shared<KelvaneButtonsView>(c);
}

void KelvaneButtonsView::layoutSubviews() {
  View::layoutSubviews();
  // Rows are 44 points tall, stacked from the top and rounded up to the screen's pixels: two
  // buttons lie at y 0 and y 44.
  Rect row = KLRectAdjustToScreenScale({0, 0, bounds().width(), kButtonHeight}, KLRoundingModeUp);
  for (auto& b : actionButtons_) {
    b->setFrame(KLRectAdjustToScreenScale(row, KLRoundingModeUp));
    row.origin.y = row.maxY();
  }
}

void KelvaneButtonsView::setNeedsDisplay() {
  for (auto& b : actionButtons_) b->setNeedsDisplay();
}

void KelvaneButtonsView::buttonAction(KelvaneActionButton& button) {
  // Keeps the bar alive for the rest of the action, whatever the delegate's dismissal does to the
  // card's views.
  auto keep = shared_from_this();
  const auto& url = button.configuration().actionUrl;
  const auto& urls = Platform::current().urls;
  // The URL, when openable, is opened before the delegate is told, so it opens even though the
  // card then closes.
  if (url && urls->canOpenURL(*url)) urls->openURL(*url);
  if (auto d = delegate()) d->didPerformAction();
}

// --- close cross -----------------------------------------------------------------------------

void KelvaneDismissButton::setImageColor(ui::Color color) {
  // The cross is redrawn only when its colour changes.
  if (imageColor_ == color) return;
  imageColor_ = color;
  const double scale = Platform::current().device->screenScale();
  // Two diagonal strokes, 2 points wide, across a 16-point square, drawn at the screen's scale.
  setImage(ui::Image::drawn({kCrossSize, kCrossSize}, scale, [color](ui::GraphicsContext& g) {
    g.strokeLine({0, 0}, {kCrossSize, kCrossSize}, 2, color);
    g.strokeLine({kCrossSize, 0}, {0, kCrossSize}, 2, color);
  }));
  ui::Shadow s;
  s.color = ui::Color::black();
  s.opacity = 0.8;
  s.radius = 6;
  s.offset = {0, 0};
  setShadow(s);
}

Size KelvaneDismissButton::sizeThatFits(Size size) const {
  // Never larger than the 16-point cross, and smaller when the space offered is smaller.
  return {std::min(size.width, kCrossSize), std::min(size.height, kCrossSize)};
}

bool KelvaneDismissButton::pointInside(ui::Point p) const {
  Rect b = bounds();
  // A cross smaller than 44 points gets a negative inset, which widens its bounds. Touches around
  // the cross, not only on its image, therefore count as inside.
  return b.insetBy(b.width() - 44, b.height() - 44).contains(p);
}

// --- the card's controller --------------------------------------------------------------------

KelvanePopupViewController::KelvanePopupViewController(ConstructionKey, const Dictionary& payload)
    : ui::ViewController(Kind::Other, "KelvanePopupViewController"),
      payload_(payload),
      configuration_(payload_) {
  // Over full screen with a cross-dissolve: the presenter stays underneath, seen through the
  // backdrop colour.
  setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
  setModalTransitionStyle(ui::ModalTransitionStyle::CrossDissolve);
}

std::shared_ptr<KelvanePopupViewController> KelvanePopupViewController::initWithPayload(const Dictionary& payload) {
  return std::make_shared<KelvanePopupViewController>(ConstructionKey{}, payload);
}

KelvanePopupViewController::~KelvanePopupViewController() {
  // Removes the cross's action and the foreground observer before the controller goes.
  if (dismissButton_) dismissButton_->removeTarget(nullptr);
  stopObserving();
}

void KelvanePopupViewController::_reloadConfiguration() {
  // Rebuilt from the stored payload. The subviews are rebuilt only if the view exists; otherwise
  // viewDidLoad builds them later.
  configuration_ = KelvanePopupConfiguration(payload_);
  if (isViewLoaded()) _reloadSubviews();
}

void KelvanePopupViewController::viewDidLoad() { _reloadSubviews(); }

void KelvanePopupViewController::_reloadSubviews() {
  // The old content and cross leave before new ones are built, so a reload never stacks two cards.
  if (contentView_) contentView_->removeFromSuperview();
  if (dismissButton_) {
    dismissButton_->removeTarget(nullptr);
    dismissButton_->removeFromSuperview();
  }
  view()->setBackgroundColor(configuration_.backdropColor());
  // To a screen reader the card is a dialog named by its title.
  view()->setAccessibilityRole(ui::AccessibilityRole::Dialog);
  std::string name, text;
  if (const auto& body = configuration_.bodyConfiguration()) {
    name = body->content_title.value_or("");
    text = body->content_text.value_or("");
  }
  // Without a title, a screen reader announces the card as "Message".
  view()->setAccessibilityLabel(name.empty() ? std::string("Message") : name);
  view()->setAccessibilityHint(text);
  contentView_ = std::make_shared<ui::View>();
  // The corner radius and clipping round the image, text and buttons together.
  contentView_->setCornerRadius(configuration_.cornerRadius());
  contentView_->setClipsToBounds(true);
  view()->addSubview(contentView_);
  _reloadContentViews();
}

void KelvanePopupViewController::_reloadContentViews() {
  imageView_.reset();
  bodyView_.reset();
  buttonsView_.reset();
  if (const auto& image = configuration_.imageConfiguration()) {
    imageView_ = KelvaneImageView::initWithConfiguration(*image);
    imageView_->setBackgroundColor(configuration_.backgroundColor());
    contentView_->addSubview(imageView_);
  }
  if (const auto& body = configuration_.bodyConfiguration()) {
    bodyView_ = KelvaneBodyView::initWithConfiguration(*body);
    bodyView_->setBackgroundColor(configuration_.backgroundColor());
    contentView_->addSubview(bodyView_);
  }
  if (const auto& buttons = configuration_.buttonsConfiguration()) {
    buttonsView_ = KelvaneButtonsView::initWithConfiguration(*buttons);
    buttonsView_->setDelegate(std::static_pointer_cast<KelvanePopupViewController>(shared_from_this()));
    contentView_->addSubview(buttonsView_);
  }
  // The cross is added after the content, so it lies above it.
  _reloadDismissButton();
}

void KelvanePopupViewController::_reloadDismissButton() {
  dismissButton_ = std::make_shared<KelvaneDismissButton>();
  dismissButton_->setAccessibilityLabel(std::string("Close"));
  dismissButton_->setImageColor(ui::Color::whiteColor());
  // A weak reference lets the controller be released while its cross still holds the action.
  std::weak_ptr<ViewController> weak = weak_from_this();
  dismissButton_->addTarget(
      this,
      [weak](ui::Control&) {
        if (auto self = std::static_pointer_cast<KelvanePopupViewController>(weak.lock())) self->_dismissButtonAction();
      },
      ui::kControlEventTouchUpInside);
  view()->addSubview(dismissButton_);
}

void KelvanePopupViewController::viewWillLayoutSubviews() {
  ViewController::viewWillLayoutSubviews();
  if (!contentView_) return;
  const Rect B = view()->bounds();
  contentView_->setBackgroundColor(ui::Color::whiteColor());
  // The card's size comes from the configured size, fitted into the controller's bounds.
  const Size card = KLPopupSizeThatFits(configuration_.size(), B.width(), B.height());
  double rawImage;
  // The image's share of the card's height: text only gets none, more image 58%, more text 37%,
  // and any other layout the whole card. A 400-point card with more text gets a 148-point image.
  switch (configuration_.layout()) {
    case KLPopupLayoutTextOnly:
      rawImage = card.height * 0.0;
      break;
    case KLPopupLayoutMoreImage:
      rawImage = card.height * 0.58;
      break;
    case KLPopupLayoutMoreText:
      rawImage = card.height * 0.37;
      break;
    default:
      rawImage = card.height;
  }
  const Size image = KLSizeAdjustToScreenScale({card.width, rawImage}, KLRoundingModeUp);
  const int count = configuration_.buttonsConfiguration() ? configuration_.buttonsConfiguration()->buttonCount() : 0;
  // Each button takes 44 points: two buttons take 88.
  const double buttonsH = static_cast<double>(count * static_cast<int>(kButtonHeight));
  // image_only with buttons leaves no room for text: the area is empty rather than negative.
  const double bodyH = std::max(0.0, card.height - image.height - buttonsH);
  const Rect cardFrame = KLRectMakeWithSizeCenteredInRect(card, B);
  if (imageView_) imageView_->setFrame({0, 0, image.width, image.height});
  if (bodyView_) bodyView_->setFrame({0, image.height, card.width, bodyH});
  // The buttons sit at the card's bottom. With an image-only layout the image spans the whole
  // card, so the buttons lie over its lower part.
  if (buttonsView_) buttonsView_->setFrame({0, cardFrame.height() - buttonsH, card.width, buttonsH});
  if (dismissButton_) {
    const Size cross = dismissButton_->sizeThatFits(B.size);
    // The cross sits in the card's top right corner, contentInset in from both edges.
    const Rect crossFrame{cardFrame.maxX() - cross.width - configuration_.contentInset(),
                          cardFrame.minY() + configuration_.contentInset(), cross.width, cross.height};
    dismissButton_->setFrame(crossFrame);
    // The cross lies over the card: the texts under it keep clear of it.
    if (bodyView_)
      bodyView_->setClearArea({crossFrame.x() - cardFrame.x(), crossFrame.y() - cardFrame.y() - image.height,
                               crossFrame.width(), crossFrame.height()});
  }
  contentView_->setFrame(cardFrame);
  // Runs after the frames are set, so the posted masks of the bottom buttons use the new bounds.
  if (buttonsView_) buttonsView_->setNeedsDisplay();
}

void KelvanePopupViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  const auto& p = Platform::current();
  // Only a background app waits for the foreground to mark the push open.
  if (p.application->state() != platform::ApplicationState::Background) {
    _logPushOpen();
    return;
  }
  // A second appearance in the background adds no second observer.
  if (foregroundObserver_) return;
  std::weak_ptr<ViewController> weak = weak_from_this();
  foregroundObserver_ = p.notificationCenter->addObserver(
      platform::kApplicationWillEnterForeground, [weak](const std::string&, const Dictionary&) {
        // Posted on any thread; the popup's state belongs to the main thread.
        Platform::current().mainThread->post([weak] {
          auto self = std::static_pointer_cast<KelvanePopupViewController>(weak.lock());
          // The observer is checked again because stopObserving may have run meanwhile; only the
          // first notification marks the open.
          if (!self || !self->foregroundObserver_) return;
          self->stopObserving();
          self->_logPushOpen();
        });
      });
}

void KelvanePopupViewController::stopObserving() {
  if (!foregroundObserver_) return;
  Platform::current().notificationCenter->removeObserver(*foregroundObserver_);
  foregroundObserver_.reset();
}

void KelvanePopupViewController::_logPushOpen() { pushOpenLogged_ = true; }

void KelvanePopupViewController::_dismissButtonAction() { _dismissFromButtonActionWithOpenURL(std::nullopt); }

void KelvanePopupViewController::_dismissFromButtonActionWithOpenURL(const std::optional<std::string>& url) {
  const auto& urls = Platform::current().urls;
  // An unopenable URL is skipped and the card still closes.
  if (url && urls->canOpenURL(*url)) urls->openURL(*url);
  dismissViewControllerAnimated(true);
}

void KelvanePopupViewController::didPerformAction() { dismissViewControllerAnimated(true); }

}  // namespace kelvane
