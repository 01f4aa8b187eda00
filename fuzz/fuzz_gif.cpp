// GIF pictures from the network: every frame is the size of the screen, no more frames than
// the limits allow, and the decoding never holds more bytes than its budget; the animation
// made of the frames plays within its length.

#include <cstdint>
#include <cstdlib>

#include "ImageFuzzing.h"
#include "kelvane/AnimatedGIF.h"
#include "ui/ImageCodecs.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  const auto limits = fuzz::fuzzLimits();
  std::size_t peak = 0;
  auto frames = ui::codecs::decodeGIF(bytes, limits, &peak);
  if (peak > limits.maxDecodedBytes) std::abort();
  if (!frames) return 0;
  if (frames->empty() || frames->size() > limits.maxFrames) std::abort();
  const auto& first = *frames->front().bitmap;
  for (const auto& frame : *frames) {
    fuzz::checkBitmap(*frame.bitmap, limits);
    if (frame.bitmap->width != first.width || frame.bitmap->height != first.height) std::abort();
  }
  // Small pictures also go through the animation the popups make (with the default limits).
  if (static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height) <= 64 * 64) {
    auto image = AnimatedGIF::animatedImageWithAnimatedGIFData(bytes);
    if (!image || !image->isAnimated() || image->frameCount() == 0) std::abort();
    if (!image->frameAtTime(image->duration() / 2) || !image->frameAtTime(1e9)) std::abort();
  }
  return 0;
}
