/*
 * Checks how trigger payloads become stored definitions and working triggers. The stored form
 * keeps the payload's texts as given, the working form reads them into a type and numbers, and a
 * working trigger built from a stored one must match one built straight from the payload. Number
 * reading goes through detail::leadingNumber, which is tested by itself first.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "core/TextRules.h"
#include "kelvane/EventTriggers.h"

using namespace kelvane;

namespace {
// Builds a Date from a plain count of seconds, so an expected expiry can be written as one integer
// literal.
Date at(long long seconds) { return Date(std::chrono::seconds(seconds)); }
}  // namespace

TEST(EventTriggers, TypeFromText) {
  // Only the exact lower-case names map to their types; a change of case, a trailing space, an
  // empty text and no text at all each fall back to open app.
  const std::vector<std::pair<std::optional<std::string>, EventTriggerType>> cases = {
      {"enter_location", EventTriggerTypeEnterLocation},
      {"exit_location", EventTriggerTypeExitLocation},
      {"open_app", EventTriggerTypeOpenApp},
      {"set_tag", EventTriggerTypeSetTag},
      {"Enter_location", EventTriggerTypeOpenApp},
      {"enter_location ", EventTriggerTypeOpenApp},
      {"", EventTriggerTypeOpenApp},
      {std::nullopt, EventTriggerTypeOpenApp},
  };
  // value_or gives the absent case a printable label in the failure message.
  for (const auto& [text, type] : cases) EXPECT_EQ(EventTriggerTypeFromString(text), type) << text.value_or("<none>");
}

TEST(EventTriggers, NumericReadingOfTexts) {
  // A leading number is read after skipped whitespace and an optional sign, and trailing text is
  // ignored, so "1e" reads 1 and "1,5" reads 1. Text with no number, a sign followed by a space,
  // inf, nan and an overflowing "1e999" each give 0.
  const std::vector<std::pair<std::string, double>> cases = {
      {"52.37", 52.37}, {"  -4.5abc", -4.5}, {"\t\n+7", 7}, {".5", 0.5}, {"5.", 5},    {"1e3", 1000},
      {"1e", 1},        {"2E-2x", 0.02},     {"1,5", 1},    {"", 0},     {"abc", 0},   {"-", 0},
      {".", 0},         {"0x1A", 0},         {"inf", 0},    {"nan", 0},  {"1e999", 0}, {"- 3", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(detail::leadingNumber(text), value) << '"' << text << '"';

  // The C locale of the process does not change the decimal point.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    // Runs only if a locale with a comma decimal mark is installed, and shows that "." is still
    // read as the decimal point.
    EXPECT_DOUBLE_EQ(detail::leadingNumber("52.37"), 52.37);
    // Puts the numeric locale back to "C" so later tests read numbers as before.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(EventTriggers, StoredDefinitionFromPayload) {
  // The numeric id becomes the text "77" and the numeric latitude is kept as the text "52.37". The
  // radius stays a number, and the expiry is parsed from its timestamp text.
  auto t = KLLocationEventTrigger::configurationFromDictionary(
      {{"id", 77},
       {"trigger_type", "Enter_Location"},
       {"trigger_geo_fence",
        {{"geo_fence_type", "dot"}, {"dot_latitude", 52.37}, {"dot_longitude", "4.89"}, {"radius", 100}}},
       {"expires_at", "2016-05-01T12:00:00.000+0000"}});
  EXPECT_EQ(t.notification_id(), "77");
  EXPECT_EQ(t.trigger_type(), "Enter_Location");  // kept unconverted
  EXPECT_EQ(t.geo_fence_type(), "dot");
  EXPECT_EQ(t.dot_latitude(), "52.37");
  EXPECT_EQ(t.dot_longitude(), "4.89");
  EXPECT_EQ(t.radius(), 100.0);
  EXPECT_EQ(t.expires_at(), at(1'462'104'000));

  // A fence that is null, a string or an array is not an object, so no fence field is read, and an
  // expiry that is not in the timestamp form is dropped.
  for (const Dictionary& fence : {Dictionary(), Dictionary("dot"), Dictionary::array()}) {
    auto bare = KLLocationEventTrigger::configurationFromDictionary(
        {{"id", "x"}, {"trigger_geo_fence", fence}, {"expires_at", "May 1, 2016"}});
    EXPECT_FALSE(bare.geo_fence_type() || bare.dot_latitude() || bare.dot_longitude() || bare.radius() ||
                 bare.expires_at());
  }
}

TEST(EventTriggers, WorkingFormFromPayloadAndFromStoredDefinition) {
  struct Case {
    const char* name;
    Dictionary fence;
    std::optional<std::string> type;
    LocationCoordinate2D coordinate;
    double radius;
  };
  // Texts are read as leading numbers (" 4.89 " gives 4.89, "100m" gives 100), and unreadable
  // values give 0. A fence that is not a dot keeps its type but has a (0, 0) centre and radius 0.
  const std::vector<Case> cases = {
      {"numbers",
       {{"geo_fence_type", "dot"}, {"dot_latitude", 52.37}, {"dot_longitude", 4.89}, {"radius", 100}},
       "dot",
       {52.37, 4.89},
       100},
      {"texts",
       {{"geo_fence_type", "dot"}, {"dot_latitude", "52.37"}, {"dot_longitude", " 4.89 "}, {"radius", "100m"}},
       "dot",
       {52.37, 4.89},
       100},
      {"unreadable", {{"geo_fence_type", "dot"}, {"dot_latitude", "north"}, {"radius", true}}, "dot", {0, 0}, 0},
      {"not a dot", {{"geo_fence_type", "polygon"}, {"dot_latitude", 52.37}, {"radius", 100}}, "polygon", {0, 0}, 0},
      {"no geofence", nullptr, std::nullopt, {0, 0}, 0},
  };
  for (const auto& c : cases) {
    Dictionary payload = {{"id", "m1"}, {"trigger_type", "exit_location"}, {"trigger_geo_fence", c.fence}};
    auto direct = KelvaneLocationEventTrigger::configurationFromDictionary(payload);
    // Goes through the stored form first, so its texts must read back to the same numbers as the
    // direct path.
    auto viaStore = KelvaneLocationEventTrigger::configurationFromRLMLocationEventTrigger(
        KLLocationEventTrigger::configurationFromDictionary(payload));
    for (const auto* t : {&direct, &viaStore}) {
      EXPECT_EQ(t->notification_id(), "m1") << c.name;
      EXPECT_EQ(t->trigger_type(), EventTriggerTypeExitLocation) << c.name;
      EXPECT_EQ(t->geo_fence_type(), c.type) << c.name;
      EXPECT_EQ(t->dot_coordinate(), c.coordinate) << c.name;
      EXPECT_EQ(t->radius(), c.radius) << c.name;
      EXPECT_EQ(t->distance(), 0) << c.name;
    }
  }
  // A default trigger is enter location, while an unknown type text in a payload gives open app.
  EXPECT_EQ(KelvaneLocationEventTrigger().trigger_type(), EventTriggerTypeEnterLocation);
  EXPECT_EQ(KelvaneLocationEventTrigger::configurationFromDictionary({{"trigger_type", "fly"}}).trigger_type(),
            EventTriggerTypeOpenApp);
}
