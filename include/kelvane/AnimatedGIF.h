#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvane/Types.h"
#include "kelvane/sys/ui/Image.h"

namespace kelvane {

/// Animated images from GIF data, for a host's own image views (an image popup's picture, say).
/// Each frame shows for its delay (in hundredths of a second, 1 when it has none); the frame
/// list repeats every frame by its delay divided by the greatest common divisor of all delays,
/// and the animation lasts the sum of the delays. Pictures beyond the limits of docs/popups.md
/// (data, frame size, frames, decoded pixels) give none.
struct KELVANE_API AnimatedGIF {
  /// None for no data or data that is no readable GIF.
  static std::shared_ptr<ui::Image> animatedImageWithAnimatedGIFData(const std::optional<Bytes>& data);
  /// Reads the URL through the platform, then decodes; blocks, so call it off the main thread.
  static std::shared_ptr<ui::Image> animatedImageWithAnimatedGIFURL(const std::optional<std::string>& url);
  /// Decodes on the calling thread, then calls `completion` there.
  static void animatedImageForAnimatedGIFURL(const std::optional<std::string>& url,
                                             const std::function<void(std::shared_ptr<ui::Image>)>& completion);
};

}  // namespace kelvane
