/*
 * Turns encoded PNG, JPEG and GIF bytes into premultiplied ARGB bitmaps, and rejects a picture
 * whose size breaks the caller's ImageLimits before any pixel memory is allocated. sniff picks a
 * format from the leading bytes. Each decoder checks the header's dimensions with withinLimits,
 * then writes straight into a Bitmap's pixel words. Library state for PNG and JPEG lives in small
 * owners whose destructors free it on every return path, and JPEG errors longjmp back into
 * runJpeg. GIF frames are composed one by one on a full-screen canvas, while a running byte count
 * ends decoding before the budget is passed.
 */
#include "ui/ImageCodecs.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kelvane::ui::codecs {

// Compares only leading signature bytes, with a length guard before each compare, so short or
// empty input yields Unknown without reading past the end.
Format sniff(const Bytes& d) {
  if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
  if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
    return Format::Gif;
  return Format::Unknown;
}

namespace {

// Rejects zero sides, sides above 65535 and pixel counts over either budget. The 65535 cap keeps w
// * h below 2^32, so the product fits even a 32-bit size_t. The byte budget is divided by four
// bytes per pixel so it is compared in pixels; for example, 4000 x 3000 is 12,000,000 pixels and
// needs maxDecodedBytes of at least 48,000,000.
bool withinLimits(std::size_t w, std::size_t h, const ImageLimits& limits) {
  return w > 0 && h > 0 && w <= 65535 && h <= 65535 && w * h <= limits.maxPixelsPerFrame &&
         w * h <= limits.maxDecodedBytes / sizeof(std::uint32_t);
}

// Packs 0xAARRGGBB with each colour scaled by alpha, where adding 127 before dividing by 255
// rounds to nearest. Example: r=200, a=128 gives (25600+127)/255 = 100. Opaque pixels skip the
// arithmetic, which would leave them unchanged anyway.
inline std::uint32_t premultiplied(unsigned r, unsigned g, unsigned b, unsigned a) {
  if (a != 255) {
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
  }
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// --- PNG: libpng's simplified reader, which keeps its error handling inside -------------

struct PngImage {
  png_image image{};
  // The simplified API needs version set before any begin_read call.
  PngImage() {
    image.version = PNG_IMAGE_VERSION;
  }
  // Runs on every return from decodePNG, so the early returns after a successful begin_read still
  // release libpng's state.
  ~PngImage() { png_image_free(&image); }
};

// --- JPEG: errors leave libjpeg by longjmp to the frame that set the jump ------------------

struct JpegErrors {
  // Must stay the first member: jpegErrorExit casts the err pointer, which points at mgr, back to
  // JpegErrors to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the process. Control returns to runJpeg's
// setjmp, which then returns false.
void jpegErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  std::longjmp(errors->jump, 1);
}
// Warnings and trace output are dropped, so corrupt input prints nothing.
void jpegSilence(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

struct JpegDecompressor {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  std::vector<unsigned char> row;  // a CMYK row before conversion
  // Set only after jpeg_create_decompress, so the destructor destroys only what exists. Because
  // this object lives outside runJpeg's frame, cleanup still happens after a longjmp.
  bool created = false;
  ~JpegDecompressor() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Only trivially destructible locals live in this frame, so the longjmp skips no destructor.
bool runJpeg(JpegDecompressor& d, const Bytes& data, const ImageLimits& limits, Bitmap& out) {
  // Handlers are installed before jpeg_create_decompress because that call can already report an
  // error.
  d.info.err = jpeg_std_error(&d.errors.mgr);
  d.errors.mgr.error_exit = jpegErrorExit;
  d.errors.mgr.emit_message = jpegSilence;
  d.errors.mgr.output_message = jpegNoOutput;
  // Nonzero only when jpegErrorExit jumps back; whichever step failed, the decode reports false.
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  // Caps libjpeg's own working memory at 256 MiB, apart from the pixel budget.
  d.info.mem->max_memory_to_use = 256L * 1024 * 1024;
  jpeg_mem_src(&d.info, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
  // Checked after the header and before start_decompress, so an oversized picture never gets pixel
  // memory.
  if (!withinLimits(d.info.image_width, d.info.image_height, limits)) return false;
  // CMYK and YCCK sources go through a scratch row and are converted per pixel; all others are
  // written by libjpeg directly into the bitmap, four bytes per pixel.
  if (d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK)
    d.info.out_color_space = JCS_CMYK;
  else
    d.info.out_color_space = JCS_EXT_BGRA;  // the byte order of native ARGB words on little endian
  jpeg_start_decompress(&d.info);
  out = Bitmap(static_cast<int>(d.info.output_width), static_cast<int>(d.info.output_height));
  const bool cmyk = d.info.out_color_space == JCS_CMYK;
  if (cmyk) d.row.resize(static_cast<std::size_t>(out.width) * 4);
  unsigned char* row = d.row.data();
  while (d.info.output_scanline < d.info.output_height) {
    const int y = static_cast<int>(d.info.output_scanline);
    // Row y of the bitmap starts at y * width pixels.
    JSAMPROW target = cmyk ? row : reinterpret_cast<JSAMPROW>(&out.pixels[static_cast<std::size_t>(y) * out.width]);
    if (jpeg_read_scanlines(&d.info, &target, 1) != 1) return false;
    if (cmyk) {
      // Adobe writes inverted CMYK; convert naively to RGB.
      for (int x = 0; x < out.width; ++x) {
        // Each channel is scaled by k/255; for example, c=200 and k=128 give 200*128/255 = 100.
        // Alpha is 255, so premultiplied only packs.
        unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        out.pixels[static_cast<std::size_t>(y) * out.width + x] =
            premultiplied(c * k / 255, m * k / 255, yy * k / 255, 255);
      }
    }
  }
  // An error while finishing still jumps back and fails the decode.
  jpeg_finish_decompress(&d.info);
  return true;
}

// --- GIF ------------------------------------------------------------------------------------

struct MemoryReader {
  const Bytes* data;
  std::size_t at = 0;
};

// giflib's input callback. It copies up to length bytes from the MemoryReader kept in UserData and
// advances it. Example: with 10 bytes left and length 16, it copies and returns 10; at the end it
// returns 0, a short read giflib sees.
int readGif(GifFileType* gif, GifByteType* buffer, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (length <= 0) return 0;
  std::size_t n = std::min(static_cast<std::size_t>(length), reader->data->size() - reader->at);
  std::memcpy(buffer, reader->data->data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

// Deleter that lets the unique_ptr close the file on every exit; the close error code is ignored.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

}  // namespace

std::optional<Bitmap> decodePNG(const Bytes& data, const ImageLimits& limits) {
  PngImage png;
  // begin_read parses only the header, so the size check runs before the bitmap exists.
  if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) return std::nullopt;
  if (!withinLimits(png.image.width, png.image.height, limits)) return std::nullopt;
  // BGRA bytes form native ARGB words on little endian, the same as the JPEG path.
  png.image.format = PNG_FORMAT_BGRA;
  Bitmap out(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  // A stride of 0 means rows are packed at exactly width pixels.
  if (!png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  // libpng gives straight alpha, so non-opaque pixels are premultiplied here.
  for (auto& p : out.pixels) {
    unsigned a = p >> 24;
    if (a != 255) p = premultiplied((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, a);
  }
  return out;
}

std::optional<Bitmap> decodeJPEG(const Bytes& data, const ImageLimits& limits) {
  // On the heap, outside runJpeg's frame, so its destructor runs after a longjmp and releases
  // libjpeg's state.
  auto d = std::make_unique<JpegDecompressor>();
  Bitmap out;
  if (!runJpeg(*d, data, limits, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<GifFrame>> decodeGIF(const Bytes& data, const ImageLimits& limits, std::size_t* peakBytes) {
  // Non-GIF data is rejected before giflib sees it.
  if (sniff(data) != Format::Gif) return std::nullopt;
  MemoryReader reader{&data};
  int error = 0;
  // DGifOpen reads the screen descriptor through readGif.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readGif, &error));
  if (!gif) return std::nullopt;
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (!withinLimits(static_cast<std::size_t>(sw), static_cast<std::size_t>(sh), limits)) return std::nullopt;
  const std::size_t framePixels = static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh);
  const std::size_t frameBytes = framePixels * sizeof(std::uint32_t);

  // Every frame is a full copy of the screen, so the bytes held grow by one screen per frame:
  // the frames kept, the canvas being drawn and the copy a "restore to previous" frame needs
  // all count against the budget, and decoding ends before a frame that would not fit.
  std::vector<GifFrame> frames;
  std::size_t kept = 0;     // bytes of the frames kept
  std::size_t peak = 0;
  std::optional<Bitmap> previous;  // the canvas before a frame that restores to it
  GraphicsControlBlock gcb{};
  bool haveGcb = false;
  int lastDisposal = DISPOSAL_UNSPECIFIED;
  int lastLeft = 0, lastTop = 0, lastW = 0, lastH = 0;
  std::vector<GifByteType> line;
  auto report = [&] {
    if (peakBytes) *peakBytes = peak;
  };

  GifRecordType type = UNDEFINED_RECORD_TYPE;
  // Stops at maxFrames or when one more full-screen frame would pass maxTotalPixels. Example: a
  // 100x100 screen with maxTotalPixels 50,000 allows 5 frames, because the sixth needs 60,000.
  while (frames.size() < limits.maxFrames && (frames.size() + 1) * framePixels <= limits.maxTotalPixels) {
    // Errors after some frames end decoding but keep the frames already made.
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) break;
      // Only graphic control blocks with at least four data bytes are parsed; the block applies to
      // the next image only.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        haveGcb = DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK;
      }
      // Remaining sub-blocks must be consumed before the next record. A read error marks the
      // stream as ended, so the outer loop stops.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          ext = nullptr;
          type = TERMINATE_RECORD_TYPE;
        }
      }
      if (type == TERMINATE_RECORD_TYPE) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    const int disposal = haveGcb ? gcb.DisposalMode : DISPOSAL_UNSPECIFIED;
    const int transparent = haveGcb ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    // The canvas of this frame (the kept copy when the previous frame restores, else a copy of
    // the last frame), and a copy of it when this frame restores.
    const bool restoring = lastDisposal == DISPOSE_PREVIOUS && previous;
    if (!restoring) previous.reset();
    // Example: with frameBytes 40,000 and two kept frames, a frame that restores to previous needs
    // 80,000 + 40,000 + 40,000 = 160,000.
    const std::size_t held = kept + frameBytes + (disposal == DISPOSE_PREVIOUS ? frameBytes : 0);
    // Checked before the descriptor or any pixels are read, so a frame that does not fit is never
    // decoded.
    if (held > limits.maxDecodedBytes) break;
    peak = std::max(peak, held);
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    const int fw = desc.Width, fh = desc.Height;
    if (fw <= 0 || fh <= 0 || fw > 65535 || fh > 65535) break;
    // A local colour map wins over the global one. With neither, rows are still read to advance
    // the stream but nothing is painted.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;

    // What the previous frame asked to leave behind.
    Bitmap canvas;
    if (restoring) {
      canvas = std::move(*previous);
    } else {
      canvas = frames.empty() ? Bitmap(sw, sh) : *frames.back().bitmap;
      // Background disposal clears the last frame's rectangle, clipped to the screen, to
      // transparent zero.
      if (lastDisposal == DISPOSE_BACKGROUND) {
        for (int y = std::max(0, lastTop); y < std::min(sh, lastTop + lastH); ++y)
          for (int x = std::max(0, lastLeft); x < std::min(sw, lastLeft + lastW); ++x)
            canvas.pixels[static_cast<std::size_t>(y) * sw + x] = 0;
      }
    }
    // Saved before this frame draws, so the next frame can return to it.
    if (disposal == DISPOSE_PREVIOUS) {
      previous = canvas;
    } else {
      previous.reset();
    }

    // Rows arrive in interlaced order when the frame is interlaced.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    std::vector<int> rowOrder;
    rowOrder.reserve(static_cast<std::size_t>(fh));
    if (desc.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < fh; y += kStep[pass]) rowOrder.push_back(y);
    } else {
      for (int y = 0; y < fh; ++y) rowOrder.push_back(y);
    }
    line.resize(static_cast<std::size_t>(fw));
    bool ok = true;
    for (int row : rowOrder) {
      // A failed line leaves the canvas partly drawn. It is still kept unless it would be the
      // first frame.
      if (DGifGetLine(gif.get(), line.data(), fw) == GIF_ERROR) {
        ok = false;
        break;
      }
      const int y = desc.Top + row;
      if (y < 0 || y >= sh || !map) continue;
      for (int x = 0; x < fw; ++x) {
        const int cx = desc.Left + x;
        if (cx < 0 || cx >= sw) continue;
        const int index = line[static_cast<std::size_t>(x)];
        // A transparent index leaves the pixel underneath; an index past the colour map is
        // ignored.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        canvas.pixels[static_cast<std::size_t>(y) * sw + cx] = premultiplied(c.Red, c.Green, c.Blue, 255);
      }
    }
    // A broken first frame fails the whole decode, but peakBytes is still reported.
    if (!ok && frames.empty()) {
      report();
      return std::nullopt;
    }
    frames.push_back({std::make_shared<const Bitmap>(std::move(canvas)),
                      haveGcb ? std::optional<int>(gcb.DelayTime) : std::nullopt});
    // Grows by one screen per kept frame, matching the budget check above.
    kept += frameBytes;
    if (!ok) break;
    // The next frame composes from this frame's disposal and rectangle. Clearing haveGcb keeps a
    // control block from carrying over to a later image.
    lastDisposal = disposal;
    lastLeft = desc.Left;
    lastTop = desc.Top;
    lastW = fw;
    lastH = fh;
    haveGcb = false;
  }
  report();
  if (frames.empty()) return std::nullopt;
  return frames;
}

}  // namespace kelvane::ui::codecs
