/*
 * Keeps the SDK's identifiers and contact fields. kelvaneappstorage keeps the two device
 * identifiers in the platform's secure storage and its other fields as archive files; each getter
 * reads the store again and refreshes a copy held under mutex_, and most setters compare with that
 * copy so that equal values are not written again. kelvanecurrentcontact keeps the current
 * contact's id in its own archive file and falls back to the storage's contact id when that is
 * missing or empty. KelvaneContact and KLError are small value types that turn themselves into a
 * dictionary or a text.
 */
#include "core/Identity.h"
#include "platform/Log.h"

#include <uuid/uuid.h>

#include "core/Archive.h"
#include "core/TextRules.h"

namespace kelvane {

using platform::Platform;
using platform::SecureItemQuery;
using platform::SecureStatus;

namespace {
// The first two names are secure-storage items; the others are archive file names.
constexpr const char* kUdid = "udidString";
constexpr const char* kUuid = "uuidString";
constexpr const char* kUcid = "ucidString";
constexpr const char* kPushToken = "pushTokenString";
constexpr const char* kContactType = "contact_type";
constexpr const char* kLatitude = "location_latitude";
constexpr const char* kLongitude = "location_longitude";
constexpr const char* kCity = "location_city";
constexpr const char* kCountry = "location_country";
constexpr const char* kShouldSyncLocation = "should_sync_location";
constexpr const char* kUniqueContactId = "unique_contact_id";

// A stored boolean or number gives nothing here, just as a missing or undecodable file does.
std::optional<std::string> asString(const std::optional<ArchiveValue>& v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string newLowercaseUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of the textual UUID plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}
}  // namespace

kelvaneappstorage::kelvaneappstorage() = default;

kelvaneappstorage& kelvaneappstorage::sharedInstance() {
  // Never deleted, so the instance stays valid for code that runs during exit.
  static kelvaneappstorage* instance = new kelvaneappstorage();  // lives for the process
  return *instance;
}

// --- secure storage -------------------------------------------------------------

SecureItemQuery kelvaneappstorage::getKeychainDictionaryForKey(const std::string& key) const {
  // Every item's query differs from the others only in its key; the other three fields are the
  // same constants.
  return SecureItemQuery{"genp", key, kKeychainService, "ak"};
}

bool kelvaneappstorage::containsObjectInKeychainForKey(const std::string& key) {
  return Platform::current().secureStorage->find(getKeychainDictionaryForKey(key), nullptr) == SecureStatus::Success;
}

bool kelvaneappstorage::setKeychainObject(const Bytes& data, const std::string& key) {
  auto& storage = *Platform::current().secureStorage;
  auto query = getKeychainDictionaryForKey(key);
  // find decides between updating an existing item and adding a new one.
  const bool ok = storage.find(query, nullptr) == SecureStatus::Success
                      ? storage.update(query, data) == SecureStatus::Success
                      : storage.add(query, data) == SecureStatus::Success;
  if (!ok) {
    // Said once per item: a secure storage that refuses writes (an unwritable folder, a locked
    // device) makes identifiers change at every launch, which nobody could otherwise explain.
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // insert().second is true only the first time a key is recorded.
      first = reportedWriteFailures_.insert(key).second;
    }
    if (first)
      platform::logLine("Secure storage refused to keep \"" + key +
                                       "\"; it will not survive this process");
  }
  return ok;
}

std::optional<Bytes> kelvaneappstorage::getKeychainObjectForKey(const std::string& key) {
  Bytes data;
  if (Platform::current().secureStorage->find(getKeychainDictionaryForKey(key), &data) != SecureStatus::Success)
    return std::nullopt;
  return data;
}

std::optional<std::string> kelvaneappstorage::stringFromKeychainWithKey(const std::string& key) {
  auto data = getKeychainObjectForKey(key);
  // An empty item reads as absent, just like a missing one.
  if (!data || data->empty()) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!detail::isValidUtf8(text)) return std::nullopt;  // not text: reads as nothing
  return text;
}

bool kelvaneappstorage::removeKeychainObjectForKey(const std::string& key) {
  return Platform::current().secureStorage->remove(getKeychainDictionaryForKey(key)) == SecureStatus::Success;
}

// --- archive files -----------------------------------------------------------

void kelvaneappstorage::saveObject(const ArchiveValue& value, const std::string& key) {
  detail::archiveSave(value, key);
}
std::optional<ArchiveValue> kelvaneappstorage::loadDataForKey(const std::string& key) {
  return detail::archiveLoad(key);
}
void kelvaneappstorage::removeDataForKey(const std::string& key) { detail::archiveRemove(key); }

// --- fields ------------------------------------------------------------------------

std::optional<std::string> kelvaneappstorage::udidString() {
  auto v = stringFromKeychainWithKey(kUdid);
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is refreshed at every read, to nullopt as well, so a later set is compared with what
  // storage holds.
  udid_ = v;
  return v;
}

void kelvaneappstorage::setUdidString(const std::optional<std::string>& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A value equal to the copy is not written again, while a nullopt always goes on to remove the
    // item.
    if (value && udid_ == value) return;
    udid_ = value;
  }
  if (value) {
    setKeychainObject(Bytes(value->begin(), value->end()), kUdid);
  } else {
    removeKeychainObjectForKey(kUdid);
  }
}

std::string kelvaneappstorage::uuidString() {
  // A stored identifier wins over the copy; the copy matters only when storage holds none, and
  // then it keeps repeated reads within one process in agreement even if storage refuses writes.
  if (auto stored = stringFromKeychainWithKey(kUuid)) {
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = stored;
    return *stored;
  }
  std::string fresh;
  {
    // Hold the copy while making a new identifier so that two first reads agree.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!uuid_) uuid_ = newLowercaseUuid();
    fresh = *uuid_;
  }
  // The write happens outside the lock; if it fails, the failure is logged once and the identifier
  // is still returned.
  setKeychainObject(Bytes(fresh.begin(), fresh.end()), kUuid);
  return fresh;
}

void kelvaneappstorage::setUuidString(const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uuid_ == value) return;
    uuid_ = value;
  }
  setKeychainObject(Bytes(value.begin(), value.end()), kUuid);
}

std::optional<std::string> kelvaneappstorage::stringField(const std::string& key, std::optional<std::string>& copy) {
  // Shared by the archive-backed string getters; copy is the member that caches the given field.
  auto v = asString(loadDataForKey(key));
  std::lock_guard<std::mutex> lock(mutex_);
  copy = v;
  return v;
}

void kelvaneappstorage::setStringField(const std::string& key, std::optional<std::string>& copy,
                                       const std::optional<std::string>& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Same rule as the identifier setter: equal values are skipped, and nullopt always removes the
    // file.
    if (value && copy == value) return;
    copy = value;
  }
  if (value) {
    saveObject(*value, key);
  } else {
    removeDataForKey(key);
  }
}

std::optional<std::string> kelvaneappstorage::ucidString() { return stringField(kUcid, ucid_); }

void kelvaneappstorage::setUcidString(const std::optional<std::string>& value) {
  // The first contact id the backend gives stays for good.
  if (!value || detail::archiveExists(kUcid)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ucid_ = value;
  }
  saveObject(*value, kUcid);
}

std::optional<std::string> kelvaneappstorage::pushTokenString() { return stringField(kPushToken, pushToken_); }

void kelvaneappstorage::setPushTokenString(const std::optional<std::string>& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike setStringField, a nullopt that matches the copy also returns early without removing
    // anything.
    if (pushToken_ == value) return;
    pushToken_ = value;
  }
  if (value) {
    saveObject(*value, kPushToken);
  } else {
    removeDataForKey(kPushToken);
  }
}

std::optional<std::string> kelvaneappstorage::contact_type() { return stringField(kContactType, contactType_); }
void kelvaneappstorage::setContact_type(const std::optional<std::string>& v) {
  setStringField(kContactType, contactType_, v);
}
// The location getters give an empty string when the file is missing or does not hold a string.
std::string kelvaneappstorage::location_latitude() { return stringField(kLatitude, latitude_).value_or(""); }
void kelvaneappstorage::setLocation_latitude(const std::optional<std::string>& v) {
  setStringField(kLatitude, latitude_, v);
}
std::string kelvaneappstorage::location_longitude() { return stringField(kLongitude, longitude_).value_or(""); }
void kelvaneappstorage::setLocation_longitude(const std::optional<std::string>& v) {
  setStringField(kLongitude, longitude_, v);
}
std::string kelvaneappstorage::location_city() { return stringField(kCity, city_).value_or(""); }
void kelvaneappstorage::setLocation_city(const std::optional<std::string>& v) { setStringField(kCity, city_, v); }
std::string kelvaneappstorage::location_country() { return stringField(kCountry, country_).value_or(""); }
void kelvaneappstorage::setLocation_country(const std::optional<std::string>& v) {
  setStringField(kCountry, country_, v);
}

bool kelvaneappstorage::should_sync_location() {
  auto v = loadDataForKey(kShouldSyncLocation);
  // A boolean is taken as it is, a number counts as true when it is nonzero (a stored 1 gives
  // true), and anything else, or a missing file, gives false.
  bool flag = v && (v->is_boolean() ? v->get<bool>() : (v->is_number() ? v->get<double>() != 0 : false));
  std::lock_guard<std::mutex> lock(mutex_);
  shouldSyncLocation_ = flag;
  return flag;
}

void kelvaneappstorage::setShould_sync_location(bool value) {
  // Compared with a fresh read from the archive rather than the copy, and that read also refreshes
  // the copy.
  if (should_sync_location() == value) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shouldSyncLocation_ = value;
  }
  saveObject(value, kShouldSyncLocation);
}

// --- current contact ---------------------------------------------------------

kelvanecurrentcontact& kelvanecurrentcontact::sharedInstance() {
  static kelvanecurrentcontact* instance = new kelvanecurrentcontact();
  return *instance;
}

void kelvanecurrentcontact::saveObject(const ArchiveValue& value, const std::string& key) {
  detail::archiveSave(value, key);
}
std::optional<ArchiveValue> kelvanecurrentcontact::loadDataForKey(const std::string& key) {
  return detail::archiveLoad(key);
}
void kelvanecurrentcontact::removeDataForKey(const std::string& key) { detail::archiveRemove(key); }

std::optional<std::string> kelvanecurrentcontact::unique_contact_id() {
  auto stored = asString(loadDataForKey(kUniqueContactId));
  if (stored) {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = stored;
  }
  // An empty stored id, such as the one clearCurrentContact leaves behind, falls back to the
  // storage's contact id.
  if (stored && !stored->empty()) return stored;
  return kelvaneappstorage::sharedInstance().ucidString();
}

void kelvanecurrentcontact::setUnique_contact_id(const std::optional<std::string>& value) {
  if (!value) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Skipped only when the copy matches and the file still decodes, so a deleted or damaged file
    // is written again.
    if (id_ == value && detail::archiveExists(kUniqueContactId)) return;
    id_ = value;
  }
  saveObject(*value, kUniqueContactId);
}

std::optional<KelvaneContact> kelvanecurrentcontact::getCurrentContact() {
  auto stored = asString(loadDataForKey(kUniqueContactId));
  // No fallback here: a stored empty id still yields a contact whose id is empty.
  if (!stored) return std::nullopt;
  return KelvaneContact(*stored);
}

void kelvanecurrentcontact::setCurrentContact(const KelvaneContact& contact) {
  setUnique_contact_id(contact.unique_contact_id());
}

// Clearing stores an empty string instead of removing the file, so getCurrentContact still returns
// a contact while unique_contact_id falls back.
void kelvanecurrentcontact::clearCurrentContact() { setUnique_contact_id(std::string()); }

// --- contact value -----------------------------------------------------------

Dictionary KelvaneContact::getAsDictionary() const {
  Dictionary d = Dictionary::object();
  // A contact without an id gives an empty object.
  if (unique_contact_id_) d["unique_contact_id"] = *unique_contact_id_;
  return d;
}

std::string KLError::description() const {
  // Domain "X", code 3 and message "m" give: Error Domain=X Code=3 "m".
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
}

}  // namespace kelvane
