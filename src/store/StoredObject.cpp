/*
 * Holds a stored row's attribute values as StoreValue variants and its named links to other rows,
 * read back through typed getters that return nullopt when the attribute is absent or holds
 * another type. StoreContext::insertNewObject creates rows for an entity and keeps each one in its
 * inserted list. StorePredicate factories start a list of terms in anyOf, and orEqual returns a
 * copy with one more equality term.
 */
#include <cmath>

#include "kelvane/KelvaneStoreController.h"

namespace kelvane {

// An absent attribute yields a default-constructed StoreValue, so this getter cannot tell a
// missing attribute from one stored with that default.
StoreValue StoredObject::valueForKey(const std::string& attribute) const {
  auto it = values_.find(attribute);
  return it == values_.end() ? StoreValue() : it->second;
}

void StoredObject::setValueForKey(StoreValue value, const std::string& attribute) {
  values_[attribute] = std::move(value);
}

std::optional<std::string> StoredObject::stringForKey(const std::string& attribute) const {
  auto it = values_.find(attribute);
  if (it == values_.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// Integers are widened, so an int64 of 5 reads as 5.0; integers above 2^53 lose precision in the
// conversion.
std::optional<double> StoredObject::numberForKey(const std::string& attribute) const {
  auto it = values_.find(attribute);
  if (it == values_.end()) return std::nullopt;
  if (auto d = std::get_if<double>(&it->second)) return *d;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  return std::nullopt;
}

// An int64 reads as true when nonzero, so 0 gives false and 7 gives true; a stored double is not
// converted and gives nullopt.
std::optional<bool> StoredObject::boolForKey(const std::string& attribute) const {
  auto it = values_.find(attribute);
  if (it == values_.end()) return std::nullopt;
  if (auto b = std::get_if<bool>(&it->second)) return *b;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return *i != 0;
  return std::nullopt;
}

std::optional<Date> StoredObject::dateForKey(const std::string& attribute) const {
  auto it = values_.find(attribute);
  if (it == values_.end()) return std::nullopt;
  if (auto d = std::get_if<Date>(&it->second)) return *d;
  return std::nullopt;
}

std::shared_ptr<StoredObject> StoredObject::relationshipForKey(const std::string& name) const {
  auto it = relations_.find(name);
  return it == relations_.end() ? nullptr : it->second;
}

// A null row removes the link rather than storing null, so relationshipForKey then returns nullptr
// for that name.
void StoredObject::setRelationshipForKey(std::shared_ptr<StoredObject> row, const std::string& name) {
  if (row) {
    relations_[name] = std::move(row);
  } else {
    relations_.erase(name);
  }
}

// The context keeps its own shared reference in inserted_, so the row stays alive even if the
// caller drops the one returned.
std::shared_ptr<StoredObject> StoreContext::insertNewObject(const std::string& entity) {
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

// Works on a copy, leaving this predicate unchanged; the new term goes after the existing ones.
StorePredicate StorePredicate::orEqual(std::string attribute, StoreValue value) const {
  StorePredicate p = *this;
  p.anyOf.push_back(Term{std::move(attribute), Op::Equal, std::move(value)});
  return p;
}

}  // namespace kelvane
