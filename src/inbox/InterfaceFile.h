#pragma once

// The inbox's interface descriptions: small JSON files that describe a view tree with named
// outlets and length constraints. The app may ship its own in "KelvaneSDKResources.bundle";
// the SDK carries a compiled-in copy of each.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kelvane/sys/ui/LayoutConstraint.h"
#include "kelvane/sys/ui/View.h"

namespace kelvane::inbox {

/// A view tree made from a description.
struct Interface {
  std::shared_ptr<ui::View> root;
  std::map<std::string, std::shared_ptr<ui::View>> outlets;
  std::map<std::string, std::shared_ptr<ui::LayoutConstraint>> constraints;

  template <typename T>
  std::shared_ptr<T> outlet(const std::string& name) const {
    auto it = outlets.find(name);
    return it == outlets.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  std::shared_ptr<ui::LayoutConstraint> constraint(const std::string& name) const {
    auto it = constraints.find(name);
    return it == constraints.end() ? nullptr : it->second;
  }
};

/// Builds the views of `description`; nothing when it is not a description this SDK can read
/// (the reason in `error`).
std::optional<Interface> instantiateInterface(const nlohmann::json& description, std::string& error);

/// The SDK's own description `name` (from resources/inbox); null when there is none.
const nlohmann::json* builtInInterface(const std::string& name);

/// The views of description `name`: the app's own ("KelvaneSDKResources.bundle/<name>.json")
/// when it has the resource bundle and the file there can be read, builds, and passes
/// `usable`; otherwise, with a line on the console, the SDK's own.
Interface loadInterface(const std::string& name, const std::function<bool(const Interface&)>& usable);

}  // namespace kelvane::inbox
