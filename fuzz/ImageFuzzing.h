#pragma once

// What every picture decoder must hold to, whatever the bytes: a picture within the limits,
// its pixels as many as its size says, and never more decoded bytes than the budget.

#include <cstdint>
#include <cstdlib>

#include "kelvane/sys/ui/Image.h"

namespace kelvane::fuzz {

/// Small limits, so that each input decodes quickly.
inline ui::ImageLimits fuzzLimits() {
  ui::ImageLimits limits;
  limits.maxPixelsPerFrame = 1024 * 1024;
  limits.maxTotalPixels = 4 * 1024 * 1024;
  limits.maxFrames = 64;
  limits.maxDecodedBytes = 8u * 1024 * 1024;
  return limits;
}

inline void checkBitmap(const ui::Bitmap& b, const ui::ImageLimits& limits) {
  const auto pixels = static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height);
  if (b.width <= 0 || b.height <= 0 || b.pixels.size() != pixels || pixels > limits.maxPixelsPerFrame ||
      pixels * 4 > limits.maxDecodedBytes)
    std::abort();
}

}  // namespace kelvane::fuzz
