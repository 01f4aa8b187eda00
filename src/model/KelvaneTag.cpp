/*
 * Holds one tag and converts it between a JSON payload, a stored row and the JSON object sent to
 * the backend. Every path that sets a name goes through setName, so the name rule is checked on
 * construction, on payload reading and on row reading, and a bad name throws std::invalid_argument
 * out of any of them. messageTag is the path that does not throw, for names that come from message
 * ids.
 */
#include "model/KelvaneTag.h"
#include "platform/Log.h"

#include <cmath>

#include "core/TextRules.h"
#include "model/StoredObject.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

// The name goes through setName, so an invalid name throws from the constructor and no tag is
// made.
KelvaneTag::KelvaneTag(std::string category, std::string name) : category_(std::move(category)) { setName(name); }

std::optional<KelvaneTag> KelvaneTag::messageTag(const std::string& category,
                                                 const std::optional<std::string>& messageId) {
  // Validity is checked before constructing, so the constructor cannot throw here. A missing id is
  // logged with empty quotes.
  if (messageId && isValidName(*messageId)) return KelvaneTag(category, *messageId);
  platform::logLine("Can't report " + category + " of message \"" + messageId.value_or("") +
                                             "\": " + kInvalidNameMessage);
  return std::nullopt;
}

bool KelvaneTag::isValidName(const std::string& name) { return detail::isValidTagName(name); }

void KelvaneTag::setName(const std::string& v) {
  if (!isValidName(v)) throw std::invalid_argument(kInvalidNameMessage);
  name_ = v;
}

std::optional<Dictionary> KelvaneTag::getAsDictionary() const {
  // All five members are required. The value is optional and added only when it is a number.
  if (!unique_contact_id_ || !category_ || !name_ || !operation_ || !updated_at_) return std::nullopt;
  Dictionary d = {{"unique_contact_id", *unique_contact_id_},
                  {"category", *category_},
                  {"name", *name_},
                  {"operation", *operation_},
                  {"timestamp", detail::formatUtcTimestamp(*updated_at_)}};
  if (value_.is_number()) d["value"] = value_;
  return d;
}

namespace {
// Unlike detail::textMember, only string members count here, so a numeric "name" or "category" is
// ignored rather than turned into text.
std::optional<std::string> textMember(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<KelvaneTag> KelvaneTag::configurationFromDictionary(const Dictionary& dictionary) {
  // A non-object gives nothing instead of an empty tag.
  if (!dictionary.is_object()) return std::nullopt;
  KelvaneTag tag;
  tag.initFromDictionary(dictionary);
  return tag;
}

void KelvaneTag::initFromDictionary(const Dictionary& d) {
  if (!d.is_object()) return;
  if (auto v = textMember(d, "unique_contact_id")) unique_contact_id_ = v;
  if (auto v = textMember(d, "category")) category_ = v;
  // A name that breaks the rule throws out of configurationFromDictionary rather than being
  // skipped.
  if (auto v = textMember(d, "name")) setName(*v);
  if (auto v = textMember(d, "operation")) operation_ = v;
  if (auto it = d.find("value"); it != d.end() && it->is_number()) value_ = *it;
  if (auto v = textMember(d, "updated_at")) {
    // A time that is missing or fails to parse in this pattern keeps the earlier updated_at_.
    if (auto date = detail::parseDate(*v, "yyyy-MM-dd HH:mm:ss Z")) updated_at_ = date;
  }
}

std::optional<KelvaneTag> KelvaneTag::configurationFromManagedObject(const StoredObject* row) {
  if (!row) return std::nullopt;
  KelvaneTag tag;
  tag.initFromManagedObject(*row);
  return tag;
}

void KelvaneTag::initFromManagedObject(const StoredObject& row) {
  unique_contact_id_ = row.stringForKey("unique_contact_id");
  category_ = row.stringForKey("category");
  // A stored name is checked again and throws if invalid. A row without a name leaves name_ as it
  // was.
  if (auto n = row.stringForKey("name")) setName(*n);
  operation_ = row.stringForKey("operation");
  auto v = row.valueForKey("value");
  // The row keeps integers and decimals apart, so 5 reads back as an integer and 5.5 as a decimal.
  // Any other stored value becomes null.
  if (auto i = std::get_if<std::int64_t>(&v)) {
    value_ = *i;
  } else if (auto f = std::get_if<double>(&v)) {
    value_ = *f;
  } else {
    value_ = Dictionary();
  }
  updated_at_ = row.dateForKey("updated_at");
}

std::shared_ptr<StoredObject> KelvaneTag::createManagedObjectWithContext(StoreContext& context) const {
  auto row = context.insertNewObject("KelvaneTag");
  auto text = [](const std::optional<std::string>& s) { return s ? StoreValue(*s) : StoreValue(); };
  row->setValueForKey(text(unique_contact_id_), "unique_contact_id");
  row->setValueForKey(text(category_), "category");
  row->setValueForKey(text(name_), "name");
  row->setValueForKey(text(operation_), "operation");
  // Integer JSON values are stored as int64 and other numbers as double, matching the two cases
  // initFromManagedObject reads back.
  if (value_.is_number_integer()) {
    row->setValueForKey(value_.get<std::int64_t>(), "value");
  } else if (value_.is_number()) {
    row->setValueForKey(value_.get<double>(), "value");
  } else {
    row->setValueForKey(StoreValue(), "value");
  }
  row->setValueForKey(updated_at_ ? StoreValue(*updated_at_) : StoreValue(), "updated_at");
  return row;
}

}  // namespace kelvane
