// The appearance model of a popup, its parsers, and the geometry that sizes the card.

#include <gtest/gtest.h>

#include <chrono>

#include "kelvane/KelvanePopupConfiguration.h"
#include "kelvane/KelvanePopupGeometry.h"
#include "popup/PopupValues.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

namespace {

// Tests how a popup payload becomes a KelvanePopupConfiguration with its image, body and buttons
// parts, the string-to-enum and hex-colour parsers those parts rely on, and the geometry helpers
// that size the card and snap values to device pixels. SetUp installs the test environment, so
// snapping sees a screen scale of 2. Each test feeds dictionaries or plain values in and compares
// the parsed fields with fixed expectations. These include the defaults taken when a key is
// missing, of the wrong kind or out of range.
class PopupConfiguration : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }  // screen scale 2
  test::TestEnvironment env;
};

// Wraps an appearance value in a minimal payload whose only other key is id 1.
Dictionary withAppearance(Dictionary appearance) { return {{"id", 1}, {"appearance", std::move(appearance)}}; }

// Compares the channels exactly and requires alpha 1, since every colour parsed in these tests is
// opaque.
void expectColor(const KLColor& c, double r, double g, double b) {
  EXPECT_DOUBLE_EQ(c.red, r);
  EXPECT_DOUBLE_EQ(c.green, g);
  EXPECT_DOUBLE_EQ(c.blue, b);
  EXPECT_DOUBLE_EQ(c.alpha, 1.0);
}

}  // namespace

TEST_F(PopupConfiguration, APayloadWithoutAppearanceTakesEveryDefault) {
  // None of the four values is an object: a null, a string that only looks like JSON, an array and
  // a number. Each one leaves every appearance field at its default.
  for (Dictionary appearance : {Dictionary(), Dictionary("{\"popup_size\":\"large\"}"), Dictionary::array({1, 2}),
                                Dictionary(42)}) {
    SCOPED_TRACE(appearance.dump());
    Dictionary payload = {{"id", 7}, {"content_title", "Hello"}};
    if (!appearance.is_null()) payload["appearance"] = appearance;  // not an object: ignored
    auto c = KelvanePopupConfiguration::configurationFromDictionary(payload);
    EXPECT_EQ(c.size(), KLPopupSizeUnspecified);
    EXPECT_EQ(c.layout(), KLPopupLayoutMoreText);
    expectColor(c.backgroundColor(), 0, 0, 0);
    EXPECT_EQ(c.cornerRadius(), 8.0);
    EXPECT_EQ(c.contentInset(), 10.0);
    // The default backdrop is 29, 39, 57 over 255 at alpha 0.7, the same colour the card test
    // blends over white.
    EXPECT_EQ(c.backdropColor(), (KLColor{29 / 255.0, 39 / 255.0, 57 / 255.0, 0.7}));
    EXPECT_DOUBLE_EQ(c.backdropColor().red, 0.11372549019607843);
    EXPECT_EQ(KelvanePopupConfiguration::kColor_modalBackgroundClear().alpha, 0.0);
    ASSERT_TRUE(c.imageConfiguration() && c.bodyConfiguration() && c.buttonsConfiguration());
    EXPECT_EQ(c.imageConfiguration()->content_image, std::nullopt);
    EXPECT_EQ(c.imageConfiguration()->image_alignment, KLImageAlignmentCenter);
    EXPECT_EQ(c.bodyConfiguration()->content_title, "Hello");
    EXPECT_EQ(c.bodyConfiguration()->title_alignment, KLTextAlignment::Center);
    EXPECT_EQ(c.bodyConfiguration()->message_alignment, KLTextAlignment::Center);
    EXPECT_EQ(c.bodyConfiguration()->title_size, std::nullopt);
    EXPECT_EQ(c.buttonsConfiguration()->buttonCount(), 0);
    EXPECT_FALSE(c.buttonsConfiguration()->actionButtonOneConfigurations);
  }
  // A payload that is no object still builds, without areas.
  auto none = KelvanePopupConfiguration::configurationFromDictionary(nullptr);
  EXPECT_FALSE(none.imageConfiguration() || none.bodyConfiguration() || none.buttonsConfiguration());
  // A body part comes from any object, even an empty one, but not from an array.
  EXPECT_FALSE(KelvanePopupBodyConfiguration::configurationFromDictionary(Dictionary::array()));
  EXPECT_TRUE(KelvanePopupBodyConfiguration::configurationFromDictionary(Dictionary::object()));
}

TEST_F(PopupConfiguration, StringMappingsAreExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string> s;
    KLPopupSize size;
    KLPopupLayout layout;
    KLImageAlignment alignment;
    KLTextAlignment text;
  };
  // One string is fed to all four parsers. Each parser maps only its own exact words and returns
  // its default for everything else, so "Medium" and "Right" fall back like unknown words.
  const Case cases[] = {
      {"medium", KLPopupSizeMedium, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"Medium", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"large", KLPopupSizeLarge, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"dialog", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"image_only", KLPopupSizeUnspecified, KLPopupLayoutImageOnly, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"text_only", KLPopupSizeUnspecified, KLPopupLayoutTextOnly, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"more_image", KLPopupSizeUnspecified, KLPopupLayoutMoreImage, KLImageAlignmentCenter, KLTextAlignment::Center},
      {"stretch", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentStretch, KLTextAlignment::Center},
      {"fill", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentFill, KLTextAlignment::Center},
      {"left", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Left},
      {"right", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Right},
      {"Right", KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
      {std::nullopt, KLPopupSizeUnspecified, KLPopupLayoutMoreText, KLImageAlignmentCenter, KLTextAlignment::Center},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.value_or("(none)"));
    EXPECT_EQ(KLPopupSizeFromString(c.s), c.size);
    EXPECT_EQ(KLPopupLayoutFromString(c.s), c.layout);
    EXPECT_EQ(KLImageAlignmentFromString(c.s), c.alignment);
    EXPECT_EQ(KLTextAlignmentFromString(c.s), c.text);
  }
}

TEST_F(PopupConfiguration, HexColoursFollowTheScannerWithItsQuirks) {
  struct Case {
    std::optional<std::string> text;
    unsigned value;  // the 24 bits that give red, green and blue
  };
  // Worked examples: "ff8000" loses its first character and scans "f8000" as 0x0F8000. "#FFF" is
  // read as the plain number 0xFFF, not expanded. "#  0x12zz" skips the spaces and the 0x prefix
  // and stops at z, giving 0x12.
  const Case cases[] = {
      {"#ff8000", 0xFF8000},   {"ff8000", 0x0F8000},  // the first character is always skipped
      {"#FFF", 0x000FFF},      {"#1D2739", 0x1D2739}, {"#  0x12zz", 0x000012},
      {"#0xff8000", 0xFF8000}, {"#zz", 0},             {"#", 0},
      {"", 0},                 {std::nullopt, 0},      {"#123456789abc", 0xFFFFFF},  // overflow gives white
      {"#80ff8000", 0xFF8000},  // no alpha form: the top byte is dropped
      {std::string(100000, 'f'), 0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)").substr(0, 20));
    KLColor color = KLColor::colorFromHexString(c.text);
    // The 24 bits split into bytes: 0xFF8000 gives red 1, green 128/255 and blue 0.
    expectColor(color, ((c.value >> 16) & 255) / 255.0, ((c.value >> 8) & 255) / 255.0, (c.value & 255) / 255.0);
  }
  // Every colour key goes through it; a number in a colour key counts as absent.
  auto config = KelvanePopupConfiguration::configurationFromDictionary(
      withAppearance({{"background_color", "#ff8000"}, {"title_color", 16711680}}));
  expectColor(config.backgroundColor(), 1.0, 128 / 255.0, 0);
  expectColor(config.bodyConfiguration()->title_color, 0, 0, 0);
}

TEST_F(PopupConfiguration, ButtonsFollowTheCountAndOnlyTheLastIsTheBottomButton) {
  struct Case {
    Dictionary count;
    bool one, two, oneBottom, twoBottom;
  };
  // Numbers and numeric strings are truncated, so 2.9 gives two buttons. Three or more builds both
  // buttons but marks neither as bottom. Non-numeric text, zero, negatives, null and arrays build
  // none, while 1e300 and a 23-digit string behave like three.
  const Case cases[] = {
      {1, true, false, true, false},          {2, true, true, false, true},
      {"2", true, true, false, true},         {"2.9", true, true, false, true},
      {2.9, true, true, false, true},         {3, true, true, false, false},
      {"abc", false, false, false, false},    {0, false, false, false, false},
      {-5, false, false, false, false},       {nullptr, false, false, false, false},
      {1e300, true, true, false, false},      {Dictionary::array({2}), false, false, false, false},
      {"99999999999999999999999", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    Dictionary payload = withAppearance({{"message_buttons", c.count},
                                         {"button_one_label", "Shop now"},
                                         {"button_one_size", "17"},
                                         {"button_one_background_color", "#0088ff"},
                                         {"button_two_label", "Later"}});
    payload["action_button_one_url"] = "https://shop.example.com/offer?id=7";
    payload["action_button_one_perform"] = "deep_link";
    payload["action_button_one_tracker_tag"] = "offer-7";
    // Text that is no valid URL is dropped, leaving button two without an action URL.
    payload["action_button_two_url"] = "not a url";
    // A null tag counts as absent, the same as a missing key.
    payload["action_button_two_tracker_tag"] = nullptr;
    auto buttons = *KelvanePopupButtonsConfiguration::configurationFromDictionary(payload);
    // The raw message_buttons value is kept as given, whatever count it turns into.
    EXPECT_EQ(buttons.message_buttons, c.count);
    EXPECT_GE(buttons.buttonCount(), 0);
    EXPECT_LE(buttons.buttonCount(), KelvanePopupButtonsConfiguration::kMaxButtonCount);
    ASSERT_EQ(bool(buttons.actionButtonOneConfigurations), c.one);
    ASSERT_EQ(bool(buttons.actionButtonTwoConfigurations), c.two);
    if (c.one) {
      const auto& one = *buttons.actionButtonOneConfigurations;
      EXPECT_EQ(one.isBottomButton, c.oneBottom);
      EXPECT_EQ(one.label, "Shop now");
      EXPECT_EQ(one.size, 17.0);
      EXPECT_EQ(one.actionUrl, "https://shop.example.com/offer?id=7");
      EXPECT_EQ(one.actionPeform, "deep_link");
      EXPECT_EQ(one.actionTrackerTag, "offer-7");
      expectColor(*one.backgroundColor, 0, 136 / 255.0, 1);
      expectColor(*one.borderColor, 0, 0, 0);  // absent: opaque black
    }
    if (c.two) {
      const auto& two = *buttons.actionButtonTwoConfigurations;
      EXPECT_EQ(two.isBottomButton, c.twoBottom);
      EXPECT_EQ(two.label, "Later");
      EXPECT_EQ(two.size, std::nullopt);
      EXPECT_EQ(two.actionUrl, std::nullopt);  // not a valid URL
      EXPECT_EQ(two.actionTrackerTag, std::nullopt);
    }
  }
}

TEST_F(PopupConfiguration, ContentFieldsAcceptOnlyTheRightKinds) {
  Dictionary payload = {{"content_image", "https://cdn.example.com/a b.png"},
                        {"content_title", 12},
                        {"content_text", "Line\\nbreak"},
                        {"appearance", {{"title_size", "18.5pt"}, {"message_size", -3}, {"image_alignment", "fill"}}}};
  auto image = *KelvanePopupImageConfiguration::configurationFromDictionary(payload);
  // The raw space makes the string invalid as a URL, while the same path with %20 is kept
  // unchanged.
  EXPECT_EQ(image.content_image, std::nullopt);  // a space is no URL
  EXPECT_EQ(image.image_alignment, KLImageAlignmentFill);
  payload["content_image"] = "https://cdn.example.com/a%20b.png";
  EXPECT_EQ(KelvanePopupImageConfiguration::configurationFromDictionary(payload)->content_image,
            "https://cdn.example.com/a%20b.png");
  // Null, a bad percent escape, a string with non-ASCII bytes and a number are all refused as
  // image URLs.
  for (Dictionary bad : {Dictionary(nullptr), Dictionary("%zz"), Dictionary("https://x/\xc3\xa9"), Dictionary(5)})
    EXPECT_EQ(KelvanePopupImageConfiguration::configurationFromDictionary({{"content_image", bad}})->content_image,
              std::nullopt);
  auto body = *KelvanePopupBodyConfiguration::configurationFromDictionary(payload);
  EXPECT_EQ(body.content_title, std::nullopt);  // a number is no text
  EXPECT_EQ(body.content_text, "Line\\nbreak");
  // The leading number of "18.5pt" is read and the rest ignored. The negative message size is
  // kept, as no range is applied.
  EXPECT_EQ(body.title_size, 18.5);
  EXPECT_EQ(body.message_size, -3.0);
}

TEST_F(PopupConfiguration, TheCardSizeFollowsTheWorkedExamples) {
  struct Case {
    KLPopupSize size;
    double w, h;
    ui::Size expected;
  };
  // Large fills a 375×667 screen but is capped at 400×700 on bigger ones, and medium is capped at
  // 332×539 there. Unspecified gives a zero size whatever the screen.
  const Case cases[] = {
      {KLPopupSizeLarge, 375, 667, {375, 667}},     {KLPopupSizeMedium, 375, 667, {311.5, 513.5}},
      {KLPopupSizeLarge, 768, 1024, {400, 700}},    {KLPopupSizeMedium, 768, 1024, {332, 539}},
      {KLPopupSizeLarge, 414, 896, {400, 700}},     {KLPopupSizeMedium, 414, 896, {332, 539}},
      {KLPopupSizeUnspecified, 375, 667, {0, 0}},   {KLPopupSizeUnspecified, 1e9, -4, {0, 0}},
      {static_cast<KLPopupSize>(9), 375, 667, {375, 667}},  // any other value: large
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(KLPopupSizeThatFits(c.size, c.w, c.h), c.expected);
  }
}

TEST_F(PopupConfiguration, GeometrySnapsToDevicePixelsByMode) {
  struct Case {
    double value;
    int mode;
    double rounded, snapped;  // KLCGFloatRound and KLFloatAdjustToScreenScale (scale 2)
  };
  // Snapping works in pixels at scale 2. Mode 0 rounds 2.25 (4.5 px) up to 2.5, mode 1 takes 2.2
  // (4.4 px) down to 2.0, and mode 2 takes it up to 2.5. An unknown mode such as 7 leaves the
  // value as it is. 246.79 and 386.86 in mode 2 give 247 and 387, the image heights in the card
  // frame table.
  const Case cases[] = {
      {2.5, 0, 3, 2.5},     {-2.5, 0, -3, -2.5}, {2.25, 0, 2, 2.5},  {2.2, 1, 2, 2.0},  {2.2, 2, 3, 2.5},
      {2.75, 3, 3, 3.0},    {2.2, 7, 2.2, 2.2},  {246.79, 2, 247, 247}, {386.86, 2, 387, 387},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " mode " + std::to_string(c.mode));
    EXPECT_DOUBLE_EQ(KLCGFloatRound(c.value, c.mode), c.rounded);
    EXPECT_DOUBLE_EQ(KLFloatAdjustToScreenScale(c.value, c.mode), c.snapped);
  }
  // The centred origin is (375 − 311.5) / 2 = 31.75 and (667 − 513.5) / 2 = 76.75, which snap to
  // 32 and 77.
  EXPECT_EQ(KLRectMakeWithSizeCenteredInRect({311.5, 513.5}, {0, 0, 375, 667}), (ui::Rect{32, 77, 311.5, 513.5}));
  // Rounding up to half points turns 0.2 and 0.3 into 0.5, 10.1 into 10.5 and 10.6 into 11.
  EXPECT_EQ(KLRectAdjustToScreenScale({0.2, 0.3, 10.1, 10.6}, KLRoundingModeUp), (ui::Rect{0.5, 0.5, 10.5, 11}));
  EXPECT_EQ(KLRectMakeWithOriginSize({1, 2}, {3, 4}), (ui::Rect{1, 2, 3, 4}));
  EXPECT_EQ(KLSizeMax({1, 5}, {3, 2}), (ui::Size{3, 5}));
  EXPECT_DOUBLE_EQ(KLAspectFillScaleThatFits({100, 50}, {300, 300}), 3.0);
  // Leading spaces are skipped, the exponent is read and trailing text is ignored. true counts as
  // 1, "0x10" stops at the x and gives 0, and an object gives 0.
  EXPECT_DOUBLE_EQ(KLCGFloatFromNumber(" 12.5e1x"), 125);
  EXPECT_DOUBLE_EQ(KLCGFloatFromNumber(true), 1);
  EXPECT_DOUBLE_EQ(KLCGFloatFromNumber("0x10"), 0);
  EXPECT_DOUBLE_EQ(KLCGFloatFromNumber(Dictionary::object()), 0);
}

TEST(PopupTexts, BackslashNBecomesALineBreakInOnePass) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each backslash followed by n becomes a newline, so in "\\\\n" the first backslash stays. A
  // backslash before anything else, or at the end, is kept, and a real newline passes through.
  const Case cases[] = {
      {"", ""},
      {"no breaks", "no breaks"},
      {"a\\nb", "a\nb"},
      {"\\n\\n", "\n\n"},
      {"ends with \\", "ends with \\"},
      {"\\\\n", "\\\n"},  // the second backslash and the n make the break
      {"\\x\\", "\\x\\"},
      {"real\nbreak", "real\nbreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::withLineBreaks(c.text), c.expected) << c.text;

  // A megabyte with a break every 8 bytes is read once, not shifted once per break.
  std::string big, expected;
  // 131072 repeats of 8 bytes make one mebibyte with 131072 breaks to replace.
  for (int i = 0; i < 128 * 1024; ++i) {
    big += "xxxxxx\\n";
    expected += "xxxxxx\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string out = detail::withLineBreaks(big);
  // The 600 ms bound fails an approach whose cost grows with the number of breaks times the string
  // length.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(out, expected);
}
