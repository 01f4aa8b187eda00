#pragma once

#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane {

/// The minimal contact: only its identifier.
class KELVANE_API KelvaneContact {
 public:
  KelvaneContact() = default;
  explicit KelvaneContact(std::optional<std::string> id) : unique_contact_id_(std::move(id)) {}

  const std::optional<std::string>& unique_contact_id() const { return unique_contact_id_; }
  void setUnique_contact_id(std::optional<std::string> id) { unique_contact_id_ = std::move(id); }

  /// {"unique_contact_id": id}; the member is left out when there is no id.
  Dictionary getAsDictionary() const;

 private:
  std::optional<std::string> unique_contact_id_;
};

}  // namespace kelvane
