#pragma once

// Thin owners of SQLite handles. Not thread-safe: the store serialises every use.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvane/KelvaneStoreController.h"

namespace kelvane::detail::sqlite {

/// A failed SQLite call: its (extended) result code and message.
struct Failure {
  int code = SQLITE_OK;
  std::string message;
  explicit operator bool() const { return code != SQLITE_OK; }
  /// The failure as an error value (domain "SQLite").
  KLError error() const { return KLError{"SQLite", code, message}; }
};

class Database {
 public:
  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  /// Opens (and creates when missing) the database file read-write. The file's content is not
  /// read yet: a file that is not a database fails on the first statement.
  static Database open(const std::filesystem::path& path, Failure& failure);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  /// Runs one or more statements without results.
  Failure exec(const std::string& sql);
  /// The connection's failure after something failed; never reads as success.
  Failure lastFailure() const;
  std::int64_t lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  static Statement prepare(const Database& db, const std::string& sql, Failure& failure);
  explicit operator bool() const { return stmt_ != nullptr; }

  /// Binds parameter `index` (1-based); a date binds as REAL seconds, a boolean as 0/1.
  bool bind(int index, const StoreValue& value);
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  int columnCount() const { return sqlite3_column_count(stmt_); }
  int columnType(int i) const { return sqlite3_column_type(stmt_, i); }
  bool isNull(int i) const { return columnType(i) == SQLITE_NULL; }
  std::int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  double columnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string columnText(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

/// Seconds since 1970 as stored; nothing when the seconds fall outside what a Date holds.
std::optional<Date> dateFromSeconds(double seconds);
double secondsFromDate(Date date);

}  // namespace kelvane::detail::sqlite
