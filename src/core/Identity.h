#pragma once

#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "kelvane/KelvaneContact.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

/// A value kept in an archive file: a string or a boolean (a JSON string or boolean).
using ArchiveValue = Dictionary;

/// The device-level values the SDK remembers between launches. The backend's device id and
/// the SDK's own device identifier live in secure storage; the rest in archive files under
/// "<documents>/Kelvane". Getters always read the persistent value.
class kelvaneappstorage {
 public:
  static kelvaneappstorage& sharedInstance();

  std::optional<std::string> udidString();
  void setUdidString(const std::optional<std::string>& value);
  std::string uuidString();
  void setUuidString(const std::string& value);
  std::optional<std::string> ucidString();
  void setUcidString(const std::optional<std::string>& value);
  std::optional<std::string> pushTokenString();
  void setPushTokenString(const std::optional<std::string>& value);
  std::optional<std::string> contact_type();
  void setContact_type(const std::optional<std::string>& value);
  std::string location_latitude();
  void setLocation_latitude(const std::optional<std::string>& value);
  std::string location_longitude();
  void setLocation_longitude(const std::optional<std::string>& value);
  std::string location_city();
  void setLocation_city(const std::optional<std::string>& value);
  std::string location_country();
  void setLocation_country(const std::optional<std::string>& value);
  bool should_sync_location();
  void setShould_sync_location(bool value);

  // Secure storage.
  platform::SecureItemQuery getKeychainDictionaryForKey(const std::string& key) const;
  bool containsObjectInKeychainForKey(const std::string& key);
  bool setKeychainObject(const Bytes& data, const std::string& key);
  std::optional<Bytes> getKeychainObjectForKey(const std::string& key);
  std::optional<std::string> stringFromKeychainWithKey(const std::string& key);
  bool removeKeychainObjectForKey(const std::string& key);

  // Archive files.
  void saveObject(const ArchiveValue& value, const std::string& key);
  std::optional<ArchiveValue> loadDataForKey(const std::string& key);
  void removeDataForKey(const std::string& key);

  /// The service name of the secure items.
  static constexpr const char* kKeychainService =
      "VAL_VALValet_initWithIdentifier:accessibility:_Kelvane_AccessibleWhenUnlocked";

 private:
  kelvaneappstorage();  // touches nothing: the platform may not be installed yet
  std::optional<std::string> stringField(const std::string& key, std::optional<std::string>& copy);
  void setStringField(const std::string& key, std::optional<std::string>& copy,
                      const std::optional<std::string>& value);

  std::mutex mutex_;  // guards the in-memory copies only
  std::optional<std::string> udid_, uuid_, ucid_, pushToken_, contactType_, latitude_, longitude_, city_, country_;
  bool shouldSyncLocation_ = false;
  std::set<std::string> reportedWriteFailures_;
};

/// The current contact's unique id.
class kelvanecurrentcontact {
 public:
  static kelvanecurrentcontact& sharedInstance();

  /// The stored id; when none or the empty string is stored, the backend's first contact id.
  std::optional<std::string> unique_contact_id();
  void setUnique_contact_id(const std::optional<std::string>& value);
  std::optional<KelvaneContact> getCurrentContact();
  void setCurrentContact(const KelvaneContact& contact);
  void clearCurrentContact();

  void saveObject(const ArchiveValue& value, const std::string& key);
  std::optional<ArchiveValue> loadDataForKey(const std::string& key);
  void removeDataForKey(const std::string& key);

 private:
  kelvanecurrentcontact() = default;
  std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace kelvane
