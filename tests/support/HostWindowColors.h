#pragma once

// What the host-window tests expect on the screen: the app's own content, the card they present
// and how close a pixel read back from the X server must come to it. One place for the GTK and
// Qt tests alike.

#include <cmath>
#include <cstdint>
#include <string>

#include "kelvane/Types.h"
#include "support/XServer.h"

namespace kelvane::test {

/// The app's own content.
inline constexpr std::uint32_t kAppGreen = 0x2e8b57;
/// The backdrop behind a card, drawn at kBackdropAlpha over the app.
inline constexpr std::uint32_t kBackdrop = 0x1d2739;
inline constexpr double kBackdropAlpha = 0.7;
/// The test card's background and its button.
inline constexpr std::uint32_t kCard = 0xfff4e0;
inline constexpr std::uint32_t kButton = 0x0a84ff;
/// How far (per channel) a pixel on the screen may be from the colour drawn: an opaque colour
/// reaches the screen exactly (so a read in the middle of a fade fails); a blend of the backdrop
/// over the app may be one step off (its alpha is 8 bits on the way).
inline constexpr int kOpaqueTolerance = 0;
inline constexpr int kBlendTolerance = 2;

/// The straight blend of `top` at `alpha` over `bottom` (0xRRGGBB).
inline std::uint32_t blend(std::uint32_t top, double alpha, std::uint32_t bottom) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double t = (top >> shift) & 0xff, b = (bottom >> shift) & 0xff;
    out |= static_cast<std::uint32_t>(std::lround(t * alpha + b * (1 - alpha))) << shift;
  }
  return out;
}

/// A medium text-only card's appearance in these colours, without buttons.
inline Dictionary cardAppearance() {
  return {{"popup_size", "medium"},  {"popup_layout", "text_only"}, {"background_color", "#fff4e0"},
          {"title_color", "#1d2739"}, {"title_size", 22},           {"message_color", "#333333"},
          {"message_size", 15},       {"message_buttons", 0}};
}

/// A medium text-only card with one button, "Shop now", that opens `url` (nothing to download).
inline Dictionary oneButtonCard(const std::string& id = "m-1",
                                const std::string& url = "https://shop.example.com/sale") {
  Dictionary appearance = cardAppearance();
  appearance["message_buttons"] = 1;
  appearance["button_one_label"] = "Shop now";
  appearance["button_one_background_color"] = "#0a84ff";
  appearance["button_one_color"] = "#ffffff";
  return {{"id", id},
          {"message_type", "popup"},
          {"content_title", "Summer sale"},
          {"content_text", "Everything 20% off this weekend."},
          {"action_button_one_url", url},
          {"appearance", appearance}};
}

/// The app dimmed by the backdrop.
inline std::uint32_t dimmedApp() { return blend(kBackdrop, kBackdropAlpha, kAppGreen); }

/// Whether a pixel read back shows the opaque colour `expected`.
inline bool shows(std::uint32_t pixel, std::uint32_t expected) { return nearColor(pixel, expected, kOpaqueTolerance); }
/// Whether a pixel read back shows the app dimmed by the backdrop.
inline bool showsDimmedApp(std::uint32_t pixel) { return nearColor(pixel, dimmedApp(), kBlendTolerance); }

}  // namespace kelvane::test
