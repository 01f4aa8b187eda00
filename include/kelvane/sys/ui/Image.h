#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kelvane/Types.h"
#include "kelvane/sys/ui/Geometry.h"

namespace kelvane::ui {

class GraphicsContext;

/// Pixels: 32-bit native-endian ARGB words with premultiplied alpha, rows `width` words long
/// (the layout Cairo draws from).
struct KELVANE_API Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  Bitmap() = default;
  Bitmap(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {}
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  /// The pixel as straight (not premultiplied) RGBA components in 0..255.
  struct Rgba {
    int r, g, b, a;
  };
  Rgba rgbaAt(int x, int y) const;
};

/// Limits on what is decoded: images from outside are refused beyond them.
struct KELVANE_API ImageLimits {
  std::size_t maxPixelsPerFrame = 4096u * 4096u;  // a 20000 × 20000 picture is refused
  std::size_t maxTotalPixels = 48u * 1024u * 1024u;  // all frames of an animation together
  std::size_t maxFrames = 500;
  /// Bytes of decoded pixels one picture may hold at once: every frame it keeps and the
  /// canvases it composes them on. An animation is cut to the frames that fit; a still picture
  /// that does not fit is refused.
  std::size_t maxDecodedBytes = 64u * 1024u * 1024u;
};

/// An immutable picture: one bitmap, or the frames of an animation. Sizes are in points: the
/// bitmap's pixels divided by the image's scale.
class KELVANE_API Image {
 public:
  /// A still image.
  Image(std::shared_ptr<const Bitmap> bitmap, double scale = 1.0);
  /// An animation: `frames[i]` shows for `repeats[i]` slots of `duration / frameCount()`.
  Image(std::vector<std::shared_ptr<const Bitmap>> frames, std::vector<std::size_t> repeats, double duration,
        double scale = 1.0);

  /// Decodes PNG, JPEG or (the first frame of) GIF data; nothing for anything else, for damaged
  /// data, or for a picture beyond the limits.
  static std::shared_ptr<Image> imageWithData(const Bytes& data, const ImageLimits& limits = {});
  /// A transparent picture of `size` points at `scale`, painted by `draw` (in points).
  static std::shared_ptr<Image> drawn(Size size, double scale, const std::function<void(GraphicsContext&)>& draw);

  Size size() const;
  double scale() const { return scale_; }
  bool isAnimated() const { return !repeats_.empty(); }
  /// The animation's length in seconds (0 for a still image).
  double duration() const { return duration_; }
  /// The still bitmap, or the first frame of an animation (none for an empty animation).
  std::shared_ptr<const Bitmap> bitmap() const;
  /// The animation's frame list, each distinct frame repeated by its count; a still image has
  /// a list of one. The list is kept run-length encoded, so its length may be large.
  std::size_t frameCount() const;
  std::shared_ptr<const Bitmap> frameAtIndex(std::size_t index) const;
  /// The frame shown `seconds` after the animation started (it loops).
  std::shared_ptr<const Bitmap> frameAtTime(double seconds) const;
  /// The distinct frames and their repeat counts.
  const std::vector<std::shared_ptr<const Bitmap>>& frames() const { return frames_; }
  const std::vector<std::size_t>& repeats() const { return repeats_; }

 private:
  std::vector<std::shared_ptr<const Bitmap>> frames_;
  std::vector<std::size_t> repeats_;  // empty for a still image
  std::vector<std::size_t> starts_;   // first list index of each frame
  std::size_t count_ = 0;
  double duration_ = 0;
  double scale_ = 1;
};

}  // namespace kelvane::ui
