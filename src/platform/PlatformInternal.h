#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

void fillDefaults(Platform& platform, const LinuxPlatformOptions& options);
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(const std::string& text);

}  // namespace kelvane::platform
