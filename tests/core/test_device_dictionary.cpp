/*
 * Checks KelvaneDeviceDictionary::deviceDictionary, which gathers nineteen entries about the
 * device, the app and stored push and location data from a fake device whose values a test sets.
 * All entries are strings except app_sdk_version. The tests pin each entry's default form, how
 * platform values are reduced (major version, first language, screen size in pixels), that stored
 * values appear but the stored country does not, which build environment is reported, and that
 * out-of-range platform values still give every entry.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/Identity.h"
#include "core/KelvaneDeviceDictionary.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

class DeviceDictionary : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }
  test::TestEnvironment env;
};

TEST_F(DeviceDictionary, HasExactlyTheNineteenEntries) {
  Dictionary d = KelvaneDeviceDictionary::deviceDictionary();
  const std::vector<std::string> keys = {
      "platform",   "platform_version", "app_version",       "app_sdk_version",      "manufacturer",
      "model",      "system_language",  "app_language",      "device_serial_number", "device_identifier",
      "push_token", "timezone",         "location_latitude", "location_longitude",   "location_city",
      "app_build",  "mobile_carrier",   "screen_width",      "screen_height"};
  ASSERT_EQ(d.size(), keys.size());
  for (auto& k : keys) {
    ASSERT_TRUE(d.contains(k)) << k;
    // Every other entry is a string, even the screen sizes.
    if (k != "app_sdk_version") { EXPECT_TRUE(d[k].is_string()) << k; }
  }
  // dump shows a bare number, so the SDK version is not a string.
  EXPECT_EQ(d["app_sdk_version"].dump(), "19");
  EXPECT_EQ(d["platform"], "ios");
  EXPECT_EQ(d["manufacturer"], "Apple");
  EXPECT_EQ(d["platform_version"], "9");
  EXPECT_EQ(d["app_version"], "2.4.1");
  EXPECT_EQ(d["system_language"], "en");
  EXPECT_EQ(d["timezone"], "Europe/Amsterdam");
  EXPECT_EQ(d["push_token"], "");
  EXPECT_EQ(d["mobile_carrier"], "");
  EXPECT_EQ(d["screen_width"], "750");
  EXPECT_EQ(d["screen_height"], "1334");
  // The identifier is the uuid held in app storage, so the two must agree.
  EXPECT_EQ(d["device_identifier"], kelvaneappstorage::sharedInstance().uuidString());
  // production when the bundle holds no provisioning file and the device is not a simulator.
  EXPECT_EQ(d["app_build"], "production");
}

TEST_F(DeviceDictionary, FollowsThePlatformAndTheStoredValues) {
  test::FakeDeviceInfo::Values v;
  v.systemVersion = "10.3.1";
  v.languages = {"zh-Hans-CN", "en"};
  v.carrier = "Carrier NL";
  // The bounds are used as given, not swapped into portrait.
  v.bounds = {667, 375};  // landscape
  v.scale = 3.0;
  env.device->set(v);
  auto& storage = kelvaneappstorage::sharedInstance();
  storage.setPushTokenString(std::string("00ff"));
  storage.setLocation_latitude(std::string("52.37"));
  storage.setLocation_longitude(std::string("4.89"));
  storage.setLocation_city(std::string("Amsterdam"));
  storage.setLocation_country(std::string("NL"));

  Dictionary d = KelvaneDeviceDictionary::deviceDictionary();
  // Only the major part of 10.3.1 is kept.
  EXPECT_EQ(d["platform_version"], "10");
  // The first preferred language, cut to its leading subtag.
  EXPECT_EQ(d["system_language"], "zh");
  EXPECT_EQ(d["mobile_carrier"], "Carrier NL");
  // 667 times the scale 3.0 gives 2001 pixels, and 375 times 3.0 gives 1125.
  EXPECT_EQ(d["screen_width"], "2001");
  EXPECT_EQ(d["screen_height"], "1125");
  EXPECT_EQ(d["push_token"], "00ff");
  EXPECT_EQ(d["location_latitude"], "52.37");
  EXPECT_EQ(d["location_city"], "Amsterdam");
  // The stored country is not part of the dictionary.
  EXPECT_FALSE(d.contains("location_country"));
}

TEST_F(DeviceDictionary, PushEnvironment) {
  EXPECT_EQ(KelvaneDeviceDictionary::deviceStatus(), "production");
  // A provisioning profile in the bundle switches the status to development; it is removed so the
  // next checks start from production.
  std::ofstream(env.bundleDir / "embedded.mobileprovision") << "x";
  EXPECT_EQ(KelvaneDeviceDictionary::deviceStatus(), "development");
  std::filesystem::remove(env.bundleDir / "embedded.mobileprovision");

  auto v = env.device->get();
  v.machine = "x86_64";  // an x86_64 machine is not a simulator by itself
  env.device->set(v);
  // deviceName returns the machine string as it is.
  EXPECT_EQ(KelvaneDeviceDictionary::deviceName(), "x86_64");
  EXPECT_EQ(KelvaneDeviceDictionary::deviceDictionary()["app_build"], "production");
  v.simulator = true;  // a simulator reports development whatever the bundle holds
  env.device->set(v);
  EXPECT_EQ(KelvaneDeviceDictionary::deviceDictionary()["app_build"], "development");
}

TEST_F(DeviceDictionary, OddPlatformValuesStillGiveEveryEntry) {
  test::FakeDeviceInfo::Values v;
  v.systemVersion = "";
  v.languages = {};
  v.bounds = {1e12, -1};
  env.device->set(v);
  Dictionary d = KelvaneDeviceDictionary::deviceDictionary();
  EXPECT_EQ(d.size(), 19u);
  // An empty version reads as 0.
  EXPECT_EQ(d["platform_version"], "0");
  EXPECT_EQ(d["system_language"], "");
  // 1e12 times the scale is clamped to the 32-bit maximum, 2147483647.
  EXPECT_EQ(d["screen_width"], "2147483647");
  // -1 gives -2, so the bounds are doubled when no scale is set.
  EXPECT_EQ(d["screen_height"], "-2");
}
