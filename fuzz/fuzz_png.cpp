// PNG pictures from the network: the decoder gives a picture within the limits or nothing.

#include <cstdint>

#include "ImageFuzzing.h"
#include "ui/ImageCodecs.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, data + size);
  const auto limits = fuzz::fuzzLimits();
  if (auto bitmap = ui::codecs::decodePNG(bytes, limits)) fuzz::checkBitmap(*bitmap, limits);
  return 0;
}
