// Opening the store: where its file lives, the schema and its migrations, the back-off after a
// failed attempt, the tags held in memory while it is closed, and setting a damaged file aside.

#include "core/FileUtil.h"
#include "store/StoreInternal.h"

namespace kelvane {

namespace {

constexpr const char* kStoreFileName = "kelvanesdk.sqlite";
constexpr const char* kResourceBundleName = "KelvaneSDKResources";
constexpr const char* kSchemaDirectoryName = "kelvanesdk";
constexpr int kBusyTimeoutMillis = 5000;

std::string unresolvedErrorLine(const KLError& underlying) {
  const KLError error{"YOUR_ERROR_DOMAIN", 9999, "Failed to initialize the application's saved data"};
  const std::string details = "{description = \"" + error.message +
                              "\"; failure_reason = \"There was an error creating or loading the application's "
                              "saved data.\"; underlying_error = " +
                              underlying.description() + "}";
  return "Unresolved error " + error.description() + ", " + details;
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
    platform::createPrivateDirectories(documents);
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

std::chrono::seconds retryDelay(int failuresInARow) {
  const int shift = std::min(std::max(failuresInARow - 1, 0), 6);
  return std::chrono::seconds(std::min(1 << shift, kMaxRetrySeconds));
}

// The monotonic reading: the retry back-off is a deadline, not a date.
MonotonicTime currentTime() {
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

}  // namespace

bool KelvaneStoreController::Impl::ready() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == State::Open) return true;
  }
  const MonotonicTime now = currentTime();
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

void KelvaneStoreController::Impl::openLocked(OpenPlan next, MonotonicTime now, std::vector<std::string>& lines) {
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

std::optional<KLError> KelvaneStoreController::Impl::openFileLocked() {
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

void KelvaneStoreController::Impl::closeLocked() {
  summary = Summary{};
  statements.clear();
  db.closeWithoutCheckpoint();
}

void KelvaneStoreController::Impl::failLocked(const KLError& problem, std::optional<MonotonicTime> now,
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

void KelvaneStoreController::Impl::openedLocked(std::vector<std::string>& lines) {
  state = State::Open;
  failuresInARow = 0;
  retryAt.reset();
  lastLoggedProblem.clear();
  writeHeldTagsLocked(lines);
}

std::optional<int> KelvaneStoreController::Impl::userVersion(detail::sqlite::Database& d, Failure& failure) {
  Statement s = Statement::prepare(d, "PRAGMA user_version", failure);
  if (!s) return std::nullopt;
  if (s.step() != SQLITE_ROW) {
    failure = d.lastFailure();
    return std::nullopt;
  }
  return static_cast<int>(s.columnInt(0));
}

std::optional<KLError> KelvaneStoreController::Impl::configureAndMigrate(detail::sqlite::Database& d,
                                                                         const OpenPlan& p) {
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

std::optional<KLError> KelvaneStoreController::Impl::checkSchema(detail::sqlite::Database& d) {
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

void KelvaneStoreController::Impl::holdTagLocked(StoreContext&& context, std::vector<std::string>& lines) {
  if (heldTags.size() >= kMaxHeldTags) {
    heldTags.pop_front();
    if (droppedTags++ == 0) {
      lines.push_back("The store is not available: keeping the latest " + std::to_string(kMaxHeldTags) +
                      " tags in memory and dropping older ones");
    }
  }
  heldTags.push_back(std::move(context));
}

void KelvaneStoreController::Impl::writeHeldTagsLocked(std::vector<std::string>& lines) {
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

std::optional<KLError> KelvaneStoreController::Impl::recoverLocked(const Failure& damage,
                                                                   std::vector<std::string>& lines) {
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

std::optional<KLError> KelvaneStoreController::Impl::copyReadableRows(detail::sqlite::Database& target,
                                                                      std::map<std::string, std::size_t>& counts) {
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

std::size_t KelvaneStoreController::Impl::copyReadableRows(detail::sqlite::Database& source,
                                                           detail::sqlite::Database& target, const EntityModel& entity,
                                                           std::int64_t& maxId) {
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
  Statement insert = Statement::prepare(
      target, "INSERT OR IGNORE INTO " + table + " (" + columns + ") VALUES (" + params + ")", failure);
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

}  // namespace kelvane
