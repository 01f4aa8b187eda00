#pragma once

#include <optional>
#include <string>

#include "kelvane/Types.h"
#include "kelvane/sys/ui/Color.h"
#include "kelvane/sys/ui/Geometry.h"
#include "kelvane/sys/ui/Text.h"

namespace kelvane {

using KLColor = ui::Color;
using KLTextAlignment = ui::TextAlignment;

enum KLPopupSize : unsigned { KLPopupSizeUnspecified = 0, KLPopupSizeMedium = 1, KLPopupSizeLarge = 2 };
enum KLPopupLayout : unsigned {
  KLPopupLayoutMoreText = 0,
  KLPopupLayoutMoreImage = 1,
  KLPopupLayoutImageOnly = 2,
  KLPopupLayoutTextOnly = 3,
};
enum KLImageAlignment : unsigned { KLImageAlignmentCenter = 0, KLImageAlignmentStretch = 1, KLImageAlignmentFill = 2 };

/// String mappings of the appearance keys: exact, case-sensitive; anything else (or nothing)
/// takes the default (unspecified, more_text, center, centred).
KELVANE_API KLPopupSize KLPopupSizeFromString(const std::optional<std::string>& string);
KELVANE_API KLPopupLayout KLPopupLayoutFromString(const std::optional<std::string>& string);
KELVANE_API KLImageAlignment KLImageAlignmentFromString(const std::optional<std::string>& string);
KELVANE_API KLTextAlignment KLTextAlignmentFromString(const std::optional<std::string>& string);

/// The card's size for a container: medium 83 % × 77 % and large 100 % of at most 400 × 700,
/// snapped to device pixels; (0, 0) for an unspecified size.
KELVANE_API ui::Size KLPopupSizeThatFits(KLPopupSize size, double containerWidth, double containerHeight);

/// The picture of a card.
struct KELVANE_API KelvanePopupImageConfiguration {
  std::optional<std::string> content_image;  // a URL
  KLImageAlignment image_alignment = KLImageAlignmentCenter;

  /// None for a payload that is no JSON object.
  static std::optional<KelvanePopupImageConfiguration> configurationFromDictionary(const Dictionary& payload);
  bool operator==(const KelvanePopupImageConfiguration& o) const {
    return content_image == o.content_image && image_alignment == o.image_alignment;
  }
};

/// The texts of a card.
struct KELVANE_API KelvanePopupBodyConfiguration {
  std::optional<std::string> content_title;
  std::optional<std::string> content_text;
  KLColor title_color;
  KLTextAlignment title_alignment = KLTextAlignment::Center;
  std::optional<double> title_size;  // points
  KLColor message_color;
  KLTextAlignment message_alignment = KLTextAlignment::Center;
  std::optional<double> message_size;  // points

  static std::optional<KelvanePopupBodyConfiguration> configurationFromDictionary(const Dictionary& payload);
};

/// One action button (filled field by field by the buttons' builder).
struct KELVANE_API KelvanePopupButtonConfiguration {
  std::optional<KLColor> backgroundColor;
  std::optional<KLColor> borderColor;
  std::optional<KLColor> textColor;
  std::optional<std::string> label;
  std::optional<double> size;  // title font size, points
  std::optional<std::string> actionPeform;
  std::optional<std::string> actionTrackerTag;
  std::optional<std::string> actionUrl;
  bool isBottomButton = false;
};

/// The action buttons of a card: at most two.
struct KELVANE_API KelvanePopupButtonsConfiguration {
  /// The raw appearance value of "message_buttons".
  Dictionary message_buttons;
  std::optional<KelvanePopupButtonConfiguration> actionButtonOneConfigurations;
  std::optional<KelvanePopupButtonConfiguration> actionButtonTwoConfigurations;

  /// "message_buttons" read as an integer, never below 0 (and at most kMaxButtonCount).
  int buttonCount() const;
  static constexpr int kMaxButtonCount = 1000;

  static std::optional<KelvanePopupButtonsConfiguration> configurationFromDictionary(const Dictionary& payload);
};

/// The appearance of a popup card, built once from a message payload.
class KELVANE_API KelvanePopupConfiguration {
 public:
  /// Always builds: what the payload lacks takes the defaults.
  static KelvanePopupConfiguration configurationFromDictionary(const Dictionary& payload);
  explicit KelvanePopupConfiguration(const Dictionary& payload);

  static KLColor kColor_modalBackground() { return {29 / 255.0, 39 / 255.0, 57 / 255.0, 0.7}; }
  static KLColor kColor_modalBackgroundClear() { return kColor_modalBackground().withAlpha(0.0); }

  KLPopupSize size() const { return size_; }
  KLPopupLayout layout() const { return layout_; }
  double cornerRadius() const { return 8.0; }
  double contentInset() const { return 10.0; }
  KLColor backgroundColor() const { return backgroundColor_; }
  KLColor backdropColor() const { return kColor_modalBackground(); }
  const std::optional<KelvanePopupImageConfiguration>& imageConfiguration() const { return image_; }
  const std::optional<KelvanePopupBodyConfiguration>& bodyConfiguration() const { return body_; }
  const std::optional<KelvanePopupButtonsConfiguration>& buttonsConfiguration() const { return buttons_; }

 private:
  KLPopupSize size_ = KLPopupSizeUnspecified;
  KLPopupLayout layout_ = KLPopupLayoutMoreText;
  KLColor backgroundColor_;
  std::optional<KelvanePopupImageConfiguration> image_;
  std::optional<KelvanePopupBodyConfiguration> body_;
  std::optional<KelvanePopupButtonsConfiguration> buttons_;
};

}  // namespace kelvane
