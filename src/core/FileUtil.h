#pragma once

// Files, Base64 and OpenSSL set-up shared by the SDK's parts.

#include <filesystem>
#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::platform {

/// Initialises OpenSSL without its exit-time clean-up: the SDK's threads live as long as the
/// process and may still be in a TLS exchange while it exits. Call before any OpenSSL use.
void initCrypto();
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
/// Writes `data` to `path` through a temporary file that is flushed and renamed into place,
/// so a crash leaves either the old or the new content. `mode` applies to the new file.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& data, unsigned mode = 0600);
/// Creates the missing folders of `dir` readable by the owner only (0700). A folder that
/// already exists is left as it is (it may be the host's). True when `dir` is a folder after.
bool createPrivateDirectories(const std::filesystem::path& dir);
std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(const std::string& text);

}  // namespace kelvane::platform
