#include "kelvane/AnimatedGIF.h"

#include <cmath>
#include <numeric>

#include "kelvane/platform/Platform.h"
#include "ui/ImageCodecs.h"

namespace kelvane {

namespace {

// A frame's delay in hundredths of a second. The raw value of the frame's control block
// counts when it is not 0; otherwise its clamped value (0.1 seconds for very short delays,
// as viewers show them). A frame without a control block shows for 1.
int frameDelay(const std::optional<int>& raw) {
  if (!raw) return 1;
  const double unclamped = *raw / 100.0;
  const double clamped = *raw < 2 ? 0.1 : *raw / 100.0;
  const double value = unclamped != 0 ? unclamped : clamped;
  if (!(value > 0)) return 1;
  return static_cast<int>(std::nearbyint(value * 100));  // ties to even
}

}  // namespace

std::shared_ptr<ui::Image> AnimatedGIF::animatedImageWithAnimatedGIFData(const std::optional<Bytes>& data) {
  if (!data) return nullptr;
  auto frames = ui::codecs::decodeGIF(*data, ui::ImageLimits{});
  if (!frames) return nullptr;
  std::vector<int> delays;
  long long total = 0;
  int g = 0;
  for (const auto& f : *frames) {
    delays.push_back(frameDelay(f.delay));
    total += delays.back();
    g = std::gcd(g, delays.back());
  }
  std::vector<std::shared_ptr<const ui::Bitmap>> bitmaps;
  std::vector<std::size_t> repeats;
  if (g > 0) {
    for (std::size_t i = 0; i < frames->size(); ++i) {
      bitmaps.push_back((*frames)[i].bitmap);
      repeats.push_back(static_cast<std::size_t>(delays[i] / g));
    }
  }
  return std::make_shared<ui::Image>(std::move(bitmaps), std::move(repeats), static_cast<double>(total) / 100.0, 1.0);
}

std::shared_ptr<ui::Image> AnimatedGIF::animatedImageWithAnimatedGIFURL(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  auto loader = platform::Platform::current().urlLoader;
  if (!loader) return nullptr;
  return animatedImageWithAnimatedGIFData(loader->contentsOfURL(*url, platform::UrlLoader::kDefaultMaxBytes));
}

void AnimatedGIF::animatedImageForAnimatedGIFURL(const std::optional<std::string>& url,
                                                 const std::function<void(std::shared_ptr<ui::Image>)>& completion) {
  auto image = animatedImageWithAnimatedGIFURL(url);
  if (completion) completion(std::move(image));
}

}  // namespace kelvane
