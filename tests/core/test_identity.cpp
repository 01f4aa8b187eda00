#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "core/Archive.h"
#include "core/Identity.h"
#include "support/TestEnvironment.h"

using namespace kelvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Identity : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }
  fs::path archive(const std::string& key) const { return env.documentsDir / "Kelvane" / key; }
  test::TestEnvironment env;
  kelvaneappstorage& storage = kelvaneappstorage::sharedInstance();
  kelvanecurrentcontact& contact = kelvanecurrentcontact::sharedInstance();
};

TEST_F(Identity, FreshInstallReadsAsNothingOrEmpty) {
  EXPECT_FALSE(storage.udidString());
  EXPECT_FALSE(storage.ucidString());
  EXPECT_FALSE(storage.pushTokenString());
  EXPECT_FALSE(storage.contact_type());
  EXPECT_EQ(storage.location_latitude(), "");
  EXPECT_EQ(storage.location_longitude(), "");
  EXPECT_EQ(storage.location_city(), "");
  EXPECT_EQ(storage.location_country(), "");
  EXPECT_FALSE(storage.should_sync_location());
  EXPECT_FALSE(contact.getCurrentContact());
  EXPECT_FALSE(contact.unique_contact_id());

  const std::string uuid = storage.uuidString();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(storage.uuidString(), uuid);
  EXPECT_EQ(storage.stringFromKeychainWithKey("uuidString"), uuid);
}

TEST_F(Identity, SecureItemsCarryTheFixedAttributes) {
  storage.setUdidString(std::string("udid-1"));
  auto q = storage.getKeychainDictionaryForKey("udidString");
  EXPECT_EQ(q.account, "udidString");
  EXPECT_EQ(q.service, "VAL_VALValet_initWithIdentifier:accessibility:_Kelvane_AccessibleWhenUnlocked");
  Bytes data;
  ASSERT_EQ(env.secureStorage->find(q, &data), platform::SecureStatus::Success);
  EXPECT_EQ(std::string(data.begin(), data.end()), "udid-1");

  storage.setUdidString(std::nullopt);  // nothing deletes the item
  EXPECT_FALSE(storage.containsObjectInKeychainForKey("udidString"));
  EXPECT_FALSE(storage.udidString());

  EXPECT_TRUE(storage.setKeychainObject({}, "udidString"));  // an empty value reads as nothing
  EXPECT_TRUE(storage.containsObjectInKeychainForKey("udidString"));
  EXPECT_FALSE(storage.udidString());
}

TEST_F(Identity, TheFirstBackendContactIdStays) {
  storage.setUcidString(std::string("ucid-first"));
  storage.setUcidString(std::string("ucid-second"));
  EXPECT_EQ(storage.ucidString(), std::optional<std::string>("ucid-first"));
}

TEST_F(Identity, ArchiveSettersWriteRemoveAndSkipWhatNeedsNoWrite) {
  storage.setShould_sync_location(false);
  EXPECT_FALSE(fs::exists(archive("should_sync_location")));  // false over nothing writes nothing
  storage.setShould_sync_location(true);
  EXPECT_TRUE(storage.should_sync_location());

  storage.setLocation_city(std::string("Utrecht"));
  EXPECT_EQ(storage.location_city(), "Utrecht");
  storage.setLocation_city(std::nullopt);
  EXPECT_FALSE(fs::exists(archive("location_city")));
  EXPECT_EQ(storage.location_city(), "");

  storage.setPushTokenString(std::string("abcd"));
  EXPECT_EQ(storage.pushTokenString(), std::optional<std::string>("abcd"));
}

TEST_F(Identity, StoredEmptyStringDiffersFromNothing) {
  contact.clearCurrentContact();
  ASSERT_TRUE(fs::exists(archive("unique_contact_id")));
  auto current = contact.getCurrentContact();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->unique_contact_id(), std::optional<std::string>(""));
  EXPECT_FALSE(contact.unique_contact_id());  // no ucid yet

  storage.setUcidString(std::string("ucid-7"));
  EXPECT_EQ(contact.unique_contact_id(), std::optional<std::string>("ucid-7"));
  EXPECT_EQ(contact.getCurrentContact()->unique_contact_id(), std::optional<std::string>(""));

  contact.setCurrentContact(KelvaneContact(std::string("host-contact")));
  EXPECT_EQ(contact.unique_contact_id(), std::optional<std::string>("host-contact"));
}

TEST_F(Identity, ValuesOutliveTheirObjectsAsFiles) {
  storage.setContact_type(std::string("known"));
  storage.setShould_sync_location(true);
  EXPECT_EQ(detail::archiveLoad("contact_type"), Dictionary("known"));
  EXPECT_EQ(detail::archiveLoad("should_sync_location"), Dictionary(true));
  // Only complete files are ever in place: no temporary files are left behind.
  for (auto& e : fs::directory_iterator(env.documentsDir / "Kelvane"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A value read once is not read again while its file stays the same; a file written, replaced
// or removed behind the SDK's back is read as it now is.
TEST_F(Identity, AValueIsReadAgainWhenItsFileChanged) {
  contact.setUnique_contact_id(std::string("first"));
  EXPECT_EQ(contact.getCurrentContact()->unique_contact_id(), std::optional<std::string>("first"));
  const auto other = detail::archiveEncode(Dictionary("other"));  // as long as "first"
  ASSERT_TRUE(other);
  {
    std::ofstream in_place(archive("unique_contact_id"), std::ios::binary | std::ios::trunc);  // same inode
    in_place << *other;
  }
  EXPECT_EQ(contact.getCurrentContact()->unique_contact_id(), std::optional<std::string>("other"));
  const fs::path elsewhere = env.documentsDir / "replacement";
  std::ofstream(elsewhere, std::ios::binary) << *detail::archiveEncode(Dictionary("third"));
  fs::rename(elsewhere, archive("unique_contact_id"));
  EXPECT_EQ(contact.getCurrentContact()->unique_contact_id(), std::optional<std::string>("third"));
  fs::remove(archive("unique_contact_id"));
  EXPECT_FALSE(contact.getCurrentContact());
}

TEST_F(Identity, DamagedArchiveFilesReadAsNothing) {
  fs::create_directories(env.documentsDir / "Kelvane");
  for (const char* junk : {"", "bplist00\xff\xff", "<plist><dict>", "garbage"}) {
    std::ofstream(archive("pushTokenString"), std::ios::binary) << junk;
    EXPECT_FALSE(storage.pushTokenString()) << junk;
  }
  std::ofstream(archive("should_sync_location"), std::ios::binary) << "nonsense";
  EXPECT_FALSE(storage.should_sync_location());

  // A well-formed archive whose string is not UTF-8 would poison every request body it
  // reaches: it reads as nothing too.
  auto bytes = *detail::archiveEncode(std::string("ucid-abcdef"));
  bytes[bytes.find("abc")] = '\x9c';
  std::ofstream(archive("ucidString"), std::ios::binary) << bytes;
  EXPECT_FALSE(storage.ucidString());
  // Nor does one whose string (UTF-16, as it is not ASCII) holds a NUL character.
  bytes = *detail::archiveEncode(std::string("ucid-\xC3\xA9" "bc"));
  const auto at = bytes.find(std::string("\0b\0c", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\0';
  std::ofstream(archive("ucidString"), std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(storage.ucidString());
  EXPECT_TRUE(storage.setKeychainObject({0x75, 0xff, 0x64}, "udidString"));
  EXPECT_FALSE(storage.udidString());
}

TEST_F(Identity, LockedSecureStorageStillYieldsADeviceIdentifier) {
  env.secureStorage->setLocked(true);
  const std::string a = storage.uuidString();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(storage.uuidString(), a);  // the one made in memory is kept
  EXPECT_FALSE(storage.udidString());
}

TEST_F(Identity, DamagedOrHalfWrittenFilesNeverBlockAValue) {
  fs::create_directories(env.documentsDir / "Kelvane");
  // A damaged first-contact-id file does not block the first-writer-wins setter for ever.
  std::ofstream(archive("ucidString"), std::ios::binary) << "bplist00\xff";
  storage.setUcidString(std::string("ucid-first"));
  EXPECT_EQ(storage.ucidString(), std::optional<std::string>("ucid-first"));
  storage.setUcidString(std::string("ucid-second"));
  EXPECT_EQ(storage.ucidString(), std::optional<std::string>("ucid-first"));
}

TEST(IdentityFiles, TemporariesLeftByACrashAreRemovedAtFirstUse) {
  test::TestEnvironment env;
  fs::create_directories(env.documentsDir / "Kelvane");
  const fs::path stale = env.documentsDir / "Kelvane" / "pushTokenString.tmp.4242.0";
  std::ofstream(stale) << "half";
  env.install();
  kelvaneappstorage::sharedInstance().pushTokenString();
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(Identity, ValuesWithANulSurviveWhole) {
  const std::string token("ab\0cd", 5);
  storage.setPushTokenString(token);
  EXPECT_EQ(*detail::archiveDecode(*detail::archiveEncode(token)), token);
  EXPECT_EQ(storage.pushTokenString(), std::optional<std::string>(token));
}

TEST_F(Identity, ASecureStorageThatRefusesWritesIsReportedOnce) {
  env.secureStorage->setLocked(true);
  storage.uuidString();
  storage.uuidString();
  storage.setUdidString(std::string("udid-1"));
  auto lines = env.console->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("refused to keep \"uuidString\"") != std::string::npos; }),
            1);
  EXPECT_TRUE(env.console->contains("refused to keep \"udidString\""));
}

TEST_F(Identity, AConsoleThatCallsBackIsNotHeldUpByTheStorage) {
  env.secureStorage->setLocked(true);
  std::unique_ptr<test::CallOnAnotherThread> call;
  std::atomic<bool> called{false};
  bool returned = false;
  env.console->setOnLog([&](const std::string&) {
    if (called.exchange(true)) return;
    call = std::make_unique<test::CallOnAnotherThread>([this] { storage.setUdidString(std::string("udid-2")); });
    returned = call->returnedWithin(2s);
  });
  storage.setUdidString(std::string("udid-1"));
  env.console->setOnLog(nullptr);
  ASSERT_TRUE(call);
  EXPECT_TRUE(returned);
}
