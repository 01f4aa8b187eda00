// Decoding pictures: real files Debian ships, generated GIFs, damaged and oversized data.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvane/sys/ui/Image.h"
#include "ui/GifWriter.h"
#include "ui/ImageCodecs.h"
#include "ui/UiTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using kelvane::test::makeGif;
using kelvane::test::solidFrame;

namespace {

Bytes readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

struct RealFile {
  const char* path;
  int width, height;
};
// Pictures no one here wrote: a progressive JPEG, a large RGB PNG, a palette PNG, a GIF.
const RealFile kRealFiles[] = {
    {"/usr/share/doc/nodejs/full-white-stripe.jpg", 493, 312},
    {"/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png", 2100, 2100},
    {"/usr/share/gitweb/static/git-logo.png", 72, 27},
    {"/usr/share/tcltk/tk8.6/images/pwrdLogo150.gif", 97, 150},
};

}  // namespace

TEST(Images, RealFilesDecodeAndDamagedCopiesAreRefusedOrCut) {
  for (const auto& f : kRealFiles) {
    SCOPED_TRACE(f.path);
    Bytes data = readFile(f.path);
    if (data.empty()) GTEST_SKIP() << "not installed: " << f.path;
    auto image = Image::imageWithData(data);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{double(f.width), double(f.height)}));
    EXPECT_FALSE(image->isAnimated());
    // Not blank: the pixels differ somewhere.
    auto b = image->bitmap();
    bool varied = false;
    for (auto p : b->pixels) varied |= p != b->pixels[0];
    EXPECT_TRUE(varied);
    // Refused beyond the pixel limit.
    ImageLimits tight;
    tight.maxPixelsPerFrame = static_cast<std::size_t>(f.width) * f.height - 1;
    EXPECT_EQ(Image::imageWithData(data, tight), nullptr);
    // Cut short or with a damaged middle, a file gives nothing or a picture; never a crash.
    for (std::size_t cut : {std::size_t(1), std::size_t(10), data.size() / 3, data.size() - 1}) {
      Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
      Image::imageWithData(part);
    }
    Bytes damaged = data;
    for (std::size_t i = data.size() / 2; i < data.size() / 2 + 64 && i < data.size(); ++i) damaged[i] ^= 0x5A;
    Image::imageWithData(damaged);
  }
  EXPECT_EQ(Image::imageWithData({}), nullptr);
  EXPECT_EQ(Image::imageWithData(Bytes{'<', 'h', 't', 'm', 'l', '>'}), nullptr);
}

TEST(Images, AHugeDeclaredPictureIsRefusedBeforeItsPixelsAreAllocated) {
  // A GIF header that claims 20000 × 20000 (1.6 GB of pixels) and a PNG header claiming the same.
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x4E, 0x20, 0x4E, 0x00, 0x00, 0x00, 0x3B};
  EXPECT_EQ(Image::imageWithData(gif), nullptr);
  EXPECT_EQ(codecs::decodeGIF(gif, {}), std::nullopt);
  Bytes small = makeGif(2, 2, {solidFrame(2, 2, 0, 10)});
  small[6] = 0x20, small[7] = 0x4E, small[8] = 0x20, small[9] = 0x4E;  // the screen grows
  EXPECT_EQ(codecs::decodeGIF(small, {}), std::nullopt);
  Bytes png = readFile("/usr/share/gitweb/static/git-logo.png");
  if (png.size() > 24) {
    png[16] = 0x00, png[17] = 0x00, png[18] = 0x4E, png[19] = 0x20;  // width 20000 (the CRC now fails too)
    png[20] = 0x00, png[21] = 0x00, png[22] = 0x4E, png[23] = 0x20;
    EXPECT_EQ(Image::imageWithData(png), nullptr);
  }
}

TEST(Images, GifFramesAreComposedWithTransparencyAndDisposal) {
  // Frame 1: red everywhere. Frame 2: a blue square at (1, 1) whose centre pixel is
  // transparent, then restored to the background. Frame 3: one green pixel at (0, 0).
  auto second = solidFrame(3, 3, 2, 20);
  second.left = 1, second.top = 1;
  second.indices[4] = 3;
  second.transparent = 3;
  second.disposal = DISPOSE_BACKGROUND;
  auto third = solidFrame(1, 1, 1, 0);
  Bytes gif = makeGif(4, 4, {solidFrame(4, 4, 0, 10), second, third});
  auto frames = codecs::decodeGIF(gif, {});
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  const auto& f2 = *(*frames)[1].bitmap;
  EXPECT_EQ(f2.at(0, 0), 0xFFFF0000u);
  EXPECT_EQ(f2.at(1, 1), 0xFF0000FFu);
  EXPECT_EQ(f2.at(2, 2), 0xFFFF0000u);  // transparent: the red below shows
  const auto& f3 = *(*frames)[2].bitmap;
  EXPECT_EQ(f3.at(0, 0), 0xFF00FF00u);
  EXPECT_EQ(f3.at(1, 1), 0u);  // cleared by the second frame's disposal
  EXPECT_EQ(f3.at(3, 0), 0xFFFF0000u);
  EXPECT_EQ((*frames)[0].delay, 10);
  EXPECT_EQ((*frames)[1].delay, 20);
  EXPECT_EQ((*frames)[2].delay, 0);

  // Frames beyond the cap are dropped; the first frames remain.
  std::vector<kelvane::test::GifFrameSpec> many(600, solidFrame(1, 1, 0, 1));
  ImageLimits limits;
  EXPECT_EQ(codecs::decodeGIF(makeGif(1, 1, many), limits)->size(), limits.maxFrames);
  limits.maxTotalPixels = 10;
  EXPECT_EQ(codecs::decodeGIF(makeGif(1, 1, many), limits)->size(), 10u);
  // A still image of a GIF is its first frame.
  auto still = Image::imageWithData(gif);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->bitmap()->at(1, 1), 0xFFFF0000u);
}

TEST(Images, AGifIsHeldWithinItsByteBudgetCountingEveryFrame) {
  // A tiny file claiming a 4096 × 4096 screen with forty 1 × 1 frames: every frame is a full
  // screen (64 MB), so only what fits the budget is decoded.
  std::vector<kelvane::test::GifFrameSpec> dots(40, solidFrame(1, 1, 0, 1));
  const Bytes hostile = makeGif(4096, 4096, dots);
  ASSERT_LT(hostile.size(), 1024u);
  const ImageLimits defaults;
  EXPECT_LE(defaults.maxDecodedBytes, 64u * 1024 * 1024);
  std::size_t peak = 0;
  auto frames = codecs::decodeGIF(hostile, defaults, &peak);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_LE(peak, defaults.maxDecodedBytes);
  EXPECT_LE(frames->size() * 4096u * 4096u * 4u, defaults.maxDecodedBytes);

  // Frames, canvases and the copy a restoring frame keeps, on a 10 × 10 screen (400 bytes a frame).
  struct Case {
    const char* name;
    int disposal;
    std::size_t budget;
    std::size_t frames;  // none: refused
  };
  const Case cases[] = {
      {"too small for one frame", DISPOSAL_UNSPECIFIED, 399, 0},
      {"one frame", DISPOSAL_UNSPECIFIED, 400, 1},
      {"two frames", DISPOSAL_UNSPECIFIED, 1000, 2},
      {"all frames", DISPOSAL_UNSPECIFIED, 100000, 8},
      {"restoring frames keep a copy", DISPOSE_PREVIOUS, 1000, 1},
      {"restoring frames within a larger budget", DISPOSE_PREVIOUS, 2400, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<kelvane::test::GifFrameSpec> specs(8, solidFrame(2, 2, 1, 5));
    for (auto& f : specs) f.disposal = c.disposal;
    ImageLimits limits;
    limits.maxDecodedBytes = c.budget;
    peak = 0;
    auto decoded = codecs::decodeGIF(makeGif(10, 10, specs), limits, &peak);
    EXPECT_EQ(decoded ? decoded->size() : 0u, c.frames);
    EXPECT_LE(peak, c.budget);
  }

  // A still picture beyond the budget is refused whatever its format.
  ImageLimits small;
  small.maxDecodedBytes = 10 * 10 * 4 - 1;
  EXPECT_EQ(Image::imageWithData(makeGif(10, 10, {solidFrame(10, 10, 0, -1)}), small), nullptr);
  const Bytes png = readFile("/usr/share/gitweb/static/git-logo.png");  // 72 × 27
  if (!png.empty()) {
    small.maxDecodedBytes = 72 * 27 * 4;
    EXPECT_TRUE(Image::imageWithData(png, small));
    small.maxDecodedBytes -= 1;
    EXPECT_EQ(Image::imageWithData(png, small), nullptr);
  }
}

TEST(Images, AnAnimationIsARunLengthFrameListPlayedOverItsDuration) {
  auto a = std::make_shared<const Bitmap>(1, 1), b = std::make_shared<const Bitmap>(1, 1);
  Image image({a, b}, {3, 1}, 2.0);
  ASSERT_TRUE(image.isAnimated());
  EXPECT_EQ(image.frameCount(), 4u);
  EXPECT_EQ(image.frameAtIndex(0), a);
  EXPECT_EQ(image.frameAtIndex(2), a);
  EXPECT_EQ(image.frameAtIndex(3), b);
  EXPECT_EQ(image.frameAtIndex(4), nullptr);
  EXPECT_EQ(image.frameAtTime(1.4), a);
  EXPECT_EQ(image.frameAtTime(1.6), b);
  EXPECT_EQ(image.frameAtTime(3.6), b);  // it loops
  Image empty({}, {}, 0);
  EXPECT_EQ(empty.frameCount(), 0u);
  EXPECT_EQ(empty.bitmap(), nullptr);
  EXPECT_EQ(empty.frameAtTime(1), nullptr);
}
