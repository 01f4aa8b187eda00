#pragma once

// What the store controller's files share: the controller's state, the statement cache and the
// helpers every part calls. The API the SDK calls is in KelvaneStoreController.cpp, opening and
// recovery in StoreOpening.cpp, the SQL and the mapping of rows in StoreStatements.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/platform/Platform.h"
#include "model/KelvaneTag.h"
#include "model/RecordValues.h"
#include "model/StoreModel.h"
#include "store/KelvaneStoreController.h"
#include "store/Sqlite.h"
#include "store/StoreSchema.h"

namespace kelvane {

namespace fs = std::filesystem;
using detail::AttributeKind;
using detail::EntityModel;
using detail::sqlite::Failure;
using detail::sqlite::Statement;
using MonotonicTime = std::chrono::steady_clock::time_point;

namespace detail::store {

// Damaged files set aside in one process, at most: a disk that damages every new file too
// is not worth more copies.
inline constexpr int kMaxRecoveries = 3;

void log(const std::vector<std::string>& lines);
std::string saveFailedLine(const Failure& f);
std::string deleteFailedLine(const Failure& f);

// What opening needs from the host: where the file lives and which schema to use.
struct OpenPlan {
  fs::path file;
  std::vector<detail::Migration> migrations;
  std::optional<KLError> problem;  // set when the plan cannot be carried out
};

// Resets a cached statement when the operation is done with it, and notes a damaged file.
struct StatementUse {
  Statement* statement;
  std::optional<Failure>* corruption = nullptr;
  ~StatementUse() {
    if (statement) statement->reset();
  }
  Statement* operator->() const { return statement; }
  explicit operator bool() const { return statement != nullptr; }
  int step() {
    const int rc = statement->step();
    if (corruption && !*corruption && detail::sqlite::isCorruption(rc)) {
      *corruption = Failure{rc, statement->errorMessage()};
    }
    return rc;
  }
};

}  // namespace detail::store

using namespace detail::store;

struct KelvaneStoreController::Impl {
  enum class State { Closed, Open, Failed };

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  State state = State::Closed;
  detail::sqlite::Database db;
  std::unordered_map<std::string, Statement> statements;
  OpenPlan plan;                      // of the last attempt to open
  std::uint64_t attempts = 0;         // attempts to open so far
  int failuresInARow = 0;             // failed attempts since the store was last open
  std::optional<MonotonicTime> retryAt;  // when failed: the next attempt (unset: from the next use on)
  std::string lastLoggedProblem;      // an attempt that fails as the last one did is not logged again
  std::deque<StoreContext> heldTags;  // tags saved while the store was not open, oldest first
  std::size_t droppedTags = 0;        // held tags dropped for newer ones since the last write
  std::optional<Failure> corruption;  // a damaged file met by the running operation
  int recoveries = 0;
  std::int64_t tagRowIdHighWater = 0;  // the largest tag row id handed out or written

  // What the checks run at every enqueue need to know of the rows, kept in memory so that they
  // need no query. Forgotten at every write of this process to the rows concerned, and when
  // another connection has committed to the file (its data_version moved); read again on the
  // next question.
  struct Summary {
    std::int64_t dataVersion = -1;
    bool triggersKnown = false;
    std::unordered_set<std::string> triggerTags;  // the trigger_tag of every stored message
    bool otherTriggerTags = false;                // a trigger_tag stored as something other than text
    std::optional<double> earliestTriggerExpiry;  // messages and geofence triggers, numeric expires_at
    bool oldestTagKnown = false;
    std::optional<double> oldestTagUpdate;  // numeric updated_at of the queued tags
  } summary;

  /// Forgets what `summary` knows when another connection has committed since it was read.
  void checkSummaryLocked();
  /// Reads the trigger part of `summary` when it is not known; false when it cannot be read.
  bool knowTriggersLocked();
  /// Forgets what `summary` knows of the rows of `entity` (a write to them).
  void forgetSummaryLocked(const EntityModel& entity);
  /// Whether a tag updated before `cutoff` (the bound of a less-than on updated_at) may be queued.
  bool mayHaveTagsBeforeLocked(const StorePredicate& expiry);

  // --- opening -----------------------------------------------------------------------

  /// Opens the store on first use, and after a failure on a later use once the back-off has
  /// passed. Host services (the clock, the bundle, the documents folder) are asked outside
  /// the lock.
  bool ready();

  void openLocked(OpenPlan next, MonotonicTime now, std::vector<std::string>& lines);

  /// Opens plan.file; nothing on success, the reason otherwise (the file is then closed).
  std::optional<KLError> openFileLocked();

  /// Closes the connection without checkpointing: a file that failed stays exactly as it was.
  void closeLocked();

  void failLocked(const KLError& problem, std::optional<MonotonicTime> now, std::vector<std::string>& lines);

  void openedLocked(std::vector<std::string>& lines);

  std::optional<int> userVersion(detail::sqlite::Database& d, Failure& failure);

  // Nothing on success; the reason otherwise. Never writes to a file it does not understand:
  // the version is read (which checks that the file is a database) before anything else.
  std::optional<KLError> configureAndMigrate(detail::sqlite::Database& d, const OpenPlan& p);

  // The tables must have every attribute of the model (extra columns are tolerated).
  static std::optional<KLError> checkSchema(detail::sqlite::Database& d);

  // --- tags kept while the store is not open ----------------------------------------

  void holdTagLocked(StoreContext&& context, std::vector<std::string>& lines);

  void writeHeldTagsLocked(std::vector<std::string>& lines);

  // --- a damaged file -----------------------------------------------------------------

  /// Runs `op(lines)` under the lock on the open store; false when the store is not open.
  /// When `op` meets a damaged file, the file is set aside, a new store is started with the
  /// rows that could be read, and `op` runs again on it.
  template <typename Op>
  bool withStore(Op&& op) {
    if (!ready()) return false;
    std::vector<std::string> lines;
    bool open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = state == State::Open;
      if (open) {
        corruption.reset();
        std::vector<std::string> opLines;
        op(opLines);
        if (corruption && recoveries < kMaxRecoveries) {
          const Failure damage = *corruption;
          corruption.reset();
          // What the failed run logged ("malformed") is told by the recovery's own line.
          opLines.clear();
          closeLocked();
          if (auto problem = recoverLocked(damage, lines)) {
            failLocked(*problem, std::nullopt, lines);
          } else {
            openedLocked(lines);
            op(opLines);
          }
        }
        lines.insert(lines.end(), opLines.begin(), opLines.end());
        open = state == State::Open;
      }
    }
    log(lines);
    return open;
  }

  /// Sets the damaged plan.file aside (kept, never deleted) and puts in its place a new store
  /// holding every row that could still be read from it, with its row ids. The connection is
  /// closed. Nothing when the new store is open; the reason otherwise.
  std::optional<KLError> recoverLocked(const Failure& damage, std::vector<std::string>& lines);

  /// Copies into `target` the rows of plan.file that can be read, in one transaction.
  std::optional<KLError> copyReadableRows(detail::sqlite::Database& target, std::map<std::string, std::size_t>& counts);

  /// Copies the readable rows of one entity in row id order. A scan that fails goes on past
  /// the damage: the first row id from which a scan can read again is searched for, first in
  /// growing steps, then by halving the step.
  static std::size_t copyReadableRows(detail::sqlite::Database& source, detail::sqlite::Database& target,
                                      const EntityModel& entity, std::int64_t& maxId);

  // --- statements --------------------------------------------------------------------

  StatementUse statement(const std::string& sql, Failure& failure);

  // "col1, col2, ..." of the entity's stored columns, each prefixed by `alias.`.
  static const std::string& columnList(const EntityModel& entity, const std::string& alias);

  // WHERE clause for `predicate` on `alias`; nothing when it names an unknown attribute.
  static std::optional<std::string> whereClause(const EntityModel& entity, const StorePredicate& predicate,
                                                const std::string& alias, std::vector<StoreValue>& binds);

  static bool bindAll(Statement& s, const std::vector<StoreValue>& binds, int first = 1);

  // Reads the entity's columns starting at `column` into a row.
  /// Reads the entity's columns starting at `column` into `row`, reusing what it holds (the
  /// text buffers of the row before).
  static void readRowInto(StoredObject& row, const Statement& s, const EntityModel& entity, int column);

  /// Calls `each(row)` for the rows of `entity` matching `predicate`, with their to-one
  /// relationships, in `orderBy` order (row id order when empty); `row` is reused from one
  /// call to the next. False when the fetch failed.
  template <typename Each>
  bool fetchEachLocked(const EntityModel& entity, const StorePredicate& predicate, const std::string& orderBy,
                       int limit, Each&& each) {
    std::vector<StoreValue> binds;
    auto where = whereClause(entity, predicate, "e", binds);
    if (!where) return false;
    std::string select = "SELECT " + columnList(entity, "e");
    std::string from = std::string(" FROM \"") + entity.name + "\" e";
    std::vector<std::pair<const detail::AttributeModel*, const EntityModel*>> joins;
    for (const auto& a : entity.attributes) {
      if (a.kind != AttributeKind::ToOne) continue;
      const EntityModel* target = detail::entityModel(a.destination);
      if (!target) continue;
      const std::string alias = "r" + std::to_string(joins.size());
      select += ", " + columnList(*target, alias);
      from += std::string(" LEFT JOIN \"") + target->name + "\" " + alias + " ON " + alias + ".rowid = e.\"" + a.name +
              "\"";
      joins.emplace_back(&a, target);
    }
    // With a range term ("expires_at < ?") and no statistics, SQLite walks the whole table in
    // rowid order rather than sort the few rows the range index finds; "+e.rowid" keeps the
    // order and lets it use the index.
    bool range = false;
    for (const auto& term : predicate.anyOf) range = range || term.op == StorePredicate::Op::LessThan;
    std::string sql =
        select + from + *where + " ORDER BY " + (orderBy.empty() ? (range ? "+e.rowid" : "e.rowid") : orderBy);
    if (limit >= 0) sql += " LIMIT " + std::to_string(limit);

    Failure failure;
    auto s = statement(sql, failure);
    if (!s || !bindAll(*s.statement, binds)) return false;
    const bool tags = entity.name == std::string(detail::kTagEntity);
    StoredObject row;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      readRowInto(row, *s.statement, entity, 0);
      int column = 1 + static_cast<int>(entity.attributes.size());
      for (const auto& [attribute, target] : joins) {
        if (!s->isNull(column)) {
          auto related = std::make_shared<StoredObject>();
          readRowInto(*related, *s.statement, *target, column);
          row.setRelationshipForKey(std::move(related), attribute->name);
        }
        column += 1 + static_cast<int>(target->attributes.size());
      }
      if (tags) tagRowIdHighWater = std::max(tagRowIdHighWater, row.rowId());
      each(row);
    }
    return rc == SQLITE_DONE;
  }

  /// The rows themselves; a failed fetch gives no rows.
  std::vector<StoredObject> fetchLocked(const EntityModel& entity, const StorePredicate& predicate,
                                        const std::string& orderBy = {}, int limit = -1);

  // --- writing -----------------------------------------------------------------------

  /// The INSERT of each entity, built once. A tag row's id comes last: one above the largest
  /// tag id this process has read or written and above the largest stored one, so a row of a
  /// batch in flight is never given to a new tag, even after the queue was emptied.
  static const std::string& insertSql(const EntityModel& entity);

  /// Inserts `row` (and first the rows it relates to that are not stored yet).
  Failure insertLocked(const StoredObject& row, std::unordered_map<const StoredObject*, std::int64_t>& stored,
                       std::set<const StoredObject*>& inProgress);

  /// Runs `work` in one write transaction; rolls back when it fails.
  template <typename Work>
  Failure transactionLocked(Work&& work) {
    if (auto f = runLocked("BEGIN IMMEDIATE")) return f;
    Failure f = work();
    if (!f) f = runLocked("COMMIT");
    if (f) db.exec("ROLLBACK");
    return f;
  }

  /// Runs a statement without results through the statement cache (BEGIN and COMMIT run at
  /// every write: parsing them each time costs more than the insert).
  Failure runLocked(const char* sql);

  /// Inserts the rows of `context` (part of a transaction).
  Failure insertContextLocked(const StoreContext& context);
  /// Inserts a message without a geofence through `insert` (the entity's insert statement,
  /// prepared once for a group of messages), its values bound straight from the record. False
  /// from `canInsertDirectly` when the record needs the generic path (a geofence to insert).
  static bool canInsertDirectly(const KelvaneNotification& notification);
  Failure insertNotificationLocked(StatementUse& insert, const KelvaneNotification& notification);

  /// Remembers message ids as recent messages of `kind`, forgetting the oldest beyond the
  /// latest kRecentMessageIds (part of a transaction).
  Failure rememberRecentLocked(const std::string& kind, const std::vector<std::string>& ids);

  /// Writes every row of the context in one transaction ("Can't Save!" on failure). Tags
  /// (`hold`) saved while the store is not open are kept in memory until it opens.
  /// With `expiry`, the tags it matches are deleted in the same transaction, after the insert
  /// ("Can't Delete!" when that fails; the insert stands).
  /// `alsoInTransaction` runs last in the transaction (not when the rows are held).
  void saveContextRows(StoreContext&& context, bool hold, std::optional<StorePredicate> expiry = std::nullopt,
                       const std::function<void()>& alsoInTransaction = {});

  /// The trigger hints for `tag` (unknown when the summary cannot be read).
  TriggerHints triggerHintsLocked(const std::string& tag);

  Failure deleteWhereLocked(const EntityModel& entity, const StorePredicate& predicate);

  bool anyMatchLocked(const EntityModel& entity, const StorePredicate& predicate);

  /// Bulk delete in one transaction ("Can't Delete!" on failure). Deleting messages also
  /// removes the geofence rows that no message refers to any more.
  void deleteWhere(const char* entityName, const StorePredicate& predicate);

  Failure deleteOrphanGeoFencesLocked();

  /// Sets one attribute of the first message with this identifier ("Can't Delete!" on failure).
  void updateFirstNotification(const std::optional<std::string>& id, const char* attribute, StoreValue value);

  /// Records converted from the rows as they are read (`Record::configurationFromManagedObject`,
  /// in fetch order); a failed fetch gives none.
  template <typename Record>
  std::vector<Record> fetchRecords(const char* entityName, const StorePredicate& predicate,
                                   const std::string& orderBy = {}, int limit = -1) {
    std::vector<Record> records;
    withStore([&](std::vector<std::string>&) {
      records.clear();
      const bool ok =
          fetchEachLocked(*detail::entityModel(entityName), predicate, orderBy, limit, [&](const StoredObject& row) {
            if (auto r = Record::configurationFromManagedObject(&row)) {
              records.push_back(std::move(*r));
            }
          });
      if (!ok) records.clear();
    });
    return records;
  }

  /// Rows of an entity, fetched under the lock (no conversion here).
  std::vector<StoredObject> fetch(const char* entityName, const StorePredicate& predicate,
                                  const std::string& orderBy = {}, int limit = -1);
};

}  // namespace kelvane
