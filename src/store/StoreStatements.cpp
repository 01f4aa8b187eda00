// The SQL of the store: the statement cache, queries and their clauses, reading rows into
// objects and writing objects as rows.

#include <cmath>

#include "store/StoreInternal.h"

namespace kelvane {

namespace {

// Reads a column in the form of its attribute kind, going by SQLite's storage type for this row's
// value. A type that does not fit the kind gives null. Text also accepts numbers, as their text.
// Date accepts integer or real seconds only when dateFromSeconds gives a date. ToOne accepts only
// an integer row id.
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
  // Null stays null for every kind. Text turns 7 into "7", and a boolean into "true" or "false".
  // Number takes a boolean as 0 or 1, and a string by its leading decimal. ToOne always gives null
  // here, because insertLocked binds relationships itself.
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

namespace {

// The column of a tag's updated_at among the values its insert binds.
std::size_t tagUpdatedAtColumn(const EntityModel& tags) {
  // Counts positions in attribute order, the order in which insertLocked fills `binds`.
  std::size_t i = 0;
  while (i < tags.attributes.size() && tags.attributes[i].name != std::string("updated_at")) ++i;
  return i;
}

// A number SQLite compares with a bound double as the double compares: an integer stored far
// beyond any date could round, and is never taken for an answer from memory.
bool exactAsDouble(double v) { return std::fabs(v) < 4503599627370496.0; }  // 2^52

}  // namespace

// Prepared statements are cached by their SQL text, so each text is prepared once per open
// database; closeLocked clears the cache. When a prepare fails with a corruption code, the first
// such failure is kept in `corruption`. Every returned use, including the one with no statement,
// points at that record.
StatementUse KelvaneStoreController::Impl::statement(const std::string& sql, Failure& failure) {
  auto it = statements.find(sql);
  if (it == statements.end()) {
    Statement s = Statement::prepare(db, sql, failure);
    if (!s) {
      if (!corruption && detail::sqlite::isCorruption(failure.code)) corruption = failure;
      return StatementUse{nullptr, &corruption};
    }
    it = statements.emplace(sql, std::move(s)).first;
  }
  return StatementUse{&it->second, &corruption};
}

// The map is shared by every controller and guarded by its own mutex. It is allocated once and
// never freed, and map nodes do not move, so the returned reference stays valid. For alias "e" and
// attributes a, b, the list is: e.rowid, e."a", e."b".
const std::string& KelvaneStoreController::Impl::columnList(const EntityModel& entity, const std::string& alias) {
  // Built once per entity and alias: every fetch names them.
  static std::mutex listsMutex;
  static auto& lists = *new std::map<std::pair<const EntityModel*, std::string>, std::string>();
  std::lock_guard<std::mutex> lock(listsMutex);
  auto [it, added] = lists.try_emplace({&entity, alias});
  if (added) {
    std::string& out = it->second;
    out = alias + ".rowid";
    for (const auto& a : entity.attributes) out += ", " + alias + ".\"" + a.name + "\"";
  }
  return it->second;
}

// Terms are joined with OR, and an empty predicate gives "", which matches every row. A term
// naming an attribute the entity lacks gives nothing. Values are appended to `binds` in the order
// of their "?" placeholders, so bindAll can bind them from 1.
std::optional<std::string> KelvaneStoreController::Impl::whereClause(const EntityModel& entity,
                                                                     const StorePredicate& predicate,
                                                                     const std::string& alias,
                                                                     std::vector<StoreValue>& binds) {
  if (predicate.anyOf.empty()) return std::string();
  std::string out;
  for (const auto& term : predicate.anyOf) {
    if (!entity.attribute(term.attribute)) return std::nullopt;
    const std::string column = alias + ".\"" + term.attribute + "\"";
    if (!out.empty()) out += " OR ";
    if (term.op == StorePredicate::Op::Equal) {
      // "= ?" bound to null is never true in SQL, so an equal-to-null term becomes IS NULL.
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
        // A false term: it matches no row, while the other ORed terms still can.
        out += "0";
      }
    }
  }
  return " WHERE " + out;
}

// Binds `binds[i]` to parameter first + i, where SQLite numbers parameters from 1. Stops at the
// first bind that fails.
bool KelvaneStoreController::Impl::bindAll(Statement& s, const std::vector<StoreValue>& binds, int first) {
  for (std::size_t i = 0; i < binds.size(); ++i)
    if (!s.bind(first + static_cast<int>(i), binds[i])) return false;
  return true;
}

// Expects the layout of columnList: rowid at `column`, then each attribute in model order. The
// row's storage is reused: a slot already holding a string is assigned in place, so reading many
// rows into one object keeps its text buffers.
void KelvaneStoreController::Impl::readRowInto(StoredObject& row, const Statement& s, const EntityModel& entity,
                                               int column) {
  row.model_ = &entity;
  row.entity_.clear();
  row.rowId_ = s.columnInt(column);
  row.slots_.resize(entity.attributes.size());
  row.others_.clear();
  row.relations_.clear();
  int c = column + 1;
  for (std::size_t i = 0; i < entity.attributes.size(); ++i, ++c) {
    const auto& a = entity.attributes[i];
    StoreValue& slot = row.slots_[i];
    if (a.kind == AttributeKind::Text && s.columnType(c) == SQLITE_TEXT) {
      const std::string_view text = s.columnTextView(c);
      if (auto held = std::get_if<std::string>(&slot)) {
        held->assign(text.data(), text.size());
      } else {
        slot = std::string(text);
      }
    } else {
      // A relationship is read into the related row, not kept as an attribute.
      slot = a.kind == AttributeKind::ToOne ? StoreValue() : columnValue(s, c, a.kind);
    }
  }
}

// On failure the result is empty, like a query that matched no row.
std::vector<StoredObject> KelvaneStoreController::Impl::fetchLocked(const EntityModel& entity,
                                                                    const StorePredicate& predicate,
                                                                    const std::string& orderBy, int limit) {
  std::vector<StoredObject> rows;
  if (!fetchEachLocked(entity, predicate, orderBy, limit, [&](const StoredObject& row) { rows.push_back(row); })) {
    return {};
  }
  return rows;
}

// Built once for every entity of the model, keyed by entity address; `at` throws for an entity
// from anywhere else. A tag row takes the id max(high water, largest rowid) + 1. With high water
// 40 and largest rowid 25, the new row gets 41, so ids handed out before are not reused after
// their rows are deleted.
const std::string& KelvaneStoreController::Impl::insertSql(const EntityModel& entity) {
  static const auto& sqls = *new std::unordered_map<const EntityModel*, std::string>([] {
    std::unordered_map<const EntityModel*, std::string> m;
    for (const auto& e : detail::storeModel()) {
      std::string columns, params;
      for (const auto& a : e.attributes) {
        columns += std::string(columns.empty() ? "" : ", ") + "\"" + a.name + "\"";
        params += params.empty() ? "?" : ", ?";
      }
      if (e.name == std::string(detail::kTagEntity)) {
        columns += ", rowid";
        params += ", max(?, (SELECT IFNULL(max(rowid), 0) FROM KelvaneTag)) + 1";
      }
      m.emplace(&e, std::string("INSERT INTO \"") + e.name + "\" (" + columns + ") VALUES (" + params + ")");
    }
    return m;
  }());
  return sqls.at(&entity);
}

// `stored` maps each row already inserted in this pass to its row id, so a row that several others
// refer to is inserted once. `inProgress` holds the rows whose related rows are still being
// inserted, so A → B → A is caught as a cycle rather than recursing forever.
Failure KelvaneStoreController::Impl::insertLocked(const StoredObject& row,
                                                   std::unordered_map<const StoredObject*, std::int64_t>& stored,
                                                   std::set<const StoredObject*>& inProgress) {
  if (stored.count(&row)) return {};
  const EntityModel* entity = row.model_ ? row.model_ : detail::entityModel(row.entity());
  if (!entity) return Failure{SQLITE_ERROR, "no entity named \"" + row.entity() + "\""};
  if (!inProgress.insert(&row).second) return Failure{SQLITE_ERROR, "the rows relate to each other in a cycle"};

  std::vector<StoreValue> binds;
  binds.reserve(entity->attributes.size() + 1);
  for (const auto& a : entity->attributes) {
    StoreValue value;
    if (a.kind == AttributeKind::ToOne) {
      auto related = row.relationshipForKey(a.name);
      if (related) {
        if (related->entity() != a.destination) {
          return Failure{SQLITE_ERROR, std::string("\"") + a.name + "\" must refer to a " + a.destination};
        }
        // A related row that already has an id, and was not inserted in this pass, is referred to
        // by that id. Otherwise it is inserted first, so that its id exists to bind.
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
    binds.push_back(std::move(value));
  }
  // The related rows are all stored, so this row may now be reached again without counting as a
  // cycle.
  inProgress.erase(&row);
  const bool tag = entity->name == std::string(detail::kTagEntity);
  // Binds the extra placeholder that only the tag insert has.
  if (tag) binds.push_back(tagRowIdHighWater);

  Failure failure;
  auto s = statement(insertSql(*entity), failure);
  if (!s) return failure;
  if (!bindAll(*s.statement, binds)) return db.lastFailure();
  if (s.step() != SQLITE_DONE) return db.lastFailure();
  stored[&row] = db.lastInsertRowId();
  // The id just taken raises the high water, so a later insert cannot get a lower one.
  if (tag) {
    tagRowIdHighWater = std::max(tagRowIdHighWater, db.lastInsertRowId());
    // The oldest queued tag stays known: it is this one or the one before.
    const StoreValue& updated = binds[tagUpdatedAtColumn(*entity)];
    // Keeps the cached oldest updated_at current without a query. A Date lowers it when it is
    // earlier, unless its seconds are too large to compare exactly. A value of any other form
    // makes it unknown. A null leaves it as it was, since the min query counts only numbers.
    if (summary.oldestTagKnown) {
      if (auto d = std::get_if<Date>(&updated)) {
        const double seconds = detail::sqlite::secondsFromDate(*d);
        if (!exactAsDouble(seconds))
          summary.oldestTagKnown = false;
        else if (!summary.oldestTagUpdate || seconds < *summary.oldestTagUpdate)
          summary.oldestTagUpdate = seconds;
      } else if (!std::holds_alternative<std::monostate>(updated)) {
        summary.oldestTagKnown = false;
      }
    }
  } else {
    // Any other entity's insert can change the trigger summary.
    forgetSummaryLocked(*entity);
  }
  return {};
}

namespace {

// How each column of "KelvaneNotification" is bound from a message record, in the entity's
// attribute order. Every attribute but the geofence (a record with one takes the generic path)
// has a binder; when the entity gains one that has none, every message takes the generic path.
using NotificationBinder = bool (*)(Statement&, int, const KelvaneNotification&);

// An empty optional binds null.
template <class T>
bool bindOptional(Statement& s, int index, const std::optional<T>& value) {
  return value ? s.bind(index, StoreValue(*value)) : s.bind(index, StoreValue());
}

// Built once, and never freed. It is nothing when the notification entity is missing, or when one
// of its attributes has no binder here. Binder i binds parameter i + 1, so the insert's parameters
// must follow the entity's attribute order.
const std::vector<NotificationBinder>* notificationBinders() {
  static const std::vector<NotificationBinder>* binders = [] () -> const std::vector<NotificationBinder>* {
// Text is bound in place without a copy, so the message must outlive the step.
#define KELVANE_TEXT(name) \
  {#name, [](Statement& s, int i, const KelvaneNotification& n) { return s.bindTextInPlace(i, n.name()); }}
#define KELVANE_VALUE(name) \
  {#name, [](Statement& s, int i, const KelvaneNotification& n) { return bindOptional(s, i, n.name()); }}
    const std::unordered_map<std::string, NotificationBinder> byName = {
        KELVANE_TEXT(notification_id), KELVANE_TEXT(message_type), KELVANE_TEXT(appearance),
        KELVANE_TEXT(recipient_type), KELVANE_TEXT(device_id), KELVANE_TEXT(contact_id), KELVANE_TEXT(content_type),
        KELVANE_TEXT(content_title), KELVANE_TEXT(content_text), KELVANE_TEXT(content_image),
        KELVANE_TEXT(content_html), KELVANE_TEXT(action_tap_perform), KELVANE_TEXT(action_tap_url),
        KELVANE_TEXT(action_tap_tracker_tag), KELVANE_TEXT(action_button_one_perform),
        KELVANE_TEXT(action_button_one_url), KELVANE_TEXT(action_button_one_tracker_tag),
        KELVANE_TEXT(action_button_two_perform), KELVANE_TEXT(action_button_two_url),
        KELVANE_TEXT(action_button_two_tracker_tag), KELVANE_TEXT(trigger_type), KELVANE_TEXT(trigger_tag),
        KELVANE_TEXT(trigger_delay), KELVANE_VALUE(segment_id), KELVANE_VALUE(trigger_cool_down),
        KELVANE_VALUE(deliver_at), KELVANE_VALUE(expires_at), KELVANE_VALUE(triggered_at), KELVANE_VALUE(is_read),
        {"trigger_geo_fence", [](Statement& s, int i, const KelvaneNotification&) { return s.bind(i, StoreValue()); }},
    };
#undef KELVANE_TEXT
#undef KELVANE_VALUE
    const EntityModel* entity = detail::entityModel(detail::kNotificationEntity);
    if (!entity) return nullptr;
    auto* out = new std::vector<NotificationBinder>();
    for (const auto& a : entity->attributes) {
      auto it = byName.find(a.name);
      if (it == byName.end()) {
        delete out;
        return nullptr;
      }
      out->push_back(it->second);
    }
    return out;
  }();
  return binders;
}

}  // namespace

// Both conditions are needed for the binders: a geofence must be inserted as a related row, and
// binders must exist.
bool KelvaneStoreController::Impl::canInsertDirectly(const KelvaneNotification& notification) {
  return !notification.trigger_geo_fence() && notificationBinders();
}

Failure KelvaneStoreController::Impl::insertNotificationLocked(StatementUse& insert,
                                                               const KelvaneNotification& notification) {
  const auto& binders = *notificationBinders();
  // Clears the state of the previous run before binding.
  insert->reset();
  for (std::size_t i = 0; i < binders.size(); ++i)
    if (!binders[i](*insert.statement, static_cast<int>(i) + 1, notification)) return db.lastFailure();
  const int step = insert.step();
  Failure failure = step == SQLITE_DONE ? Failure{} : db.lastFailure();
  insert->reset();  // the texts were bound in place: nothing keeps pointing at them
  return failure;
}

// Only for statements that return no row: a row counts as a failure.
Failure KelvaneStoreController::Impl::runLocked(const char* sql) {
  Failure failure;
  auto s = statement(sql, failure);
  if (!s) return failure;
  if (s.step() != SQLITE_DONE) return db.lastFailure();
  return {};
}

// One `stored` and one `inProgress` serve all rows of the context, so a row related to several
// inserted rows is written once. Null entries are skipped. The first failure stops, and the
// caller's transaction decides what happens to rows already written.
Failure KelvaneStoreController::Impl::insertContextLocked(const StoreContext& context) {
  std::unordered_map<const StoredObject*, std::int64_t> stored;
  std::set<const StoredObject*> inProgress;
  for (const auto& row : context.inserted()) {
    if (!row) continue;
    if (auto g = insertLocked(*row, stored, inProgress)) return g;
  }
  return {};
}

// `write` runs a single transaction: it inserts the context's rows, deletes the tags matching
// `expiry`, then runs `alsoInTransaction`. When withStore returns false and `hold` is set, the
// context is kept in memory instead, through holdTagLocked, to be written once the store opens.
void KelvaneStoreController::Impl::saveContextRows(StoreContext&& context, bool hold,
                                                   std::optional<StorePredicate> expiry,
                                                   const std::function<void()>& alsoInTransaction) {
  if (context.inserted().empty()) return;
  const EntityModel* tags = detail::entityModel(detail::kTagEntity);
  auto write = [&](std::vector<std::string>& lines) {
    std::optional<Failure> deleteFailure;
    Failure f = transactionLocked([&] {
      if (Failure g = insertContextLocked(context)) return g;
      // The cached summary, then an EXISTS query, are asked before the delete, so most saves run
      // no delete at all.
      if (expiry && mayHaveTagsBeforeLocked(*expiry) && anyMatchLocked(*tags, *expiry)) {
        // A statement that fails leaves the transaction, and so the insert, in place.
        if (Failure g = deleteWhereLocked(*tags, *expiry)) deleteFailure = g;
      }
      if (alsoInTransaction) alsoInTransaction();
      return Failure{};
    });
    if (f) lines.push_back(saveFailedLine(f));
    if (deleteFailure) lines.push_back(deleteFailedLine(*deleteFailure));
  };
  // Here the state is checked again under the mutex, because the store may have opened since
  // withStore looked.
  if (withStore(write) || !hold) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The store may have opened since: then the tags held so far are already written.
    if (state == State::Open) {
      write(lines);
    } else {
      holdTagLocked(std::move(context), lines);
    }
  }
  log(lines);
}

// The summary is forgotten before the delete, so it is cleared even when the delete fails. The
// quoted table name serves as the alias, so a term reads "KelvaneTag"."updated_at".
Failure KelvaneStoreController::Impl::deleteWhereLocked(const EntityModel& entity, const StorePredicate& predicate) {
  forgetSummaryLocked(entity);
  std::vector<StoreValue> binds;
  const std::string table = std::string("\"") + entity.name + "\"";
  auto where = whereClause(entity, predicate, table, binds);
  if (!where) return {};  // an unknown attribute matches no row
  Failure failure;
  auto s = statement("DELETE FROM " + table + *where, failure);
  if (!s) return failure;
  if (!bindAll(*s.statement, binds)) return db.lastFailure();
  if (s.step() != SQLITE_DONE) return db.lastFailure();
  return {};
}

// It answers false only when the query ran and found no row; an unknown attribute also gives
// false.
bool KelvaneStoreController::Impl::anyMatchLocked(const EntityModel& entity, const StorePredicate& predicate) {
  std::vector<StoreValue> binds;
  auto where = whereClause(entity, predicate, "e", binds);
  if (!where) return false;
  Failure failure;
  auto s = statement(std::string("SELECT EXISTS (SELECT 1 FROM \"") + entity.name + "\" e" + *where + ")", failure);
  // When the question cannot be asked, go on with the delete so that its failure is reported.
  if (!s || !bindAll(*s.statement, binds) || s.step() != SQLITE_ROW) return true;
  return s->columnInt(0) != 0;
}

// Deleting messages also deletes, in the same transaction, the geofence rows that no message
// refers to any more.
void KelvaneStoreController::Impl::deleteWhere(const char* entityName, const StorePredicate& predicate) {
  const EntityModel* entity = detail::entityModel(entityName);
  withStore([&](std::vector<std::string>& lines) {
    // Nothing matches (the usual case for the expiry pass at every enqueue): no write
    // transaction at all.
    if (!anyMatchLocked(*entity, predicate)) return;
    Failure f = transactionLocked([&] {
      Failure g = deleteWhereLocked(*entity, predicate);
      if (!g && entity->name == std::string(detail::kNotificationEntity)) g = deleteOrphanGeoFencesLocked();
      return g;
    });
    if (f) lines.push_back(deleteFailedLine(f));
  });
}

// --- what the store keeps in memory of its rows ---------------------------------------------

void KelvaneStoreController::Impl::checkSummaryLocked() {
  // SQLite's data_version changes when another connection commits to the file. The cached summary
  // is then dropped; a failed read gives -1 and always drops it.
  Failure failure;
  auto s = statement("PRAGMA data_version", failure);
  const std::int64_t version = s && s.step() == SQLITE_ROW ? s->columnInt(0) : -1;
  if (version == -1 || version != summary.dataVersion) {
    summary = Summary{};
    summary.dataVersion = version;
  }
}

// A tag change affects only the oldest-tag cache; a change to any other entity affects the trigger
// cache.
void KelvaneStoreController::Impl::forgetSummaryLocked(const EntityModel& entity) {
  if (entity.name == std::string(detail::kTagEntity)) {
    summary.oldestTagKnown = false;
  } else {
    summary.triggersKnown = false;
  }
}

// Rebuilds three things: the distinct trigger tags of messages, a flag for trigger tags that are
// not text, and the earliest numeric expiry among messages and location triggers. Any failure
// returns false with triggersKnown still false, so the next call tries again.
bool KelvaneStoreController::Impl::knowTriggersLocked() {
  checkSummaryLocked();
  if (summary.triggersKnown) return true;
  summary.triggerTags.clear();
  summary.otherTriggerTags = false;
  summary.earliestTriggerExpiry.reset();
  Failure failure;
  {
    auto s = statement("SELECT DISTINCT trigger_tag FROM KelvaneNotification WHERE trigger_tag IS NOT NULL", failure);
    if (!s) return false;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (s->columnType(0) == SQLITE_TEXT) {
        summary.triggerTags.emplace(s->columnTextView(0));
      } else {
        summary.otherTriggerTags = true;
      }
    }
    if (rc != SQLITE_DONE) return false;
  }
  // A less-than on a number never matches text or a blob: only numbers can expire.
  for (const char* sql :
       {"SELECT min(expires_at) FROM KelvaneNotification WHERE typeof(expires_at) IN ('integer', 'real')",
        "SELECT min(expires_at) FROM KLLocationEventTrigger WHERE typeof(expires_at) IN ('integer', 'real')"}) {
    auto s = statement(sql, failure);
    if (!s || s.step() != SQLITE_ROW) return false;
    if (s->columnType(0) != SQLITE_NULL) {
      const double v = s->columnDouble(0);
      // An expiry too large to compare exactly leaves the summary unknown.
      if (!exactAsDouble(v)) return false;
      if (!summary.earliestTriggerExpiry || v < *summary.earliestTriggerExpiry) summary.earliestTriggerExpiry = v;
    }
  }
  summary.triggersKnown = true;
  return true;
}

KelvaneStoreController::TriggerHints KelvaneStoreController::Impl::triggerHintsLocked(const std::string& tag) {
  TriggerHints hints;
  if (!knowTriggersLocked()) return hints;
  hints.known = true;
  hints.earliestExpiry = summary.earliestTriggerExpiry;
  // A trigger tag that is not text cannot be compared with `tag`, so it counts as a possible
  // match.
  hints.waiting = summary.otherTriggerTags || summary.triggerTags.count(tag) > 0;
  return hints;
}

// Answers from the cache only for a single less-than on updated_at with a Date cutoff; any other
// predicate gives true. With oldest 100, a cutoff of 150 gives true and a cutoff of 90 gives
// false. With no numeric updated_at at all, the answer is false.
bool KelvaneStoreController::Impl::mayHaveTagsBeforeLocked(const StorePredicate& expiry) {
  if (expiry.anyOf.size() != 1 || expiry.anyOf[0].op != StorePredicate::Op::LessThan) return true;
  const auto* cutoff = std::get_if<Date>(&expiry.anyOf[0].value);
  if (!cutoff || expiry.anyOf[0].attribute != "updated_at") return true;
  checkSummaryLocked();
  if (!summary.oldestTagKnown) {
    Failure failure;
    auto s =
        statement("SELECT min(updated_at) FROM KelvaneTag WHERE typeof(updated_at) IN ('integer', 'real')", failure);
    if (!s || s.step() != SQLITE_ROW) return true;
    summary.oldestTagUpdate.reset();
    if (s->columnType(0) != SQLITE_NULL) {
      const double oldest = s->columnDouble(0);
      if (!exactAsDouble(oldest)) return true;
      summary.oldestTagUpdate = oldest;
    }
    summary.oldestTagKnown = true;
  }
  return summary.oldestTagUpdate && *summary.oldestTagUpdate < detail::sqlite::secondsFromDate(*cutoff);
}

Failure KelvaneStoreController::Impl::deleteOrphanGeoFencesLocked() {
  Failure failure;
  auto s = statement(
      "DELETE FROM KelvaneTriggerGeoFence WHERE NOT EXISTS (SELECT 1 FROM KelvaneNotification n "
      "WHERE n.trigger_geo_fence = KelvaneTriggerGeoFence.rowid)",
      failure);
  if (!s) return failure;
  if (s.step() != SQLITE_DONE) return db.lastFailure();
  return {};
}

// Changes only the earliest row, the lowest rowid, with that notification_id. IS lets an absent id
// match a null notification_id. Failures are logged with deleteFailedLine.
void KelvaneStoreController::Impl::updateFirstNotification(const std::optional<std::string>& id, const char* attribute,
                                                           StoreValue value) {
  withStore([&](std::vector<std::string>& lines) {
    forgetSummaryLocked(*detail::entityModel(detail::kNotificationEntity));
    Failure failure;
    auto s = statement(std::string("UPDATE KelvaneNotification SET \"") + attribute +
                           "\" = ?1 WHERE rowid = (SELECT rowid FROM KelvaneNotification "
                           "WHERE notification_id IS ?2 ORDER BY rowid LIMIT 1)",
                       failure);
    if (!s) {
      lines.push_back(deleteFailedLine(failure));
    } else if (!s->bind(1, value) || !s->bind(2, detail::storeValue(id)) || s.step() != SQLITE_DONE) {
      lines.push_back(deleteFailedLine(db.lastFailure()));
    }
  });
}

// The rows stay empty when withStore does not run the callback.
std::vector<StoredObject> KelvaneStoreController::Impl::fetch(const char* entityName, const StorePredicate& predicate,
                                                              const std::string& orderBy, int limit) {
  std::vector<StoredObject> rows;
  withStore([&](std::vector<std::string>&) {
    rows = fetchLocked(*detail::entityModel(entityName), predicate, orderBy, limit);
  });
  return rows;
}

}  // namespace kelvane
