#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/ScrollView.h"
#include "kelvane/sys/ui/ViewController.h"

namespace kelvane {

/// A picture from a URL, zoomed in from the centre over a dimmed screen; a tap outside the
/// picture closes it. The host creates, presents and keeps it.
class KELVANE_API KLPopupViewController : public ui::ViewController {
 public:
  static constexpr double kCornerRadius = 4.0;
  static ui::Color kColor_modalBackground() { return {29 / 255.0, 39 / 255.0, 57 / 255.0, 0.7}; }
  static ui::Color kColor_modalBackgroundClear() { return kColor_modalBackground().withAlpha(0.0); }

  /// Builds the screen and starts reading the picture in the background. The only way to make
  /// one: a controller made otherwise would have no screen.
  static std::shared_ptr<KLPopupViewController> initWithURL(const std::string& url);

 protected:
  /// Held only by the factory (and subclasses), so a controller is always made by it.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  KLPopupViewController(ConstructionKey, std::string url);
  /// Calls off a picture read still under way.
  ~KLPopupViewController() override;

  const std::string& url() const { return url_; }
  std::shared_ptr<ui::ImageView> imageView() const { return imageView_; }
  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView() const { return spinner_; }
  std::shared_ptr<ui::ScrollView> scrollView() const { return scrollView_; }
  std::shared_ptr<ui::View> scrollContentView() const { return scrollContentView_; }
  ui::Size contentSize() const { return contentSize_; }
  bool lightStatusBar() const { return lightStatusBar_; }
  void setLightStatusBar(bool light);
  ui::StatusBarStyle preferredStatusBarStyle() const override {
    return lightStatusBar_ ? ui::StatusBarStyle::LightContent : ui::StatusBarStyle::Default;
  }

  void viewDidLoad() override;
  /// Escape closes the picture as a tap on it does.
  bool handleEscape() override {
    dismissPopupViewControllerAnimated(true);
    return true;
  }
  void viewDidAppear(bool animated) override;
  void setup();
  void createGestureEvents();
  /// Animates to the visible state over 0.2 seconds.
  void startPopupAppearance();
  void dismissPopupViewControllerAnimated(bool animated, std::function<void()> completion = {});
  void dismissPopupViewControllerAnimatedPassiveAction() { dismissPopupViewControllerAnimated(true); }
  /// Visible: picture shown at full size over the dimmed screen; hidden: picture transparent
  /// and shrunk to a point over a clear screen.
  void loadVisibleState(bool visible);
  /// The views that fade with the state: the picture.
  std::vector<std::shared_ptr<ui::View>> subviews() const { return {imageView_}; }
  /// The size to show a picture of `size` at: as it is when it fits the screen, else shrunk
  /// with its proportions to leave 20 points on each side of the limiting direction.
  ui::Size setFitScreenForContentSize(ui::Size size) const;
  void setupContentViewPosition();

 private:
  void build();
  std::string url_;
  std::shared_ptr<ui::ImageView> imageView_;
  std::shared_ptr<ui::ActivityIndicatorView> spinner_;
  std::shared_ptr<ui::ScrollView> scrollView_;
  std::shared_ptr<ui::View> scrollContentView_;
  ui::Size contentSize_{0, 0};
  bool lightStatusBar_ = false;
  std::shared_ptr<std::atomic<bool>> cancelLoading_ = std::make_shared<std::atomic<bool>>(false);
};

/// Containment helpers for any controller.
struct KELVANE_API KLChildViewController {
  /// Registers `child` with `parent`, adds its root view to the parent's (or to `rootView`)
  /// and tells the child it has moved to the parent.
  static void containerAddChildViewController(const std::shared_ptr<ui::ViewController>& parent,
                                              const std::shared_ptr<ui::ViewController>& child,
                                              const std::shared_ptr<ui::View>& rootView = nullptr);
  /// Tells the child it will move to no parent, removes its root view and unregisters it.
  static void containerRemoveChildViewController(const std::shared_ptr<ui::ViewController>& child);
};

}  // namespace kelvane
