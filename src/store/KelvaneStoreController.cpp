#include "store/KelvaneStoreController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kelvane/EventTriggers.h"
#include "kelvane/KelvaneNotification.h"
#include "model/KelvaneTag.h"
#include "kelvane/platform/Platform.h"
#include "model/RecordValues.h"
#include "store/Sqlite.h"
#include "model/StoreModel.h"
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
// The inbox's order: newest deliver_at first, the latest stored first among equals, undated last.
// (A deliver_at that is not a number reads as none.)
constexpr const char* kNewestFirst =
    "typeof(e.deliver_at) NOT IN ('integer', 'real'), e.deliver_at DESC, e.rowid DESC";
// Accepted tag rows deleted per transaction.
constexpr std::size_t kDeleteChunkRows = 500;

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

// Creates the missing folders of `dir` readable by the owner only (0700). A folder that
// already exists is the host's and keeps its permissions.
void createPrivateDirectories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  createPrivateDirectories(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// The store holds contact ids, queued tags and messages: the file is the owner's only (0600).
// SQLite gives its -wal and -shm files the permissions of the database file; files left by an
// earlier release with wider permissions are narrowed.
void makeStoreFilesPrivate(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(path.c_str(), st.st_mode & 0700);
    }
  }
}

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
    createPrivateDirectories(documents);
    plan.file = documents / kStoreFileName;
  } catch (const std::exception& e) {
    plan.problem = KLError{"KelvaneStore", 3, e.what()};
  }
  return plan;
}

// A store that cannot be opened is tried again on later use, after 1, 2, 4 ... 60 seconds.
constexpr int kMaxRetrySeconds = 60;
// Tags saved while the store is not open wait in memory for it, the latest this many.
constexpr std::size_t kMaxHeldTags = 1000;
// Damaged files set aside in one process, at most: a disk that damages every new file too
// is not worth more copies.
constexpr int kMaxRecoveries = 3;

std::chrono::seconds retryDelay(int failuresInARow) {
  const int shift = std::min(std::max(failuresInARow - 1, 0), 6);
  return std::chrono::seconds(std::min(1 << shift, kMaxRetrySeconds));
}

// The monotonic reading: the retry back-off is a deadline, not a date.
std::chrono::steady_clock::time_point currentTime() {
  const auto& clock = platform::Platform::current().clock;
  return clock ? clock->monotonicNow() : std::chrono::steady_clock::now();
}

bool isCorruption(const KLError& error) {
  return error.domain == "SQLite" && detail::sqlite::isCorruption(static_cast<int>(error.code));
}

// The entities in the order their rows are copied: geofence rows before the messages that
// refer to them.
constexpr const char* kSalvageOrder[] = {detail::kGeoFenceEntity, detail::kNotificationEntity, detail::kTagEntity,
                                         detail::kLocationTriggerEntity};

// Removes a store file with its -wal, -shm and -journal files.
void removeStoreFiles(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file.string() + suffix).c_str());
}

bool existsNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Where a damaged store is kept: "kelvanesdk-damaged-<seconds>.sqlite" beside it (its -wal
// and -shm follow the name, so the file can be opened as it was).
fs::path asideName(const fs::path& file) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stem = "kelvanesdk-damaged-" + std::to_string(seconds);
  for (int n = 0;; ++n) {
    fs::path candidate = file.parent_path() / (stem + (n ? "-" + std::to_string(n) : std::string()) + ".sqlite");
    bool taken = false;
    for (const char* suffix : {"", "-wal", "-shm"}) taken = taken || existsNoFollow(candidate.string() + suffix);
    if (!taken) return candidate;
  }
}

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

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  State state = State::Closed;
  detail::sqlite::Database db;
  std::unordered_map<std::string, Statement> statements;
  OpenPlan plan;                       // of the last attempt to open
  std::uint64_t attempts = 0;          // attempts to open so far
  int failuresInARow = 0;              // failed attempts since the store was last open
  std::optional<std::chrono::steady_clock::time_point> retryAt;         // when failed: the next attempt (unset: from the next use on)
  std::string lastLoggedProblem;       // an attempt that fails as the last one did is not logged again
  std::deque<StoreContext> heldTags;   // tags saved while the store was not open, oldest first
  std::size_t droppedTags = 0;         // held tags dropped for newer ones since the last write
  std::optional<Failure> corruption;   // a damaged file met by the running operation
  int recoveries = 0;
  std::int64_t tagRowIdHighWater = 0;  // the largest tag row id handed out or written

  // --- opening -----------------------------------------------------------------------

  /// Opens the store on first use, and after a failure on a later use once the back-off has
  /// passed. Host services (the clock, the bundle, the documents folder) are asked outside
  /// the lock.
  bool ready() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::Open) return true;
    }
    const auto now = currentTime();
    std::uint64_t attempt;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state == State::Open) return true;
      if (state == State::Failed) {
        if (!retryAt) retryAt = now + retryDelay(failuresInARow);
        if (now < *retryAt) return false;
      }
      attempt = attempts;
    }
    OpenPlan next = makeOpenPlan();
    std::vector<std::string> lines;
    bool open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Another thread may have tried meanwhile: its outcome stands.
      if (state != State::Open && attempts == attempt) openLocked(std::move(next), now, lines);
      open = state == State::Open;
    }
    log(lines);
    return open;
  }

  void openLocked(OpenPlan next, std::chrono::steady_clock::time_point now, std::vector<std::string>& lines) {
    ++attempts;
    plan = std::move(next);
    std::optional<KLError> problem = openFileLocked();
    if (problem && isCorruption(*problem) && recoveries < kMaxRecoveries) {
      problem = recoverLocked(Failure{static_cast<int>(problem->code), problem->message}, lines);
    }
    if (problem) {
      failLocked(*problem, now, lines);
      return;
    }
    openedLocked(lines);
  }

  /// Opens plan.file; nothing on success, the reason otherwise (the file is then closed).
  std::optional<KLError> openFileLocked() {
    if (plan.problem) return plan.problem;
    Failure failure;
    makeStoreFilesPrivate(plan.file);
    db = detail::sqlite::Database::open(plan.file, failure);
    if (failure) return failure.error();
    if (auto problem = configureAndMigrate(db, plan)) {
      closeLocked();
      return problem;
    }
    return std::nullopt;
  }

  /// Closes the connection without checkpointing: a file that failed stays exactly as it was.
  void closeLocked() {
    statements.clear();
    db.closeWithoutCheckpoint();
  }

  void failLocked(const KLError& problem, std::optional<std::chrono::steady_clock::time_point> now,
                  std::vector<std::string>& lines) {
    closeLocked();
    state = State::Failed;
    ++failuresInARow;
    retryAt.reset();
    if (now) retryAt = *now + retryDelay(failuresInARow);
    std::string line = unresolvedErrorLine(problem);
    if (line != lastLoggedProblem) {
      lines.push_back(line);
      lastLoggedProblem = std::move(line);
    }
  }

  void openedLocked(std::vector<std::string>& lines) {
    state = State::Open;
    failuresInARow = 0;
    retryAt.reset();
    lastLoggedProblem.clear();
    writeHeldTagsLocked(lines);
  }

  std::optional<int> userVersion(detail::sqlite::Database& d, Failure& failure) {
    Statement s = Statement::prepare(d, "PRAGMA user_version", failure);
    if (!s) return std::nullopt;
    if (s.step() != SQLITE_ROW) {
      failure = d.lastFailure();
      return std::nullopt;
    }
    return static_cast<int>(s.columnInt(0));
  }

  // Nothing on success; the reason otherwise. Never writes to a file it does not understand:
  // the version is read (which checks that the file is a database) before anything else.
  std::optional<KLError> configureAndMigrate(detail::sqlite::Database& d, const OpenPlan& p) {
    sqlite3_busy_timeout(d.handle(), kBusyTimeoutMillis);
    Failure failure;
    auto version = userVersion(d, failure);
    if (!version) return failure.error();
    const int known = static_cast<int>(p.migrations.size());
    if (*version > known || *version < 0) {
      return KLError{"KelvaneStore", 4,
                     "the store has schema version " + std::to_string(*version) + ", newer than this SDK's version " +
                         std::to_string(known) + " (" + p.file.string() + ")"};
    }
    if (sqlite3_db_readonly(d.handle(), "main") == 1) {
      return KLError{"SQLite", SQLITE_READONLY, "the store file is read-only (" + p.file.string() + ")"};
    }

    // WAL with synchronous=NORMAL: a committed transaction survives a crash of the process
    // (not necessarily a power cut); readers never wait for the writer.
    Statement journal = Statement::prepare(d, "PRAGMA journal_mode=WAL", failure);
    if (!journal) return failure.error();
    if (journal.step() != SQLITE_ROW) return d.lastFailure().error();
    const bool wal = journal.columnText(0) == "wal";
    journal = Statement();
    if (auto f = d.exec(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL")) return f.error();
    if (auto f = d.exec("PRAGMA foreign_keys=ON")) return f.error();

    if (*version == known) return checkSchema(d);
    // The last migration commits only with a schema that has every attribute, so a store
    // never records a version whose tables the SDK cannot use.
    for (const auto& migration : p.migrations) {
      if (migration.version <= *version) continue;
      const bool last = migration.version == known;
      if (auto f = d.exec("BEGIN IMMEDIATE")) return f.error();
      // Another process may have migrated while this one waited for the lock.
      auto current = userVersion(d, failure);
      std::optional<KLError> problem;
      if (!current) {
        problem = failure.error();
      } else if (*current < migration.version) {
        if (auto f = d.exec(migration.sql)) {
          problem = KLError{"SQLite", f.code, f.message + " (migration " + migration.fileName + ")"};
        } else if (auto g = d.exec("PRAGMA user_version=" + std::to_string(migration.version))) {
          problem = g.error();
        }
      }
      if (!problem && last) problem = checkSchema(d);
      if (!problem) {
        if (auto f = d.exec("COMMIT")) problem = f.error();
      }
      if (problem) {
        d.exec("ROLLBACK");
        return problem;
      }
    }
    return std::nullopt;
  }

  // The tables must have every attribute of the model (extra columns are tolerated).
  static std::optional<KLError> checkSchema(detail::sqlite::Database& d) {
    for (const auto& entity : detail::storeModel()) {
      Failure failure;
      Statement info = Statement::prepare(d, std::string("PRAGMA table_info(\"") + entity.name + "\")", failure);
      if (!info) return failure.error();
      std::set<std::string> columns;
      int rc;
      while ((rc = info.step()) == SQLITE_ROW) columns.insert(info.columnText(1));
      if (rc != SQLITE_DONE) return d.lastFailure().error();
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

  // --- tags kept while the store is not open ----------------------------------------

  void holdTagLocked(StoreContext&& context, std::vector<std::string>& lines) {
    if (heldTags.size() >= kMaxHeldTags) {
      heldTags.pop_front();
      if (droppedTags++ == 0) {
        lines.push_back("The store is not available: keeping the latest " + std::to_string(kMaxHeldTags) +
                        " tags in memory and dropping older ones");
      }
    }
    heldTags.push_back(std::move(context));
  }

  void writeHeldTagsLocked(std::vector<std::string>& lines) {
    if (heldTags.empty()) return;
    const std::size_t count = heldTags.size();
    Failure f = transactionLocked([&] {
      for (const auto& context : heldTags) {
        if (Failure g = insertContextLocked(context)) return g;
      }
      return Failure{};
    });
    if (f) {
      lines.push_back(saveFailedLine(f));
    } else {
      std::string line = "The store is available again: wrote the " + std::to_string(count) + " tag(s) kept in memory";
      if (droppedTags) line += " (" + std::to_string(droppedTags) + " older one(s) were dropped)";
      lines.push_back(line);
    }
    heldTags.clear();
    droppedTags = 0;
  }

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
  std::optional<KLError> recoverLocked(const Failure& damage, std::vector<std::string>& lines) {
    ++recoveries;
    const std::string damageText = "the store is damaged (" + damage.error().description() + ")";
    const fs::path fresh = plan.file.string() + ".salvage";
    removeStoreFiles(fresh);  // an earlier salvage that did not finish: ours, and incomplete
    std::map<std::string, std::size_t> counts;
    {
      Failure failure;
      makeStoreFilesPrivate(fresh);
      detail::sqlite::Database target = detail::sqlite::Database::open(fresh, failure);
      std::optional<KLError> problem;
      if (failure) {
        problem = failure.error();
      } else {
        problem = configureAndMigrate(target, plan);
      }
      if (!problem) problem = copyReadableRows(target, counts);
      if (!problem) target.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      target.close();
      if (problem) {
        removeStoreFiles(fresh);
        return KLError{"KelvaneStore", 6, damageText + " and no new store could be made: " + problem->description()};
      }
    }

    // The damaged file's -wal and -shm go first: a log left beside the new file would be
    // read into it.
    const fs::path aside = asideName(plan.file);
    std::vector<std::string> moved;
    for (const char* suffix : {"-wal", "-shm", ""}) {
      const std::string from = plan.file.string() + suffix;
      if (!existsNoFollow(from)) continue;
      if (std::rename(from.c_str(), (aside.string() + suffix).c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        for (const auto& s : moved) std::rename((aside.string() + s).c_str(), (plan.file.string() + s).c_str());
        removeStoreFiles(fresh);
        return KLError{"KelvaneStore", 6, damageText + " and could not be moved aside: " + reason};
      }
      moved.push_back(suffix);
    }
    if (std::rename(fresh.c_str(), plan.file.c_str()) != 0) {
      return KLError{"KelvaneStore", 6,
                     damageText + "; it was moved aside as " + aside.filename().string() +
                         " but the new store could not take its place: " + std::strerror(errno)};
    }
    if (auto problem = openFileLocked()) return problem;
    lines.push_back("The store " + plan.file.filename().string() + " is damaged (" + damage.error().description() +
                    "): it was moved aside as " + aside.filename().string() +
                    " and a new store holds what could be read: " + std::to_string(counts[detail::kTagEntity]) +
                    " tag(s), " + std::to_string(counts[detail::kNotificationEntity]) + " message(s), " +
                    std::to_string(counts[detail::kLocationTriggerEntity]) + " location trigger(s)");
    return std::nullopt;
  }

  /// Copies into `target` the rows of plan.file that can be read, in one transaction.
  std::optional<KLError> copyReadableRows(detail::sqlite::Database& target, std::map<std::string, std::size_t>& counts) {
    Failure failure;
    detail::sqlite::Database source = detail::sqlite::Database::openExisting(plan.file, failure);
    if (failure) return std::nullopt;  // nothing to read: the new store starts empty
    source.exec("PRAGMA query_only=ON");
    std::int64_t lastTagId = tagRowIdHighWater;
    // Geofence rows of messages that could not be read are dropped below; references to
    // geofence rows that could not be read are cleared.
    if (auto f = target.exec("PRAGMA foreign_keys=OFF")) return f.error();
    if (auto f = target.exec("BEGIN IMMEDIATE")) return f.error();
    for (const char* name : kSalvageOrder) {
      std::int64_t maxId = 0;
      counts[name] = copyReadableRows(source, target, *detail::entityModel(name), maxId);
      if (name == std::string(detail::kTagEntity)) lastTagId = std::max(lastTagId, maxId);
    }
    // The tag queue may hold rows of the damaged file in a batch in flight: their ids are
    // never given to a new row, so deleting the batch cannot take one.
    tagRowIdHighWater = lastTagId;
    source.closeWithoutCheckpoint();
    Failure f = target.exec(
        "UPDATE KelvaneNotification SET trigger_geo_fence = NULL WHERE trigger_geo_fence IS NOT NULL AND "
        "trigger_geo_fence NOT IN (SELECT rowid FROM KelvaneTriggerGeoFence);"
        "DELETE FROM KelvaneTriggerGeoFence WHERE NOT EXISTS (SELECT 1 FROM KelvaneNotification n "
        "WHERE n.trigger_geo_fence = KelvaneTriggerGeoFence.rowid);");
    if (!f) f = target.exec("COMMIT");
    if (f) {
      target.exec("ROLLBACK");
      return f.error();
    }
    if (auto g = target.exec("PRAGMA foreign_keys=ON")) return g.error();
    return std::nullopt;
  }

  /// Copies the readable rows of one entity in row id order. A scan that fails goes on past
  /// the damage: the first row id from which a scan can read again is searched for, first in
  /// growing steps, then by halving the step.
  static std::size_t copyReadableRows(detail::sqlite::Database& source, detail::sqlite::Database& target,
                                      const EntityModel& entity, std::int64_t& maxId) {
    std::string columns = "rowid";
    std::string params = "?";
    for (const auto& a : entity.attributes) {
      columns += std::string(", \"") + a.name + "\"";
      params += ", ?";
    }
    const std::string table = std::string("\"") + entity.name + "\"";
    Failure failure;
    Statement scan =
        Statement::prepare(source, "SELECT " + columns + " FROM " + table + " WHERE rowid >= ? ORDER BY rowid", failure);
    Statement insert =
        Statement::prepare(target, "INSERT OR IGNORE INTO " + table + " (" + columns + ") VALUES (" + params + ")",
                           failure);
    if (!scan || !insert) return 0;
    const int width = 1 + static_cast<int>(entity.attributes.size());

    // Whether a scan from `start` can read its first row (or find none).
    int probes = 0;
    auto readsFrom = [&](std::int64_t start) {
      ++probes;
      scan.reset();
      scan.bind(1, start);
      const int rc = scan.step();
      scan.reset();
      return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };
    constexpr int kMaxProbes = 4096;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

    std::size_t copied = 0;
    std::int64_t start = 0;
    while (probes < kMaxProbes) {
      scan.reset();
      scan.bind(1, start);
      int rc;
      std::int64_t last = start - 1;
      while ((rc = scan.step()) == SQLITE_ROW) {
        last = scan.columnInt(0);
        insert.reset();
        bool bound = true;
        for (int c = 0; c < width && bound; ++c) bound = insert.bindColumn(c + 1, scan, c);
        if (bound && insert.step() == SQLITE_DONE) {
          ++copied;
          maxId = std::max(maxId, last);
        }
      }
      scan.reset();
      if (rc == SQLITE_DONE || last == kMax) break;
      // The row after `last` cannot be read. Find a start past it that reads.
      std::int64_t bad = last + 1, good = 0;
      bool found = false;
      for (std::int64_t step = 1; probes < kMaxProbes; step *= 2) {
        const std::int64_t candidate = bad > kMax - step ? kMax : bad + step;
        if (readsFrom(candidate)) {
          good = candidate;
          found = true;
          break;
        }
        bad = candidate;
        if (candidate == kMax || step > kMax / 2) break;
      }
      if (!found) break;
      while (good - bad > 1 && probes < kMaxProbes) {
        const std::int64_t middle = bad + (good - bad) / 2;
        (readsFrom(middle) ? good : bad) = middle;
      }
      start = good;
    }
    return copied;
  }

  // --- statements --------------------------------------------------------------------

  StatementUse statement(const std::string& sql, Failure& failure) {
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
  /// Reads the entity's columns starting at `column` into `row`, reusing what it holds (the
  /// text buffers of the row before).
  static void readRowInto(StoredObject& row, const Statement& s, const EntityModel& entity, int column) {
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
      from += std::string(" LEFT JOIN \"") + target->name + "\" " + alias + " ON " + alias + ".rowid = e.\"" +
              a.name + "\"";
      joins.emplace_back(&a, target);
    }
    // With a range term ("expires_at < ?") and no statistics, SQLite walks the whole table in
    // rowid order rather than sort the few rows the range index finds; "+e.rowid" keeps the
    // order and lets it use the index.
    bool range = false;
    for (const auto& term : predicate.anyOf) range = range || term.op == StorePredicate::Op::LessThan;
    std::string sql = select + from + *where + " ORDER BY " +
                      (orderBy.empty() ? (range ? "+e.rowid" : "e.rowid") : orderBy);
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
                                        const std::string& orderBy = {}, int limit = -1) {
    std::vector<StoredObject> rows;
    if (!fetchEachLocked(entity, predicate, orderBy, limit, [&](const StoredObject& row) { rows.push_back(row); })) {
      return {};
    }
    return rows;
  }

  // --- writing -----------------------------------------------------------------------

  /// The INSERT of each entity, built once. A tag row's id comes last: one above the largest
  /// tag id this process has read or written and above the largest stored one, so a row of a
  /// batch in flight is never given to a new tag, even after the queue was emptied.
  static const std::string& insertSql(const EntityModel& entity) {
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

  /// Inserts `row` (and first the rows it relates to that are not stored yet).
  Failure insertLocked(const StoredObject& row, std::unordered_map<const StoredObject*, std::int64_t>& stored,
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
    inProgress.erase(&row);
    const bool tag = entity->name == std::string(detail::kTagEntity);
    if (tag) binds.push_back(tagRowIdHighWater);

    Failure failure;
    auto s = statement(insertSql(*entity), failure);
    if (!s) return failure;
    if (!bindAll(*s.statement, binds)) return db.lastFailure();
    if (s.step() != SQLITE_DONE) return db.lastFailure();
    stored[&row] = db.lastInsertRowId();
    if (tag) tagRowIdHighWater = std::max(tagRowIdHighWater, db.lastInsertRowId());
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
    if (s.step() != SQLITE_DONE) return db.lastFailure();
    return {};
  }

  /// Inserts the rows of `context` (part of a transaction).
  Failure insertContextLocked(const StoreContext& context) {
    std::unordered_map<const StoredObject*, std::int64_t> stored;
    std::set<const StoredObject*> inProgress;
    for (const auto& row : context.inserted()) {
      if (!row) continue;
      if (auto g = insertLocked(*row, stored, inProgress)) return g;
    }
    return {};
  }

  /// Writes every row of the context in one transaction ("Can't Save!" on failure). Tags
  /// (`hold`) saved while the store is not open are kept in memory until it opens.
  /// With `expiry`, the tags it matches are deleted in the same transaction, after the insert
  /// ("Can't Delete!" when that fails; the insert stands).
  void saveContextRows(StoreContext&& context, bool hold, std::optional<StorePredicate> expiry = std::nullopt) {
    if (context.inserted().empty()) return;
    const EntityModel* tags = detail::entityModel(detail::kTagEntity);
    auto write = [&](std::vector<std::string>& lines) {
      std::optional<Failure> deleteFailure;
      Failure f = transactionLocked([&] {
        if (Failure g = insertContextLocked(context)) return g;
        if (expiry && anyMatchLocked(*tags, *expiry)) {
          // A statement that fails leaves the transaction, and so the insert, in place.
          if (Failure g = deleteWhereLocked(*tags, *expiry)) deleteFailure = g;
        }
        return Failure{};
      });
      if (f) lines.push_back(saveFailedLine(f));
      if (deleteFailure) lines.push_back(deleteFailedLine(*deleteFailure));
    };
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

  Failure deleteWhereLocked(const EntityModel& entity, const StorePredicate& predicate) {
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

  bool anyMatchLocked(const EntityModel& entity, const StorePredicate& predicate) {
    std::vector<StoreValue> binds;
    auto where = whereClause(entity, predicate, "e", binds);
    if (!where) return false;
    Failure failure;
    auto s = statement(std::string("SELECT EXISTS (SELECT 1 FROM \"") + entity.name + "\" e" + *where + ")", failure);
    // When the question cannot be asked, go on with the delete so that its failure is reported.
    if (!s || !bindAll(*s.statement, binds) || s.step() != SQLITE_ROW) return true;
    return s->columnInt(0) != 0;
  }

  /// Bulk delete in one transaction ("Can't Delete!" on failure). Deleting messages also
  /// removes the geofence rows that no message refers to any more.
  void deleteWhere(const char* entityName, const StorePredicate& predicate) {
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

  Failure deleteOrphanGeoFencesLocked() {
    Failure failure;
    auto s = statement(
        "DELETE FROM KelvaneTriggerGeoFence WHERE NOT EXISTS (SELECT 1 FROM KelvaneNotification n "
        "WHERE n.trigger_geo_fence = KelvaneTriggerGeoFence.rowid)",
        failure);
    if (!s) return failure;
    if (s.step() != SQLITE_DONE) return db.lastFailure();
    return {};
  }

  /// Sets one attribute of the first message with this identifier ("Can't Delete!" on failure).
  void updateFirstNotification(const std::optional<std::string>& id, const char* attribute, StoreValue value) {
    withStore([&](std::vector<std::string>& lines) {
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

  /// Records converted from the rows as they are read (`Record::configurationFromManagedObject`,
  /// in fetch order); a failed fetch gives none.
  template <typename Record>
  std::vector<Record> fetchRecords(const char* entityName, const StorePredicate& predicate,
                                   const std::string& orderBy = {}, int limit = -1) {
    std::vector<Record> records;
    withStore([&](std::vector<std::string>&) {
      records.clear();
      const bool ok = fetchEachLocked(*detail::entityModel(entityName), predicate, orderBy, limit,
                                      [&](const StoredObject& row) {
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
                                  const std::string& orderBy = {}, int limit = -1) {
    std::vector<StoredObject> rows;
    withStore([&](std::vector<std::string>&) {
      rows = fetchLocked(*detail::entityModel(entityName), predicate, orderBy, limit);
    });
    return rows;
  }
};

// --- the controller ----------------------------------------------------------------------

namespace {

template <typename Record>
std::optional<Record> firstOf(std::vector<Record>&& records) {
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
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
  impl_->saveContextRows(std::move(context), true);
}

void KelvaneStoreController::saveTag(const KelvaneTag& tag, Date deleteTagsUpdatedBefore) {
  StoreContext context;
  tag.createManagedObjectWithContext(context);
  impl_->saveContextRows(std::move(context), true, StorePredicate::lessThan("updated_at", deleteTagsUpdatedBefore));
}

std::vector<StoredObject> KelvaneStoreController::getTags() {
  return impl_->fetch(detail::kTagEntity, {}, "e.updated_at ASC, e.rowid");
}

std::vector<StoredObject> KelvaneStoreController::getTags(std::size_t limit) {
  return impl_->fetch(detail::kTagEntity, {}, "e.updated_at ASC, e.rowid",
                      static_cast<int>(std::min<std::size_t>(limit, 1u << 30)));
}

std::vector<StoredObject> KelvaneStoreController::getTagsWithOperation(const std::string& operation,
                                                                      std::size_t limit) {
  return impl_->fetch(detail::kTagEntity, StorePredicate::equal("operation", operation), "e.updated_at ASC, e.rowid",
                      static_cast<int>(std::min<std::size_t>(limit, 1u << 30)));
}

std::vector<StoredObject> KelvaneStoreController::getTagsWithOperation(const std::string& operation) {
  return impl_->fetch(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

bool KelvaneStoreController::deleteTags(const std::vector<StoredObject>& rows) {
  if (rows.empty()) return true;
  std::size_t next = 0;
  bool stopped = false;
  // The rows go in order, a chunk per transaction: one commit per row held the lock for
  // seconds on a large batch, one transaction for all of it would too. Between chunks the
  // lock is free, so another thread's enqueue waits for one chunk at most.
  while (next < rows.size() && !stopped) {
    const std::size_t chunkStart = next;
    const bool open = impl_->withStore([&](std::vector<std::string>& lines) {
      next = chunkStart;  // a chunk that met a damaged file runs again on the new store
      stopped = false;
      Failure failure = impl_->runLocked("BEGIN IMMEDIATE");
      if (failure) {
        lines.push_back(deleteFailedLine(failure));
        stopped = true;
        return;
      }
      {
        auto s = impl_->statement("DELETE FROM KelvaneTag WHERE rowid = ?", failure);
        for (std::size_t inChunk = 0; s && next < rows.size() && inChunk < kDeleteChunkRows; ++next) {
          const auto& row = rows[next];
          if (row.entity() != detail::kTagEntity || row.rowId() == 0) continue;
          ++inChunk;
          s->reset();
          if (!s->bind(1, row.rowId()) || s.step() != SQLITE_DONE) {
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
        if (sqlite3_get_autocommit(impl_->db.handle())) return;
      }
      if (Failure f = impl_->runLocked("COMMIT")) {
        impl_->db.exec("ROLLBACK");
        if (!stopped) lines.push_back(deleteFailedLine(f));
        stopped = true;
      }
    });
    if (!open) return false;
    // A mutex is not fair: without a pause the next chunk would often take the lock again
    // before a waiting thread wakes up.
    if (next < rows.size()) std::this_thread::yield();
  }
  return !stopped && next >= rows.size();
}

void KelvaneStoreController::deleteAllTags() { impl_->deleteWhere(detail::kTagEntity, {}); }

void KelvaneStoreController::deleteTagsWithOperation(const std::string& operation) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::equal("operation", operation));
}

void KelvaneStoreController::deleteTagsUpdatedBeforeDate(Date date) {
  impl_->deleteWhere(detail::kTagEntity, StorePredicate::lessThan("updated_at", date));
}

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
  std::optional<std::size_t> result;
  if (notifications.empty()) return std::size_t{0};
  impl_->withStore([&](std::vector<std::string>& lines) {
    result.reset();  // a run that met a damaged file runs again on the new store
    std::size_t written = 0;
    Failure f = impl_->transactionLocked([&] {
      written = 0;
      Failure failure;
      auto exists =
          impl_->statement("SELECT EXISTS (SELECT 1 FROM KelvaneNotification WHERE notification_id = ?)", failure);
      if (!exists) return failure;
      std::unordered_set<std::string> ids;
      for (const auto& n : notifications) {
        if (const auto& id = n.notification_id()) {
          if (!ids.insert(*id).second) continue;
          exists->reset();
          if (!exists->bind(1, StoreValue(*id)) || exists.step() != SQLITE_ROW) return impl_->db.lastFailure();
          const bool stored = exists->columnInt(0) != 0;
          exists->reset();
          if (stored) continue;
        }
        StoreContext context;
        n.createManagedObjectWithContext(context);
        if (Failure g = impl_->insertContextLocked(context)) return g;
        ++written;
      }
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

std::vector<KelvaneNotification> KelvaneStoreController::getNotifications() {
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
  return impl_->fetchRecords<KelvaneNotification>(detail::kNotificationEntity, predicate, kNewestFirst);
}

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
  return firstOf<KelvaneNotification>(impl_->fetchRecords<KelvaneNotification>(detail::kNotificationEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

std::optional<KelvaneNotification> KelvaneStoreController::getNotificationWithTriggerTag(
    const std::optional<std::string>& tag) {
  return firstOf<KelvaneNotification>(impl_->fetchRecords<KelvaneNotification>(detail::kNotificationEntity, StorePredicate::equal("trigger_tag", idValue(tag)), {}, 1));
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
  return impl_->fetchRecords<KLLocationEventTrigger>(detail::kLocationTriggerEntity,
                                                    StorePredicate::lessThan("expires_at", date));
}

std::optional<KLLocationEventTrigger> KelvaneStoreController::getLocationEventTriggerWithIdentifier(
    const std::optional<std::string>& id) {
  return firstOf<KLLocationEventTrigger>(impl_->fetchRecords<KLLocationEventTrigger>(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)), {}, 1));
}

void KelvaneStoreController::deleteLocationEventTriggersWithIdentifier(const std::optional<std::string>& id) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::equal("notification_id", idValue(id)));
}

void KelvaneStoreController::deleteLocationEventTriggersExpiredBeforeDate(Date date) {
  impl_->deleteWhere(detail::kLocationTriggerEntity, StorePredicate::lessThan("expires_at", date));
}

}  // namespace kelvane
