#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelvane::detail {

/// A string of the "KelvaneConfig" property list in the main bundle (XML or binary),
/// read afresh on every call; nothing when the file or the key is missing.
std::optional<std::string> configString(const std::string& key);
/// A string, boolean or integer of the same file as a JSON value; nothing when missing or of
/// another type.
std::optional<nlohmann::json> configValue(const std::string& key);

}  // namespace kelvane::detail
