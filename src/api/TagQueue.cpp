// The tag queue: tags wait in the store and go to the backend in batches, oldest first,
// one batch in flight at a time.

#include "api/HttpClientInternal.h"
#include "kelvane/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneStoreController.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;
using Delegate = KelvaneHttpClientDelegate;

namespace {

constexpr auto kTagLifetime = std::chrono::seconds(172800);  // two days

Date now() { return Platform::current().clock->now(); }

bool hasBothIdentifiers(KelvaneHttpClient& c) { return c.udid().has_value() && c.ucid().has_value(); }

// A batch ready to go: the "events" array and the rows it was made of.
struct Batch {
  Dictionary events = Dictionary::array();
  std::vector<StoredObject> rows;
  std::size_t skipped = 0;  // rows whose name the rule refuses; they stay queued
};

// The rows' dictionary forms. A row without a contact takes `contactId` (the current contact);
// a row that still has no complete form, or whose name the rule refuses, stays queued.
Batch batchPayload(const std::vector<StoredObject>& rows, const std::optional<std::string>& contactId) {
  Batch batch;
  for (const auto& row : rows) {
    std::optional<KelvaneTag> tag;
    try {
      tag = KelvaneTag::configurationFromManagedObject(&row);
    } catch (const std::invalid_argument&) {
      ++batch.skipped;
      continue;
    }
    if (!tag) continue;
    if (!tag->unique_contact_id()) tag->setUnique_contact_id(contactId);
    auto form = tag->getAsDictionary();
    if (!form) continue;
    batch.events.push_back(std::move(*form));
    batch.rows.push_back(row);
  }
  return batch;
}

std::optional<std::string> currentContactId(KelvaneHttpClient& c) {
  auto contact = c.getCurrentContact();
  return contact ? contact->unique_contact_id() : std::nullopt;
}

void logSkipped(const Batch& batch) {
  if (batch.skipped > 0)
    HttpClientAccess::log("Skipping " + std::to_string(batch.skipped) + " queued tag(s) whose name is not valid");
}

}  // namespace

void KelvaneHttpClient::addAttachedTagToQueue(KelvaneTag tag) {
  if (!hasBothIdentifiers(*this)) return;
  if (tag.name()) KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(*tag.name());
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("add"));
  // The expiry pass shares the enqueue's transaction.
  KelvaneStoreController::sharedInstance().saveTag(tag, now() - kTagLifetime);
}

void KelvaneHttpClient::addRemovedTagToQueue(KelvaneTag tag) {
  if (!hasBothIdentifiers(*this)) return;
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("delete"));
  KelvaneStoreController::sharedInstance().saveTag(tag, now() - kTagLifetime);
}

void KelvaneHttpClient::deleteExpiredTags() {
  KelvaneStoreController::sharedInstance().deleteTagsUpdatedBeforeDate(now() - kTagLifetime);
}

bool KelvaneHttpClient::shouldSyncTags() { return KelvaneStoreController::sharedInstance().hasTags(); }

namespace {

// Sends one batch whose in-flight flag the caller has set; after a success the rows leave the
// queue and `next` sends what follows. The flag stays set until the accepted rows are gone,
// so no selection (which checks the flag first) can pick them up again.
void sendBatch(KelvaneHttpClient& c, bool attach, Batch batch, void (KelvaneHttpClient::*next)()) {
  auto& impl = HttpClientAccess::impl(c);
  auto finish = [&impl, attach](const std::vector<StoredObject>* accepted) {
    if (accepted) KelvaneStoreController::sharedInstance().deleteTags(*accepted);
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    (attach ? impl.syncingAttached : impl.syncingRemoved) = false;
  };
  const std::string events = batch.events.dump(2, ' ', false, Dictionary::error_handler_t::replace);
  HttpClientAccess::send(
      c, attach ? "POST" : "DELETE", "contact_tags", Dictionary{{"events", events}},
      [&c, attach, finish, next, sent = std::move(batch.rows)](const HttpOutcome& o) {
        if (o.error) {
          HttpClientAccess::log(
              std::string(attach ? "Sync Attached Tags Failure Response : " : "Sync Tags Deleted Failure Response : ") +
              o.error->description());
          finish(nullptr);
          HttpClientAccess::notify(
              c, attach ? &Delegate::didFailToSyncAttachedTags : &Delegate::didFailToSyncRemovedTags, o.error);
          return;
        }
        if (c.isSuccess(o.decoded)) {
          finish(&sent);
          (c.*next)();
          HttpClientAccess::notify(c, attach ? &Delegate::didSyncAttachedTags : &Delegate::didSyncRemovedTags,
                                   o.decoded);
        } else {
          finish(nullptr);
          HttpClientAccess::notify(
              c, attach ? &Delegate::didFailToSyncAttachedTags : &Delegate::didFailToSyncRemovedTags, std::nullopt);
        }
      });
}

// The per-operation variant: all queued rows of one operation; it looks at its own flag only.
void syncOperation(KelvaneHttpClient& c, bool attach) {
  if (!c.isAuthorized()) return;
  auto& impl = HttpClientAccess::impl(c);
  const auto contactId = currentContactId(c);
  Batch batch;
  {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    bool& flag = attach ? impl.syncingAttached : impl.syncingRemoved;
    if (flag) return;
    batch = batchPayload(KelvaneStoreController::sharedInstance().getTagsWithOperation(attach ? "add" : "delete"),
                         contactId);
    if (!batch.rows.empty()) flag = true;
  }
  logSkipped(batch);
  if (batch.rows.empty()) return;
  sendBatch(c, attach, std::move(batch),
            attach ? &KelvaneHttpClient::syncAttachedTags : &KelvaneHttpClient::syncRemovedTags);
}

}  // namespace

void KelvaneHttpClient::syncTags() {
  if (!shouldSyncTags()) return;
  deleteExpiredTags();
  if (!isAuthorized()) return;
  const auto contactId = currentContactId(*this);
  Batch batch;
  bool attach = false;
  {
    // Checking the flags, selecting the batch and marking it in flight is one step.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved) return;
    auto rows = KelvaneStoreController::sharedInstance().getTags();
    if (rows.empty()) return;
    const auto operation = rows.front().stringForKey("operation");
    attach = operation == std::optional<std::string>("add");
    if (!attach && operation != std::optional<std::string>("delete")) return;
    std::size_t run = 0;
    while (run < rows.size() && rows[run].stringForKey("operation") == operation) ++run;
    rows.resize(run);
    batch = batchPayload(rows, contactId);
    if (!batch.rows.empty()) (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  logSkipped(batch);
  if (batch.rows.empty()) return;
  sendBatch(*this, attach, std::move(batch), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncTags(const std::vector<StoredObject>& rows, const std::string& operation) {
  if (!isAuthorized() || rows.empty()) return;
  const bool attach = operation == "add";
  if (!attach && operation != "delete") return;
  Batch batch = batchPayload(rows, currentContactId(*this));
  logSkipped(batch);
  if (batch.rows.empty()) return;
  {
    // One batch of either kind in flight blocks both.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved) return;
    (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  sendBatch(*this, attach, std::move(batch), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncAttachedTags() { syncOperation(*this, true); }
void KelvaneHttpClient::syncRemovedTags() { syncOperation(*this, false); }

namespace {

// Sends one tag at once. Without network it joins the queue; a refused one is dropped.
void sendSingleTag(KelvaneHttpClient& c, bool attach, KelvaneTag tag) {
  if (auto contact = c.getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  if (attach && tag.name()) KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(*tag.name());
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
        } else if (c.isSuccess(o.decoded)) {
          HttpClientAccess::notify(c, attach ? &Delegate::didAttachTag : &Delegate::didRemoveTag, o.decoded);
        } else {
          HttpClientAccess::notify(c, attach ? &Delegate::didFailToAttachTag : &Delegate::didFailToRemoveTag,
                                   std::nullopt);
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
