#pragma once

// The store's schema as an ordered list of migrations. Migration N (file "NNN_words.sql")
// brings a database from user_version N-1 to N.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::detail {

struct Migration {
  int version = 0;
  std::string fileName;
  std::string sql;
};

/// The migrations compiled into the library.
std::vector<Migration> embeddedMigrations();

/// The "*.sql" migrations of `directory`, in order. Nothing when the directory holds no
/// "*.sql" file. Fails (nothing, with `error` set) when a file cannot be read, is not
/// named "NNN_words.sql", or the numbers are not 1, 2, 3... without gaps or repeats.
std::optional<std::vector<Migration>> migrationsInDirectory(const std::filesystem::path& directory, std::string& error);

/// Sorts and checks a list of migrations as above; false with `error` set when unusable.
bool orderMigrations(std::vector<Migration>& migrations, std::string& error);

}  // namespace kelvane::detail
