#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/Export.h"

namespace kelvane {

/// A JSON-shaped value: payloads, request bodies and decoded answers.
/// A JSON null stands for "nothing".
using Dictionary = nlohmann::json;

/// An instant in time.
using Date = std::chrono::system_clock::time_point;

/// Raw bytes (push tokens, secure-storage values).
using Bytes = std::vector<std::uint8_t>;

/// An error as reported to delegates and failure callbacks.
struct KELVANE_API KLError {
  std::string domain;
  long code = 0;
  std::string message;

  /// "Error Domain=<domain> Code=<code> \"<message>\"", the form used in log lines.
  std::string description() const;
};

}  // namespace kelvane
