// The tag queue: tags wait in the store and go to the backend in batches, oldest first,
// one batch in flight at a time.

#include <algorithm>

#include "api/HttpClientInternal.h"
#include "api/ApiHandoffs.h"
#include "store/KelvaneStoreController.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;
using Delegate = KelvaneHttpClientDelegate;

namespace {

void tagAttached(const std::string& name, const KelvaneStoreController::TriggerHints& hints) {
  const auto handoffs = detail::apiHandoffs();
  if (handoffs->tagAttached) handoffs->tagAttached(name, hints);
}

constexpr auto kTagLifetime = std::chrono::seconds(172800);  // two days
// One answer decides the fate of at most this many rows, so an offline backlog goes out in
// steps and a lost answer costs one batch at most.
constexpr std::size_t kMaxBatchRows = 500;
constexpr auto kFirstDeleteRetry = std::chrono::seconds(60);
constexpr auto kLastDeleteRetry = std::chrono::seconds(1800);

Date now() { return Platform::current().clock->now(); }
// For deadlines: unmoved by a step of the wall clock.
std::chrono::steady_clock::time_point monotonicNow() { return Platform::current().clock->monotonicNow(); }

bool hasBothIdentifiers(KelvaneHttpClient& c) { return c.udid().has_value() && c.ucid().has_value(); }

// A batch ready to go: the "events" array and the rows it was made of.
struct Batch {
  Dictionary events = Dictionary::array();
  std::vector<StoredObject> rows;
  std::vector<StoredObject> unsendable;  // rows that can never form a tag
};

// The rows' dictionary forms. A row without a contact takes `contactId` (the current contact).
// A row that lacks its category, name, operation or time, or whose name the rule refuses, can
// never be sent: it goes to `unsendable`.
Batch batchPayload(const std::vector<StoredObject>& rows, const std::optional<std::string>& contactId) {
  Batch batch;
  for (const auto& row : rows) {
    std::optional<KelvaneTag> tag;
    try {
      tag = KelvaneTag::configurationFromManagedObject(&row);
    } catch (const std::invalid_argument&) {
      batch.unsendable.push_back(row);
      continue;
    }
    if (!tag || !tag->name() || !tag->category() || !tag->operation() || !tag->updated_at()) {
      batch.unsendable.push_back(row);
      continue;
    }
    if (!tag->unique_contact_id()) tag->setUnique_contact_id(contactId);
    auto form = tag->getAsDictionary();
    if (!form) continue;  // no contact yet: stays queued
    batch.events.push_back(std::move(*form));
    batch.rows.push_back(row);
  }
  return batch;
}

std::optional<std::string> currentContactId(KelvaneHttpClient& c) {
  auto contact = c.getCurrentContact();
  return contact ? contact->unique_contact_id() : std::nullopt;
}

// Returns whether the rows are gone from the store.
bool dropUnsendable(const Batch& batch) {
  if (batch.unsendable.empty()) return true;
  HttpClientAccess::log("Deleting " + std::to_string(batch.unsendable.size()) +
                        " queued tag(s) that can never be sent (no category, operation or time, or a name "
                        "that is not valid)");
  return KelvaneStoreController::sharedInstance().deleteTags(batch.unsendable);
}

// Tags without a category or a name can never be sent: they are refused at the door.
bool refuseIncomplete(const KelvaneTag& tag) {
  if (tag.category() && tag.name()) return false;
  HttpClientAccess::log("Tag refused: it has no category or no name");
  return true;
}

/// Returns the trigger hints for the tag's name, read in the enqueue's transaction.
KelvaneStoreController::TriggerHints enqueue(KelvaneHttpClient& c, KelvaneTag tag, const char* operation) {
  if (refuseIncomplete(tag)) return {};
  // The contact may not be known yet: the sync fills it in, and sends only once the device
  // has both identifiers.
  if (auto contact = c.getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  const Date at = now();
  tag.setUpdated_at(at);
  tag.setOperation(std::string(operation));
  // The expiry pass shares the enqueue's transaction, and so does the read of what the
  // triggers need to know.
  const std::string name = tag.name().value_or("");
  return KelvaneStoreController::sharedInstance().saveTag(tag, at - kTagLifetime, name);
}

}  // namespace

void KelvaneHttpClient::addAttachedTagToQueue(KelvaneTag tag) {
  const std::optional<std::string> name = tag.name();
  const auto hints = enqueue(*this, std::move(tag), "add");
  // The messages waiting for it fire once it is queued.
  if (name) tagAttached(*name, hints);
}

void KelvaneHttpClient::addRemovedTagToQueue(KelvaneTag tag) { enqueue(*this, std::move(tag), "delete"); }

void KelvaneHttpClient::deleteExpiredTags() {
  KelvaneStoreController::sharedInstance().deleteTagsUpdatedBeforeDate(now() - kTagLifetime);
}

bool KelvaneHttpClient::shouldSyncTags() { return KelvaneStoreController::sharedInstance().hasTags(); }

namespace {

// Retries the delete of rows the backend accepted earlier. Returns true when nothing is left
// waiting (the caller may send); false while the rows are still in the store.
bool retryAcceptedDeletes(KelvaneHttpClient& c) {
  auto& impl = HttpClientAccess::impl(c);
  std::vector<StoredObject> rows;
  {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    if (impl.acceptedNotDeleted.empty()) return true;
    if (impl.nextDeleteRetry && monotonicNow() < *impl.nextDeleteRetry) return false;
    rows = impl.acceptedNotDeleted;
  }
  const bool deleted = KelvaneStoreController::sharedInstance().deleteTags(rows);
  std::lock_guard<std::mutex> lock(impl.syncMutex);
  if (deleted) {
    impl.acceptedNotDeleted.clear();
    impl.nextDeleteRetry.reset();
    impl.deleteBackoff = std::chrono::seconds(0);
    return true;
  }
  impl.deleteBackoff = std::min<std::chrono::seconds>(
      kLastDeleteRetry, impl.deleteBackoff.count() == 0 ? kFirstDeleteRetry : impl.deleteBackoff * 2);
  impl.nextDeleteRetry = monotonicNow() + impl.deleteBackoff;
  return false;
}

// After an acceptance: deletes the rows. Returns false when they could not be deleted; they
// are then remembered as sent and no batch follows until a later sync has deleted them.
bool deleteAccepted(KelvaneHttpClient& c, const std::vector<StoredObject>& rows) {
  if (KelvaneStoreController::sharedInstance().deleteTags(rows)) return true;
  auto& impl = HttpClientAccess::impl(c);
  const auto retryAt = monotonicNow() + kFirstDeleteRetry;
  {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    impl.acceptedNotDeleted.insert(impl.acceptedNotDeleted.end(), rows.begin(), rows.end());
    impl.deleteBackoff = kFirstDeleteRetry;
    impl.nextDeleteRetry = retryAt;
  }
  HttpClientAccess::log("Accepted tags could not be deleted from the queue; retrying later without sending them again");
  return false;
}

// Sends one batch whose in-flight flag the caller has set. After an acceptance the rows leave
// the queue and `next` sends what follows; after a failure the rows stay and nothing follows
// (the next timer tick tries again). The flag stays set until the accepted rows are gone, so
// no selection (which checks the flag first) can pick them up again.
void sendBatch(KelvaneHttpClient& c, bool attach, Batch batch, void (KelvaneHttpClient::*next)()) {
  auto& impl = HttpClientAccess::impl(c);
  auto clearFlag = [&impl, attach] {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    (attach ? impl.syncingAttached : impl.syncingRemoved) = false;
  };
  const std::string events = batch.events.dump(2, ' ', false, Dictionary::error_handler_t::replace);
  HttpClientAccess::send(
      c, attach ? "POST" : "DELETE", "contact_tags", Dictionary{{"events", events}},
      [&c, attach, clearFlag, next, sent = std::move(batch.rows)](const HttpOutcome& o) {
        const auto failed = attach ? &Delegate::didFailToSyncAttachedTags : &Delegate::didFailToSyncRemovedTags;
        if (o.error) {
          HttpClientAccess::log(
              std::string(attach ? "Sync Attached Tags Failure Response : " : "Sync Tags Deleted Failure Response : ") +
              o.error->description());
          clearFlag();
          HttpClientAccess::notify(c, failed, o.error);
          return;
        }
        if (o.refused) {
          clearFlag();
          HttpClientAccess::notify(c, failed, std::nullopt);
          return;
        }
        const bool deleted = deleteAccepted(c, sent);
        clearFlag();
        if (deleted) (c.*next)();
        HttpClientAccess::notify(c, attach ? &Delegate::didSyncAttachedTags : &Delegate::didSyncRemovedTags,
                                 o.decoded);
      });
}

// A sync flag claimed while the store is read without the lock: given back (under the lock)
// when the claim ends, unless kept for a batch now in flight. Also given back when the store
// throws, so no flag stays set for a batch that never went out.
class SyncClaim {
 public:
  SyncClaim(std::mutex& mutex, bool& flag) : mutex_(mutex), flag_(flag) {}
  ~SyncClaim() { release(); }
  SyncClaim(const SyncClaim&) = delete;
  SyncClaim& operator=(const SyncClaim&) = delete;
  /// The flag stays set: the batch goes out and its answer clears it.
  void keep() { held_ = false; }
  void release() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    releaseLocked();
  }
  /// release() for a caller that holds the sync lock.
  void releaseLocked() {
    if (held_) flag_ = false;
    held_ = false;
  }

 private:
  std::mutex& mutex_;
  bool& flag_;
  bool held_ = true;
};

bool isAccepted(const std::vector<StoredObject>& accepted, const StoredObject& row) {
  return std::any_of(accepted.begin(), accepted.end(), [&](const StoredObject& a) { return a.rowId() == row.rowId(); });
}

// The per-operation variant: the oldest rows of one operation; it looks at its own flag only.
void syncOperation(KelvaneHttpClient& c, bool attach) {
  if (!c.isAuthorized() || !hasBothIdentifiers(c)) return;
  if (!retryAcceptedDeletes(c)) return;
  auto& impl = HttpClientAccess::impl(c);
  const auto contactId = currentContactId(c);
  bool& flag = attach ? impl.syncingAttached : impl.syncingRemoved;
  {
    // The operation's flag is claimed before its rows are read, so no other sync of it picks
    // the same rows; it is given back when nothing goes out.
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    if (flag || impl.selecting) return;
    flag = true;
  }
  SyncClaim claim(impl.syncMutex, flag);
  auto rows = KelvaneStoreController::sharedInstance().getTagsWithOperation(attach ? "add" : "delete", kMaxBatchRows);
  Batch batch = batchPayload(rows, contactId);
  if (!batch.rows.empty()) claim.keep();
  claim.release();
  dropUnsendable(batch);
  if (batch.rows.empty()) return;
  sendBatch(c, attach, std::move(batch),
            attach ? &KelvaneHttpClient::syncAttachedTags : &KelvaneHttpClient::syncRemovedTags);
}

}  // namespace

void KelvaneHttpClient::syncTags() {
  if (!shouldSyncTags()) return;
  deleteExpiredTags();
  // A tag goes out only once the device has both of its identifiers.
  if (!isAuthorized() || !hasBothIdentifiers(*this)) return;
  if (!retryAcceptedDeletes(*this)) return;
  const auto contactId = currentContactId(*this);
  Batch batch;
  bool attach = false;
  {
    // Checking the flags, choosing the batch and marking it in flight is one step for the
    // other syncs: the choice is claimed first, the store read without the lock. The batch is
    // the run of one operation at the head of the queue, at most kMaxBatchRows long.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved || impl_->selecting) return;
    impl_->selecting = true;
  }
  {
    SyncClaim claim(impl_->syncMutex, impl_->selecting);
    auto rows = KelvaneStoreController::sharedInstance().getTags(kMaxBatchRows);
    if (rows.empty()) return;
    // Rows that can never be sent are dropped here whatever their place, so they cannot
    // hold up the queue; the run is taken among the others.
    Batch head = batchPayload(rows, contactId);
    batch.unsendable = std::move(head.unsendable);
    if (!head.rows.empty()) {
      const auto operation = head.rows.front().stringForKey("operation");
      attach = operation == std::optional<std::string>("add");
      std::size_t run = 0;
      while (run < head.rows.size() && head.rows[run].stringForKey("operation") == operation) ++run;
      for (std::size_t i = 0; i < run; ++i) {
        batch.events.push_back(head.events[i]);
        batch.rows.push_back(head.rows[i]);
      }
      if (!attach && operation != std::optional<std::string>("delete")) batch.rows.clear();
    }
    // The claim ends and the batch's flag is set in one step.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    claim.releaseLocked();
    if (!batch.rows.empty()) (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  const bool dropped = dropUnsendable(batch);
  if (batch.rows.empty()) {
    // Only unsendable rows were at the head: once they are gone, go on with what follows.
    if (!batch.unsendable.empty() && dropped) syncTags();
    return;
  }
  sendBatch(*this, attach, std::move(batch), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncTags(const std::vector<StoredObject>& rows, const std::string& operation) {
  if (!isAuthorized() || rows.empty() || !hasBothIdentifiers(*this)) return;
  const bool attach = operation == "add";
  if (!attach && operation != "delete") return;
  if (!retryAcceptedDeletes(*this)) return;
  std::vector<StoredObject> chosen(rows.begin(), rows.begin() + std::min(rows.size(), kMaxBatchRows));
  {
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                [&](const StoredObject& r) { return isAccepted(impl_->acceptedNotDeleted, r); }),
                 chosen.end());
  }
  Batch batch = batchPayload(chosen, currentContactId(*this));
  dropUnsendable(batch);
  if (batch.rows.empty()) return;
  {
    // One batch of either kind in flight blocks both.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved || impl_->selecting) return;
    (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  sendBatch(*this, attach, std::move(batch), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncAttachedTags() { syncOperation(*this, true); }
void KelvaneHttpClient::syncRemovedTags() { syncOperation(*this, false); }

namespace {

// Sends one tag at once. Without network (or with an answer that is not an acceptance) it
// joins the queue; a tag the backend refused is dropped.
void sendSingleTag(KelvaneHttpClient& c, bool attach, KelvaneTag tag) {
  if (refuseIncomplete(tag)) return;
  if (auto contact = c.getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  if (attach && tag.name()) tagAttached(*tag.name(), {});  // nothing known: the triggers read the store
  tag.setUpdated_at(now());
  tag.setOperation(std::string(attach ? "add" : "delete"));
  auto form = tag.getAsDictionary();
  if (!form) {
    // No contact yet: keep the tag queued until one exists rather than send half a tag.
    KelvaneStoreController::sharedInstance().saveTag(tag);
    return;
  }
  HttpClientAccess::send(
      c, attach ? "POST" : "DELETE", "contact_tags", Dictionary{{"tag", *form}},
      [&c, attach, tag](const HttpOutcome& o) {
        if (o.error) {
          HttpClientAccess::log(
              std::string(attach ? "Attach Tag Failure Response : " : "Remove Tag Failure Response : ") +
              o.error->description());
          KelvaneStoreController::sharedInstance().saveTag(tag);
          HttpClientAccess::notify(c, attach ? &Delegate::didFailToAttachTag : &Delegate::didFailToRemoveTag, o.error);
        } else if (o.refused) {
          HttpClientAccess::notify(c, attach ? &Delegate::didFailToAttachTag : &Delegate::didFailToRemoveTag,
                                   std::nullopt);
        } else {
          HttpClientAccess::notify(c, attach ? &Delegate::didAttachTag : &Delegate::didRemoveTag, o.decoded);
        }
      });
}

}  // namespace

void KelvaneHttpClient::attachTag(KelvaneTag tag) {
  if (!isAuthorized()) return;  // no identifier needed
  sendSingleTag(*this, true, std::move(tag));
}

void KelvaneHttpClient::removeTag(KelvaneTag tag) {
  if (!isAuthorized() || !hasBothIdentifiers(*this)) return;
  sendSingleTag(*this, false, std::move(tag));
}

}  // namespace kelvane
