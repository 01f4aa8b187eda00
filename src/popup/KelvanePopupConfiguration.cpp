/*
 * Reads a popup's settings from a payload dictionary. Strings in the appearance part that
 * appearanceOf picks map to the size, layout and alignment enums, falling back to a fixed value
 * for anything missing or unknown. Colours come from hex strings, and button fields come from keys
 * built from a prefix. The configuration constructor fills its image, body and buttons parts from
 * the same payload, and each part is nullopt when the payload is not an object.
 * KLPopupSizeThatFits turns a size choice and a screen size into a popup size rounded to the
 * screen scale.
 */
#include "kelvane/KelvanePopupConfiguration.h"

#include <algorithm>

#include "kelvane/KelvanePopupGeometry.h"
#include "popup/PopupValues.h"

namespace kelvane {

using detail::appearanceOf;
using detail::memberOrNull;
using detail::optionalNumber;
using detail::stringValue;
using detail::urlValue;

KLPopupSize KLPopupSizeFromString(const std::optional<std::string>& s) {
  // Comparisons are exact and case-sensitive, so "Medium" or a missing value gives Unspecified.
  if (s == "medium") return KLPopupSizeMedium;
  if (s == "large") return KLPopupSizeLarge;
  return KLPopupSizeUnspecified;
}

KLPopupLayout KLPopupLayoutFromString(const std::optional<std::string>& s) {
  if (s == "image_only") return KLPopupLayoutImageOnly;
  if (s == "text_only") return KLPopupLayoutTextOnly;
  if (s == "more_image") return KLPopupLayoutMoreImage;
  // Anything else, including a missing value, gives MoreText.
  return KLPopupLayoutMoreText;
}

KLImageAlignment KLImageAlignmentFromString(const std::optional<std::string>& s) {
  if (s == "stretch") return KLImageAlignmentStretch;
  if (s == "fill") return KLImageAlignmentFill;
  return KLImageAlignmentCenter;
}

KLTextAlignment KLTextAlignmentFromString(const std::optional<std::string>& s) {
  if (s == "left") return KLTextAlignment::Left;
  if (s == "right") return KLTextAlignment::Right;
  return KLTextAlignment::Center;
}

// Caps the screen at 400x700; medium then scales it by 0.83 and 0.77, and large or any other
// choice keeps it. For example, 375x812 gives 375x700, and medium gives 311.25x539, which at scale
// 2 rounds to 311.5x539. Unspecified returns 0x0 unrounded.
ui::Size KLPopupSizeThatFits(KLPopupSize size, double width, double height) {
  ui::Size base = KLSizeMin({400, 700}, {width, height});
  switch (size) {
    case KLPopupSizeUnspecified:
      return {0, 0};
    case KLPopupSizeMedium:
      base = {base.width * 0.83, base.height * 0.77};
      break;
    default:
      break;
  }
  return KLSizeAdjustToScreenScale(base, KLRoundingModePlain);
}

namespace {
KLColor colorOf(const Dictionary& appearance, const char* key) {
  return KLColor::colorFromHexString(stringValue(memberOrNull(appearance, key)));
}

KelvanePopupButtonConfiguration buttonFrom(const Dictionary& payload, const Dictionary& appearance, const char* which,
                                           bool bottom) {
  // For "one", appearance keys read like "button_one_color", and action keys, read from the
  // payload itself rather than from the appearance, read like "action_button_one_url".
  const std::string p = std::string("button_") + which + "_";
  const std::string a = std::string("action_button_") + which + "_";
  KelvanePopupButtonConfiguration b;
  b.backgroundColor = colorOf(appearance, (p + "background_color").c_str());
  b.borderColor = colorOf(appearance, (p + "border_color").c_str());
  b.textColor = colorOf(appearance, (p + "color").c_str());
  b.label = stringValue(memberOrNull(appearance, (p + "label").c_str()));
  b.size = optionalNumber(memberOrNull(appearance, (p + "size").c_str()));
  b.actionPeform = stringValue(memberOrNull(payload, (a + "perform").c_str()));
  b.actionUrl = urlValue(memberOrNull(payload, (a + "url").c_str()));
  b.actionTrackerTag = stringValue(memberOrNull(payload, (a + "tracker_tag").c_str()));
  b.isBottomButton = bottom;
  return b;
}
}  // namespace

std::optional<KelvanePopupImageConfiguration> KelvanePopupImageConfiguration::configurationFromDictionary(
    const Dictionary& payload) {
  if (!payload.is_object()) return std::nullopt;
  KelvanePopupImageConfiguration c;
  c.content_image = urlValue(memberOrNull(payload, "content_image"));
  c.image_alignment = KLImageAlignmentFromString(stringValue(memberOrNull(appearanceOf(payload), "image_alignment")));
  return c;
}

std::optional<KelvanePopupBodyConfiguration> KelvanePopupBodyConfiguration::configurationFromDictionary(
    const Dictionary& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Dictionary& appearance = appearanceOf(payload);
  KelvanePopupBodyConfiguration c;
  c.content_title = stringValue(memberOrNull(payload, "content_title"));
  c.content_text = stringValue(memberOrNull(payload, "content_text"));
  c.title_color = colorOf(appearance, "title_color");
  c.title_alignment = KLTextAlignmentFromString(stringValue(memberOrNull(appearance, "title_alignment")));
  c.title_size = optionalNumber(memberOrNull(appearance, "title_size"));
  c.message_color = colorOf(appearance, "message_color");
  c.message_alignment = KLTextAlignmentFromString(stringValue(memberOrNull(appearance, "message_alignment")));
  c.message_size = optionalNumber(memberOrNull(appearance, "message_size"));
  return c;
}

int KelvanePopupButtonsConfiguration::buttonCount() const {
  // message_buttons is read as an integer and clamped, so a negative count gives 0 and a count
  // over kMaxButtonCount gives kMaxButtonCount.
  return static_cast<int>(std::clamp<long long>(detail::integerValue(message_buttons), 0, kMaxButtonCount));
}

std::optional<KelvanePopupButtonsConfiguration> KelvanePopupButtonsConfiguration::configurationFromDictionary(
    const Dictionary& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Dictionary& appearance = appearanceOf(payload);
  KelvanePopupButtonsConfiguration c;
  c.message_buttons = memberOrNull(appearance, "message_buttons");
  const int n = c.buttonCount();
  // Button one is the bottom button only when it is the sole one, and button two is the bottom
  // button when the count is 2; with a count of 0 neither is read.
  if (n >= 1) c.actionButtonOneConfigurations = buttonFrom(payload, appearance, "one", n == 1);
  if (n > 1) c.actionButtonTwoConfigurations = buttonFrom(payload, appearance, "two", n == 2);
  return c;
}

KelvanePopupConfiguration KelvanePopupConfiguration::configurationFromDictionary(const Dictionary& payload) {
  return KelvanePopupConfiguration(payload);
}

// The constructor itself never checks that payload is an object; only the three parts do.
KelvanePopupConfiguration::KelvanePopupConfiguration(const Dictionary& payload) {
  const Dictionary& appearance = appearanceOf(payload);
  size_ = KLPopupSizeFromString(stringValue(memberOrNull(appearance, "popup_size")));
  layout_ = KLPopupLayoutFromString(stringValue(memberOrNull(appearance, "popup_layout")));
  backgroundColor_ = colorOf(appearance, "background_color");
  image_ = KelvanePopupImageConfiguration::configurationFromDictionary(payload);
  body_ = KelvanePopupBodyConfiguration::configurationFromDictionary(payload);
  buttons_ = KelvanePopupButtonsConfiguration::configurationFromDictionary(payload);
}

}  // namespace kelvane
