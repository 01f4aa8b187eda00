#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/sys/ui/View.h"

namespace kelvane::ui {

/// How a presented controller covers its presenter.
enum class ModalPresentationStyle { FullScreen, OverFullScreen };
/// How a presentation comes and goes.
enum class ModalTransitionStyle { CoverVertical, CrossDissolve };
enum class StatusBarStyle { Default, LightContent };

/// Manages one root view and its place among the screens of the app: presentation of other
/// controllers over it, containment of children, and (for the kinds that have them) a
/// navigation stack and a selected tab. Everything here runs on the main thread.
class KELVANE_API ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  enum class Kind { Other, TabBar, Navigation };
  /// The length of an animated presentation or dismissal.
  static constexpr double kTransitionDuration = 0.3;

  explicit ViewController(Kind kind = Kind::Other, std::string title = {});
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Kind kind() const { return kind_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }

  // --- the root view ---
  /// The root view, loaded on first use (loadView, then viewDidLoad).
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  /// Replaces the root view (normally from loadView).
  void setView(std::shared_ptr<View> view);

  // Hooks, in the order the layer calls them.
  /// Makes the root view; the default makes a plain view of the screen's size that follows its
  /// container's size.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  virtual void viewWillDisappear(bool animated) {}
  virtual void viewDidDisappear(bool animated) {}
  /// Escape or a back gesture while this is the top-most screen: a screen with a close button
  /// closes as that button does and returns true. The default takes nothing (then a presented
  /// screen is dismissed).
  virtual bool handleEscape() { return false; }

  // --- modal presentation ---
  /// Shows `vc` over this controller (over the window's whole area). The completion runs on a
  /// later turn of the main thread, after the transition (kTransitionDuration when animated).
  /// A controller presents one controller at a time: a second request is ignored (logged).
  void presentViewController(std::shared_ptr<ViewController> vc, bool animated = false,
                             std::function<void()> completion = {});
  /// Dismisses what this controller presents or, when it presents nothing, this controller
  /// itself. Without animation the screen changes at once and the completion runs on the next
  /// turn; with animation the dismissed controller is being dismissed until the end.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
  /// Dismisses the presented controller at once.
  void dismissPresentedViewController() { dismissPresentedAt(false, {}); }
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  bool isBeingDismissed() const { return beingDismissed_; }
  bool isBeingPresented() const { return beingPresented_; }
  void setBeingDismissed(bool v) { beingDismissed_ = v; }
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle s) { presentationStyle_ = s; }
  ModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(ModalTransitionStyle s) { transitionStyle_ = s; }

  // --- status bar ---
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
  void setNeedsStatusBarAppearanceUpdate() { ++statusBarUpdates_; }
  int statusBarUpdateCount() const { return statusBarUpdates_; }

  // --- tab bar: the selected tab ---
  std::shared_ptr<ViewController> selectedViewController() const { return selected_; }
  void setSelectedViewController(std::shared_ptr<ViewController> vc) { selected_ = std::move(vc); }

  // --- navigation: the stack; the visible controller is the presented one if any, else the top ---
  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
  virtual void pushViewController(std::shared_ptr<ViewController> vc, bool animated = false);
  virtual std::shared_ptr<ViewController> popViewControllerAnimated(bool animated = false);
  std::shared_ptr<ViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  std::shared_ptr<ViewController> visibleViewController() const;
  /// The navigation controller whose stack holds this controller.
  std::shared_ptr<ViewController> navigationController() const { return navigation_.lock(); }

  // --- containment ---
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  /// Registers `vc` as a child (calling its willMoveToParentViewController with this).
  void addChildViewController(std::shared_ptr<ViewController> vc);
  /// Unregisters this controller from its parent (calling didMoveToParentViewController(nullptr)).
  void removeFromParentViewController();
  virtual void willMoveToParentViewController(const std::shared_ptr<ViewController>& parent) {}
  virtual void didMoveToParentViewController(const std::shared_ptr<ViewController>& parent) {}

 protected:
  /// Stack changes, for navigation controllers that lay out their visible child.
  void setViewControllerStack(std::vector<std::shared_ptr<ViewController>> stack);

 private:
  friend class View;
  void dismissPresentedAt(bool animated, std::function<void()> completion);

  Kind kind_;
  std::string title_;
  std::shared_ptr<View> view_;
  std::shared_ptr<ViewController> selected_;
  std::vector<std::shared_ptr<ViewController>> stack_;
  std::weak_ptr<ViewController> navigation_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::weak_ptr<ViewController> parent_;
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
  ModalTransitionStyle transitionStyle_ = ModalTransitionStyle::CoverVertical;
  bool beingDismissed_ = false;
  bool beingPresented_ = false;
  int statusBarUpdates_ = 0;
};

}  // namespace kelvane::ui
