#pragma once

#include <optional>
#include <string>

#include "core/Identity.h"

namespace kelvane::detail {

/// Archive files: "<documents>/Kelvane/<key>", each a binary property list whose root is the
/// string or the boolean. Writes go through a temporary file and a rename.
void archiveSave(const ArchiveValue& value, const std::string& key);
std::optional<ArchiveValue> archiveLoad(const std::string& key);
void archiveRemove(const std::string& key);
bool archiveExists(const std::string& key);
/// Removes temporary files that a crash in the middle of a save left behind.
void archiveRemoveStaleTemporaries();

/// Encodes and decodes the file content (exposed for the fuzz target).
std::optional<std::string> archiveEncode(const ArchiveValue& value);
std::optional<ArchiveValue> archiveDecode(const std::string& bytes);

}  // namespace kelvane::detail
