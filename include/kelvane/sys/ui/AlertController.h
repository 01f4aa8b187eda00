#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvane/sys/ui/Control.h"
#include "kelvane/sys/ui/ViewController.h"

namespace kelvane::ui {

/// One button of an alert.
struct KELVANE_API AlertAction {
  enum class Style { Default, Cancel, Destructive };
  std::string title;
  Style style = Style::Default;
  std::function<void(const AlertAction&)> handler;
};

/// A modal dialog: a title, a message and buttons in a rounded box over a dimmed screen.
/// Pressing a button dismisses the alert and then runs the button's handler.
class KELVANE_API AlertController : public ViewController {
 public:
  AlertController(std::string title, std::string message);
  const std::string& alertTitle() const { return title_; }
  const std::string& message() const { return message_; }
  void addAction(AlertAction action);
  const std::vector<AlertAction>& actions() const { return actions_; }
  /// The button of action `index` (after the view has loaded).
  std::shared_ptr<Button> buttonForAction(std::size_t index) const;
  /// The box holding the texts and buttons (after the view has loaded).
  std::shared_ptr<View> alertView() const { return box_; }

  void loadView() override;
  void viewWillLayoutSubviews() override;

 private:
  void pressed(std::size_t index);
  std::string title_, message_;
  std::vector<AlertAction> actions_;
  std::shared_ptr<View> box_;
  std::shared_ptr<Label> titleLabel_, messageLabel_;
  std::vector<std::shared_ptr<Button>> buttons_;
  std::vector<std::shared_ptr<View>> separators_;
  bool handled_ = false;
};

}  // namespace kelvane::ui
