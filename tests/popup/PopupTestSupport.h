/*
 * Shared helpers for the popup tests: one waits for picture reads, one builds a card message. A
 * test that expects a picture calls waitForPictures and then runs the main loop, because the
 * results are posted there rather than applied at once. cardPayload gives a full card with a large
 * popup, two styled buttons and a picture URL, varying only the layout, the button count and the
 * id.
 */
#pragma once

#include "kelvane/KelvanePopupManager.h"
#include "kelvane/KelvanePopupViewController.h"
#include "platform/Threads.h"
#include "popup/PictureReader.h"
#include "ui/UiTestSupport.h"

namespace kelvane::test {

/// Waits until no picture read is under way (their results are then posted to the main thread).
inline bool waitForPictures() {
  // Waits up to 20 seconds for work of the picture kind to go idle and returns whether it did.
  return platform::waitUntilIdle(std::chrono::seconds(20), detail::kPictureIdleKind);
}

/// A card payload: `layout`, "large", `buttons` buttons with URLs, a picture URL.
inline Dictionary cardPayload(const std::string& layout, int buttons, const std::string& id = "m-1") {
  // The text holds an escaped backslash-n, so the payload carries a literal backslash and n, not a
  // newline. Button two links to a custom scheme, not to a web address.
  return {{"id", id},
          {"message_type", "popup"},
          {"content_title", "Summer sale"},
          {"content_text", "Everything 20% off this weekend.\\nOnly in the app."},
          {"content_image", "https://cdn.example.com/summer.png"},
          {"action_button_one_url", "https://shop.example.com/sale"},
          {"action_button_two_url", "myapp://later"},
          {"appearance",
           {{"popup_size", "large"},
            {"popup_layout", layout},
            {"background_color", "#fff4e0"},
            {"image_alignment", "fill"},
            {"title_color", "#1d2739"},
            {"title_size", 22},
            {"message_color", "#333333"},
            {"message_size", 15},
            {"message_buttons", buttons},
            {"button_one_label", "Shop now"},
            {"button_one_background_color", "#0a84ff"},
            {"button_one_color", "#ffffff"},
            {"button_one_size", 17},
            {"button_two_label", "Later"},
            {"button_two_background_color", "#ffffff"},
            {"button_two_border_color", "#0a84ff"},
            {"button_two_color", "#0a84ff"},
            {"button_two_size", 17}}}};
}

}  // namespace kelvane::test
