#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvane/Types.h"

namespace kelvane {

class StoredObject;
class StoreContext;

/// One tag: something the contact did or chose, sent to the backend attached ("add") or
/// removed ("delete").
class KelvaneTag {
 public:
  static constexpr const char* kInvalidNameMessage =
      "A tag's name can only contain alphanumeric characters, _, -, and spaces. It must also have a minimum "
      "length of 3, a maximum length of 128 and cannot start or end with a space.";

  KelvaneTag() = default;
  /// Throws std::invalid_argument (kInvalidNameMessage) when the name breaks the name rule.
  KelvaneTag(std::string category, std::string name);

  const std::optional<std::string>& unique_contact_id() const { return unique_contact_id_; }
  void setUnique_contact_id(std::optional<std::string> v) { unique_contact_id_ = std::move(v); }
  const std::optional<std::string>& category() const { return category_; }
  void setCategory(std::optional<std::string> v) { category_ = std::move(v); }
  const std::optional<std::string>& name() const { return name_; }
  /// Throws std::invalid_argument and keeps the old name when `v` breaks the name rule.
  void setName(const std::string& v);
  const std::optional<std::string>& operation() const { return operation_; }
  void setOperation(std::optional<std::string> v) { operation_ = std::move(v); }
  /// A JSON number, or null for a tag without a value.
  const Dictionary& value() const { return value_; }
  void setValue(Dictionary v) { value_ = v.is_number() ? std::move(v) : Dictionary(); }
  const std::optional<Date>& updated_at() const { return updated_at_; }
  void setUpdated_at(std::optional<Date> v) { updated_at_ = v; }

  /// A receipt tag ("engage", "delivery", "trigger") named by a message id. Message ids come
  /// from the backend and may break the name rule: such a tag is logged and not made.
  static std::optional<KelvaneTag> messageTag(const std::string& category, const std::optional<std::string>& messageId);

  /// Whether `name` obeys the name rule (3 to 128 UTF-16 units, ICU classes).
  static bool isValidName(const std::string& name);

  /// The JSON object sent for the tag; nothing when the contact id, category, name, operation
  /// or time is missing, as the backend cannot take such a tag.
  std::optional<Dictionary> getAsDictionary() const;

  static std::optional<KelvaneTag> configurationFromDictionary(const Dictionary& dictionary);
  void initFromDictionary(const Dictionary& dictionary);
  static std::optional<KelvaneTag> configurationFromManagedObject(const StoredObject* row);
  void initFromManagedObject(const StoredObject& row);
  std::shared_ptr<StoredObject> createManagedObjectWithContext(StoreContext& context) const;

 private:
  std::optional<std::string> unique_contact_id_, category_, name_, operation_;
  Dictionary value_;
  std::optional<Date> updated_at_;
};

}  // namespace kelvane
