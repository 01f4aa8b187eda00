#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kelvane/Types.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ViewController.h"

namespace kelvane {

class KelvanePopupViewController;

/// Shows popup messages: as a card over the top-most screen, one at a time, or as a dialog
/// alert when the payload's appearance asks for "dialog".
class KELVANE_API KelvanePopupManager {
 public:
  /// The controller concerned (or none) and an error: none, unless the screen never finished
  /// closing its previous card.
  using Completion =
      std::function<void(std::shared_ptr<KelvanePopupViewController> controller, std::optional<KLError> error)>;

  static KelvanePopupManager& sharedManager();

  /// Presents `payload` on `presenter` (the top-most screen when none). The same payload still
  /// on screen is kept; another card on screen is replaced without animation; a card that is
  /// closing is let finish, and the new one shown after it. Runs on the main thread (a call from
  /// elsewhere is handed over to it).
  void presentPushCardForRemoteNotificationPayload(const Dictionary& payload,
                                                   std::shared_ptr<ui::ViewController> presenter = nullptr,
                                                   Completion completion = {});
  /// Shows the payload's title and text in an alert with its button labels ("OK" when it has
  /// none); a pressed button opens its URL when the platform can open it.
  void presentAlertViewForRemoteNotificationPayload(const Dictionary& payload);
  /// The alert's button `index` was pressed.
  void clickedButtonAtIndex(const platform::Alert& alertView, std::size_t index);

  /// The card presented last, while it exists.
  std::shared_ptr<KelvanePopupViewController> currentPopupViewController() const;
  /// The payload of the alert shown last.
  Dictionary payloadDictionary() const;

 private:
  KelvanePopupManager() = default;
  void presentCard(const Dictionary& payload, std::shared_ptr<ui::ViewController> presenter, Completion completion,
                   int waits);
  mutable std::mutex mutex_;
  std::weak_ptr<KelvanePopupViewController> current_;
  Dictionary payloadDictionary_;
};

/// The screen to present on: from the key window's root, the chain of presented controllers,
/// stopping below one that is being dismissed. None without a key window or root.
KELVANE_API std::shared_ptr<ui::ViewController> ApplicationTopMostViewController();
KELVANE_API std::shared_ptr<ui::ViewController> KLApplicationTopMostViewController();

}  // namespace kelvane
