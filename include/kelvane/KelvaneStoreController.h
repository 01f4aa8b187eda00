#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/Types.h"

namespace kelvane {

class KelvaneTag;
class KelvaneNotification;
class KLLocationEventTrigger;

/// One attribute value of a stored row. std::monostate is a null (absent) value.
using StoreValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, Date>;

namespace detail {
struct EntityModel;
}

/// One row of a store entity; attributes are read and written by name. A row handed out by
/// the store carries its row id; a row made by a record's store write has none until saved.
class KELVANE_API StoredObject {
 public:
  StoredObject() = default;
  explicit StoredObject(std::string entity, std::int64_t rowId = 0);

  const std::string& entity() const;
  std::int64_t rowId() const { return rowId_; }
  void setRowId(std::int64_t id) { rowId_ = id; }

  /// The attribute's value; std::monostate when null or unknown.
  StoreValue valueForKey(const std::string& attribute) const;
  void setValueForKey(StoreValue value, const std::string& attribute);

  // Typed reads: nothing when null or of another type (numbers convert between each other).
  std::optional<std::string> stringForKey(const std::string& attribute) const;
  std::optional<double> numberForKey(const std::string& attribute) const;
  std::optional<bool> boolForKey(const std::string& attribute) const;
  std::optional<Date> dateForKey(const std::string& attribute) const;

  /// A to-one relationship ("trigger_geo_fence"): the related row, or nothing.
  std::shared_ptr<StoredObject> relationshipForKey(const std::string& name) const;
  void setRelationshipForKey(std::shared_ptr<StoredObject> row, const std::string& name);
  const std::map<std::string, std::shared_ptr<StoredObject>>& relationships() const { return relations_; }

 private:
  friend class KelvaneStoreController;
  const StoreValue* find(const std::string& attribute) const;

  std::string entity_;  // when not one of the store's entities
  std::int64_t rowId_ = 0;
  // The attributes of a store entity sit at their place in the entity (no lookup structure
  // per row: listing an inbox reads tens of thousands of rows); others by name.
  const detail::EntityModel* model_ = nullptr;
  std::vector<StoreValue> slots_;
  std::map<std::string, StoreValue> others_;
  std::map<std::string, std::shared_ptr<StoredObject>> relations_;
};

/// What a record's store write inserts into: rows added here are written by the next save.
class KELVANE_API StoreContext {
 public:
  /// A new pending row of `entity`, owned by the context until the save.
  std::shared_ptr<StoredObject> insertNewObject(const std::string& entity);
  const std::vector<std::shared_ptr<StoredObject>>& inserted() const { return inserted_; }
  void clear() { inserted_.clear(); }

 private:
  std::vector<std::shared_ptr<StoredObject>> inserted_;
};

/// A query on one attribute, as the store's operations and the inbox use them.
/// Equality with nothing matches null values; less-than never matches a null date.
struct KELVANE_API StorePredicate {
  enum class Op { Equal, LessThan };
  struct Term {
    std::string attribute;
    Op op = Op::Equal;
    StoreValue value;
  };
  std::vector<Term> anyOf;  // OR of the terms; empty matches every row

  static StorePredicate equal(std::string attribute, StoreValue value);
  static StorePredicate lessThan(std::string attribute, Date date);
  StorePredicate orEqual(std::string attribute, StoreValue value) const;
};

/// The SDK's one persistent store, "kelvanesdk.sqlite" (0600) in the documents directory.
/// Every operation is synchronous and safe from any thread. When the store cannot be opened,
/// operations do nothing and fetches are empty; it is tried again on a later use, 1 s after
/// the failure, then 2, 4 ... up to 60 s, and the latest 1000 tags saved meanwhile are
/// written when it opens. A file that turns out damaged (on opening or on any operation) is
/// moved aside, kept, and replaced by a new store holding the rows that could still be read.
class KELVANE_API KelvaneStoreController {
 public:
  static KelvaneStoreController& sharedInstance();

  // Tag queue ("KelvaneTag"): raw rows.
  void saveTag(const KelvaneTag& tag);
  /// Saves `tag` and, in the same transaction, deletes the tags updated before the date: the
  /// enqueue and its expiry pass with one commit.
  void saveTag(const KelvaneTag& tag, Date deleteTagsUpdatedBefore);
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
  std::vector<KelvaneNotification> getNotifications();
  std::vector<KelvaneNotification> getNotificationsWithTriggerType(const std::optional<std::string>& triggerType);
  std::vector<KelvaneNotification> getNotificationsWithPredicate(const StorePredicate& predicate);
  /// The same messages newest deliver_at first; among equal dates the latest stored first,
  /// messages without deliver_at last (the inbox's order, sorted by the store).
  std::vector<KelvaneNotification> getNotificationsNewestFirstWithPredicate(const StorePredicate& predicate);
  /// The number of stored messages matching `predicate`, without reading them.
  std::size_t countNotificationsWithPredicate(const StorePredicate& predicate);
  std::optional<KelvaneNotification> getNotificationWithIdentifier(const std::optional<std::string>& id);
  std::optional<KelvaneNotification> getNotificationWithTriggerTag(const std::optional<std::string>& tag);
  void deleteAllNotifications();
  void deleteNotificationsBeforeDate(Date date);
  void deleteNotificationsWithIdentifier(const std::optional<std::string>& id);
  void updateNotificationTriggeredAtWithIdentifier(const std::optional<std::string>& id);
  void updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id);

  // Geofence triggers ("KLLocationEventTrigger").
  void saveLocationEventTrigger(const KLLocationEventTrigger& trigger);
  std::vector<KLLocationEventTrigger> getLocationEventTriggers();
  std::vector<KLLocationEventTrigger> getLocationEventTriggersWithIdentifier(const std::optional<std::string>& id);
  std::vector<KLLocationEventTrigger> getLocationEventTriggersExpiredBeforeDate(Date date);
  std::optional<KLLocationEventTrigger> getLocationEventTriggerWithIdentifier(const std::optional<std::string>& id);
  void deleteLocationEventTriggersWithIdentifier(const std::optional<std::string>& id);
  void deleteLocationEventTriggersExpiredBeforeDate(Date date);

  /// Commits pending changes, if any (every operation above already commits its own).
  void saveContext();
  /// Whether the store file is open.
  bool isAvailable();

  KelvaneStoreController(const KelvaneStoreController&) = delete;
  KelvaneStoreController& operator=(const KelvaneStoreController&) = delete;

 private:
  KelvaneStoreController();
  ~KelvaneStoreController();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane
