#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/ui/Image.h"
#include "kelvane/ui/Label.h"
#include "kelvane/ui/View.h"

namespace kelvane::ui {

/// Control events (the stored bits).
enum ControlEvent : unsigned {
  kControlEventTouchDown = 1u << 0,
  kControlEventTouchUpInside = 1u << 6,
  kControlEventValueChanged = 1u << 12,
  kControlEventAllEvents = 0xFFFFFFFFu,
};

/// Control states.
enum class ControlState : unsigned { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };

class Control;

/// A view that reacts to touches by sending actions to its targets.
class KELVANE_API Control : public View {
 public:
  using Action = std::function<void(Control& sender)>;
  explicit Control(Rect frame = {});

  /// Runs `action` for `events`. `target` only identifies the registration for removal.
  void addTarget(const void* target, Action action, unsigned events);
  /// Removes the actions of `target` (every target when null) for `events`.
  void removeTarget(const void* target, unsigned events = kControlEventAllEvents);
  std::size_t targetCount() const { return targets_.size(); }
  /// Runs the actions registered for any of `events`, in registration order.
  void sendActionsForControlEvents(unsigned events);

  /// Enabled, shown and taking input: Tab stops here.
  bool canBecomeFocused() const override;
  /// Sends touch-up-inside, as a tap does.
  bool accessibilityActivate() override;
  /// A control with a tap action is a push button.
  AccessibilityRole effectiveAccessibilityRole() const override;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) {
    if (e == enabled_) return;
    enabled_ = e;
    markNeedsDisplay();
  }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) {
    if (h == highlighted_) return;
    highlighted_ = h;
    markNeedsDisplay();
  }

 private:
  struct Registration {
    const void* target;
    unsigned events;
    std::shared_ptr<Action> action;
  };
  std::vector<Registration> targets_;
  bool enabled_ = true;
  bool highlighted_ = false;
};

/// A button: a title and/or an image, centred, with per-state titles, colours and images.
class KELVANE_API Button : public Control {
 public:
  explicit Button(Rect frame = {});

  void setTitle(std::optional<std::string> title, ControlState state = ControlState::Normal);
  std::optional<std::string> titleForState(ControlState state) const;
  void setTitleColor(std::optional<Color> color, ControlState state = ControlState::Normal);
  Color titleColorForState(ControlState state) const;
  void setImage(std::shared_ptr<Image> image, ControlState state = ControlState::Normal);
  std::shared_ptr<Image> imageForState(ControlState state) const;
  const Font& titleFont() const { return font_; }
  void setTitleFont(Font f) {
    font_ = std::move(f);
    markNeedsDisplay();
  }
  ControlState state() const;
  /// The title shown now and its colour (the normal state's when the current state has none).
  std::optional<std::string> currentTitle() const { return titleForState(state()); }
  std::shared_ptr<Image> currentImage() const { return imageForState(state()); }

  /// Fits the title and the image.
  Size sizeThatFits(Size size) const override;
  void draw(GraphicsContext& context) const override;
  /// Its title (the accessibility label when it has one).
  std::string effectiveAccessibilityLabel() const override;

 private:
  std::map<ControlState, std::optional<std::string>> titles_;
  std::map<ControlState, Color> titleColors_;
  std::map<ControlState, std::shared_ptr<Image>> images_;
  Font font_ = Font::systemFontOfSize(15);
};

}  // namespace kelvane::ui
