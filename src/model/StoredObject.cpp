/*
 * Implements store rows, the pending-insert context and query predicates. A row of a modelled
 * entity keeps its attribute values in slots_, at the model's attribute positions found through
 * indexOf. Other names, and every name on a row of an unknown entity, go into the others_ map. The
 * typed getters all go through find and give nothing for a missing, null or mismatched value.
 * Relationships are kept apart from attributes, by name. Predicates start from equal or lessThan
 * and gain OR terms through orEqual.
 */
#include <cmath>

#include "model/StoredObject.h"
#include "model/StoreModel.h"

namespace kelvane {

StoredObject::StoredObject(std::string entity, std::int64_t rowId)
    : rowId_(rowId), model_(detail::entityModel(entity)) {
  // Only unknown entities keep their name per row; known ones return the model's shared nameText.
  if (!model_) entity_ = std::move(entity);
}

const std::string& StoredObject::entity() const { return model_ ? model_->nameText : entity_; }

const StoreValue* StoredObject::find(const std::string& attribute) const {
  if (model_) {
    const int i = model_->indexOf(attribute);
    // A modelled attribute never falls through to others_. slots_ stays empty until the first
    // modelled write, so until then every such attribute reads as null.
    if (i >= 0) return static_cast<std::size_t>(i) < slots_.size() ? &slots_[static_cast<std::size_t>(i)] : nullptr;
  }
  auto it = others_.find(attribute);
  return it == others_.end() ? nullptr : &it->second;
}

StoreValue StoredObject::valueForKey(const std::string& attribute) const {
  const StoreValue* v = find(attribute);
  return v ? *v : StoreValue();
}

void StoredObject::setValueForKey(StoreValue value, const std::string& attribute) {
  if (model_) {
    const int i = model_->indexOf(attribute);
    if (i >= 0) {
      // The first modelled write sizes slots_ to every attribute, and the new slots start null.
      // For example, writing "radius" on a geo-fence row makes 4 slots and sets index 3.
      if (slots_.size() < model_->attributes.size()) slots_.resize(model_->attributes.size());
      slots_[static_cast<std::size_t>(i)] = std::move(value);
      return;
    }
  }
  // Inserts a new name or overwrites the earlier value.
  others_[attribute] = std::move(value);
}

std::optional<std::string> StoredObject::stringForKey(const std::string& attribute) const {
  const StoreValue* v = find(attribute);
  if (!v) return std::nullopt;
  if (auto s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<double> StoredObject::numberForKey(const std::string& attribute) const {
  const StoreValue* v = find(attribute);
  if (!v) return std::nullopt;
  if (auto d = std::get_if<double>(v)) return *d;
  // Integers convert to double, so magnitudes above 2^53 are rounded.
  if (auto i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> StoredObject::boolForKey(const std::string& attribute) const {
  const StoreValue* v = find(attribute);
  if (!v) return std::nullopt;
  if (auto b = std::get_if<bool>(v)) return *b;
  // Any nonzero integer reads as true; a double gives nothing.
  if (auto i = std::get_if<std::int64_t>(v)) return *i != 0;
  return std::nullopt;
}

std::optional<Date> StoredObject::dateForKey(const std::string& attribute) const {
  const StoreValue* v = find(attribute);
  if (!v) return std::nullopt;
  // Neither numbers nor text convert to a date.
  if (auto d = std::get_if<Date>(v)) return *d;
  return std::nullopt;
}

std::shared_ptr<StoredObject> StoredObject::relationshipForKey(const std::string& name) const {
  auto it = relations_.find(name);
  return it == relations_.end() ? nullptr : it->second;
}

void StoredObject::setRelationshipForKey(std::shared_ptr<StoredObject> row, const std::string& name) {
  // A null row removes the relationship, so relationshipForKey then gives nothing.
  if (row) {
    relations_[name] = std::move(row);
  } else {
    relations_.erase(name);
  }
}

std::shared_ptr<StoredObject> StoreContext::insertNewObject(const std::string& entity) {
  // The new row has row id 0 and stays referenced by the context until clear().
  auto row = std::make_shared<StoredObject>(entity);
  inserted_.push_back(row);
  return row;
}

StorePredicate StorePredicate::equal(std::string attribute, StoreValue value) {
  StorePredicate p;
  p.anyOf.push_back(Term{std::move(attribute), Op::Equal, std::move(value)});
  return p;
}

StorePredicate StorePredicate::lessThan(std::string attribute, Date date) {
  StorePredicate p;
  p.anyOf.push_back(Term{std::move(attribute), Op::LessThan, StoreValue(date)});
  return p;
}

StorePredicate StorePredicate::orEqual(std::string attribute, StoreValue value) const {
  // Copies this predicate and appends a term, leaving the original unchanged; the terms combine as
  // OR.
  StorePredicate p = *this;
  p.anyOf.push_back(Term{std::move(attribute), Op::Equal, std::move(value)});
  return p;
}

}  // namespace kelvane
