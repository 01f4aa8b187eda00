#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kelvane/ui/View.h"
#include "kelvane/ui/ViewController.h"

namespace kelvane::ui {

/// The top of a view tree on a screen: a level and a root controller whose view fills it.
/// Controllers presented from the tree show as the window's topmost subviews.
class KELVANE_API Window : public View {
 public:
  static constexpr double kLevelNormal = 0.0;
  static constexpr double kLevelAlert = 2000.0;

  explicit Window(Rect frame = {});
  double windowLevel() const { return level_; }
  void setWindowLevel(double level) { level_ = level; }
  std::shared_ptr<ViewController> rootViewController() const { return root_; }
  /// Makes `vc` the root: its view (loaded now) replaces the former root's and fills the window.
  void setRootViewController(std::shared_ptr<ViewController> vc);

  // --- damage ---
  /// Called (on the main thread) when the first damage arrives after takeDamage(): the owner
  /// schedules a frame, in which it takes the damage and redraws those areas. A change made by
  /// anyone on the main thread (a dismissal by the app, a property set) arrives here.
  void setDamageHandler(std::function<void()> handler) { damageHandler_ = std::move(handler); }
  /// Adds `rect` (window coordinates) to the damage.
  void addDamage(Rect rect);
  /// The damaged rectangles since the last call (merged where they overlap), emptied.
  std::vector<Rect> takeDamage();
  bool hasDamage() const { return !damage_.empty(); }

 private:
  double level_ = kLevelNormal;
  std::shared_ptr<ViewController> root_;
  std::function<void()> damageHandler_;
  std::vector<Rect> damage_;
};

}  // namespace kelvane::ui
