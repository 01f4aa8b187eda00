/*
 * Checks how a notification record is built from a payload dictionary and how it comes back from
 * the store. The parsing tests run table-driven cases without the fixture: they feed one value
 * into several fields of the same kind and compare each accessor. The store tests use StoreTest to
 * save records and read them back, checking every field and the read-state calls of the inbox
 * value type.
 */
#include "kelvane/KelvaneNotification.h"
#include "store/StoreFixture.h"

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {
// Builds a Date that many whole seconds after 1970, or before it when the count is negative.
Date at(long long seconds) { return Date(std::chrono::seconds(seconds)); }
KelvaneNotification fromPayload(const Dictionary& d) { return KelvaneNotification::configurationFromDictionary(d); }
}  // namespace

TEST(NotificationRecord, TextFieldsTakeTheTextFormOfWhatThePayloadHolds) {
  struct Case {
    Dictionary value;
    std::optional<std::string> expected;
  };
  // Whole-valued doubles drop the fraction, so 12345.0 gives "12345". The largest unsigned 64-bit
  // value keeps every digit, null yields no value, and an array becomes its JSON text.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {12345, "12345"},
      {12345.0, "12345"},
      {-7, "-7"},
      {1.5, "1.5"},
      {52.37, "52.37"},
      {18446744073709551615ull, "18446744073709551615"},
      {true, "true"},
      {nullptr, std::nullopt},
      {Dictionary::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) {
    // The same value goes into id, content_title and trigger_delay, so all three text fields are
    // held to one conversion.
    auto r = fromPayload({{"id", c.value}, {"content_title", c.value}, {"trigger_delay", c.value}});
    EXPECT_EQ(r.notification_id(), c.expected) << c.value.dump();
    EXPECT_EQ(r.content_title(), c.expected) << c.value.dump();
    EXPECT_EQ(r.trigger_delay(), c.expected) << c.value.dump();
  }
  // The popup's appearance object is kept whole, as JSON text.
  auto popup = fromPayload({{"appearance", {{"popup_size", "dialog"}, {"message_buttons", 2}}}});
  ASSERT_TRUE(popup.appearance());
  EXPECT_EQ(Dictionary::parse(*popup.appearance()), (Dictionary{{"popup_size", "dialog"}, {"message_buttons", 2}}));
}

TEST(NotificationRecord, NumberFieldsTakeNumbersAndLeadingNumbersOfTexts) {
  struct Case {
    Dictionary value;
    std::optional<double> expected;
  };
  // Text is read for its leading number after any leading spaces, so " 15 seconds" gives 15. Text
  // with no leading number, booleans, null and objects give no value.
  const std::vector<Case> cases = {
      {42, 42.0},
      {2.5, 2.5},
      {"30", 30.0},
      {" 15 seconds", 15.0},
      {"soon", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Dictionary::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = fromPayload({{"segment_id", c.value}, {"trigger_cool_down", c.value}});
    EXPECT_EQ(r.segment_id(), c.expected) << c.value.dump();
    EXPECT_EQ(r.trigger_cool_down(), c.expected) << c.value.dump();
  }
}

TEST(NotificationRecord, DatesFromThePayload) {
  struct Case {
    Dictionary value;
    std::optional<Date> expected;
  };
  // Only the exact form with a literal .000 fraction and a four-digit offset is accepted, and
  // plain numbers are rejected. The offset is subtracted: +0200 lands 7200 seconds before the same
  // clock time at +0000, and -0130 lands 5400 seconds after it.
  const std::vector<Case> cases = {
      {"2016-05-01T12:00:00.000+0000", at(1'462'104'000)},
      {"2016-05-01T12:00:00.000+0200", at(1'462'104'000 - 7200)},
      {"2016-05-01T12:00:00.000-0130", at(1'462'104'000 + 5400)},
      {"2016-05-01", std::nullopt},
      {"2016-05-01T12:00:00.123+0000", std::nullopt},  // the fraction is the literal .000
      {"2016-05-01T12:00:00.000+0000 and more", std::nullopt},
      {"9999-12-31T23:59:59.000+0000", std::nullopt},  // beyond what the SDK's clock type holds
      {"0001-01-01T00:00:00.000+0000", std::nullopt},
      {1462104000, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromPayload({{"expires_at", c.value}}).expires_at(), c.expected) << c.value.dump();
  }
  // deliver_at: the same text form, or seconds since 1970.
  EXPECT_EQ(fromPayload({{"deliver_at", "2016-05-01T12:00:00.000+0000"}}).deliver_at(), at(1'462'104'000));
  // A fractional second count keeps its fraction, so 1462104000.5 is the whole-second date plus
  // 500 ms. The value 1e300 is out of range and gives no value.
  EXPECT_EQ(fromPayload({{"deliver_at", 1462104000.5}}).deliver_at(), at(1'462'104'000) + 500ms);
  EXPECT_EQ(fromPayload({{"deliver_at", 1e300}}).deliver_at(), std::nullopt);
  EXPECT_EQ(fromPayload({{"deliver_at", "tomorrow"}}).deliver_at(), std::nullopt);
}

// Keys named is_read and triggered_at in the payload are ignored; those fields only change after
// parsing.
TEST(NotificationRecord, PayloadNeverSetsReadStateOrTriggerTime) {
  auto r = fromPayload({{"is_read", true}, {"triggered_at", "2016-05-01T12:00:00.000+0000"}});
  EXPECT_EQ(r.is_read(), false);
  EXPECT_FALSE(r.triggered_at());

  // An empty object, an array, a bare string and null all produce a record with every optional
  // field empty and is_read false.
  for (const Dictionary& shape : {Dictionary::object(), Dictionary::array({1}), Dictionary("text"), Dictionary()}) {
    auto empty = fromPayload(shape);
    EXPECT_EQ(empty.is_read(), false);
    EXPECT_FALSE(empty.notification_id() || empty.content_title() || empty.segment_id() || empty.deliver_at() ||
                 empty.trigger_geo_fence());
  }
}

TEST(NotificationRecord, GeofenceOnlyFromAnObject) {
  EXPECT_FALSE(fromPayload({{"trigger_geo_fence", nullptr}}).trigger_geo_fence());
  EXPECT_FALSE(fromPayload({{"trigger_geo_fence", "dot"}}).trigger_geo_fence());
  // The geofence keeps dot_latitude as text and reads radius as a number, so "120" becomes 120.0,
  // and an absent dot_longitude stays empty.
  auto r =
      fromPayload({{"trigger_geo_fence", {{"geo_fence_type", "dot"}, {"dot_latitude", 52.37}, {"radius", "120"}}}});
  ASSERT_TRUE(r.trigger_geo_fence());
  EXPECT_EQ(r.trigger_geo_fence()->geo_fence_type(), "dot");
  EXPECT_EQ(r.trigger_geo_fence()->dot_latitude(), "52.37");
  EXPECT_FALSE(r.trigger_geo_fence()->dot_longitude());
  EXPECT_EQ(r.trigger_geo_fence()->radius(), 120.0);
}

// The numeric id, segment_id and trigger_delay check that the text and number conversions survive
// a round trip. The second, bare record checks that absent fields come back empty rather than as
// defaults.
TEST_F(StoreTest, EveryFieldSurvivesTheStore) {
  Dictionary payload = {{"id", 12345},
                        {"message_type", "inbox"},
                        {"appearance", "plain"},
                        {"recipient_type", "contact"},
                        {"segment_id", 9},
                        {"device_id", "dev"},
                        {"contact_id", "c1"},
                        {"content_type", "html"},
                        {"content_title", "Title"},
                        {"content_text", "Text ✓"},
                        {"content_image", "https://img"},
                        {"content_html", "<b>x</b>"},
                        {"action_tap_perform", "deep_link"},
                        {"action_tap_url", "app://x"},
                        {"action_tap_tracker_tag", "tap"},
                        {"action_button_one_perform", "open_app"},
                        {"action_button_one_url", "u1"},
                        {"action_button_one_tracker_tag", "t1"},
                        {"action_button_two_perform", "close"},
                        {"action_button_two_url", "u2"},
                        {"action_button_two_tracker_tag", "t2"},
                        {"trigger_type", "enter_location"},
                        {"trigger_tag", "bought"},
                        {"trigger_geo_fence", {{"geo_fence_type", "dot"}, {"dot_latitude", "1"}, {"radius", 5.5}}},
                        {"trigger_cool_down", 3600},
                        {"trigger_delay", 30},
                        {"deliver_at", "2016-05-01T11:00:00.000+0000"},
                        {"expires_at", "2016-05-01T12:00:00.000+0000"}};
  KelvaneNotification sent = KelvaneNotification::configurationFromDictionary(payload);
  // triggered_at is set after parsing because the payload never sets it; the extra millisecond
  // checks that sub-second precision is kept.
  sent.setTriggered_at(at(1'462'104'100) + 1ms);
  store().saveNotification(sent);
  store().saveNotification(KelvaneNotification::configurationFromDictionary({{"id", "bare"}}));

  // The numeric id 12345 was stored as text, so the lookup uses the string "12345".
  auto back = store().getNotificationWithIdentifier(std::string("12345"));
  ASSERT_TRUE(back);
  const KelvaneNotification& r = *back;
  EXPECT_EQ(r.message_type(), "inbox");
  EXPECT_EQ(r.appearance(), "plain");
  EXPECT_EQ(r.recipient_type(), "contact");
  EXPECT_EQ(r.segment_id(), 9.0);
  EXPECT_EQ(r.device_id(), "dev");
  EXPECT_EQ(r.contact_id(), "c1");
  EXPECT_EQ(r.content_type(), "html");
  EXPECT_EQ(r.content_title(), "Title");
  EXPECT_EQ(r.content_text(), "Text ✓");
  EXPECT_EQ(r.content_image(), "https://img");
  EXPECT_EQ(r.content_html(), "<b>x</b>");
  EXPECT_EQ(r.action_tap_perform(), "deep_link");
  EXPECT_EQ(r.action_tap_url(), "app://x");
  EXPECT_EQ(r.action_tap_tracker_tag(), "tap");
  EXPECT_EQ(r.action_button_one_perform(), "open_app");
  EXPECT_EQ(r.action_button_one_url(), "u1");
  EXPECT_EQ(r.action_button_one_tracker_tag(), "t1");
  EXPECT_EQ(r.action_button_two_perform(), "close");
  EXPECT_EQ(r.action_button_two_url(), "u2");
  EXPECT_EQ(r.action_button_two_tracker_tag(), "t2");
  EXPECT_EQ(r.trigger_type(), "enter_location");
  EXPECT_EQ(r.trigger_tag(), "bought");
  EXPECT_EQ(r.trigger_geo_fence(), sent.trigger_geo_fence());
  EXPECT_EQ(r.trigger_cool_down(), 3600.0);
  EXPECT_EQ(r.trigger_delay(), "30");
  // deliver_at was 11:00 at +0000, one hour (3600 s) before the 12:00 expiry, which reads as
  // 1'462'104'000.
  EXPECT_EQ(r.deliver_at(), at(1'462'100'400));
  EXPECT_EQ(r.expires_at(), at(1'462'104'000));
  EXPECT_EQ(r.triggered_at(), at(1'462'104'100) + 1ms);
  EXPECT_EQ(r.is_read(), false);

  auto bare = store().getNotificationWithIdentifier(std::string("bare"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->content_title() || bare->segment_id() || bare->trigger_delay() || bare->trigger_geo_fence() ||
               bare->deliver_at() || bare->expires_at() || bare->triggered_at());
  EXPECT_EQ(bare->is_read(), false);
}

TEST_F(StoreTest, InboxValueMarksReadAndRemovesThroughTheStore) {
  // Saving m1 twice leaves two rows with that id; remove() below deletes both of them.
  for (int i = 0; i < 2; ++i) {
    store().saveNotification(KelvaneNotification::configurationFromDictionary({{"id", "m1"}, {"content_title", "x"}}));
  }
  store().saveNotification(KelvaneNotification::configurationFromDictionary({{"id", "m2"}}));

  KLNotification value =
      KLNotification::configurationFromNotification(*store().getNotificationWithIdentifier(std::string("m1")));
  // assignIs_read changes only the in-memory field, so the store's count of read rows stays 0.
  value.assignIs_read(true);  // the field only
  EXPECT_EQ(store().countNotificationsWithPredicate(StorePredicate::equal("is_read", true)), 0u);

  // The stored message follows the value both ways: a value set unread is never stored read.
  value.setIs_read(true);
  EXPECT_TRUE(value.is_read());
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("m1"))->is_read(), true);
  // The count is 1, not 2: of the two stored m1 rows, only the first follows the value.
  EXPECT_EQ(store().countNotificationsWithPredicate(StorePredicate::equal("is_read", true)), 1u);
  value.setIs_read(false);
  EXPECT_FALSE(value.is_read());
  EXPECT_EQ(store().getNotificationWithIdentifier(std::string("m1"))->is_read(), false);
  EXPECT_EQ(store().countNotificationsWithPredicate(StorePredicate::equal("is_read", true)), 0u);

  // remove deletes every stored row with the value's id but leaves the value's own fields
  // readable, so only m2 is left.
  value.remove();
  EXPECT_EQ(value.notification_id(), "m1");
  EXPECT_EQ(value.content_title(), "x");
  auto left = store().getNotifications();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].notification_id(), "m2");
}
