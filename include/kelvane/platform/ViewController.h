#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelvane/Export.h"

namespace kelvane::platform {

/// The small view-controller tree the SDK walks to find what is on screen.
class KELVANE_API ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  enum class Kind { Other, TabBar, Navigation };

  explicit ViewController(Kind kind = Kind::Other, std::string title = {});
  virtual ~ViewController() = default;

  Kind kind() const { return kind_; }
  const std::string& title() const { return title_; }

  // Tab bar: the selected tab.
  std::shared_ptr<ViewController> selectedViewController() const { return selected_; }
  void setSelectedViewController(std::shared_ptr<ViewController> vc) { selected_ = std::move(vc); }

  // Navigation: the stack; the visible controller is the presented one if any, else the top.
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  void pushViewController(std::shared_ptr<ViewController> vc);
  std::shared_ptr<ViewController> visibleViewController() const;

  // Modal presentation.
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  void presentViewController(std::shared_ptr<ViewController> vc);
  void dismissPresentedViewController();
  bool isBeingDismissed() const { return beingDismissed_; }
  void setBeingDismissed(bool v) { beingDismissed_ = v; }

  // Containment.
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(std::shared_ptr<ViewController> vc);

 private:
  Kind kind_;
  std::string title_;
  std::shared_ptr<ViewController> selected_;
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::shared_ptr<ViewController> presented_;
  std::vector<std::shared_ptr<ViewController>> children_;
  bool beingDismissed_ = false;
};

/// A window: a level and a root controller.
struct KELVANE_API Window {
  static constexpr double kLevelNormal = 0.0;
  static constexpr double kLevelAlert = 2000.0;
  double level = kLevelNormal;
  std::shared_ptr<ViewController> rootViewController;
};

}  // namespace kelvane::platform
