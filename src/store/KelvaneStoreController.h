#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/Types.h"
#include "model/StoredObject.h"

namespace kelvane {

class KelvaneTag;
class KelvaneNotification;
class KLLocationEventTrigger;

/// The SDK's one persistent store, "kelvanesdk.sqlite" (0600) in the documents directory.
/// Every operation is synchronous and safe from any thread. When the store cannot be opened,
/// operations do nothing and fetches are empty; it is tried again on a later use, 1 s after
/// the failure, then 2, 4 ... up to 60 s, and the latest 1000 tags saved meanwhile are
/// written when it opens. A file that turns out damaged (on opening or on any operation) is
/// moved aside, kept, and replaced by a new store holding the rows that could still be read.
class KelvaneStoreController {
 public:
  static KelvaneStoreController& sharedInstance();

  /// For the checks every attached tag runs, answered from memory (what the store holds in
  /// memory follows every write of this process and is read again after another connection
  /// has written to the file).
  struct TriggerHints {
    bool known = false;                    // false: nothing is known, anything may be stored
    std::optional<double> earliestExpiry;  // of the messages and geofence triggers, in seconds since 1970
    bool waiting = true;                   // false only when no stored message waits for the tag asked
    /// False only when no stored message or geofence trigger expired before `date`.
    bool expiredBefore(Date date) const {
      return !known ||
             (earliestExpiry && *earliestExpiry < std::chrono::duration<double>(date.time_since_epoch()).count());
    }
  };

  // Tag queue ("KelvaneTag"): raw rows.
  void saveTag(const KelvaneTag& tag);
  /// Saves `tag` and, in the same transaction, deletes the tags updated before the date: the
  /// enqueue and its expiry pass with one commit.
  void saveTag(const KelvaneTag& tag, Date deleteTagsUpdatedBefore);
  /// The same, and the trigger hints for the tag `hintsFor`, read in the same transaction (an
  /// enqueue then needs no second read of the file). Unknown hints when the save failed.
  TriggerHints saveTag(const KelvaneTag& tag, Date deleteTagsUpdatedBefore, const std::string& hintsFor);
  std::vector<StoredObject> getTags();  // oldest updated_at first
  /// The `limit` oldest tags (then by insertion), for one batch.
  std::vector<StoredObject> getTags(std::size_t limit);
  std::vector<StoredObject> getTagsWithOperation(const std::string& operation);
  /// The `limit` oldest tags of one operation, for one batch.
  std::vector<StoredObject> getTagsWithOperation(const std::string& operation, std::size_t limit);
  /// Deletes the given rows in order, 500 per transaction; the first failure stops it (the
  /// rows before it stay deleted). False when a row could not be deleted or the store is off.
  bool deleteTags(const std::vector<StoredObject>& rows);
  void deleteAllTags();
  void deleteTagsWithOperation(const std::string& operation);
  void deleteTagsUpdatedBeforeDate(Date date);
  bool hasTags();

  // Messages ("KelvaneNotification").
  void saveNotification(const KelvaneNotification& notification);
  /// Saves, in one transaction, each of `notifications` whose notification_id is neither stored
  /// yet nor taken by an earlier one of the list (a message without an id is always saved).
  /// The number of messages written; nothing when the write failed, and then none was written.
  std::optional<std::size_t> saveNewNotifications(const std::vector<KelvaneNotification>& notifications);
  /// The same, and in the same transaction remembers every id of the list as a recent message
  /// of `kind` (see rememberRecentMessages): a message is stored and recognised, or neither.
  std::optional<std::size_t> saveNewNotifications(const std::vector<KelvaneNotification>& notifications,
                                                  const std::string& rememberKind);
  /// Saves a message waiting for its trigger and, when given, its geofence, in one transaction,
  /// unless a message with its notification_id is stored already. True when written, false when
  /// the id was stored already; nothing when the write failed (and then nothing was written).
  std::optional<bool> saveNewTriggerMessage(const KelvaneNotification& message, const KLLocationEventTrigger* geofence);
  std::vector<KelvaneNotification> getNotifications();
  std::vector<KelvaneNotification> getNotificationsWithTriggerType(const std::optional<std::string>& triggerType);
  std::vector<KelvaneNotification> getNotificationsWithPredicate(const StorePredicate& predicate);
  /// The same messages newest deliver_at first; among equal dates the latest stored first,
  /// messages without deliver_at last (the inbox's order, sorted by the store).
  std::vector<KelvaneNotification> getNotificationsNewestFirstWithPredicate(const StorePredicate& predicate);
  /// The same messages handed to `each` one at a time as they are read, so that no list of
  /// them is held meanwhile. `begin` is called first with the number of messages about to come
  /// (again, should a damaged file make the store start over on a new one). Called under the
  /// store's lock: neither may call the store. False when the fetch failed.
  bool forEachNotificationNewestFirstWithPredicate(const StorePredicate& predicate,
                                                   const std::function<void(std::size_t expected)>& begin,
                                                   const std::function<void(KelvaneNotification&&)>& each);
  /// The number of stored messages matching `predicate`, without reading them.
  std::size_t countNotificationsWithPredicate(const StorePredicate& predicate);
  std::optional<KelvaneNotification> getNotificationWithIdentifier(const std::optional<std::string>& id);
  std::optional<KelvaneNotification> getNotificationWithTriggerTag(const std::optional<std::string>& tag);
  TriggerHints triggerHints(const std::string& tag);
  void deleteAllNotifications();
  void deleteNotificationsBeforeDate(Date date);
  void deleteNotificationsWithIdentifier(const std::optional<std::string>& id);
  void updateNotificationTriggeredAtWithIdentifier(const std::optional<std::string>& id);
  void updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id);
  /// Stores `isRead` as the first such message's read state (the inbox value's setIs_read).
  void updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id, bool isRead);

  // Geofence triggers ("KLLocationEventTrigger").
  void saveLocationEventTrigger(const KLLocationEventTrigger& trigger);
  std::vector<KLLocationEventTrigger> getLocationEventTriggers();
  std::vector<KLLocationEventTrigger> getLocationEventTriggersWithIdentifier(const std::optional<std::string>& id);
  std::vector<KLLocationEventTrigger> getLocationEventTriggersExpiredBeforeDate(Date date);
  std::optional<KLLocationEventTrigger> getLocationEventTriggerWithIdentifier(const std::optional<std::string>& id);
  void deleteLocationEventTriggersWithIdentifier(const std::optional<std::string>& id);
  void deleteLocationEventTriggersExpiredBeforeDate(Date date);
  /// Latitudes and longitudes in degrees, bounds included.
  struct CentreBox {
    double minLatitude, maxLatitude, minLongitude, maxLongitude;
  };
  /// An entry of the index of geofence centres: the trigger's row id and its centre in single
  /// precision (within 2e-5 degrees of the centre the SDK reads from the row).
  struct IndexedCentre {
    std::int64_t rowId;
    double latitude, longitude;
  };
  /// The index entries of the geofence triggers whose centre (as the SDK reads it, on the earth)
  /// lies in one of the boxes, each once, in row id order, read from the index alone. Nothing
  /// when the store keeps no such index or could not read it.
  std::optional<std::vector<IndexedCentre>> getLocationEventTriggerCentresInBoxes(const std::vector<CentreBox>& boxes);
  /// The geofence triggers with these row ids that are still stored, in row id order.
  std::vector<KLLocationEventTrigger> getLocationEventTriggersWithRowIds(std::vector<std::int64_t> rowIds);

  // Messages acted on lately ("KelvaneRecentMessage"): the latest kRecentMessageIds ids, by kind.
  static constexpr std::size_t kRecentMessageIds = 8192;
  /// Whether a message of `kind` with this id was acted on lately (false when the store is off).
  bool isRecentMessage(const std::string& kind, const std::string& id);
  /// The same question for several messages (kind, id) in one read: the answers in order (all
  /// false when the store is off).
  std::vector<bool> areRecentMessages(const std::vector<std::pair<std::string, std::string>>& messages);
  /// Every message remembered as acted on lately, (kind, id), oldest first: nothing when the
  /// store is off or could not be read.
  std::optional<std::vector<std::pair<std::string, std::string>>> recentMessages();
  /// Remembers that these messages of `kind` were acted on, in one transaction, forgetting the
  /// oldest beyond the latest kRecentMessageIds. False when they could not be written.
  bool rememberRecentMessages(const std::string& kind, const std::vector<std::string>& ids);

  // Messages set aside ("KelvaneSetAsideMessage"): deliveries that could never be kept as messages.
  /// Keeps `body` as it arrived, with why it was set aside. False when it could not be written.
  bool setMessageAside(const std::string& body, const std::string& reason);
  /// The bodies set aside, oldest first.
  std::vector<std::string> getMessagesSetAside();

  /// Commits pending changes, if any (every operation above already commits its own).
  void saveContext();
  /// Whether the store file is open.
  bool isAvailable();

  KelvaneStoreController(const KelvaneStoreController&) = delete;
  KelvaneStoreController& operator=(const KelvaneStoreController&) = delete;

 private:
  std::optional<std::size_t> saveNew(const std::vector<KelvaneNotification>& notifications,
                                     const std::string* rememberKind);
  KelvaneStoreController();
  ~KelvaneStoreController();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
