/*
 * Holds either a single bitmap or an animation whose frames each last a whole number of ticks, and
 * maps a tick index or a time in seconds to the bitmap shown then. The animation constructor
 * records in starts_ the first tick of each frame, and count_ is the total tick count. frameAtTime
 * converts seconds to a tick, and frameAtIndex binary-searches starts_ for it. imageWithData
 * sniffs the format and decodes still images. drawn paints through a Cairo-backed GraphicsContext
 * into a new bitmap.
 */
#include "kelvane/sys/ui/Image.h"

#include <algorithm>
#include <cmath>

#include "kelvane/sys/ui/GraphicsContext.h"
#include "ui/CairoSupport.h"
#include "ui/ImageCodecs.h"

namespace kelvane::ui {

// Undoes premultiplied alpha with rounding: alpha 128 and stored red 64 give (64*255+64)/128 =
// 128. Alpha 0 yields all-zero channels.
Bitmap::Rgba Bitmap::rgbaAt(int x, int y) const {
  std::uint32_t p = at(x, y);
  int a = static_cast<int>(p >> 24);
  auto un = [a](std::uint32_t c) { return a == 0 ? 0 : static_cast<int>((c * 255 + a / 2) / a); };
  return {un((p >> 16) & 0xFF), un((p >> 8) & 0xFF), un(p & 0xFF), a};
}

// A non-positive or NaN scale becomes 1, and a null bitmap leaves zero frames.
Image::Image(std::shared_ptr<const Bitmap> bitmap, double scale) : scale_(scale > 0 ? scale : 1) {
  if (bitmap) frames_.push_back(std::move(bitmap));
  count_ = frames_.size();
}

Image::Image(std::vector<std::shared_ptr<const Bitmap>> frames, std::vector<std::size_t> repeats, double duration,
             double scale)
    : frames_(std::move(frames)), repeats_(std::move(repeats)), duration_(duration), scale_(scale > 0 ? scale : 1) {
  // Missing repeat counts default to 1 and extra ones are dropped: three frames with {2} give
  // repeats {2,1,1}, starts {0,2,3} and count 4.
  repeats_.resize(frames_.size(), 1);
  if (repeats_.empty()) repeats_.push_back(0);  // an empty animation stays animated
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    starts_.push_back(count_);
    count_ += repeats_[i];
  }
  // With no frames the image has zero ticks and an empty repeat list.
  if (frames_.empty()) repeats_.clear(), count_ = 0;
}

std::shared_ptr<Image> Image::imageWithData(const Bytes& data, const ImageLimits& limits) {
  std::optional<Bitmap> bitmap;
  switch (codecs::sniff(data)) {
    case codecs::Format::Png:
      bitmap = codecs::decodePNG(data, limits);
      break;
    case codecs::Format::Jpeg:
      bitmap = codecs::decodeJPEG(data, limits);
      break;
    case codecs::Format::Gif: {
      ImageLimits first = limits;
      first.maxFrames = 1;
      // Only the first GIF frame is decoded, so the result is a still image; a failed decode falls
      // through and returns null.
      if (auto frames = codecs::decodeGIF(data, first)) return std::make_shared<Image>(frames->front().bitmap);
      break;
    }
    case codecs::Format::Unknown:
      break;
  }
  if (!bitmap) return nullptr;
  return std::make_shared<Image>(std::make_shared<const Bitmap>(std::move(*bitmap)));
}

std::shared_ptr<Image> Image::drawn(Size size, double scale, const std::function<void(GraphicsContext&)>& draw) {
  if (!(scale > 0)) scale = 1;
  // The size is clamped to 0–8192 points, then rounded up so partial pixels are covered: width
  // 10.2 at scale 2 gives 21 pixels.
  const int w = static_cast<int>(std::ceil(std::clamp(size.width, 0.0, 8192.0) * scale));
  const int h = static_cast<int>(std::ceil(std::clamp(size.height, 0.0, 8192.0) * scale));
  if (w <= 0 || h <= 0) return nullptr;
  SurfacePtr surface = makeImageSurface(w, h, scale);
  {
    // The scope ends the Cairo context before bitmapFromSurface reads the surface.
    CairoPtr cr(cairo_create(surface.get()));
    GraphicsContext::Impl impl{cr.get()};
    GraphicsContext context(&impl);
    if (draw) draw(context);
  }
  return std::make_shared<Image>(std::make_shared<const Bitmap>(bitmapFromSurface(surface.get())), scale);
}

Size Image::size() const {
  auto b = bitmap();
  if (!b) return {0, 0};
  return {b->width / scale_, b->height / scale_};
}

std::shared_ptr<const Bitmap> Image::bitmap() const { return frames_.empty() ? nullptr : frames_.front(); }

std::size_t Image::frameCount() const { return count_; }

std::shared_ptr<const Bitmap> Image::frameAtIndex(std::size_t index) const {
  if (index >= count_) return nullptr;
  if (repeats_.empty()) return frames_.front();
  // upper_bound finds the first frame starting after the tick; the frame before it holds the tick.
  // With starts {0,2,3}, tick 2 gives frame 1. A zero-repeat frame shares its start with the next
  // one and is never returned.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), index);
  return frames_[static_cast<std::size_t>(it - starts_.begin()) - 1];
}

std::shared_ptr<const Bitmap> Image::frameAtTime(double seconds) const {
  if (count_ == 0) return nullptr;
  // Still images, non-positive durations, and non-finite or negative times all show the first
  // tick.
  if (!isAnimated() || !(duration_ > 0) || !std::isfinite(seconds) || seconds < 0) return frameAtIndex(0);
  double t = std::fmod(seconds, duration_);
  // Duration 2 with 4 ticks at 5 seconds gives t=1 and tick 2. The min keeps rounding from
  // reaching count_.
  auto index = static_cast<std::size_t>(t / duration_ * static_cast<double>(count_));
  return frameAtIndex(std::min(index, count_ - 1));
}

}  // namespace kelvane::ui
