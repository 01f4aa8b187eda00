/*
 * Keeps the app's tags, messages, geofence triggers, recently seen message ids and set-aside
 * messages in a SQLite store reached through one process-wide controller. Each public method runs
 * its work in a lambda passed to impl_->withStore, which hands over a vector for log lines. As the
 * inline comments note, that lambda may run again on a new store after a damaged file, so every
 * lambda resets its output before doing anything. Writes go through transactionLocked,
 * saveContextRows or deleteWhere, and a failure becomes a line built by saveFailedLine or
 * deleteFailedLine. Reads report failure as an empty result, false, zero or nullopt, depending on
 * the method.
 */
#include "store/StoreInternal.h"

#include "platform/Log.h"

namespace kelvane {

namespace detail::store {

// Writes each line in order through platform::logLine; an empty vector writes nothing.
void log(const std::vector<std::string>& lines) {
  for (const auto& line : lines) platform::logLine(line);
}

// The line is the fixed prefix, the error's description and the failure's message, joined by
// single spaces.
std::string saveFailedLine(const Failure& f) { return "Can't Save! " + f.error().description() + " " + f.message; }
std::string deleteFailedLine(const Failure& f) { return "Can't Delete! " + f.error().description() + " " + f.message; }

}  // namespace detail::store

namespace {

// The inbox's order: newest deliver_at first, the latest stored first among equals, undated last.
// (A deliver_at that is not a number reads as none.)
constexpr const char* kNewestFirst = "typeof(e.deliver_at) NOT IN ('integer', 'real'), e.deliver_at DESC, e.rowid DESC";
// Accepted tag rows deleted per transaction.
constexpr std::size_t kDeleteChunkRows = 500;

}  // namespace

// --- the controller ----------------------------------------------------------------------

namespace {

// Moves out the first record, or gives nullopt when the fetch found none. Callers fetch with a
// limit of 1, so at most one record is built.
template <typename Record>
std::optional<Record> firstOf(std::vector<Record>&& records) {
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// Every lookup by id, tag or trigger type converts its optional argument through this one helper,
// so they all compare the same way.
StoreValue idValue(const std::optional<std::string>& id) { return detail::storeValue(id); }

}  // namespace

// impl_ owns the database state for the life of the controller.
KelvaneStoreController::KelvaneStoreController() : impl_(std::make_unique<Impl>()) {}
KelvaneStoreController::~KelvaneStoreController() = default;

// A function-local static is initialised once even when several threads call at the same time.
KelvaneStoreController& KelvaneStoreController::sharedInstance() {
  // Never destroyed: other threads may still use the store while the process exits.
  static KelvaneStoreController* instance = new KelvaneStoreController();
  return *instance;
}

bool KelvaneStoreController::isAvailable() { return impl_->ready(); }

void KelvaneStoreController::saveContext() {
  // Every operation commits its own transaction: there is never anything pending.
  impl_->ready();
}

// --- tags --------------------------------------------------------------------------------

void KelvaneStoreController::saveTag(const KelvaneTag& tag) {
  // Builds the tag's rows in a fresh context and hands them over in one call. The flag is true for
  // every tag save and false for every message and geofence trigger save.
  StoreContext context;
  tag.createManagedObjectWithContext(context);
  impl_->saveContextRows(std::move(context), true);
}

void KelvaneStoreController::saveTag(const KelvaneTag& tag, Date deleteTagsUpdatedBefore) {
  StoreContext context;
  tag.createManagedObjectWithContext(context);
  // The same call also removes tags whose updated_at is earlier than the given date.
  impl_->saveContextRows(std::move(context), true, StorePredicate::lessThan("updated_at", deleteTagsUpdatedBefore));
}

KelvaneStoreController::TriggerHints KelvaneStoreController::saveTag(const KelvaneTag& tag,
                                                                     Date deleteTagsUpdatedBefore,
                                                                     const std::string& hintsFor) {
  StoreContext context;
  tag.createManagedObjectWithContext(context);
  TriggerHints hints;
  // The callback runs inside saveContextRows after the rows are handed over. If it never runs, a
  // default-constructed TriggerHints is returned.
  impl_->saveContextRows(std::move(context), true, StorePredicate::lessThan("updated_at", deleteTagsUpdatedBefore),
                         [&] { hints = impl_->triggerHintsLocked(hintsFor); });
  return hints;
}

std::vector<StoredObject> KelvaneStoreController::getTags() {
  // Oldest updated_at first; rowid breaks ties between equal timestamps.
  return impl_->fetch(detail::kTagEntity, {}, "e.updated_at ASC, e.rowid");
}

std::vector<StoredObject> KelvaneStoreController::getTags(std::size_t limit) {
  // The limit is capped at 2^30 so the cast to int cannot overflow. For example, SIZE_MAX becomes
  // 1073741824.
  return impl_->fetch(detail::kTagEntity, {}, "e.updated_at ASC, e.rowid",
                      static_cast<int>(std::min<std::size_t>(limit, 1u << 30)));
}

std::vector<StoredObject> KelvaneStoreController::getTagsWithOperation(const std::string& operation,
                                                                       std::size_t limit) {
  return impl_->fetch(detail::kTagEntity, StorePredicate::equal("operation", operation), "e.updated_at ASC, e.rowid",
                      static_cast<int>(std::min<std::size_t>(limit, 1u << 30)));
}

std::vector<StoredObject> KelvaneStoreController::getTagsWithOperation(const std::string& operation) {
  // Passes no order and no limit, unlike the limited overload above.
  return impl_->fetch(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

// Returns true only when every row was walked and no step failed. An empty list returns true
// without touching the store.
bool KelvaneStoreController::deleteTags(const std::vector<StoredObject>& rows) {
  if (rows.empty()) return true;
  std::size_t next = 0;
  bool stopped = false;
  // The rows go in order, a chunk per transaction: one commit per row held the lock for
  // seconds on a large batch, one transaction for all of it would too. Between chunks the
  // lock is free, so another thread's enqueue waits for one chunk at most.
  while (next < rows.size() && !stopped) {
    // The chunk's start is kept so that a rerun on a new store starts the same chunk again.
    const std::size_t chunkStart = next;
    const bool open = impl_->withStore([&](std::vector<std::string>& lines) {
      next = chunkStart;  // a chunk that met a damaged file runs again on the new store
      stopped = false;
      // The tag entity's summary is forgotten before any of its rows change.
      impl_->forgetSummaryLocked(*detail::entityModel(detail::kTagEntity));
      // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, before any
      // row of the chunk is touched.
      Failure failure = impl_->runLocked("BEGIN IMMEDIATE");
      if (failure) {
        lines.push_back(deleteFailedLine(failure));
        stopped = true;
        return;
      }
      {
        auto s = impl_->statement("DELETE FROM KelvaneTag WHERE rowid = ?", failure);
        // Only rows actually deleted count toward kDeleteChunkRows. Rows of another entity or with
        // rowid 0 move next forward without counting. For example, 1,200 valid rows run as chunks
        // of 500, 500 and 200.
        for (std::size_t inChunk = 0; s && next < rows.size() && inChunk < kDeleteChunkRows; ++next) {
          const auto& row = rows[next];
          if (row.entity() != detail::kTagEntity || row.rowId() == 0) continue;
          ++inChunk;
          s->reset();
          if (!s->bind(1, row.rowId()) || s.step() != SQLITE_DONE) {
            // The break skips ++next, so next still points at the row that failed.
            failure = impl_->db.lastFailure();
            break;
          }
        }
      }
      if (failure) {
        // The first failure stops the walk; the rows before it stay deleted (a failure that
        // ended the transaction, such as a full disk, took the chunk's rows back with it).
        lines.push_back(deleteFailedLine(failure));
        stopped = true;
        // A nonzero autocommit means the failure already ended the transaction, so there is
        // nothing left to commit.
        if (sqlite3_get_autocommit(impl_->db.handle())) return;
      }
      // Otherwise the rows deleted before the failure are committed. If COMMIT fails, the chunk is
      // rolled back, and a second failure line is written only when no earlier one was.
      if (Failure f = impl_->runLocked("COMMIT")) {
        impl_->db.exec("ROLLBACK");
        if (!stopped) lines.push_back(deleteFailedLine(f));
        stopped = true;
      }
    });
    // false here means withStore did not run the work, which this method reports as failure.
    if (!open) return false;
    // A mutex is not fair: without a pause the next chunk would often take the lock again
    // before a waiting thread wakes up.
    if (next < rows.size()) std::this_thread::yield();
  }
  // Both conditions are needed: stopped catches a failed chunk, and next catches a walk that did
  // not reach the end.
  return !stopped && next >= rows.size();
}

// An empty predicate matches every tag row.
void KelvaneStoreController::deleteAllTags() { impl_->deleteWhere(detail::kTagEntity, {}); }

void KelvaneStoreController::deleteTagsWithOperation(const std::string& operation) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

void KelvaneStoreController::deleteTagsUpdatedBeforeDate(Date date) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::lessThan("updated_at", date));
}

// EXISTS stops at the first row it finds. Any store failure leaves the answer false.
bool KelvaneStoreController::hasTags() {
  bool any = false;
  impl_->withStore([&](std::vector<std::string>&) {
    Failure failure;
    auto s = impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneTag)", failure);
    any = s && s.step() == SQLITE_ROW && s->columnInt(0) != 0;
  });
  return any;
}

// --- messages ----------------------------------------------------------------------------

void KelvaneStoreController::saveNotification(const KelvaneNotification& notification) {
  StoreContext context;
  notification.createManagedObjectWithContext(context);
  impl_->saveContextRows(std::move(context), false);
}

std::optional<std::size_t> KelvaneStoreController::saveNewNotifications(
    const std::vector<KelvaneNotification>& notifications) {
  return saveNew(notifications, nullptr);
}

std::optional<std::size_t> KelvaneStoreController::saveNewNotifications(
    const std::vector<KelvaneNotification>& notifications, const std::string& rememberKind) {
  return saveNew(notifications, &rememberKind);
}

// Returns how many messages were inserted, possibly 0. It returns nullopt when the transaction
// failed or the work never ran. An empty list returns 0 without opening the store.
std::optional<std::size_t> KelvaneStoreController::saveNew(const std::vector<KelvaneNotification>& notifications,
                                                           const std::string* rememberKind) {
  std::optional<std::size_t> result;
  if (notifications.empty()) return std::size_t{0};
  impl_->withStore([&](std::vector<std::string>& lines) {
    result.reset();  // a run that met a damaged file runs again on the new store
    std::size_t written = 0;
    Failure f = impl_->transactionLocked([&] {
      // Reset so that each run of the transaction body counts from zero.
      written = 0;
      Failure failure;
      auto exists =
          impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneNotification WHERE notification_id = ?)", failure);
      if (!exists) return failure;
      // One prepared insert for the group; a message with a geofence goes the generic way.
      const EntityModel& entity = *detail::entityModel(detail::kNotificationEntity);
      auto insert = impl_->statement(Impl::insertSql(entity), failure);
      if (!insert) return failure;
      impl_->forgetSummaryLocked(entity);
      // Ids already met in this batch are skipped. For example, [A, A, B] with nothing stored
      // writes 2. Messages without an id are always inserted.
      std::unordered_set<std::string> ids;
      for (const auto& n : notifications) {
        if (const auto& id = n.notification_id()) {
          if (!ids.insert(*id).second) continue;
          exists->reset();
          // The lookup runs inside the same transaction as the inserts, so rows written earlier in
          // this batch would be seen too.
          if (!exists->bind(1, StoreValue(*id)) || exists.step() != SQLITE_ROW) return impl_->db.lastFailure();
          const bool stored = exists->columnInt(0) != 0;
          exists->reset();
          if (stored) continue;
        }
        // canInsertDirectly chooses the prepared insert. Any other message is built into its own
        // context and inserted the generic way.
        if (Impl::canInsertDirectly(n)) {
          if (Failure g = impl_->insertNotificationLocked(insert, n)) return g;
        } else {
          StoreContext context;
          n.createManagedObjectWithContext(context);
          if (Failure g = impl_->insertContextLocked(context)) return g;
        }
        ++written;
      }
      impl_->forgetSummaryLocked(entity);
      // Without a kind, the save ends here. With one, every id in the input is remembered,
      // including duplicates and messages that were already stored, and a failure there fails the
      // whole transaction.
      if (!rememberKind) return Failure{};
      std::vector<std::string> listed;
      for (const auto& n : notifications)
        if (n.notification_id()) listed.push_back(*n.notification_id());
      return impl_->rememberRecentLocked(*rememberKind, listed);
    });
    // A failure writes a log line and leaves the result as nullopt; success reports the count,
    // even zero.
    if (f) {
      lines.push_back(saveFailedLine(f));
    } else {
      result = written;
    }
  });
  return result;
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotifications() {
  // An empty predicate returns every stored message in the store's default order.
  return getNotificationsWithPredicate({});
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotificationsWithTriggerType(
    const std::optional<std::string>& triggerType) {
  return getNotificationsWithPredicate(StorePredicate::equal("trigger_type", idValue(triggerType)));
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotificationsWithPredicate(
    const StorePredicate& predicate) {
  return impl_->fetchRecords<KelvaneNotification>(detail::kNotificationEntity, predicate);
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotificationsNewestFirstWithPredicate(
    const StorePredicate& predicate) {
  // Uses the kNewestFirst order defined above.
  return impl_->fetchRecords<KelvaneNotification>(detail::kNotificationEntity, predicate, kNewestFirst);
}

// Counts the matches first and passes the count to begin as a size hint. If the where clause or
// the count fails, begin gets 0 and the fetch still runs. On a rerun after a damaged file, begin
// is called again, so callers must reset their collection there.
bool KelvaneStoreController::forEachNotificationNewestFirstWithPredicate(
    const StorePredicate& predicate, const std::function<void(std::size_t)>& begin,
    const std::function<void(KelvaneNotification&&)>& each) {
  bool ok = false;
  impl_->withStore([&](std::vector<std::string>&) {
    const EntityModel& entity = *detail::entityModel(detail::kNotificationEntity);
    std::size_t expected = 0;
    std::vector<StoreValue> binds;
    if (auto where = Impl::whereClause(entity, predicate, "e", binds)) {
      Failure failure;
      auto s = impl_->statement("SELECT COUNT(*) FROM KelvaneNotification e" + *where, failure);
      if (s && Impl::bindAll(*s.statement, binds) && s.step() == SQLITE_ROW)
        expected = static_cast<std::size_t>(s->columnInt(0));
    }
    begin(expected);
    ok = impl_->fetchEachLocked(entity, predicate, kNewestFirst, -1, [&](const StoredObject& row) {
      // Rows that do not convert to a record are skipped without a log line.
      if (auto r = KelvaneNotification::configurationFromManagedObject(&row)) each(std::move(*r));
    });
  });
  return ok;
}

// Any failure returns 0, which cannot be told apart from no matches.
std::size_t KelvaneStoreController::countNotificationsWithPredicate(const StorePredicate& predicate) {
  std::size_t count = 0;
  impl_->withStore([&](std::vector<std::string>&) {
    std::vector<StoreValue> binds;
    auto where = Impl::whereClause(*detail::entityModel(detail::kNotificationEntity), predicate, "e", binds);
    if (!where) return;
    Failure failure;
    auto s = impl_->statement("SELECT COUNT(*) FROM KelvaneNotification e" + *where, failure);
    if (!s || !Impl::bindAll(*s.statement, binds) || s.step() != SQLITE_ROW) return;
    count = static_cast<std::size_t>(s->columnInt(0));
  });
  return count;
}

std::optional<KelvaneNotification> KelvaneStoreController::getNotificationWithIdentifier(
    const std::optional<std::string>& id) {
  // Limit 1 with no order: if several rows share the id, the first one in the store's default
  // order is returned.
  return firstOf<KelvaneNotification>(impl_->fetchRecords<KelvaneNotification>(
      detail::kNotificationEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

std::optional<KelvaneNotification> KelvaneStoreController::getNotificationWithTriggerTag(
    const std::optional<std::string>& tag) {
  return firstOf<KelvaneNotification>(impl_->fetchRecords<KelvaneNotification>(
      detail::kNotificationEntity, StorePredicate::equal("trigger_tag", idValue(tag)), {}, 1));
}

// The hints are computed inside withStore, so the store is held for the lookup.
KelvaneStoreController::TriggerHints KelvaneStoreController::triggerHints(const std::string& tag) {
  TriggerHints hints;
  impl_->withStore([&](std::vector<std::string>&) { hints = impl_->triggerHintsLocked(tag); });
  return hints;
}

void KelvaneStoreController::deleteAllNotifications() { impl_->deleteWhere(detail::kNotificationEntity, {}); }

void KelvaneStoreController::deleteNotificationsBeforeDate(Date date) {
  // Filters on expires_at, not on deliver_at.
  impl_->deleteWhere(detail::kNotificationEntity, StorePredicate::lessThan("expires_at", date));
}

void KelvaneStoreController::deleteNotificationsWithIdentifier(const std::optional<std::string>& id) {
  impl_->deleteWhere(detail::kNotificationEntity, StorePredicate::equal("notification_id", idValue(id)));
}

void KelvaneStoreController::updateNotificationTriggeredAtWithIdentifier(const std::optional<std::string>& id) {
  // The time is read from the platform clock before the store is opened.
  const Date now = platform::Platform::current().clock->now();
  impl_->updateFirstNotification(id, "triggered_at", now);
}

// The one-argument overload always marks the message read.
void KelvaneStoreController::updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id) {
  updateNotificationIsReadWithIdentifier(id, true);
}

void KelvaneStoreController::updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id, bool isRead) {
  // updateFirstNotification is given the id, the column name and the new value.
  impl_->updateFirstNotification(id, "is_read", isRead);
}

// --- geofence triggers -------------------------------------------------------------------

void KelvaneStoreController::saveLocationEventTrigger(const KLLocationEventTrigger& trigger) {
  StoreContext context;
  trigger.createManagedObjectWithContext(context);
  impl_->saveContextRows(std::move(context), false);
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggers() {
  return impl_->fetchRecords<KLLocationEventTrigger>(detail::kLocationTriggerEntity, {});
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggersWithIdentifier(
    const std::optional<std::string>& id) {
  return impl_->fetchRecords<KLLocationEventTrigger>(detail::kLocationTriggerEntity,
                                                     StorePredicate::equal("notification_id", idValue(id)));
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggersExpiredBeforeDate(Date date) {
  // Matches triggers whose expires_at is strictly earlier than the date.
  return impl_->fetchRecords<KLLocationEventTrigger>(detail::kLocationTriggerEntity,
                                                     StorePredicate::lessThan("expires_at", date));
}

std::optional<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggerWithIdentifier(
    const std::optional<std::string>& id) {
  return firstOf<KLLocationEventTrigger>(impl_->fetchRecords<KLLocationEventTrigger>(
      detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

void KelvaneStoreController::deleteLocationEventTriggersWithIdentifier(const std::optional<std::string>& id) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)));
}

void KelvaneStoreController::deleteLocationEventTriggersExpiredBeforeDate(Date date) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::lessThan("expires_at", date));
}

std::optional<std::vector<KelvaneStoreController::IndexedCentre>>
KelvaneStoreController::getLocationEventTriggerCentresInBoxes(const std::vector<CentreBox>& boxes) {
  // Returns nullopt on any failure, and an empty vector when no centre overlaps any box.
  std::optional<std::vector<IndexedCentre>> out;
  impl_->withStore([&](std::vector<std::string>&) {
    out.reset();
    Failure failure;
    // Two boxes overlap when each one's max reaches the other's min on both axes. For example, a
    // centre spanning latitude 10–12 matches a box spanning 11–20.
    auto s = impl_->statement(
        "SELECT id, min_latitude, max_latitude, min_longitude, max_longitude FROM KLLocationEventTriggerCentre "
        "WHERE max_latitude >= ?1 AND min_latitude <= ?2 AND max_longitude >= ?3 AND min_longitude <= ?4",
        failure);
    if (!s) return;
    std::vector<IndexedCentre> found;
    for (const auto& box : boxes) {
      if (!s->bind(1, StoreValue(box.minLatitude)) || !s->bind(2, StoreValue(box.maxLatitude)) ||
          !s->bind(3, StoreValue(box.minLongitude)) || !s->bind(4, StoreValue(box.maxLongitude)))
        return;
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        // The centre point is the midpoint of the stored bounds; for example, min 10 and max 12
        // give 11.
        found.push_back(IndexedCentre{s->columnInt(0), (s->columnDouble(1) + s->columnDouble(2)) / 2,
                                      (s->columnDouble(3) + s->columnDouble(4)) / 2});
      }
      s->reset();
      if (rc != SQLITE_DONE) return;
    }
    // A centre found by several boxes appears once, and the result is sorted by rowId.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.rowId < b.rowId; });
    found.erase(
        std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.rowId == b.rowId; }),
        found.end());
    out = std::move(found);
  });
  return out;
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggersWithRowIds(
    std::vector<std::int64_t> rowIds) {
  // Sorting and removing duplicates means each trigger is read at most once and the output follows
  // ascending rowid.
  std::sort(rowIds.begin(), rowIds.end());
  rowIds.erase(std::unique(rowIds.begin(), rowIds.end()), rowIds.end());
  std::vector<KLLocationEventTrigger> out;
  impl_->withStore([&](std::vector<std::string>&) {
    out.clear();
    const EntityModel& entity = *detail::entityModel(detail::kLocationTriggerEntity);
    // Built once per process from the entity model and reused on later calls.
    static const std::string sql =
        "SELECT " + Impl::columnList(entity, "t") + " FROM \"" + entity.name + "\" t WHERE t.rowid = ?";
    Failure failure;
    auto s = impl_->statement(sql, failure);
    if (!s) return;
    StoredObject row;
    for (const auto id : rowIds) {
      if (!s->bind(1, StoreValue(id))) return;
      const int rc = s.step();
      // An id with no row is skipped. Any other step result clears the output and stops.
      if (rc == SQLITE_ROW) {
        Impl::readRowInto(row, *s.statement, entity, 0);
        if (auto r = KLLocationEventTrigger::configurationFromManagedObject(&row)) out.push_back(std::move(*r));
      }
      s->reset();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        out.clear();
        return;
      }
    }
  });
  return out;
}

// --- messages acted on lately, messages set aside -----------------------------------------

std::optional<bool> KelvaneStoreController::saveNewTriggerMessage(const KelvaneNotification& message,
                                                                  const KLLocationEventTrigger* geofence) {
  // Returns true when the message was inserted and false when one with the same notification_id is
  // already stored. It returns nullopt on failure. A message without an id is always inserted.
  std::optional<bool> result;
  impl_->withStore([&](std::vector<std::string>& lines) {
    result.reset();  // a run that met a damaged file runs again on the new store
    bool written = false;
    Failure f = impl_->transactionLocked([&] {
      written = false;
      if (const auto& id = message.notification_id()) {
        Failure failure;
        auto exists =
            impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneNotification WHERE notification_id = ?)", failure);
        if (!exists) return failure;
        if (!exists->bind(1, StoreValue(*id)) || exists.step() != SQLITE_ROW) return impl_->db.lastFailure();
        if (exists->columnInt(0) != 0) return Failure{};
      }
      StoreContext context;
      message.createManagedObjectWithContext(context);
      // The geofence goes into the same context, so one insertContextLocked call writes both rows
      // in one transaction.
      if (geofence) geofence->createManagedObjectWithContext(context);
      if (Failure g = impl_->insertContextLocked(context)) return g;
      written = true;
      return Failure{};
    });
    if (f) {
      lines.push_back(saveFailedLine(f));
    } else {
      result = written;
    }
  });
  return result;
}

// Any failure reads as not seen.
bool KelvaneStoreController::isRecentMessage(const std::string& kind, const std::string& id) {
  bool seen = false;
  impl_->withStore([&](std::vector<std::string>&) {
    Failure failure;
    auto s = impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneRecentMessage WHERE kind = ? AND message_id = ?)",
                              failure);
    seen = s && s->bind(1, StoreValue(kind)) && s->bind(2, StoreValue(id)) && s.step() == SQLITE_ROW &&
           s->columnInt(0) != 0;
  });
  return seen;
}

std::vector<bool> KelvaneStoreController::areRecentMessages(
    const std::vector<std::pair<std::string, std::string>>& messages) {
  // One answer per pair, in input order. A pair whose lookup fails reads as false.
  std::vector<bool> seen(messages.size(), false);
  if (messages.empty()) return seen;
  impl_->withStore([&](std::vector<std::string>&) {
    std::fill(seen.begin(), seen.end(), false);
    // One read transaction for all of them: each statement would otherwise take and release
    // the file's read lock on its own.
    const bool began = !impl_->runLocked("BEGIN");
    {
      Failure failure;
      auto s = impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneRecentMessage WHERE kind = ? AND message_id = ?)",
                                failure);
      for (std::size_t i = 0; s && i < messages.size(); ++i) {
        s->reset();
        seen[i] = s->bind(1, StoreValue(messages[i].first)) && s->bind(2, StoreValue(messages[i].second)) &&
                  s.step() == SQLITE_ROW && s->columnInt(0) != 0;
      }
    }
    // runLocked returns a truthy Failure when COMMIT fails; that case is followed by a ROLLBACK.
    if (began && impl_->runLocked("COMMIT")) impl_->db.exec("ROLLBACK");
  });
  return seen;
}

// Returns nullopt unless every row was read to the end. Rows come in rowid order.
std::optional<std::vector<std::pair<std::string, std::string>>> KelvaneStoreController::recentMessages() {
  std::optional<std::vector<std::pair<std::string, std::string>>> all;
  impl_->withStore([&](std::vector<std::string>&) {
    all.reset();
    Failure failure;
    auto s = impl_->statement("SELECT kind, message_id FROM KelvaneRecentMessage ORDER BY rowid", failure);
    if (!s) return;
    std::vector<std::pair<std::string, std::string>> rows;
    int step = SQLITE_ROW;
    while ((step = s.step()) == SQLITE_ROW) rows.emplace_back(s->columnText(0), s->columnText(1));
    if (step == SQLITE_DONE) all = std::move(rows);
  });
  return all;
}

// Adds each (kind, id) pair and then trims the table to the newest kRecentMessageIds rows. Both
// steps run in the caller's transaction.
Failure KelvaneStoreController::Impl::rememberRecentLocked(const std::string& kind,
                                                           const std::vector<std::string>& ids) {
  Failure failure;
  // OR IGNORE turns a constraint conflict into a skipped row instead of a failed batch.
  auto insert = statement("INSERT OR IGNORE INTO KelvaneRecentMessage (kind, message_id) VALUES (?, ?)", failure);
  if (!insert) return failure;
  for (const auto& id : ids) {
    insert->reset();
    if (!insert->bind(1, StoreValue(kind)) || !insert->bind(2, StoreValue(id)) || insert.step() != SQLITE_DONE)
      return db.lastFailure();
  }
  insert->reset();
  // Row ids grow with every insert: the latest ones are the highest.
  auto trim = statement(
      "DELETE FROM KelvaneRecentMessage WHERE rowid <= (SELECT MAX(rowid) FROM KelvaneRecentMessage) - ?", failure);
  if (!trim) return failure;
  if (!trim->bind(1, StoreValue(static_cast<std::int64_t>(kRecentMessageIds))) || trim.step() != SQLITE_DONE)
    return db.lastFailure();
  return Failure{};
}

// An empty list returns true without opening the store. A failure writes a log line and returns
// false.
bool KelvaneStoreController::rememberRecentMessages(const std::string& kind, const std::vector<std::string>& ids) {
  if (ids.empty()) return true;
  bool ok = false;
  impl_->withStore([&](std::vector<std::string>& lines) {
    Failure f = impl_->transactionLocked([&] { return impl_->rememberRecentLocked(kind, ids); });
    if (f) lines.push_back(saveFailedLine(f));
    ok = !f;
  });
  return ok;
}

bool KelvaneStoreController::setMessageAside(const std::string& body, const std::string& reason) {
  bool ok = false;
  // The timestamp is read before the store is opened, so a rerun stores the same time.
  const Date now = platform::Platform::current().clock->now();
  impl_->withStore([&](std::vector<std::string>& lines) {
    Failure f = impl_->transactionLocked([&] {
      Failure failure;
      auto s =
          impl_->statement("INSERT INTO KelvaneSetAsideMessage (body, reason, set_aside_at) VALUES (?, ?, ?)", failure);
      if (!s) return failure;
      if (!s->bind(1, StoreValue(body)) || !s->bind(2, StoreValue(reason)) || !s->bind(3, StoreValue(now)) ||
          s.step() != SQLITE_DONE)
        return impl_->db.lastFailure();
      return Failure{};
    });
    if (f) lines.push_back(saveFailedLine(f));
    ok = !f;
  });
  return ok;
}

// Bodies come in rowid order. The list ends at the first step that yields no row, and the rows
// read up to then are kept.
std::vector<std::string> KelvaneStoreController::getMessagesSetAside() {
  std::vector<std::string> bodies;
  impl_->withStore([&](std::vector<std::string>&) {
    bodies.clear();
    Failure failure;
    auto s = impl_->statement("SELECT body FROM KelvaneSetAsideMessage ORDER BY rowid", failure);
    if (!s) return;
    while (s.step() == SQLITE_ROW) bodies.push_back(s->columnText(0));
  });
  return bodies;
}

}  // namespace kelvane
