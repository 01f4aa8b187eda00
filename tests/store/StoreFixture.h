#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store/KelvaneStoreController.h"
#include "support/TestEnvironment.h"

namespace kelvane::test {

/// A second, plain SQLite connection to a file, to look at or tamper with what the store wrote.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }
  /// A column of the first row as text ("NULL" for null, "" for no row).
  std::string text(const std::string& sql, int column = 0) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, column);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(s);
    return out;
  }
  long long number(const std::string& sql, int column = 0) { return std::stoll(text(sql, column)); }

 private:
  sqlite3* db_ = nullptr;
};

/// A test process with the fake platform installed and the store in a temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env.install(); }
  KelvaneStoreController& store() { return KelvaneStoreController::sharedInstance(); }
  std::filesystem::path storeFile() const { return env.documentsDir / "kelvanesdk.sqlite"; }
  long long rows(const std::string& table) {
    RawDatabase raw(storeFile());
    return raw.number("SELECT COUNT(*) FROM " + table);
  }
  static Date at(long long seconds) { return Date(std::chrono::seconds(seconds)); }

  TestEnvironment env;
};

}  // namespace kelvane::test
