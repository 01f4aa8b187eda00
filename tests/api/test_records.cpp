/*
 * Checks the dictionary forms of the two record types. KLContact writes the dates it is given in
 * the device's current time zone and keeps its values per object. KelvaneTag gives a dictionary
 * only once its contact, operation and time are set, comes back unchanged after a save and reload
 * through the store, and can also be built from a dictionary or a message id. The utc helper
 * builds a time point from calendar fields read as UTC, so each expected string can be worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include "kelvane/KLContact.h"
#include "store/KelvaneStoreController.h"
#include "model/KelvaneTag.h"
#include "support/TestEnvironment.h"

using namespace kelvane;
using namespace std::chrono_literals;

namespace {
Date utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, unlike mktime, so the result does not depend on the machine's
  // own zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}
}  // namespace

TEST(ContactRecord, DatesFollowTheDeviceZoneAndEachObjectKeepsItsOwnDictionary) {
  test::TestEnvironment env;
  env.install();
  KLContact none;
  // A contact with no field set gives a null dictionary, not an empty object.
  EXPECT_TRUE(none.getAsDictionary().is_null());

  auto v = env.device->get();
  v.timeZone = "Europe/Amsterdam";  // UTC+2 in May
  env.device->set(v);
  KLContact a;
  // 12:20:30 UTC plus two hours reads 14:20:30 with a +02:00 offset; the birthday at 23:30 UTC
  // falls on the next day in that zone, and only its date part is written.
  a.setSignUpAt(utc(2016, 5, 1, 12, 20, 30));
  a.setBirthday(utc(1990, 7, 3, 23, 30, 0));  // already the 4th in Amsterdam
  EXPECT_EQ(a.getAsDictionary()["sign_up_at"], "2016-05-01T14:20:30+02:00");
  EXPECT_EQ(a.getAsDictionary()["birthday"], "1990-07-04");

  v.timeZone = "UTC";
  env.device->set(v);
  KLContact b;
  b.setSignUpAt(utc(2016, 5, 1, 12, 20, 30));
  b.setFirstName("Ann");
  b.setCustomAttrs(Dictionary{{"tier", "gold"}, {"visits", 3}});
  Dictionary d = b.getAsDictionary();
  // In UTC the offset is written as Z rather than +00:00.
  EXPECT_EQ(d["sign_up_at"], "2016-05-01T12:20:30Z");
  EXPECT_EQ(d["first_name"], "Ann");
  EXPECT_EQ(d["custom_attrs"]["visits"], 3);
  // What b was given stays b's: a keeps its own values, and a copy is a value of its own.
  EXPECT_EQ(a.getAsDictionary(), (Dictionary{{"sign_up_at", "2016-05-01T14:20:30+02:00"}, {"birthday", "1990-07-04"}}));
  EXPECT_EQ(a.firstName(), std::nullopt);
  // Changing a copy checks that the copy and the original share no storage.
  KLContact copy = b;
  copy.setFirstName("Bea");
  EXPECT_EQ(b.getAsDictionary()["first_name"], "Ann");
  EXPECT_EQ(copy.getAsDictionary()["first_name"], "Bea");
  // Values set on other contacts leave the untouched one null.
  EXPECT_TRUE(none.getAsDictionary().is_null());
}

TEST(TagRecord, DictionaryFormAndStoreRoundTrip) {
  test::TestEnvironment env;
  env.install();
  KelvaneTag tag("custom", "purchase");
  EXPECT_FALSE(tag.getAsDictionary());  // incomplete: no contact, operation or time
  tag.setUnique_contact_id(std::string("C1"));
  tag.setOperation(std::string("add"));
  tag.setUpdated_at(utc(2016, 5, 1, 12, 20, 30) + 700ms);
  auto form = tag.getAsDictionary();
  ASSERT_TRUE(form);
  // A complete tag without a value has five entries; setting a value adds a sixth.
  EXPECT_EQ(form->size(), 5u);
  // The 700 ms are dropped: the timestamp has whole-second precision and a numeric offset.
  EXPECT_EQ((*form)["timestamp"], "2016-05-01 12:20:30 +0000");
  tag.setValue(19.5);
  EXPECT_EQ(tag.getAsDictionary()->size(), 6u);
  EXPECT_EQ((*tag.getAsDictionary())["value"], 19.5);

  KelvaneStoreController::sharedInstance().saveTag(tag);
  auto rows = KelvaneStoreController::sharedInstance().getTags();
  ASSERT_EQ(rows.size(), 1u);
  // A tag is rebuilt from the stored row; a null pointer gives no tag.
  auto back = KelvaneTag::configurationFromManagedObject(&rows[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getAsDictionary(), tag.getAsDictionary());
  EXPECT_FALSE(KelvaneTag::configurationFromManagedObject(nullptr));

  // The dictionary's timestamp is not read into updated_at, and a null value stays null.
  auto fromDict = KelvaneTag::configurationFromDictionary(
      Dictionary{{"category", "custom"}, {"name", "from-dict"}, {"value", nullptr}, {"timestamp", "ignored"}});
  ASSERT_TRUE(fromDict);
  EXPECT_EQ(fromDict->name(), std::optional<std::string>("from-dict"));
  EXPECT_TRUE(fromDict->value().is_null());
  EXPECT_FALSE(fromDict->updated_at());
}

TEST(TagRecord, MessageIdsThatBreakTheRuleAreLoggedNotThrown) {
  test::TestEnvironment env;
  env.install();
  auto ok = KelvaneTag::messageTag("delivery", std::string("msg-12345"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->category(), std::optional<std::string>("delivery"));
  // An id too short to form a tag name gives no tag and a console line, with no exception.
  EXPECT_FALSE(KelvaneTag::messageTag("engage", std::string("42")));  // too short for a tag name
  EXPECT_FALSE(KelvaneTag::messageTag("trigger", std::nullopt));
  EXPECT_TRUE(env.console->contains("Can't report engage of message \"42\""));
}
