#pragma once

#include <memory>

#include "kelvane/sys/ui/View.h"
#include "kelvane/sys/ui/ViewController.h"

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

 private:
  double level_ = kLevelNormal;
  std::shared_ptr<ViewController> root_;
};

}  // namespace kelvane::ui
