#include "kelvane/KelvaneStoreController.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "kelvane/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "store/RecordValues.h"
#include "store/Sqlite.h"
#include "store/StoreModel.h"
#include "store/StoreSchema.h"

namespace kelvane {

namespace fs = std::filesystem;
using detail::AttributeKind;
using detail::EntityModel;
using detail::sqlite::Failure;
using detail::sqlite::Statement;

namespace {

constexpr const char* kStoreFileName = "kelvanesdk.sqlite";
constexpr const char* kResourceBundleName = "KelvaneSDKResources";
constexpr const char* kSchemaDirectoryName = "kelvanesdk";
constexpr int kBusyTimeoutMillis = 5000;

void log(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const auto& console = platform::Platform::current().console;
  if (!console) return;
  for (const auto& line : lines) console->log(line);
}

std::string unresolvedErrorLine(const KLError& underlying) {
  const KLError error{"YOUR_ERROR_DOMAIN", 9999, "Failed to initialize the application's saved data"};
  const std::string details = "{description = \"" + error.message +
                              "\"; failure_reason = \"There was an error creating or loading the application's "
                              "saved data.\"; underlying_error = " +
                              underlying.description() + "}";
  return "Unresolved error " + error.description() + ", " + details;
}

std::string saveFailedLine(const Failure& f) { return "Can't Save! " + f.error().description() + " " + f.message; }
std::string deleteFailedLine(const Failure& f) { return "Can't Delete! " + f.error().description() + " " + f.message; }

// What opening needs from the host: where the file lives and which schema to use.
struct OpenPlan {
  fs::path file;
  std::vector<detail::Migration> migrations;
  std::optional<KLError> problem;  // set when the plan cannot be carried out
};

OpenPlan makeOpenPlan() {
  OpenPlan plan;
  const auto& platform = platform::Platform::current();
  try {
    std::optional<fs::path> bundle;
    if (platform.mainBundle) bundle = platform.mainBundle->pathForResource(kResourceBundleName, "bundle");
    std::string error;
    std::optional<std::vector<detail::Migration>> fromBundle;
    if (bundle) fromBundle = detail::migrationsInDirectory(*bundle / kSchemaDirectoryName, error);
    if (!error.empty()) {
      plan.problem = KLError{"KelvaneStore", 1, error};
      return plan;
    }
    plan.migrations = fromBundle ? std::move(*fromBundle) : detail::embeddedMigrations();

    if (!platform.files) {
      plan.problem = KLError{"KelvaneStore", 2, "no documents directory"};
      return plan;
    }
    fs::path documents = platform.files->documentsDirectory();
    if (documents.empty()) {
      plan.problem = KLError{"KelvaneStore", 2, "no documents directory"};
      return plan;
    }
    std::error_code ec;
    if (!fs::exists(documents, ec)) fs::create_directories(documents, ec);
    plan.file = documents / kStoreFileName;
  } catch (const std::exception& e) {
    plan.problem = KLError{"KelvaneStore", 3, e.what()};
  }
  return plan;
}

// Resets a cached statement when the operation is done with it.
struct StatementUse {
  Statement* statement;
  ~StatementUse() {
    if (statement) statement->reset();
  }
  Statement* operator->() const { return statement; }
  explicit operator bool() const { return statement != nullptr; }
};

StoreValue columnValue(const Statement& s, int column, AttributeKind kind) {
  const int type = s.columnType(column);
  switch (kind) {
    case AttributeKind::Text:
      if (type == SQLITE_TEXT || type == SQLITE_INTEGER || type == SQLITE_FLOAT) return s.columnText(column);
      return {};
    case AttributeKind::Number:
      if (type == SQLITE_INTEGER) return s.columnInt(column);
      if (type == SQLITE_FLOAT) return s.columnDouble(column);
      return {};
    case AttributeKind::Boolean:
      if (type == SQLITE_INTEGER) return s.columnInt(column) != 0;
      if (type == SQLITE_FLOAT) return s.columnDouble(column) != 0;
      return {};
    case AttributeKind::Date:
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        if (auto d = detail::sqlite::dateFromSeconds(s.columnDouble(column))) return *d;
      }
      return {};
    case AttributeKind::ToOne:
      if (type == SQLITE_INTEGER) return s.columnInt(column);
      return {};
  }
  return {};
}

// A row value in the form its attribute keeps; null when it has no sound form.
StoreValue coerce(const StoreValue& v, AttributeKind kind) {
  if (std::holds_alternative<std::monostate>(v)) return v;
  switch (kind) {
    case AttributeKind::Text:
      if (std::holds_alternative<std::string>(v)) return v;
      if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
      if (auto d = std::get_if<double>(&v)) return detail::decimalText(*d);
      if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
      return {};
    case AttributeKind::Number:
      if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return v;
      if (auto b = std::get_if<bool>(&v)) return std::int64_t(*b ? 1 : 0);
      if (auto s = std::get_if<std::string>(&v)) {
        if (auto n = detail::leadingDecimal(*s)) return *n;
      }
      return {};
    case AttributeKind::Boolean:
      if (std::holds_alternative<bool>(v)) return v;
      if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
      if (auto d = std::get_if<double>(&v)) return *d != 0;
      return {};
    case AttributeKind::Date:
      if (std::holds_alternative<Date>(v)) return v;
      return {};
    case AttributeKind::ToOne:
      return {};
  }
  return {};
}

}  // namespace

struct KelvaneStoreController::Impl {
  enum class State { Closed, Open, Failed };

  std::mutex mutex;
  State state = State::Closed;                            // guarded by mutex
  detail::sqlite::Database db;                            // guarded by mutex
  std::unordered_map<std::string, Statement> statements;  // guarded by mutex

  // --- opening -----------------------------------------------------------------------

  /// Opens the store on first use. Host services are asked outside the lock.
  bool ready() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != State::Closed) return state == State::Open;
    }
    OpenPlan plan = makeOpenPlan();
    std::vector<std::string> lines;
    bool open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::Closed) openLocked(plan, lines);
      open = state == State::Open;
    }
    log(lines);
    return open;
  }

  void openLocked(const OpenPlan& plan, std::vector<std::string>& lines) {
    std::optional<KLError> problem = plan.problem;
    if (!problem) {
      Failure failure;
      db = detail::sqlite::Database::open(plan.file, failure);
      if (failure) {
        problem = failure.error();
      } else if (auto f = configureAndMigrate(plan)) {
        problem = *f;
      }
    }
    if (problem) {
      statements.clear();
      db.close();
      state = State::Failed;
      lines.push_back(unresolvedErrorLine(*problem));
      return;
    }
    state = State::Open;
  }

  std::optional<int> userVersion(Failure& failure) {
    Statement s = Statement::prepare(db, "PRAGMA user_version", failure);
    if (!s) return std::nullopt;
    if (s.step() != SQLITE_ROW) {
      failure = db.lastFailure();
      return std::nullopt;
    }
    return static_cast<int>(s.columnInt(0));
  }

  // Nothing on success; the reason otherwise. Never writes to a file it does not understand:
  // the version is read (which checks that the file is a database) before anything else.
  std::optional<KLError> configureAndMigrate(const OpenPlan& plan) {
    sqlite3_busy_timeout(db.handle(), kBusyTimeoutMillis);
    Failure failure;
    auto version = userVersion(failure);
    if (!version) return failure.error();
    const int known = static_cast<int>(plan.migrations.size());
    if (*version > known || *version < 0) {
      return KLError{"KelvaneStore", 4,
                     "the store has schema version " + std::to_string(*version) + ", newer than this SDK's version " +
                         std::to_string(known) + " (" + plan.file.string() + ")"};
    }
    if (sqlite3_db_readonly(db.handle(), "main") == 1) {
      return KLError{"SQLite", SQLITE_READONLY, "the store file is read-only (" + plan.file.string() + ")"};
    }

    // WAL with synchronous=NORMAL: a committed transaction survives a crash of the process
    // (not necessarily a power cut); readers never wait for the writer.
    Statement journal = Statement::prepare(db, "PRAGMA journal_mode=WAL", failure);
    if (!journal) return failure.error();
    if (journal.step() != SQLITE_ROW) return db.lastFailure().error();
    const bool wal = journal.columnText(0) == "wal";
    journal = Statement();
    if (auto f = db.exec(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL")) return f.error();
    if (auto f = db.exec("PRAGMA foreign_keys=ON")) return f.error();

    if (*version == known) return checkSchemaLocked();
    // The last migration commits only with a schema that has every attribute, so a store
    // never records a version whose tables the SDK cannot use.
    for (const auto& migration : plan.migrations) {
      if (migration.version <= *version) continue;
      const bool last = migration.version == known;
      if (auto f = db.exec("BEGIN IMMEDIATE")) return f.error();
      // Another process may have migrated while this one waited for the lock.
      auto current = userVersion(failure);
      std::optional<KLError> problem;
      if (!current) {
        problem = failure.error();
      } else if (*current < migration.version) {
        if (auto f = db.exec(migration.sql)) {
          problem = KLError{"SQLite", f.code, f.message + " (migration " + migration.fileName + ")"};
        } else if (auto g = db.exec("PRAGMA user_version=" + std::to_string(migration.version))) {
          problem = g.error();
        }
      }
      if (!problem && last) problem = checkSchemaLocked();
      if (!problem) {
        if (auto f = db.exec("COMMIT")) problem = f.error();
      }
      if (problem) {
        db.exec("ROLLBACK");
        return problem;
      }
    }
    return std::nullopt;
  }

  // The tables must have every attribute of the model (extra columns are tolerated).
  std::optional<KLError> checkSchemaLocked() {
    for (const auto& entity : detail::storeModel()) {
      Failure failure;
      Statement info = Statement::prepare(db, std::string("PRAGMA table_info(\"") + entity.name + "\")", failure);
      if (!info) return failure.error();
      std::set<std::string> columns;
      int rc;
      while ((rc = info.step()) == SQLITE_ROW) columns.insert(info.columnText(1));
      if (rc != SQLITE_DONE) return db.lastFailure().error();
      if (columns.empty()) return KLError{"KelvaneStore", 5, std::string("the store has no table ") + entity.name};
      for (const char* required : {"rowid"}) {
        if (!columns.count(required))
          return KLError{"KelvaneStore", 5, std::string("the table ") + entity.name + " has no column " + required};
      }
      for (const auto& a : entity.attributes) {
        if (!columns.count(a.name))
          return KLError{"KelvaneStore", 5, std::string("the table ") + entity.name + " has no column " + a.name};
      }
    }
    return std::nullopt;
  }

  // --- statements --------------------------------------------------------------------

  StatementUse statement(const std::string& sql, Failure& failure) {
    auto it = statements.find(sql);
    if (it == statements.end()) {
      Statement s = Statement::prepare(db, sql, failure);
      if (!s) return StatementUse{nullptr};
      it = statements.emplace(sql, std::move(s)).first;
    }
    return StatementUse{&it->second};
  }

  // "col1, col2, ..." of the entity's stored columns, each prefixed by `alias.`.
  static std::string columnList(const EntityModel& entity, const std::string& alias) {
    std::string out = alias + ".rowid";
    for (const auto& a : entity.attributes) out += ", " + alias + ".\"" + a.name + "\"";
    return out;
  }

  // WHERE clause for `predicate` on `alias`; nothing when it names an unknown attribute.
  static std::optional<std::string> whereClause(const EntityModel& entity, const StorePredicate& predicate,
                                                const std::string& alias, std::vector<StoreValue>& binds) {
    if (predicate.anyOf.empty()) return std::string();
    std::string out;
    for (const auto& term : predicate.anyOf) {
      if (!entity.attribute(term.attribute)) return std::nullopt;
      const std::string column = alias + ".\"" + term.attribute + "\"";
      if (!out.empty()) out += " OR ";
      if (term.op == StorePredicate::Op::Equal) {
        if (std::holds_alternative<std::monostate>(term.value)) {
          out += column + " IS NULL";
        } else {
          out += column + " = ?";
          binds.push_back(term.value);
        }
      } else {
        // Less-than compares instants or numbers only; a null (or text) bound matches nothing.
        const bool ordered = std::holds_alternative<Date>(term.value) ||
                             std::holds_alternative<std::int64_t>(term.value) ||
                             std::holds_alternative<double>(term.value);
        if (ordered) {
          out += column + " < ?";  // a null never compares less
          binds.push_back(term.value);
        } else {
          out += "0";
        }
      }
    }
    return " WHERE " + out;
  }

  static bool bindAll(Statement& s, const std::vector<StoreValue>& binds, int first = 1) {
    for (std::size_t i = 0; i < binds.size(); ++i)
      if (!s.bind(first + static_cast<int>(i), binds[i])) return false;
    return true;
  }

  // Reads the entity's columns starting at `column` into a row.
  static StoredObject readRow(const Statement& s, const EntityModel& entity, int column) {
    StoredObject row(entity.name, s.columnInt(column));
    int c = column + 1;
    for (const auto& a : entity.attributes) {
      StoreValue v = columnValue(s, c++, a.kind);
      // A null is what an attribute missing from the row reads as: no need to keep it.
      if (a.kind != AttributeKind::ToOne && !std::holds_alternative<std::monostate>(v)) {
        row.setValueForKey(std::move(v), a.name);
      }
    }
    return row;
  }

  /// Rows of `entity` matching `predicate`, with their to-one relationships, in `orderBy`
  /// order (store order when empty). A failed fetch gives no rows.
  std::vector<StoredObject> fetchLocked(const EntityModel& entity, const StorePredicate& predicate,
                                        const std::string& orderBy = {}, int limit = -1) {
    std::vector<StoreValue> binds;
    auto where = whereClause(entity, predicate, "e", binds);
    if (!where) return {};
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
    std::string sql = select + from + *where + " ORDER BY " + (orderBy.empty() ? "" : orderBy + ", ") +
                      (range ? "+e.rowid" : "e.rowid");
    if (limit >= 0) sql += " LIMIT " + std::to_string(limit);

    Failure failure;
    auto s = statement(sql, failure);
    if (!s || !bindAll(*s.statement, binds)) return {};
    std::vector<StoredObject> rows;
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      StoredObject row = readRow(*s.statement, entity, 0);
      int column = 1 + static_cast<int>(entity.attributes.size());
      for (const auto& [attribute, target] : joins) {
        if (!s->isNull(column)) {
          row.setRelationshipForKey(std::make_shared<StoredObject>(readRow(*s.statement, *target, column)),
                                    attribute->name);
        }
        column += 1 + static_cast<int>(target->attributes.size());
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return {};
    return rows;
  }

  // --- writing -----------------------------------------------------------------------

  /// Inserts `row` (and first the rows it relates to that are not stored yet).
  Failure insertLocked(const StoredObject& row, std::unordered_map<const StoredObject*, std::int64_t>& stored,
                       std::set<const StoredObject*>& inProgress) {
    if (stored.count(&row)) return {};
    const EntityModel* entity = detail::entityModel(row.entity());
    if (!entity) return Failure{SQLITE_ERROR, "no entity named \"" + row.entity() + "\""};
    if (!inProgress.insert(&row).second) return Failure{SQLITE_ERROR, "the rows relate to each other in a cycle"};

    std::string columns, params;
    std::vector<StoreValue> binds;
    for (const auto& a : entity->attributes) {
      StoreValue value;
      if (a.kind == AttributeKind::ToOne) {
        auto related = row.relationshipForKey(a.name);
        if (related) {
          if (related->entity() != a.destination) {
            return Failure{SQLITE_ERROR, std::string("\"") + a.name + "\" must refer to a " + a.destination};
          }
          if (related->rowId() != 0 && !stored.count(related.get())) {
            value = related->rowId();
          } else {
            if (auto f = insertLocked(*related, stored, inProgress)) return f;
            value = stored[related.get()];
          }
        }
      } else {
        value = coerce(row.valueForKey(a.name), a.kind);
      }
      columns += std::string(columns.empty() ? "" : ", ") + "\"" + a.name + "\"";
      params += params.empty() ? "?" : ", ?";
      binds.push_back(std::move(value));
    }
    inProgress.erase(&row);

    Failure failure;
    auto s = statement(std::string("INSERT INTO \"") + entity->name + "\" (" + columns + ") VALUES (" + params + ")",
                       failure);
    if (!s) return failure;
    if (!bindAll(*s.statement, binds)) return db.lastFailure();
    if (s->step() != SQLITE_DONE) return db.lastFailure();
    stored[&row] = db.lastInsertRowId();
    return {};
  }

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
  Failure runLocked(const char* sql) {
    Failure failure;
    auto s = statement(sql, failure);
    if (!s) return failure;
    if (s->step() != SQLITE_DONE) return db.lastFailure();
    return {};
  }

  /// Writes every row of the context in one transaction ("Can't Save!" on failure).
  void saveContextRows(const StoreContext& context) {
    if (context.inserted().empty() || !ready()) return;
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Failure f = transactionLocked([&] {
        std::unordered_map<const StoredObject*, std::int64_t> stored;
        std::set<const StoredObject*> inProgress;
        for (const auto& row : context.inserted()) {
          if (!row) continue;
          if (auto g = insertLocked(*row, stored, inProgress)) return g;
        }
        return Failure{};
      });
      if (f) lines.push_back(saveFailedLine(f));
    }
    log(lines);
  }

  Failure deleteWhereLocked(const EntityModel& entity, const StorePredicate& predicate) {
    std::vector<StoreValue> binds;
    const std::string table = std::string("\"") + entity.name + "\"";
    auto where = whereClause(entity, predicate, table, binds);
    if (!where) return {};  // an unknown attribute matches no row
    Failure failure;
    auto s = statement("DELETE FROM " + table + *where, failure);
    if (!s) return failure;
    if (!bindAll(*s.statement, binds)) return db.lastFailure();
    if (s->step() != SQLITE_DONE) return db.lastFailure();
    return {};
  }

  bool anyMatchLocked(const EntityModel& entity, const StorePredicate& predicate) {
    std::vector<StoreValue> binds;
    auto where = whereClause(entity, predicate, "e", binds);
    if (!where) return false;
    Failure failure;
    auto s = statement(std::string("SELECT EXISTS (SELECT 1 FROM \"") + entity.name + "\" e" + *where + ")", failure);
    // When the question cannot be asked, go on with the delete so that its failure is reported.
    if (!s || !bindAll(*s.statement, binds) || s->step() != SQLITE_ROW) return true;
    return s->columnInt(0) != 0;
  }

  /// Bulk delete in one transaction ("Can't Delete!" on failure). Deleting messages also
  /// removes the geofence rows that no message refers to any more.
  void deleteWhere(const char* entityName, const StorePredicate& predicate) {
    if (!ready()) return;
    const EntityModel* entity = detail::entityModel(entityName);
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Nothing matches (the usual case for the expiry pass at every enqueue): no write
      // transaction at all.
      if (!anyMatchLocked(*entity, predicate)) return;
      Failure f = transactionLocked([&] {
        Failure g = deleteWhereLocked(*entity, predicate);
        if (!g && entity->name == std::string(detail::kNotificationEntity)) g = deleteOrphanGeoFencesLocked();
        return g;
      });
      if (f) lines.push_back(deleteFailedLine(f));
    }
    log(lines);
  }

  Failure deleteOrphanGeoFencesLocked() {
    Failure failure;
    auto s = statement(
        "DELETE FROM KelvaneTriggerGeoFence WHERE NOT EXISTS (SELECT 1 FROM KelvaneNotification n "
        "WHERE n.trigger_geo_fence = KelvaneTriggerGeoFence.rowid)",
        failure);
    if (!s) return failure;
    if (s->step() != SQLITE_DONE) return db.lastFailure();
    return {};
  }

  /// Sets one attribute of the first message with this identifier ("Can't Delete!" on failure).
  void updateFirstNotification(const std::optional<std::string>& id, const char* attribute, StoreValue value) {
    if (!ready()) return;
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Failure failure;
      auto s = statement(std::string("UPDATE KelvaneNotification SET \"") + attribute +
                             "\" = ?1 WHERE rowid = (SELECT rowid FROM KelvaneNotification "
                             "WHERE notification_id IS ?2 ORDER BY rowid LIMIT 1)",
                         failure);
      if (!s) {
        lines.push_back(deleteFailedLine(failure));
      } else if (!s->bind(1, value) || !s->bind(2, detail::storeValue(id)) || s->step() != SQLITE_DONE) {
        lines.push_back(deleteFailedLine(db.lastFailure()));
      }
    }
    log(lines);
  }

  /// Rows of an entity, fetched under the lock (no conversion here).
  std::vector<StoredObject> fetch(const char* entityName, const StorePredicate& predicate,
                                  const std::string& orderBy = {}, int limit = -1) {
    if (!ready()) return {};
    std::lock_guard<std::mutex> lock(mutex);
    return fetchLocked(*detail::entityModel(entityName), predicate, orderBy, limit);
  }
};

// --- the controller ----------------------------------------------------------------------

namespace {

template <typename Record>
std::vector<Record> convertAll(const std::vector<StoredObject>& rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto r = Record::configurationFromManagedObject(&row)) records.push_back(std::move(*r));
  }
  return records;
}

template <typename Record>
std::optional<Record> convertFirst(const std::vector<StoredObject>& rows) {
  if (rows.empty()) return std::nullopt;
  return Record::configurationFromManagedObject(&rows.front());
}

StoreValue idValue(const std::optional<std::string>& id) { return detail::storeValue(id); }

}  // namespace

KelvaneStoreController::KelvaneStoreController() : impl_(std::make_unique<Impl>()) {}
KelvaneStoreController::~KelvaneStoreController() = default;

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
  StoreContext context;
  tag.createManagedObjectWithContext(context);
  impl_->saveContextRows(context);
}

std::vector<StoredObject> KelvaneStoreController::getTags() {
  return impl_->fetch(detail::kTagEntity, {}, "e.updated_at ASC");
}

std::vector<StoredObject> KelvaneStoreController::getTagsWithOperation(const std::string& operation) {
  return impl_->fetch(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

void KelvaneStoreController::deleteTags(const std::vector<StoredObject>& rows) {
  if (rows.empty() || !impl_->ready()) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Failure failure;
    auto s = impl_->statement("DELETE FROM KelvaneTag WHERE rowid = ?", failure);
    if (!s) {
      lines.push_back(deleteFailedLine(failure));
    } else {
      // One commit per row, in order; the first failure stops the walk.
      for (const auto& row : rows) {
        if (row.entity() != detail::kTagEntity || row.rowId() == 0) continue;
        s->reset();
        if (!s->bind(1, row.rowId()) || s->step() != SQLITE_DONE) {
          lines.push_back(deleteFailedLine(impl_->db.lastFailure()));
          break;
        }
      }
    }
  }
  log(lines);
}

void KelvaneStoreController::deleteAllTags() { impl_->deleteWhere(detail::kTagEntity, {}); }

void KelvaneStoreController::deleteTagsWithOperation(const std::string& operation) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

void KelvaneStoreController::deleteTagsUpdatedBeforeDate(Date date) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::lessThan("updated_at", date));
}

bool KelvaneStoreController::hasTags() {
  if (!impl_->ready()) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Failure failure;
  auto s = impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneTag)", failure);
  return s && s->step() == SQLITE_ROW && s->columnInt(0) != 0;
}

// --- messages ----------------------------------------------------------------------------

void KelvaneStoreController::saveNotification(const KelvaneNotification& notification) {
  StoreContext context;
  notification.createManagedObjectWithContext(context);
  impl_->saveContextRows(context);
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotifications() {
  return getNotificationsWithPredicate({});
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotificationsWithTriggerType(
    const std::optional<std::string>& triggerType) {
  return getNotificationsWithPredicate(StorePredicate::equal("trigger_type", idValue(triggerType)));
}

std::vector<KelvaneNotification> KelvaneStoreController::getNotificationsWithPredicate(
    const StorePredicate& predicate) {
  return convertAll<KelvaneNotification>(impl_->fetch(detail::kNotificationEntity, predicate));
}

std::size_t KelvaneStoreController::countNotificationsWithPredicate(const StorePredicate& predicate) {
  if (!impl_->ready()) return 0;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<StoreValue> binds;
  auto where = Impl::whereClause(*detail::entityModel(detail::kNotificationEntity), predicate, "e", binds);
  if (!where) return 0;
  Failure failure;
  auto s = impl_->statement("SELECT COUNT(*) FROM KelvaneNotification e" + *where, failure);
  if (!s || !Impl::bindAll(*s.statement, binds) || s->step() != SQLITE_ROW) return 0;
  return static_cast<std::size_t>(s->columnInt(0));
}

std::optional<KelvaneNotification> KelvaneStoreController::getNotificationWithIdentifier(
    const std::optional<std::string>& id) {
  return convertFirst<KelvaneNotification>(
      impl_->fetch(detail::kNotificationEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

std::optional<KelvaneNotification> KelvaneStoreController::getNotificationWithTriggerTag(
    const std::optional<std::string>& tag) {
  return convertFirst<KelvaneNotification>(
      impl_->fetch(detail::kNotificationEntity, StorePredicate::equal("trigger_tag", idValue(tag)), {}, 1));
}

void KelvaneStoreController::deleteAllNotifications() { impl_->deleteWhere(detail::kNotificationEntity, {}); }

void KelvaneStoreController::deleteNotificationsBeforeDate(Date date) {
  impl_->deleteWhere(detail::kNotificationEntity, StorePredicate::lessThan("expires_at", date));
}

void KelvaneStoreController::deleteNotificationsWithIdentifier(const std::optional<std::string>& id) {
  impl_->deleteWhere(detail::kNotificationEntity, StorePredicate::equal("notification_id", idValue(id)));
}

void KelvaneStoreController::updateNotificationTriggeredAtWithIdentifier(const std::optional<std::string>& id) {
  const Date now = platform::Platform::current().clock->now();
  impl_->updateFirstNotification(id, "triggered_at", now);
}

void KelvaneStoreController::updateNotificationIsReadWithIdentifier(const std::optional<std::string>& id) {
  impl_->updateFirstNotification(id, "is_read", true);
}

// --- geofence triggers -------------------------------------------------------------------

void KelvaneStoreController::saveLocationEventTrigger(const KLLocationEventTrigger& trigger) {
  StoreContext context;
  trigger.createManagedObjectWithContext(context);
  impl_->saveContextRows(context);
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggers() {
  return convertAll<KLLocationEventTrigger>(impl_->fetch(detail::kLocationTriggerEntity, {}));
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggersWithIdentifier(
    const std::optional<std::string>& id) {
  return convertAll<KLLocationEventTrigger>(
      impl_->fetch(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id))));
}

std::vector<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggersExpiredBeforeDate(Date date) {
  return convertAll<KLLocationEventTrigger>(
      impl_->fetch(detail::kLocationTriggerEntity, StorePredicate::lessThan("expires_at", date)));
}

std::optional<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggerWithIdentifier(
    const std::optional<std::string>& id) {
  return convertFirst<KLLocationEventTrigger>(
      impl_->fetch(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

void KelvaneStoreController::deleteLocationEventTriggersWithIdentifier(const std::optional<std::string>& id) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)));
}

void KelvaneStoreController::deleteLocationEventTriggersExpiredBeforeDate(Date date) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::lessThan("expires_at", date));
}

}  // namespace kelvane
