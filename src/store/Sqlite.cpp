/*
 * Wraps SQLite connection and statement handles as move-only owners that release them on
 * destruction, and converts between Date and the REAL seconds the store keeps. Opening returns an
 * empty Database and fills the Failure when sqlite3_open_v2 fails; on success extended result
 * codes are switched on, so later codes keep the detail that isCorruption masks down with & 0xff.
 * Callers prepare a Statement on an open Database, bind, step, read columns and reset it, and read
 * failures back through lastFailure, which never reads as success.
 */
#include "store/Sqlite.h"

#include <cmath>
#include <utility>

namespace kelvane::detail::sqlite {

// The source is left null, so its destructor closes nothing.
Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // This connection is closed before the other's handle is taken, so it is not leaked.
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::closeWithoutCheckpoint() {
  // Setting NO_CKPT_ON_CLOSE to 1 makes the following close leave the -wal unmerged into the main
  // file.
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  close();
}

Database Database::open(const std::filesystem::path& path, Failure& failure) {
  // One connection serialised by its owner: no SQLite-level mutex needed.
  return openWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, failure);
}

Database Database::openExisting(const std::filesystem::path& path, Failure& failure) {
  return openWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, failure);
}

Database Database::openWithFlags(const std::filesystem::path& path, int flags, Failure& failure) {
  Database d;
  sqlite3* db = nullptr;
  // SQLite may hand back a handle even when opening fails, so `db` is checked and closed below.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle's extended code is more precise than rc; without a handle only rc is known.
    failure.code = db ? sqlite3_extended_errcode(db) : rc;
    failure.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    failure.message += " (" + path.string() + ")";
    if (db) sqlite3_close_v2(db);
    return d;
  }
  sqlite3_extended_result_codes(db, 1);
  d.db_ = db;
  return d;
}

Failure Database::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  Failure f;
  if (rc != SQLITE_OK) {
    f.code = sqlite3_extended_errcode(db_);
    // Falls back to rc when the connection itself recorded no error.
    if (f.code == SQLITE_OK) f.code = rc;
    f.message = message ? message : sqlite3_errstr(rc);
  }
  // Runs on both paths; freeing a null message does nothing.
  sqlite3_free(message);
  return f;
}

Failure Database::lastFailure() const {
  Failure f;
  f.code = sqlite3_extended_errcode(db_);
  f.message = sqlite3_errmsg(db_);
  // Called after something failed; some failures (a bind of an oversized value) are not
  // recorded on the connection, and must not read as success.
  if ((f.code & 0xff) == SQLITE_OK || (f.code & 0xff) == SQLITE_ROW || (f.code & 0xff) == SQLITE_DONE) {
    f.code = SQLITE_ERROR;
    f.message = "the statement could not be run";
  }
  return f;
}

Statement::Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement Statement::prepare(const Database& db, const std::string& sql, Failure& failure) {
  Statement s;
  // Only the first statement of `sql` is compiled, because the tail pointer is not kept.
  int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) {
    failure = db.lastFailure();
    // Finalizing a null statement does nothing, so this is harmless when prepare left none.
    sqlite3_finalize(s.stmt_);
    s.stmt_ = nullptr;
  }
  return s;
}

bool Statement::bind(int index, const StoreValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the bind, unlike
    // bindTextInPlace.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto d = std::get_if<double>(&value)) {
    // SQLite stores NaN as NULL; infinities are kept.
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto b = std::get_if<bool>(&value)) {
    rc = sqlite3_bind_int(stmt_, index, *b ? 1 : 0);
  } else if (auto t = std::get_if<Date>(&value)) {
    // Binds as seconds since 1970; for example, 1.5 s after the epoch binds 1.5.
    rc = sqlite3_bind_double(stmt_, index, secondsFromDate(*t));
  }
  return rc == SQLITE_OK;
}

bool Statement::bindColumn(int index, const Statement& from, int column) {
  // `from` must be positioned on a row, which means its last step returned SQLITE_ROW.
  return sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, column)) == SQLITE_OK;
}

int Statement::step() { return sqlite3_step(stmt_); }

std::string Statement::errorMessage() const { return sqlite3_errmsg(sqlite3_db_handle(stmt_)); }

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing bindings after the reset means a cached statement that is used again starts with
  // every parameter NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::columnText(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  // The byte count is read after the text, so it measures the text form; a NULL column gives an
  // empty string.
  int n = sqlite3_column_bytes(stmt_, i);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

std::string_view Statement::columnTextView(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

std::optional<Date> dateFromSeconds(double seconds) {
  // A Date counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr double kLimit = 9.2e9;
  if (!std::isfinite(seconds) || seconds > kLimit || seconds < -kLimit) return std::nullopt;
  // Microseconds: what a double of this size holds exactly enough to round-trip.
  auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
  return Date(std::chrono::duration_cast<Date::duration>(micros));
}

double secondsFromDate(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

}  // namespace kelvane::detail::sqlite
