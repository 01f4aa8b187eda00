#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/ui/Color.h"
#include "kelvane/ui/Geometry.h"
#include "kelvane/ui/GraphicsContext.h"

namespace kelvane::ui {

class ViewController;
class Window;
class GestureRecognizer;

/// How a view follows a change of its superview's size.
enum AutoresizingMask : unsigned {
  kAutoresizingNone = 0,
  kFlexibleLeftMargin = 1,
  kFlexibleWidth = 2,
  kFlexibleRightMargin = 4,
  kFlexibleTopMargin = 8,
  kFlexibleHeight = 16,
  kFlexibleBottomMargin = 32,
};

/// A shape that limits where a view shows: a rectangle of its bounds, some corners rounded.
struct KELVANE_API ShapeMask {
  Rect rect;
  double radius = 0;
  unsigned corners = kCornerAll;
  bool operator==(const ShapeMask& o) const { return rect == o.rect && radius == o.radius && corners == o.corners; }
};

/// A shadow cast by what a view draws (its background, content and subviews).
struct KELVANE_API Shadow {
  Color color = Color::black();
  double opacity = 0;  // 0: no shadow
  double radius = 3;   // blur radius, points
  Size offset{0, -3};
};

/// What a view is to assistive technologies (screen readers) and to keyboard focus.
/// Automatic lets the view's class decide: a Button is a push button, a Label a label, an
/// ImageView with a picture an image, a TableView a list and its rows list items, a link of a
/// WebView a link; a plain view is a group that only holds its subviews.
enum class AccessibilityRole {
  Automatic,
  None,  // not exposed; its subviews are, as children of its parent
  Group,
  Dialog,
  Alert,
  PushButton,
  Link,
  Label,
  Text,  // a block of readable text (a message's body)
  Image,
  List,
  ListItem,
};

/// A rectangular area of the screen with its subviews (drawn above it, in order).
///
/// Frame and bounds are in points; a view draws in its bounds, whose origin is (0, 0) unless it
/// scrolls (ScrollView). Everything here runs on the main thread.
class KELVANE_API View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // --- geometry ---
  Rect frame() const { return frame_; }
  /// Sets the frame; a change of size resizes autoresizing subviews and asks for a layout.
  virtual void setFrame(Rect frame);
  Rect bounds() const { return {boundsOrigin_, frame_.size}; }
  void setBounds(Rect bounds);
  Point center() const { return frame_.center(); }
  void setCenter(Point center);
  /// Applied about the view's centre when drawing and hit testing; the frame is not changed.
  Transform transform() const { return transform_; }
  void setTransform(Transform t);
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

  // --- looks ---
  // Every setter that changes what the view looks like damages its area (setNeedsDisplay).
  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> c);
  double alpha() const { return alpha_; }
  void setAlpha(double a);
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool c);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  /// Rounds the background and border; with clipping, also the content and subviews.
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w);
  std::optional<Color> borderColor() const { return borderColor_; }
  void setBorderColor(std::optional<Color> c);
  const std::optional<ShapeMask>& layerMask() const { return mask_; }
  void setLayerMask(std::optional<ShapeMask> m);
  const Shadow& shadow() const { return shadow_; }
  void setShadow(Shadow s);
  int tag() const { return tag_; }
  void setTag(int t) { tag_ = t; }
  /// Whether the view takes part in hit testing.
  bool isUserInteractionEnabled() const { return userInteraction_; }
  void setUserInteractionEnabled(bool e) { userInteraction_ = e; }

  // --- hierarchy ---
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  /// Adds `view` on top of the subviews (moving it from its former superview).
  void addSubview(std::shared_ptr<View> view);
  void insertSubviewAtIndex(std::shared_ptr<View> view, std::size_t index);
  void bringSubviewToFront(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  bool isDescendantOfView(const View* view) const;
  /// The window this view is in, if any.
  std::shared_ptr<Window> window() const;
  /// The first descendant (or this view) with `tag`.
  std::shared_ptr<View> viewWithTag(int tag);
  /// The controller whose root view this is.
  std::shared_ptr<ViewController> viewController() const { return controller_.lock(); }

  // --- layout ---
  void setNeedsLayout() { needsLayout_ = true; }
  bool needsLayout() const { return needsLayout_; }
  /// Lays out this view if asked to, then its subviews, recursively.
  void layoutIfNeeded();
  /// Places the subviews. The default does nothing beyond telling the view's controller
  /// (viewWillLayoutSubviews before, viewDidLayoutSubviews after).
  virtual void layoutSubviews();
  /// The size the view would like within `size`; the default is its current size.
  virtual Size sizeThatFits(Size size) const;
  void sizeToFit();

  // --- drawing and damage ---
  /// The view's pixels changed: its area (with its subviews and shadow, in its window) is
  /// damaged, and the window asks its owner for a frame (Window::setDamageHandler). Every
  /// setter of what a view paints calls this; subclasses call it from the setters of state
  /// their draw() reads. Cheap when the view is in no window.
  void markNeedsDisplay();
  /// Asks for a redraw: the default damages the view's area (markNeedsDisplay); an override
  /// that reacts on its own calls the base as well.
  virtual void setNeedsDisplay() { markNeedsDisplay(); }
  /// Damages `rect` of this view's bounds only.
  void setNeedsDisplayInRect(Rect rect);
  /// The area this view and its subviews may paint, in its window's coordinates (its frame
  /// through the transforms, grown by its shadow; clipped by clipping superviews).
  Rect paintedAreaInWindow() const;
  /// Draws the view's own content in its bounds, above the background and below the subviews.
  virtual void draw(GraphicsContext& context) const {}

  // --- touches ---
  /// Whether `point` (in this view's bounds) belongs to the view.
  virtual bool pointInside(Point point) const;
  /// The deepest visible, interactive descendant that contains `point` (in this view's bounds).
  virtual std::shared_ptr<View> hitTest(Point point);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }
  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);

  // --- accessibility and keyboard focus ---
  AccessibilityRole accessibilityRole() const { return accessibilityRole_; }
  void setAccessibilityRole(AccessibilityRole role) { accessibilityRole_ = role; }
  /// The role the view has (Automatic resolved by its class).
  virtual AccessibilityRole effectiveAccessibilityRole() const;
  /// The name a screen reader says; by default a button's title, a label's text, a row's texts.
  const std::optional<std::string>& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::optional<std::string> label) { accessibilityLabel_ = std::move(label); }
  virtual std::string effectiveAccessibilityLabel() const;
  /// A longer description (a row's message text and time, a dialog's message).
  const std::string& accessibilityHint() const { return accessibilityHint_; }
  void setAccessibilityHint(std::string hint) { accessibilityHint_ = std::move(hint); }
  /// For items that have a read state (inbox rows): whether it is read.
  const std::optional<bool>& accessibilityRead() const { return accessibilityRead_; }
  void setAccessibilityRead(std::optional<bool> read) { accessibilityRead_ = read; }
  /// Whether the keyboard (Tab) can focus the view: by default enabled controls and table rows
  /// that are visible and take input.
  virtual bool canBecomeFocused() const;
  /// What Enter, Space or an assistive technology's press does; returns whether it did
  /// anything. A control sends touch-up-inside, a row is tapped (selected), a view with tap
  /// recognizers fires them.
  virtual bool accessibilityActivate();
  /// A serial number that never changes and is never reused in the process (for assistive
  /// technologies' ids).
  std::uint64_t accessibilityIdentifier() const { return serial_; }

  // --- coordinates ---
  /// `point` of this view's bounds in the bounds of `view` (its window's coordinates when none).
  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  Rect convertRectToView(Rect rect, const View* view) const;

  // --- animation ---
  /// Applies `changes` at once and calls `completion(true)` on the main thread when the
  /// animation's time has passed (at the next turn when `duration` is 0). The looks in between
  /// are the renderer's business.
  static void animateWithDuration(double duration, const std::function<void()>& changes,
                                  std::function<void(bool)> completion = {}, double delay = 0);

 protected:
  virtual void didMoveToSuperview() {}
  virtual void didMoveToWindow() {}

 private:
  friend class ViewController;
  Point toSuperview(Point p) const;
  Point fromSuperview(Point p) const;
  void resizeSubviews(Size oldSize);
  void notifyMovedToWindow();
  void adoptSubviews();

  Rect frame_;
  Point boundsOrigin_;
  Transform transform_;
  unsigned autoresizingMask_ = kAutoresizingNone;
  std::optional<Color> backgroundColor_;
  double alpha_ = 1;
  bool hidden_ = false;
  bool clipsToBounds_ = false;
  bool opaque_ = true;
  bool userInteraction_ = true;
  bool needsLayout_ = true;
  double cornerRadius_ = 0;
  double borderWidth_ = 0;
  std::optional<Color> borderColor_;
  std::optional<ShapeMask> mask_;
  Shadow shadow_;
  int tag_ = 0;
  AccessibilityRole accessibilityRole_ = AccessibilityRole::Automatic;
  std::optional<std::string> accessibilityLabel_;
  std::string accessibilityHint_;
  std::optional<bool> accessibilityRead_;
  std::uint64_t serial_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<ViewController> controller_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
};

/// Recognises a one-finger tap on its view. It fires when a tap lands in its view (or a
/// subview that is no control), unless a recognizer it must wait for also got the tap.
class KELVANE_API GestureRecognizer {
 public:
  using Action = std::function<void(GestureRecognizer&)>;
  explicit GestureRecognizer(Action action = {}) : action_(std::move(action)) {}
  virtual ~GestureRecognizer() = default;
  std::shared_ptr<View> view() const { return view_.lock(); }
  /// This recognizer fires only when `other` has failed (not recognised the tap).
  void requireGestureRecognizerToFail(std::shared_ptr<GestureRecognizer> other) { mustFail_.push_back(other); }
  const std::vector<std::weak_ptr<GestureRecognizer>>& failureRequirements() const { return mustFail_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  void fire() {
    if (action_) action_(*this);
  }

 private:
  friend class View;
  Action action_;
  std::weak_ptr<View> view_;
  std::vector<std::weak_ptr<GestureRecognizer>> mustFail_;
  bool enabled_ = true;
};

}  // namespace kelvane::ui
