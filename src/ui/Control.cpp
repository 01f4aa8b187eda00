/*
 * A control keeps target registrations, each a shared action with a bit mask of events, and
 * sending events runs a snapshot of the matching actions on the control. A button keeps per-state
 * titles, title colours and images that fall back to the Normal state. Its state is Disabled
 * before Highlighted before Normal, and it lays out an image followed by its title, centred
 * together.
 */
#include "kelvane/ui/Control.h"

#include <algorithm>
#include <cmath>

namespace kelvane::ui {

Control::Control(Rect frame) : View(frame) { setOpaque(false); }

void Control::addTarget(const void* target, Action action, unsigned events) {
  // With zero events a registration could never match in sendActionsForControlEvents, so it is not
  // stored.
  if (!action || events == 0) return;
  targets_.push_back({target, events, std::make_shared<Action>(std::move(action))});
}

void Control::removeTarget(const void* target, unsigned events) {
  // A null target strips the events from every registration, and any registration left with no
  // events is then erased, so removeTarget(nullptr, ~0u) clears all.
  for (auto& r : targets_)
    if (!target || r.target == target) r.events &= ~events;
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [](const Registration& r) { return r.events == 0; }),
                 targets_.end());
}

void Control::sendActionsForControlEvents(unsigned events) {
  // Matching actions are copied out first, so an action that adds or removes targets cannot
  // disturb the loop, and the shared pointers keep each action alive even if its registration is
  // erased.
  std::vector<std::shared_ptr<Action>> run;
  for (auto& r : targets_)
    if (r.events & events) run.push_back(r.action);
  auto keep = shared_from_this();  // an action may release the control
  for (auto& a : run) (*a)(*this);
}

bool Control::canBecomeFocused() const {
  if (!enabled_ || !isUserInteractionEnabled() || isHidden() || alpha() < 0.01) return false;
  // A control without any action (a decoration) takes no focus.
  return !targets_.empty();
}

bool Control::accessibilityActivate() {
  if (!enabled_) return false;
  sendActionsForControlEvents(kControlEventTouchUpInside);
  return true;
}

AccessibilityRole Control::effectiveAccessibilityRole() const {
  if (accessibilityRole() != AccessibilityRole::Automatic) return accessibilityRole();
  return AccessibilityRole::PushButton;
}

Button::Button(Rect frame) : Control(frame) {}

std::string Button::effectiveAccessibilityLabel() const {
  if (accessibilityLabel()) return *accessibilityLabel();
  return currentTitle().value_or(std::string());
}

ControlState Button::state() const {
  if (!isEnabled()) return ControlState::Disabled;
  if (isHighlighted()) return ControlState::Highlighted;
  return ControlState::Normal;
}

void Button::setTitle(std::optional<std::string> title, ControlState state) {
  titles_[state] = std::move(title);
  markNeedsDisplay();
}

// An absent entry, or one holding nullopt, falls back to Normal, so setTitle(nullopt, state)
// brings back the Normal title for that state.
std::optional<std::string> Button::titleForState(ControlState state) const {
  auto it = titles_.find(state);
  if (it != titles_.end() && it->second) return it->second;
  it = titles_.find(ControlState::Normal);
  return it == titles_.end() ? std::nullopt : it->second;
}

void Button::setTitleColor(std::optional<Color> color, ControlState state) {
  if (color)
    titleColors_[state] = *color;
  else
    titleColors_.erase(state);
  markNeedsDisplay();
}

Color Button::titleColorForState(ControlState state) const {
  auto it = titleColors_.find(state);
  if (it != titleColors_.end()) return it->second;
  it = titleColors_.find(ControlState::Normal);
  // Colours are erased on nullopt rather than stored; with no Normal colour either, white is used.
  return it == titleColors_.end() ? Color::whiteColor() : it->second;
}

void Button::setImage(std::shared_ptr<Image> image, ControlState state) {
  images_[state] = std::move(image);
  markNeedsDisplay();
}

std::shared_ptr<Image> Button::imageForState(ControlState state) const {
  auto it = images_.find(state);
  if (it != images_.end() && it->second) return it->second;
  it = images_.find(ControlState::Normal);
  return it == images_.end() ? nullptr : it->second;
}

Size Button::sizeThatFits(Size) const {
  Size s{0, 0};
  if (auto image = currentImage()) s = image->size();
  if (auto title = currentTitle()) {
    // Image and title sit side by side, so the widths add and the height is the taller of the two,
    // and the proposed size is not used. For example a 24×24 image and a 60×17 title give 84×24.
    Size t = measureText(*title, {font_, TextAlignment::Center, 1}, 0);
    s.width += t.width;
    s.height = std::max(s.height, t.height);
  }
  return s;
}

void Button::draw(GraphicsContext& context) const {
  Rect b = bounds();
  auto image = currentImage();
  auto title = currentTitle();
  Size imageSize = image ? image->size() : Size{0, 0};
  TextStyle style{font_, TextAlignment::Left, 1};
  // The title only gets the width left beside the image, for example 76 of 100 points with a
  // 24-wide image.
  Size titleSize = title ? measureText(*title, style, std::max(0.0, b.width() - imageSize.width)) : Size{0, 0};
  // Image then title, centred together.
  double x = b.midX() - (imageSize.width + titleSize.width) / 2;
  if (image && image->bitmap())
    context.drawBitmap(*image->bitmap(), {x, b.midY() - imageSize.height / 2, imageSize.width, imageSize.height});
  if (title && titleSize.width > 0)
    context.drawText(*title, style, titleColorForState(state()),
                     {x + imageSize.width, std::floor(b.midY() - titleSize.height / 2), titleSize.width, titleSize.height});
}

}  // namespace kelvane::ui
