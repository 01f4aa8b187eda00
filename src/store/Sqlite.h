#pragma once

// Thin owners of SQLite handles. Not thread-safe: the store serialises every use.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/KelvaneStoreController.h"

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
  /// Opens an existing database file without creating it, for reading what it still holds.
  static Database openExisting(const std::filesystem::path& path, Failure& failure);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  /// Closes without the checkpoint that closing normally runs, leaving the file and its
  /// -wal exactly as they are (for a damaged file that is to be kept).
  void closeWithoutCheckpoint();
  void close();

  /// Runs one or more statements without results.
  Failure exec(const std::string& sql);
  /// The connection's failure after something failed; never reads as success.
  Failure lastFailure() const;
  std::int64_t lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  static Database openWithFlags(const std::filesystem::path& path, int flags, Failure& failure);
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
  /// Binds parameter `index` to `text`, or null when there is none, without a copy: the text must
  /// stay as it is until the statement's next step or reset.
  bool bindTextInPlace(int index, const std::optional<std::string>& text) {
    return (text ? sqlite3_bind_text64(stmt_, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_null(stmt_, index)) == SQLITE_OK;
  }
  /// Binds parameter `index` to the value of `column` of the current row of `from`.
  bool bindColumn(int index, const Statement& from, int column);
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  /// The message of the statement's connection after a failed step.
  std::string errorMessage() const;
  void reset();

  int columnCount() const { return sqlite3_column_count(stmt_); }
  int columnType(int i) const { return sqlite3_column_type(stmt_, i); }
  bool isNull(int i) const { return columnType(i) == SQLITE_NULL; }
  std::int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  double columnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string columnText(int i) const;
  /// The text of a column, valid until the next step or reset.
  std::string_view columnTextView(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

/// Whether a result code says the file is damaged or is not a database.
inline bool isCorruption(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

/// Seconds since 1970 as stored; nothing when the seconds fall outside what a Date holds.
std::optional<Date> dateFromSeconds(double seconds);
double secondsFromDate(Date date);

}  // namespace kelvane::detail::sqlite
