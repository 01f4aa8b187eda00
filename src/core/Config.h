#pragma once

#include <optional>
#include <string>

namespace kelvane::detail {

/// A string of the "KelvaneConfig" property list in the main bundle (XML or binary),
/// read afresh on every call; nothing when the file or the key is missing.
std::optional<std::string> configString(const std::string& key);

}  // namespace kelvane::detail
