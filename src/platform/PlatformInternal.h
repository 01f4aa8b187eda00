#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

void fillDefaults(Platform& platform, const LinuxPlatformOptions& options);
/// Initialises OpenSSL without its exit-time clean-up: the SDK's threads live as long as the
/// process and may still be in a TLS exchange while it exits. Call before any OpenSSL use.
void initCrypto();
/// Logs that host code or a task threw at a thread boundary (what: the exception's text or null).
void logException(const char* where, const char* what);
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(const std::string& text);

}  // namespace kelvane::platform
