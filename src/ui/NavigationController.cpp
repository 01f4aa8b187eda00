// Navigation stacks with their bar: title, bar items and the back button.

#include "kelvane/ui/NavigationController.h"

#include <algorithm>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "kelvane/ui/Image.h"
#include "ui/Transitions.h"
#include "ui/MainThread.h"

namespace kelvane::ui {

namespace {

// Default tint when neither the bar nor the shared appearance sets one.
const Color kSystemBlue = Color::rgba(0.0, 0.478, 1.0);

// The symbol of a system item, drawn in `color`.
std::shared_ptr<Image> symbolImage(BarButtonItem::SystemItem item, Color color) {
  // Clamped to 1–4, so the 22-point symbol is drawn at the device's density within those bounds.
  const double scale = std::clamp(platform::Platform::current().device->screenScale(), 1.0, 4.0);
  // Only Stop (a cross) and Add (a plus) get strokes; any other item yields an empty 22-point
  // image.
  return Image::drawn({22, 22}, scale, [item, color](GraphicsContext& c) {
    switch (item) {
      case BarButtonItem::SystemItem::Stop:
        c.strokeLine({4, 4}, {18, 18}, 2, color, true);
        c.strokeLine({18, 4}, {4, 18}, 2, color, true);
        break;
      case BarButtonItem::SystemItem::Add:
        c.strokeLine({11, 3}, {11, 19}, 2, color, true);
        c.strokeLine({3, 11}, {19, 11}, 2, color, true);
        break;
      default:
        break;
    }
  });
}

// Done and Cancel show as text; other system items have no title.
std::string systemTitle(BarButtonItem::SystemItem item) {
  switch (item) {
    case BarButtonItem::SystemItem::Done:
      return "Done";
    case BarButtonItem::SystemItem::Cancel:
      return "Cancel";
    default:
      return {};
  }
}

}  // namespace

// --- NavigationItem ----------------------------------------------------------------------------

void NavigationItem::setTitle(std::string t) {
  // Each setter stores its value before calling changed(), so anything notified sees the new
  // value.
  title_ = std::move(t);
  changed();
}
void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  right_ = std::move(item);
  changed();
}
void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  left_ = std::move(item);
  changed();
}
void NavigationItem::setExtendsUnderOpaqueBars(bool e) {
  extendsUnderOpaqueBars_ = e;
  changed();
}

// --- NavigationBar -----------------------------------------------------------------------------

NavigationBar::Appearance& NavigationBar::appearance() {
  // One appearance is shared by every bar. A value set on a bar overrides it, and the built-in
  // defaults apply when neither sets one.
  static Appearance shared;
  return shared;
}

// The title and buttons are created here but added as subviews only in layoutSubviews.
NavigationBar::NavigationBar(Rect frame) : View(frame) {
  title_ = std::make_shared<Label>();
  title_->setFont(Font::boldSystemFontOfSize(17));
  title_->setTextAlignment(TextAlignment::Center);
  right_ = std::make_shared<Button>();
  left_ = std::make_shared<Button>();
  right_->setHidden(true);
  left_->setHidden(true);
}

Color NavigationBar::barTintColor() const {
  if (barTint_) return *barTint_;
  return appearance().barTintColor.value_or(Color::white(0.97));
}

Color NavigationBar::tintColor() const {
  if (tint_) return *tint_;
  return appearance().tintColor.value_or(kSystemBlue);
}

void NavigationBar::setTintColor(std::optional<Color> c) {
  tint_ = c;
  setNeedsLayout();
}

Color NavigationBar::titleTextColor() const {
  if (titleColor_) return *titleColor_;
  return appearance().titleTextColor.value_or(Color::black());
}

void NavigationBar::configure(const std::shared_ptr<Button>& button, const std::shared_ptr<BarButtonItem>& item) {
  // Resets every property first, so a reused button keeps nothing of its previous item; a null
  // item leaves it hidden.
  button->removeTarget(nullptr);
  button->setImage(nullptr);
  button->setTitle(std::nullopt);
  button->setHidden(!item);
  button->setAccessibilityLabel(std::nullopt);
  if (!item) return;
  // System items take their text from systemTitle. Symbol items get their image in layoutSubviews,
  // which follows the tint.
  if (auto system = item->systemItem()) {
    std::string text = systemTitle(*system);
    if (!text.empty()) button->setTitle(text);
    // A symbol has a name for screen readers all the same.
    if (*system == BarButtonItem::SystemItem::Stop) button->setAccessibilityLabel(std::string("Close"));
    if (*system == BarButtonItem::SystemItem::Add) button->setAccessibilityLabel(std::string("Add"));
  } else {
    button->setTitle(item->title());
  }
  // The closure holds the item strongly, so it lives as long as the button's target, even after
  // the navigation item drops it.
  std::shared_ptr<BarButtonItem> keep = item;
  button->addTarget(
      this, [keep](Control&) { keep->trigger(); }, kControlEventTouchUpInside);
}

void NavigationBar::showItem(const NavigationItem* item, std::optional<std::string> backTitle,
                             std::function<void()> back) {
  title_->setText(item ? item->title() : std::string());
  rightItem_ = item ? item->rightBarButtonItem() : nullptr;
  // The item's own left button wins. Otherwise, when there is a screen below, a back button titled
  // from it calls back.
  if (item && item->leftBarButtonItem())
    leftItem_ = item->leftBarButtonItem();
  else if (backTitle)
    leftItem_ = std::make_shared<BarButtonItem>("\u2039 " + *backTitle, std::move(back));
  else
    leftItem_ = nullptr;
  configure(right_, rightItem_);
  configure(left_, leftItem_);
  setNeedsLayout();
}

void NavigationBar::layoutSubviews() {
  // Added here rather than in the constructor, where the bar cannot yet be their superview.
  if (title_->superview().get() != this)
    for (auto& v : std::initializer_list<std::shared_ptr<View>>{title_, right_, left_}) addSubview(v);
  // The top kStatusBarHeight points are left for the status bar; the title and buttons share the
  // rest.
  const Rect b = bounds();
  const double top = kStatusBarHeight, h = b.height() - kStatusBarHeight;
  title_->setTextColor(titleTextColor());
  // Inset 88 points on each side, so the title stays centred between the buttons. Example: a bar
  // 320 wide gives a title 144 wide at x 88.
  title_->setFrame({88, top, std::max(0.0, b.width() - 176), h});
  for (auto& button : {right_, left_}) {
    button->setTitleColor(tintColor());
    button->setTitleFont(Font::systemFontOfSize(17));
  }
  // The symbols follow the tint.
  for (auto& [button, item] : {std::pair{right_, rightItem_}, std::pair{left_, leftItem_}}) {
    auto system = item ? item->systemItem() : std::nullopt;
    const bool symbol =
        system && (*system == BarButtonItem::SystemItem::Stop || *system == BarButtonItem::SystemItem::Add);
    button->setImage(symbol ? symbolImage(*system, tintColor()) : nullptr);
  }
  // Keep the frames of the buttons at the bar's ends.
  Size rightSize = right_->sizeThatFits({b.width(), h});
  Size leftSize = left_->sizeThatFits({b.width(), h});
  // Each button is at least 44 wide, else its fitted width plus 16. Example: a fitted width of 50
  // gives 66, at x = width − 66 on the right.
  right_->setFrame({b.width() - std::max(44.0, rightSize.width + 16), top, std::max(44.0, rightSize.width + 16), h});
  left_->setFrame({0, top, std::max(44.0, leftSize.width + 16), h});
  View::layoutSubviews();
}

// The background fill is followed by a half-point hairline along the bottom edge.
void NavigationBar::draw(GraphicsContext& context) const {
  const Rect b = bounds();
  context.fillRect(b, barTintColor());
  context.fillRect({0, b.height() - 0.5, b.width(), 0.5}, Color::white(0.7));
}

// --- NavigationController ----------------------------------------------------------------------

NavigationController::NavigationController(std::shared_ptr<ViewController> root) : ViewController(Kind::Navigation) {
  // The base push is called directly; the root's link back to this controller is made later by
  // adoptStack.
  if (root) ViewController::pushViewController(std::move(root));
}

std::shared_ptr<NavigationBar> NavigationController::navigationBar() {
  // Calling view() first loads the view, and loadView creates bar_.
  view();
  return bar_;
}

void NavigationController::adoptStack() {
  // The root is pushed while this controller is being made, before a weak reference to it
  // exists; its link back is made on first use.
  auto top = topViewController();
  // The stack is re-set only when the top does not yet point back here and a weak reference to
  // this controller can now be made.
  if (top && top->navigationController().get() != this && !weak_from_this().expired())
    setViewControllerStack(viewControllers());
}

std::shared_ptr<NavigationItem> NavigationController::navigationItemFor(const ViewController& vc) {
  adoptStack();
  // There is one item per controller, keyed by address and created on first request with the
  // controller's title. Its callback holds this controller weakly and refreshes the bar only while
  // that controller is on top.
  auto& item = items_[&vc];
  if (!item) {
    item = std::make_shared<NavigationItem>();
    item->title_ = vc.title();
    std::weak_ptr<ViewController> weak = weak_from_this();
    const ViewController* which = &vc;
    item->onChange_ = [weak, which] {
      auto self = std::static_pointer_cast<NavigationController>(weak.lock());
      if (self && self->topViewController().get() == which) self->refreshBar();
    };
  }
  return item;
}

void NavigationController::loadView() {
  adoptStack();
  ViewController::loadView();
  const Rect b = view()->bounds();
  bar_ = std::make_shared<NavigationBar>(
      Rect{0, 0, b.width(), NavigationBar::kStatusBarHeight + NavigationBar::kBarHeight});
  bar_->setAutoresizingMask(kFlexibleWidth);
  view()->addSubview(bar_);
  view()->setBackgroundColor(Color::whiteColor());
  // Inserted at index 0 so the top screen stays beneath the bar.
  if (auto top = topViewController()) view()->insertSubviewAtIndex(top->view(), 0);
  refreshBar();
}

void NavigationController::refreshBar() {
  if (!bar_) return;
  auto top = topViewController();
  const auto& stack = viewControllers();
  std::optional<std::string> backTitle;
  // Example: with stack [A, B], the back button reads A's item title, or "Back" when that is
  // empty.
  if (stack.size() > 1) {
    const std::string& below = navigationItemFor(*stack[stack.size() - 2])->title();
    backTitle = below.empty() ? "Back" : below;
  }
  std::weak_ptr<ViewController> weak = weak_from_this();
  // The back action holds this controller weakly, so the bar's button does not keep it alive.
  bar_->showItem(top ? navigationItemFor(*top).get() : nullptr, backTitle, [weak] {
    if (auto self = weak.lock()) self->popViewControllerAnimated(true);
  });
  // Guarded so that refreshing never loads the view.
  if (isViewLoaded()) view()->setNeedsLayout();
}

void NavigationController::viewWillLayoutSubviews() {
  const Rect b = view()->bounds();
  const double barHeight = NavigationBar::kStatusBarHeight + NavigationBar::kBarHeight;
  bar_->setFrame({0, 0, b.width(), barHeight});
  if (auto top = topViewController(); top && top->isViewLoaded()) {
    // The top screen starts under the bar when the bar is translucent or its item extends under
    // opaque bars. Example: if the bar were 64 high on a 600-point view, the screen would start at
    // y 64 with height 536.
    const bool under = bar_->isTranslucent() || navigationItemFor(*top)->extendsUnderOpaqueBars();
    const double y = under ? 0 : barHeight;
    top->view()->setFrame({0, y, b.width(), std::max(0.0, b.height() - y)});
  }
  bar_->setNeedsLayout();
}

bool NavigationController::onScreen() const {
  // view() is non-const; once the view is loaded, calling it creates nothing.
  return isViewLoaded() && const_cast<NavigationController*>(this)->view()->window() != nullptr;
}

void NavigationController::show(const std::shared_ptr<ViewController>& incoming,
                                const std::shared_ptr<ViewController>& outgoing, bool animated) {
  auto view = incoming->view();  // loads the screen: its viewDidLoad sees this stack
  // Appearance callbacks are sent only when this controller's view is in a window.
  const bool visible = onScreen();
  if (visible) {
    if (outgoing) outgoing->viewWillDisappear(animated);
    incoming->viewWillAppear(animated);
  }
  // The outgoing view is removed only while it is still this controller's subview.
  if (outgoing && outgoing->isViewLoaded() && outgoing->view()->superview() == this->view())
    outgoing->view()->removeFromSuperview();
  view->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  this->view()->insertSubviewAtIndex(view, 0);
  refreshBar();
  this->view()->setNeedsLayout();
  // Laying out now gives the incoming view its frame before the transition starts.
  this->view()->layoutIfNeeded();
  if (!visible) return;
  std::weak_ptr<ViewController> in = incoming, out = outgoing;
  // The did-callbacks wait for the transition, and weak references let either controller go away
  // meanwhile.
  detail::afterTransition(animated, [in, out, animated] {
    if (auto o = out.lock()) o->viewDidDisappear(animated);
    if (auto i = in.lock()) i->viewDidAppear(animated);
  });
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> vc, bool animated) {
  KELVANE_ASSERT_MAIN_THREAD();
  // Null, self and controllers already on the stack are ignored, so a double push does nothing.
  if (!vc || vc.get() == this) return;
  const auto& stack = viewControllers();
  if (std::find(stack.begin(), stack.end(), vc) != stack.end()) return;
  adoptStack();
  auto outgoing = topViewController();
  ViewController::pushViewController(vc, animated);
  // Before the view loads only the stack changes, and loadView later shows the top.
  if (isViewLoaded()) show(vc, outgoing, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  auto popped = ViewController::popViewControllerAnimated(animated);
  if (!popped) return nullptr;
  // After the pop, the new top comes in and the popped controller goes out.
  if (isViewLoaded()) show(topViewController(), popped, animated);
  // The popped controller's item is dropped, so pushing it again starts over from its title.
  items_.erase(popped.get());
  return popped;
}

void NavigationController::viewWillAppear(bool animated) {
  // Appearance events are forwarded only to the top screen.
  if (auto top = topViewController()) top->viewWillAppear(animated);
}
void NavigationController::viewDidAppear(bool animated) {
  appeared_ = true;
  if (auto top = topViewController()) top->viewDidAppear(animated);
}
void NavigationController::viewWillDisappear(bool animated) {
  if (auto top = topViewController()) top->viewWillDisappear(animated);
}
void NavigationController::viewDidDisappear(bool animated) {
  appeared_ = false;
  if (auto top = topViewController()) top->viewDidDisappear(animated);
}

std::shared_ptr<NavigationController> navigationControllerOf(const ViewController& vc) {
  // Null when the controller's navigation controller is not a NavigationController.
  return std::dynamic_pointer_cast<NavigationController>(vc.navigationController());
}

}  // namespace kelvane::ui
