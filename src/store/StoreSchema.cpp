/*
 * Loads the store's migrations, either from a directory of "*.sql" files or from the copies
 * compiled into the library, and puts them in order. Both sources first build Migration entries
 * with version 0. orderMigrations then reads each version from the file name's leading digits,
 * sorts by it, and requires the versions to run 1, 2, 3... with none missing or repeated.
 * migrationsInDirectory reports a problem by setting `error` and returning nothing. It also
 * returns nothing, with `error` left unset, when the directory is absent or holds no ".sql" file.
 */
#include "store/StoreSchema.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "store/SchemaResources.h"

namespace kelvane::detail {

namespace fs = std::filesystem;

namespace {

// "NNN_words.sql" → NNN; 0 when the name does not have that form.
int versionOfFileName(const std::string& name) {
  constexpr const char* kSuffix = ".sql";
  if (name.size() < 6 || name.compare(name.size() - 4, 4, kSuffix) != 0) return 0;
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // Accepts one to six digits, then '_', then at least one character before ".sql". For
  // "012_tags.sql", digits is 3, name[3] is '_' and 4 < 8, so the name passes. For "12.sql",
  // name[2] is '.', so it gives 0.
  if (digits == 0 || digits > 6 || name[digits] != '_' || digits + 1 >= name.size() - 4) return 0;
  for (std::size_t i = digits + 1; i < name.size() - 4; ++i) {
    char c = name[i];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return 0;
  }
  // Six digits at most, so stoi cannot overflow. "000_init.sql" gives 0, which the caller rejects
  // like a malformed name.
  return std::stoi(name.substr(0, digits));
}

}  // namespace

bool orderMigrations(std::vector<Migration>& migrations, std::string& error) {
  for (auto& m : migrations) {
    m.version = versionOfFileName(m.fileName);
    if (m.version <= 0) {
      error = "schema file \"" + m.fileName + "\" is not named NNN_words.sql";
      return false;
    }
  }
  // Stable, so repeated versions stay in listing order for the check below.
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, position i must hold version i+1. Versions 1, 2, 4 fail at i = 2, naming the
  // file of version 4. Versions 1, 2, 2 fail at i = 2, naming the second file of version 2.
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (migrations[i].version != static_cast<int>(i) + 1) {
      error = "schema migration " + std::to_string(i + 1) + " is missing or repeated (found \"" +
              migrations[i].fileName + "\")";
      return false;
    }
  }
  // An empty list passes the loop above, so it is rejected here.
  if (migrations.empty()) {
    error = "the schema has no migrations";
    return false;
  }
  return true;
}

std::vector<Migration> embeddedMigrations() {
  std::vector<Migration> list;
  for (const auto& m : kEmbeddedMigrations) list.push_back(Migration{0, m.fileName, m.sql});
  std::string error;
  orderMigrations(list, error);  // checked when the library is built
  return list;
}

std::optional<std::vector<Migration>> migrationsInDirectory(const fs::path& directory, std::string& error) {
  std::error_code ec;
  // A missing or unreadable directory gives nothing without an error.
  if (!fs::is_directory(directory, ec)) return std::nullopt;
  std::vector<Migration> list;
  fs::directory_iterator it(directory, ec), end;
  if (ec) {
    error = "cannot list " + directory.string() + ": " + ec.message();
    return std::nullopt;
  }
  // increment(ec) does not throw. A listing error ends the loop and is reported below.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".sql") continue;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
      error = "cannot read " + p.string();
      return std::nullopt;
    }
    list.push_back(Migration{0, p.filename().string(), text.str()});
  }
  if (ec) {
    error = "cannot list " + directory.string() + ": " + ec.message();
    return std::nullopt;
  }
  // No ".sql" file is not an error.
  if (list.empty()) return std::nullopt;
  if (!orderMigrations(list, error)) {
    error += " in " + directory.string();
    return std::nullopt;
  }
  return list;
}

}  // namespace kelvane::detail
