#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelvane/ui/Control.h"
#include "kelvane/ui/Label.h"
#include "kelvane/ui/ViewController.h"

namespace kelvane::ui {

/// A button of a navigation bar: a system item (drawn as its symbol) or a titled one.
class KELVANE_API BarButtonItem {
 public:
  enum class SystemItem { Done, Cancel, Stop, Add };
  using Action = std::function<void()>;
  BarButtonItem(SystemItem item, Action action) : system_(item), action_(std::move(action)) {}
  BarButtonItem(std::string title, Action action) : title_(std::move(title)), action_(std::move(action)) {}
  std::optional<SystemItem> systemItem() const { return system_; }
  const std::string& title() const { return title_; }
  /// Runs the item's action, as a tap on it does.
  void trigger() const {
    if (action_) action_();
  }

 private:
  std::optional<SystemItem> system_;
  std::string title_;
  Action action_;
};

/// What a screen shows in the navigation bar while it is on top of the stack.
class KELVANE_API NavigationItem {
 public:
  const std::string& title() const { return title_; }
  void setTitle(std::string t);
  std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);
  std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);
  /// Whether the screen's view reaches under an opaque bar (it always does under a translucent
  /// one). Default: true.
  bool extendsUnderOpaqueBars() const { return extendsUnderOpaqueBars_; }
  void setExtendsUnderOpaqueBars(bool e);

 private:
  friend class NavigationController;
  void changed() const {
    if (onChange_) onChange_();
  }
  std::string title_;
  std::shared_ptr<BarButtonItem> right_, left_;
  bool extendsUnderOpaqueBars_ = true;
  std::function<void()> onChange_;
};

/// The bar at the top of a navigation stack: the top screen's title, its bar items, and a back
/// button to the screen below.
class KELVANE_API NavigationBar : public View {
 public:
  static constexpr double kStatusBarHeight = 20;
  static constexpr double kBarHeight = 44;

  /// Defaults for every bar of the app; a bar's own settings take precedence.
  struct Appearance {
    std::optional<Color> titleTextColor;
    std::optional<Color> barTintColor;
    std::optional<Color> tintColor;
  };
  /// The app-wide appearance (main thread only).
  static Appearance& appearance();

  explicit NavigationBar(Rect frame = {});
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool t) {
    translucent_ = t;
    markNeedsDisplay();
  }
  /// The bar's background.
  Color barTintColor() const;
  void setBarTintColor(std::optional<Color> c) {
    barTint_ = c;
    markNeedsDisplay();
  }
  /// The colour of the bar's buttons.
  Color tintColor() const;
  void setTintColor(std::optional<Color> c);
  Color titleTextColor() const;
  void setTitleTextColor(std::optional<Color> c) {
    titleColor_ = c;
    markNeedsDisplay();
  }

  std::shared_ptr<Label> titleLabel() const { return title_; }
  std::shared_ptr<Button> rightButton() const { return right_; }
  std::shared_ptr<Button> leftButton() const { return left_; }
  /// Shows `item`, with a back button titled `backTitle` when there is a screen below.
  void showItem(const NavigationItem* item, std::optional<std::string> backTitle, std::function<void()> back);

  void layoutSubviews() override;
  void draw(GraphicsContext& context) const override;

 private:
  void configure(const std::shared_ptr<Button>& button, const std::shared_ptr<BarButtonItem>& item);
  bool translucent_ = true;
  std::optional<Color> barTint_, tint_, titleColor_;
  std::shared_ptr<Label> title_;
  std::shared_ptr<Button> right_, left_;
  std::shared_ptr<BarButtonItem> rightItem_, leftItem_;
};

/// A stack of screens under a navigation bar: the top one shows; push and pop change it.
class KELVANE_API NavigationController : public ViewController {
 public:
  explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);

  std::shared_ptr<NavigationBar> navigationBar();
  /// The bar settings of `vc`, a screen of this stack (made on first use). The screens' link
  /// back to this stack (navigationController) is in place once this is called or the view
  /// has loaded.
  std::shared_ptr<NavigationItem> navigationItemFor(const ViewController& vc);

  void pushViewController(std::shared_ptr<ViewController> vc, bool animated = false) override;
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated = false) override;

  void loadView() override;
  void viewWillLayoutSubviews() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  void show(const std::shared_ptr<ViewController>& incoming, const std::shared_ptr<ViewController>& outgoing,
            bool animated);
  void refreshBar();
  void adoptStack();
  bool onScreen() const;

  std::shared_ptr<NavigationBar> bar_;
  std::map<const ViewController*, std::shared_ptr<NavigationItem>> items_;
  bool appeared_ = false;
};

/// The navigation controller whose stack holds `vc`, if any.
KELVANE_API std::shared_ptr<NavigationController> navigationControllerOf(const ViewController& vc);

}  // namespace kelvane::ui
