#pragma once

// Decoders for the picture formats the SDK shows: libpng, libjpeg and giflib behind small
// owners, with limits on size so that a picture from outside cannot exhaust memory.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kelvane/Types.h"
#include "kelvane/sys/ui/Image.h"

namespace kelvane::ui::codecs {

enum class Format { Unknown, Png, Jpeg, Gif };
Format sniff(const Bytes& data);

std::optional<Bitmap> decodePNG(const Bytes& data, const ImageLimits& limits);
std::optional<Bitmap> decodeJPEG(const Bytes& data, const ImageLimits& limits);

/// One composed frame of a GIF and its delay in hundredths of a second, as stored in its
/// graphic control block (none when the frame has no such block).
struct GifFrame {
  std::shared_ptr<const Bitmap> bitmap;
  std::optional<int> delay;
};
/// Every frame of a GIF, composed on the logical screen as a viewer shows it (with disposal
/// and transparency). Frames beyond the limits are dropped; none for data that is no GIF or
/// whose first frame cannot be read or does not fit. `peakBytes`, when given, receives the
/// most bytes of pixels the decoding held at once (frames kept and canvases together).
std::optional<std::vector<GifFrame>> decodeGIF(const Bytes& data, const ImageLimits& limits,
                                               std::size_t* peakBytes = nullptr);

}  // namespace kelvane::ui::codecs

namespace kelvane::ui {
/// Reads a PNG file (the tests' checks of what writePNG wrote).
std::shared_ptr<Bitmap> readPNG(const std::filesystem::path& path);
}  // namespace kelvane::ui
