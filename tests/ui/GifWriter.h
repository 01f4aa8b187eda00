#pragma once

// Writes small GIF files with giflib's encoder, for tests and benchmarks.

#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "kelvane/Types.h"

namespace kelvane::test {

struct GifFrameSpec {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;  // width × height palette indices
  int delay = -1;                     // hundredths of a second; -1: no control block
  int disposal = DISPOSAL_UNSPECIFIED;
  int transparent = NO_TRANSPARENT_COLOR;
};

/// A GIF of `width` × `height` with the palette red, green, blue, white (indices 0 to 3).
inline Bytes makeGif(int width, int height, const std::vector<GifFrameSpec>& frames) {
  Bytes out;
  auto write = [](GifFileType* gif, const GifByteType* data, int length) {
    auto* bytes = static_cast<Bytes*>(gif->UserData);
    bytes->insert(bytes->end(), data, data + length);
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  if (!gif) return {};
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 3, map);
  for (const auto& f : frames) {
    if (f.delay >= 0) {
      GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
      GifByteType ext[4];
      std::size_t n = EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifPixelType> row(static_cast<std::size_t>(f.width));
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(row.data(), f.indices.data() + static_cast<std::size_t>(y) * f.width, row.size());
      EGifPutLine(gif, row.data(), f.width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

/// A frame filling `width` × `height` with one palette index.
inline GifFrameSpec solidFrame(int width, int height, std::uint8_t index, int delay) {
  GifFrameSpec f;
  f.width = width;
  f.height = height;
  f.indices.assign(static_cast<std::size_t>(width) * height, index);
  f.delay = delay;
  return f;
}

}  // namespace kelvane::test
