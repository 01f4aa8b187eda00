// The tag queue: tags wait in the store and go to the backend in batches, oldest first,
// one batch in flight at a time.

#include <tuple>

#include "api/HttpClientInternal.h"
#include "kelvane/KelvaneEventTriggerController.h"
#include "kelvane/KelvaneStoreController.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

using platform::Platform;

namespace {

constexpr auto kTagLifetime = std::chrono::seconds(172800);  // two days

Date now() { return Platform::current().clock->now(); }

bool hasBothIdentifiers(KelvaneHttpClient& c) { return c.udid().has_value() && c.ucid().has_value(); }

// The rows' dictionary forms. A row without a contact takes the current contact's id; a row
// that still has no complete form (or a name the rule refuses) stays queued and is not sent.
std::pair<Dictionary, std::vector<StoredObject>> batchPayload(KelvaneHttpClient& c, const std::vector<StoredObject>& rows) {
  Dictionary events = Dictionary::array();
  std::vector<StoredObject> sent;
  std::optional<std::string> contactId;
  bool contactRead = false;
  for (const auto& row : rows) {
    std::optional<KelvaneTag> tag;
    try {
      tag = KelvaneTag::configurationFromManagedObject(&row);
    } catch (const std::invalid_argument&) {
      HttpClientAccess::log("Skipping a queued tag whose name is not valid");
      continue;
    }
    if (!tag) continue;
    if (!tag->unique_contact_id()) {
      if (!contactRead) {
        if (auto contact = c.getCurrentContact()) contactId = contact->unique_contact_id();
        contactRead = true;
      }
      tag->setUnique_contact_id(contactId);
    }
    auto form = tag->getAsDictionary();
    if (!form) continue;
    events.push_back(std::move(*form));
    sent.push_back(row);
  }
  return {std::move(events), std::move(sent)};
}

}  // namespace

void KelvaneHttpClient::addAttachedTagToQueue(KelvaneTag tag) {
  if (!hasBothIdentifiers(*this)) return;
  if (tag.name()) KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(*tag.name());
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("add"));
  KelvaneStoreController::sharedInstance().saveTag(tag);
  deleteExpiredTags();
}

void KelvaneHttpClient::addRemovedTagToQueue(KelvaneTag tag) {
  if (!hasBothIdentifiers(*this)) return;
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("delete"));
  KelvaneStoreController::sharedInstance().saveTag(tag);
  deleteExpiredTags();
}

void KelvaneHttpClient::deleteExpiredTags() {
  KelvaneStoreController::sharedInstance().deleteTagsUpdatedBeforeDate(now() - kTagLifetime);
}

bool KelvaneHttpClient::shouldSyncTags() { return KelvaneStoreController::sharedInstance().hasTags(); }

namespace {

// Sends one batch whose in-flight flag the caller has set; after a success the rows leave the
// queue and `next` sends what follows.
void sendBatch(KelvaneHttpClient& c, bool attach, const Dictionary& events, std::vector<StoredObject> sent,
               void (KelvaneHttpClient::*next)()) {
  auto& impl = HttpClientAccess::impl(c);
  // Removing the sent rows and clearing the flag happen under the same lock as a batch
  // selection, so no selection can see rows that are already accepted.
  auto finish = [&impl, attach](const std::vector<StoredObject>* accepted) {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    if (accepted) KelvaneStoreController::sharedInstance().deleteTags(*accepted);
    (attach ? impl.syncingAttached : impl.syncingRemoved) = false;
  };
  HttpClientAccess::send(c, attach ? "POST" : "DELETE", "contact_tags", Dictionary{{"events", events.dump(2, ' ', false, Dictionary::error_handler_t::replace)}},
                         [&c, attach, finish, next, sent = std::move(sent)](const HttpOutcome& o) {
    if (o.error) {
      HttpClientAccess::log(std::string(attach ? "Sync Attached Tags Failure Response : "
                                               : "Sync Tags Deleted Failure Response : ") + o.error->description());
      finish(nullptr);
      HttpClientAccess::withDelegate(c, [&](auto& d) {
        attach ? d.didFailToSyncAttachedTags(c, o.error) : d.didFailToSyncRemovedTags(c, o.error);
      });
      return;
    }
    if (c.isSuccess(o.decoded)) {
      finish(&sent);
      (c.*next)();
      HttpClientAccess::withDelegate(c, [&](auto& d) {
        attach ? d.didSyncAttachedTags(c, o.decoded) : d.didSyncRemovedTags(c, o.decoded);
      });
    } else {
      finish(nullptr);
      HttpClientAccess::withDelegate(c, [&](auto& d) {
        attach ? d.didFailToSyncAttachedTags(c, std::nullopt) : d.didFailToSyncRemovedTags(c, std::nullopt);
      });
    }
  });
}

// The per-operation variant: all queued rows of one operation; it looks at its own flag only.
void syncOperation(KelvaneHttpClient& c, bool attach) {
  if (!c.isAuthorized()) return;
  auto& impl = HttpClientAccess::impl(c);
  Dictionary events;
  std::vector<StoredObject> sent;
  {
    std::lock_guard<std::mutex> lock(impl.syncMutex);
    bool& flag = attach ? impl.syncingAttached : impl.syncingRemoved;
    if (flag) return;
    auto rows = KelvaneStoreController::sharedInstance().getTagsWithOperation(attach ? "add" : "delete");
    if (rows.empty()) return;
    std::tie(events, sent) = batchPayload(c, rows);
    if (sent.empty()) return;
    flag = true;
  }
  sendBatch(c, attach, events, std::move(sent),
            attach ? &KelvaneHttpClient::syncAttachedTags : &KelvaneHttpClient::syncRemovedTags);
}

}  // namespace

void KelvaneHttpClient::syncTags() {
  if (!shouldSyncTags()) return;
  deleteExpiredTags();
  if (!isAuthorized()) return;
  Dictionary events;
  std::vector<StoredObject> sent;
  bool attach = false;
  {
    // Selecting the batch and marking it in flight is one step: a batch in flight, or one
    // just accepted, is never selected again.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved) return;
    auto rows = KelvaneStoreController::sharedInstance().getTags();
    if (rows.empty()) return;
    auto operation = rows.front().stringForKey("operation");
    attach = operation == std::optional<std::string>("add");
    if (!attach && operation != std::optional<std::string>("delete")) return;
    std::vector<StoredObject> batch;
    for (auto& row : rows) {
      if (row.stringForKey("operation") != operation) break;
      batch.push_back(std::move(row));
    }
    std::tie(events, sent) = batchPayload(*this, batch);
    if (sent.empty()) return;
    (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  sendBatch(*this, attach, events, std::move(sent), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncTags(const std::vector<StoredObject>& rows, const std::string& operation) {
  if (!isAuthorized() || rows.empty()) return;
  const bool attach = operation == "add";
  if (!attach && operation != "delete") return;
  Dictionary events;
  std::vector<StoredObject> sent;
  {
    // One batch of either kind in flight blocks both.
    std::lock_guard<std::mutex> lock(impl_->syncMutex);
    if (impl_->syncingAttached || impl_->syncingRemoved) return;
    std::tie(events, sent) = batchPayload(*this, rows);
    if (sent.empty()) return;
    (attach ? impl_->syncingAttached : impl_->syncingRemoved) = true;
  }
  sendBatch(*this, attach, events, std::move(sent), static_cast<void (KelvaneHttpClient::*)()>(&KelvaneHttpClient::syncTags));
}

void KelvaneHttpClient::syncAttachedTags() { syncOperation(*this, true); }
void KelvaneHttpClient::syncRemovedTags() { syncOperation(*this, false); }

void KelvaneHttpClient::attachTag(KelvaneTag tag) {
  if (!isAuthorized()) return;
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  if (tag.name()) KelvaneEventTriggerController::sharedInstance().triggerEventWithTag(*tag.name());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("add"));
  auto form = tag.getAsDictionary();
  if (!form) {
    // No contact yet: keep the tag queued until one exists rather than send half a tag.
    KelvaneStoreController::sharedInstance().saveTag(tag);
    return;
  }
  HttpClientAccess::send(*this, "POST", "contact_tags", Dictionary{{"tag", *form}}, [this, tag](const HttpOutcome& o) {
    if (o.error) {
      HttpClientAccess::log("Attach Tag Failure Response : " + o.error->description());
      KelvaneStoreController::sharedInstance().saveTag(tag);
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didFailToAttachTag(*this, o.error); });
    } else if (isSuccess(o.decoded)) {
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didAttachTag(*this, o.decoded); });
    } else {
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didFailToAttachTag(*this, std::nullopt); });
    }
  });
}

void KelvaneHttpClient::removeTag(KelvaneTag tag) {
  if (!isAuthorized() || !hasBothIdentifiers(*this)) return;
  if (auto contact = getCurrentContact()) tag.setUnique_contact_id(contact->unique_contact_id());
  tag.setUpdated_at(now());
  tag.setOperation(std::string("delete"));
  auto form = tag.getAsDictionary();
  if (!form) {
    KelvaneStoreController::sharedInstance().saveTag(tag);
    return;
  }
  HttpClientAccess::send(*this, "DELETE", "contact_tags", Dictionary{{"tag", *form}}, [this, tag](const HttpOutcome& o) {
    if (o.error) {
      HttpClientAccess::log("Remove Tag Failure Response : " + o.error->description());
      KelvaneStoreController::sharedInstance().saveTag(tag);
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didFailToRemoveTag(*this, o.error); });
    } else if (isSuccess(o.decoded)) {
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didRemoveTag(*this, o.decoded); });
    } else {
      HttpClientAccess::withDelegate(*this, [&](auto& d) { d.didFailToRemoveTag(*this, std::nullopt); });
    }
  });
}

}  // namespace kelvane
