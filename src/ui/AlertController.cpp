/*
 * Presents a modal alert with a title, a message and one button per added action over a dimmed
 * full-screen backdrop. loadView builds every subview once, so buttons_ and separators_ line up
 * index for index with the actions known at that moment. viewWillLayoutSubviews sizes the labels,
 * caps the text height to what the screen leaves after the buttons, and centres the box. A button
 * press reaches pressed with its index, which runs that action's handler once and dismisses the
 * alert.
 */
#include "kelvane/ui/AlertController.h"

#include <algorithm>
#include <cmath>

namespace kelvane::ui {

namespace {
constexpr double kBoxWidth = 270;
constexpr double kButtonHeight = 44;
constexpr double kPadding = 16;
const Color kTint{0.0, 122 / 255.0, 1.0, 1.0};
const Color kSeparator{0.75, 0.75, 0.78, 1.0};
// The most lines the title and the message show; the last line shown ends in an ellipsis.
constexpr int kMaxTitleLines = 6;
constexpr int kMaxMessageLines = 20;
}  // namespace

// Over-full-screen presentation keeps the presenting content visible behind the translucent
// backdrop.
AlertController::AlertController(std::string title, std::string message)
    : ViewController(Kind::Other, "AlertController"), title_(std::move(title)), message_(std::move(message)) {
  setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
  setModalTransitionStyle(ModalTransitionStyle::CrossDissolve);
}

// Only actions added before the view loads get buttons, because loadView creates them once.
void AlertController::addAction(AlertAction action) { actions_.push_back(std::move(action)); }

// Returns nullptr for an index past the buttons, including any call before the view has loaded.
std::shared_ptr<Button> AlertController::buttonForAction(std::size_t index) const {
  return index < buttons_.size() ? buttons_[index] : nullptr;
}

void AlertController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(Color{0, 0, 0, 0.4});
  root->setAccessibilityRole(AccessibilityRole::Alert);
  root->setAccessibilityLabel(title_);
  root->setAccessibilityHint(message_);
  box_ = std::make_shared<View>();
  box_->setBackgroundColor(Color{0.97, 0.97, 0.97, 1.0});
  box_->setCornerRadius(13);
  box_->setClipsToBounds(true);
  root->addSubview(box_);

  titleLabel_ = std::make_shared<Label>();
  titleLabel_->setText(title_);
  titleLabel_->setFont(Font::boldSystemFontOfSize(17));
  titleLabel_->setTextAlignment(TextAlignment::Center);
  titleLabel_->setNumberOfLines(kMaxTitleLines);
  box_->addSubview(titleLabel_);
  messageLabel_ = std::make_shared<Label>();
  messageLabel_->setText(message_);
  messageLabel_->setFont(Font::systemFontOfSize(13));
  messageLabel_->setTextAlignment(TextAlignment::Center);
  messageLabel_->setNumberOfLines(kMaxMessageLines);
  box_->addSubview(messageLabel_);

  // Each button's handler holds only a weak pointer and its own index, so the buttons do not keep
  // the controller alive.
  std::weak_ptr<ViewController> weak = weak_from_this();
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    auto separator = std::make_shared<View>();
    separator->setBackgroundColor(kSeparator);
    box_->addSubview(separator);
    separators_.push_back(separator);
    auto button = std::make_shared<Button>();
    button->setTitle(actions_[i].title);
    button->setTitleColor(actions_[i].style == AlertAction::Style::Destructive ? Color{1, 0.23, 0.19, 1} : kTint);
    button->setTitleFont(actions_[i].style == AlertAction::Style::Cancel ? Font::boldSystemFontOfSize(17)
                                                                          : Font::systemFontOfSize(17));
    button->addTarget(
        this,
        [weak, i](Control&) {
          if (auto self = std::static_pointer_cast<AlertController>(weak.lock())) self->pressed(i);
        },
        kControlEventTouchUpInside);
    box_->addSubview(button);
    buttons_.push_back(button);
  }
}

void AlertController::viewWillLayoutSubviews() {
  Rect b = view()->bounds();
  const double inner = kBoxWidth - 2 * kPadding;
  Size titleSize = titleLabel_->sizeThatFits({inner, 0});
  Size messageSize = messageLabel_->sizeThatFits({inner, 0});
  // The texts may take at most the screen's height less the buttons and margins.
  const bool sideBySide = actions_.size() == 2;
  // Exactly two actions share one row: two give 44, three stacked give 132, none give 0.
  const double buttonsH = actions_.empty() ? 0 : (sideBySide ? 1 : static_cast<double>(actions_.size())) * kButtonHeight;
  // On a 600-point-high screen with three actions, the texts get 600 − 80 − 132 − 40 = 348 points.
  const double maxText = std::max(0.0, b.height() - 80 - buttonsH - 40);
  double y = 20;
  titleLabel_->setFrame({kPadding, y, inner, std::min(titleSize.height, maxText)});
  y += titleLabel_->frame().height() + (messageSize.height > 0 ? 4 : 0);
  // The message gets what the title left: with a 40-point title and 348 available, at most 308.
  messageLabel_->setFrame({kPadding, y, inner, std::min(messageSize.height, std::max(0.0, maxText - titleSize.height))});
  y += messageLabel_->frame().height() + 20;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    // Side by side, each button is 135 points wide, the second starting at x = 135.
    Rect frame = sideBySide ? Rect{static_cast<double>(i) * kBoxWidth / 2, y, kBoxWidth / 2, kButtonHeight}
                            : Rect{0, y + static_cast<double>(i) * kButtonHeight, kBoxWidth, kButtonHeight};
    buttons_[i]->setFrame(frame);
    // The second side-by-side button gets a vertical hairline at its left edge; every other button
    // gets a horizontal one along its top.
    separators_[i]->setFrame(sideBySide && i == 1 ? Rect{frame.x(), frame.y(), 0.5, kButtonHeight}
                                                  : Rect{frame.x(), frame.y(), frame.width(), 0.5});
  }
  const double height = y + buttonsH;
  // Rounded so the box sits at whole-point coordinates in the centre of the screen.
  box_->setFrame({std::round(b.midX() - kBoxWidth / 2), std::round(b.midY() - height / 2), kBoxWidth, height});
}

void AlertController::pressed(std::size_t index) {
  // handled_ makes only the first press act, so a second tap during the dismissal does nothing.
  if (handled_ || index >= actions_.size()) return;
  handled_ = true;
  // A copy, so the handler still gets its action even if actions_ changes during the call.
  AlertAction action = actions_[index];
  if (action.handler) action.handler(action);
  dismissViewControllerAnimated(true);
}

}  // namespace kelvane::ui
