#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "kelvane/KelvanePopupConfiguration.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/Label.h"
#include "kelvane/sys/ui/ViewController.h"

namespace kelvane {

/// Told when an action button of a card was pressed.
class KELVANE_API KelvaneActionButtonDelegate {
 public:
  virtual ~KelvaneActionButtonDelegate() = default;
  virtual void didPerformAction() = 0;
};

/// The picture area of a card: the picture (loaded from its URL in the background) under a
/// grey spinner that turns until the picture's data has arrived.
class KELVANE_API KelvaneImageView : public ui::View {
 public:
  /// Builds the area and starts loading the picture.
  static std::shared_ptr<KelvaneImageView> initWithConfiguration(const KelvanePopupImageConfiguration& configuration);
  explicit KelvaneImageView(const KelvanePopupImageConfiguration& configuration);
  /// Calls off a picture read still under way.
  ~KelvaneImageView() override;
  const KelvanePopupImageConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<ui::ImageView>& backgroundView() const { return backgroundView_; }
  const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicatorView() const { return spinner_; }
  void layoutSubviews() override;

 private:
  void startLoading();
  KelvanePopupImageConfiguration configuration_;
  std::shared_ptr<ui::ImageView> backgroundView_;
  std::shared_ptr<ui::ActivityIndicatorView> spinner_;
  std::shared_ptr<std::atomic<bool>> cancelLoading_ = std::make_shared<std::atomic<bool>>(false);
};

/// The text area of a card: a title and a text, each wrapped to the area's width.
class KELVANE_API KelvaneBodyView : public ui::View {
 public:
  static std::shared_ptr<KelvaneBodyView> initWithConfiguration(const KelvanePopupBodyConfiguration& configuration);
  explicit KelvaneBodyView(const KelvanePopupBodyConfiguration& configuration);
  const KelvanePopupBodyConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<ui::Label>& textLabel() const { return textLabel_; }
  /// An area the texts keep clear of (the close cross over the card, in this view's
  /// coordinates); empty for none.
  void setClearArea(ui::Rect area);
  ui::Rect clearArea() const { return clearArea_; }
  /// Title 10 points in from the sides and 8 from the top, the text 8 points below it. A label
  /// whose lines would reach into the clear area is narrowed to end 4 points before it (on both
  /// sides when centred, so it stays centred).
  void layoutSubviews() override;

 private:
  ui::Rect placeLabel(ui::Label& label, double y) const;
  KelvanePopupBodyConfiguration configuration_;
  std::shared_ptr<ui::Label> titleLabel_, textLabel_;
  ui::Rect clearArea_;
};

/// One action button; the bottom one rounds its lower corners to the card's.
class KELVANE_API KelvaneActionButton : public ui::Button {
 public:
  static std::shared_ptr<KelvaneActionButton> buttonFromConfiguration(
      const KelvanePopupButtonConfiguration& configuration);
  static std::shared_ptr<KelvaneActionButton> initWithConfiguration(
      const KelvanePopupButtonConfiguration& configuration) {
    return buttonFromConfiguration(configuration);
  }
  explicit KelvaneActionButton(const KelvanePopupButtonConfiguration& configuration);
  const KelvanePopupButtonConfiguration& configuration() const { return configuration_; }
  /// A bottom button masks its layer on a later turn of the main thread.
  void setNeedsDisplay() override;

 private:
  KelvanePopupButtonConfiguration configuration_;
};

/// The action buttons of a card, stacked from the top, 44 points each.
class KELVANE_API KelvaneButtonsView : public ui::View {
 public:
  static std::shared_ptr<KelvaneButtonsView> initWithConfiguration(
      const KelvanePopupButtonsConfiguration& configuration);
  explicit KelvaneButtonsView(const KelvanePopupButtonsConfiguration& configuration);
  ~KelvaneButtonsView() override;
  const KelvanePopupButtonsConfiguration& configuration() const { return configuration_; }
  const std::vector<std::shared_ptr<KelvaneActionButton>>& actionButtons() const { return actionButtons_; }
  std::shared_ptr<KelvaneActionButtonDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KelvaneActionButtonDelegate> d) { delegate_ = std::move(d); }
  void layoutSubviews() override;
  void setNeedsDisplay() override;

 private:
  void buttonAction(KelvaneActionButton& button);
  KelvanePopupButtonsConfiguration configuration_;
  std::vector<std::shared_ptr<KelvaneActionButton>> actionButtons_;
  std::weak_ptr<KelvaneActionButtonDelegate> delegate_;
};

/// The close cross: 16 × 16 points, with a 72 × 72 area that takes its taps.
class KELVANE_API KelvaneDismissButton : public ui::Button {
 public:
  KelvaneDismissButton() = default;
  std::optional<ui::Color> imageColor() const { return imageColor_; }
  /// Draws the cross in `color` and gives the button its shadow.
  void setImageColor(ui::Color color);
  ui::Size sizeThatFits(ui::Size size) const override;
  bool pointInside(ui::Point point) const override;

 private:
  std::optional<ui::Color> imageColor_;
};

/// A popup card over a dimmed screen: picture, texts, action buttons and a close cross, built
/// from a message payload.
class KELVANE_API KelvanePopupViewController : public ui::ViewController, public KelvaneActionButtonDelegate {
 public:
  /// The only way to make one: the card hands itself to its views, so it always lives in a
  /// shared pointer.
  static std::shared_ptr<KelvanePopupViewController> initWithPayload(const Dictionary& payload);

 protected:
  /// Held only by the factory (and subclasses), so a card is always made by it.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  KelvanePopupViewController(ConstructionKey, const Dictionary& payload);
  ~KelvanePopupViewController() override;

  const Dictionary& payload() const { return payload_; }
  const KelvanePopupConfiguration& configuration() const { return configuration_; }
  std::shared_ptr<ui::View> contentView() const { return contentView_; }
  std::shared_ptr<KelvaneImageView> imageView() const { return imageView_; }
  std::shared_ptr<KelvaneBodyView> bodyView() const { return bodyView_; }
  std::shared_ptr<KelvaneButtonsView> buttonsView() const { return buttonsView_; }
  std::shared_ptr<KelvaneDismissButton> dismissButton() const { return dismissButton_; }
  /// Whether the popup has counted as seen.
  bool isPushOpenLogged() const { return pushOpenLogged_; }

  void viewDidLoad() override;
  void viewWillLayoutSubviews() override;
  void viewDidAppear(bool animated) override;
  void didPerformAction() override;

  void _reloadConfiguration();
  void _reloadSubviews();
  void _reloadContentViews();
  void _reloadDismissButton();
  void _dismissButtonAction();
  /// Escape closes the card as its close cross does.
  bool handleEscape() override {
    _dismissButtonAction();
    return true;
  }
  /// Opens `url` when the platform can open it, then closes the card.
  void _dismissFromButtonActionWithOpenURL(const std::optional<std::string>& url);

 protected:
  /// Where the popup counts as seen: when it has appeared in the foreground, or when the app
  /// next comes to the foreground.
  virtual void _logPushOpen();

 private:
  void stopObserving();
  Dictionary payload_;
  KelvanePopupConfiguration configuration_;
  std::shared_ptr<ui::View> contentView_;
  std::shared_ptr<KelvaneImageView> imageView_;
  std::shared_ptr<KelvaneBodyView> bodyView_;
  std::shared_ptr<KelvaneButtonsView> buttonsView_;
  std::shared_ptr<KelvaneDismissButton> dismissButton_;
  std::optional<platform::NotificationCenter::Token> foregroundObserver_;
  bool pushOpenLogged_ = false;
};

}  // namespace kelvane
