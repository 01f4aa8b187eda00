#pragma once

// Rows of the store as the records read and write them: attribute values by name, the
// pending rows of a write, and the predicates of the store's queries.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/Types.h"

namespace kelvane {

class KelvaneStoreController;

/// One attribute value of a stored row. std::monostate is a null (absent) value.
using StoreValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, Date>;

namespace detail {
struct EntityModel;
}

/// One row of a store entity; attributes are read and written by name. A row handed out by
/// the store carries its row id; a row made by a record's store write has none until saved.
class StoredObject {
 public:
  StoredObject() = default;
  explicit StoredObject(std::string entity, std::int64_t rowId = 0);

  const std::string& entity() const;
  std::int64_t rowId() const { return rowId_; }
  void setRowId(std::int64_t id) { rowId_ = id; }

  /// The attribute's value; std::monostate when null or unknown.
  StoreValue valueForKey(const std::string& attribute) const;
  void setValueForKey(StoreValue value, const std::string& attribute);

  // Typed reads: nothing when null or of another type (numbers convert between each other).
  std::optional<std::string> stringForKey(const std::string& attribute) const;
  std::optional<double> numberForKey(const std::string& attribute) const;
  std::optional<bool> boolForKey(const std::string& attribute) const;
  std::optional<Date> dateForKey(const std::string& attribute) const;

  /// A to-one relationship ("trigger_geo_fence"): the related row, or nothing.
  std::shared_ptr<StoredObject> relationshipForKey(const std::string& name) const;
  void setRelationshipForKey(std::shared_ptr<StoredObject> row, const std::string& name);
  const std::map<std::string, std::shared_ptr<StoredObject>>& relationships() const { return relations_; }

 private:
  friend class KelvaneStoreController;
  const StoreValue* find(const std::string& attribute) const;

  std::string entity_;  // when not one of the store's entities
  std::int64_t rowId_ = 0;
  // The attributes of a store entity sit at their place in the entity (no lookup structure
  // per row: listing an inbox reads tens of thousands of rows); others by name.
  const detail::EntityModel* model_ = nullptr;
  std::vector<StoreValue> slots_;
  std::map<std::string, StoreValue> others_;
  std::map<std::string, std::shared_ptr<StoredObject>> relations_;
};

/// What a record's store write inserts into: rows added here are written by the next save.
class StoreContext {
 public:
  /// A new pending row of `entity`, owned by the context until the save.
  std::shared_ptr<StoredObject> insertNewObject(const std::string& entity);
  const std::vector<std::shared_ptr<StoredObject>>& inserted() const { return inserted_; }
  void clear() { inserted_.clear(); }

 private:
  std::vector<std::shared_ptr<StoredObject>> inserted_;
};

/// A query on one attribute, as the store's operations and the inbox use them.
/// Equality with nothing matches null values; less-than never matches a null date.
struct StorePredicate {
  enum class Op { Equal, LessThan };
  struct Term {
    std::string attribute;
    Op op = Op::Equal;
    StoreValue value;
  };
  std::vector<Term> anyOf;  // OR of the terms; empty matches every row

  static StorePredicate equal(std::string attribute, StoreValue value);
  static StorePredicate lessThan(std::string attribute, Date date);
  StorePredicate orEqual(std::string attribute, StoreValue value) const;
};

}  // namespace kelvane
