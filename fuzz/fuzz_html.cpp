// Message pages from the network: reading the text of any bytes as HTML must end in bounded
// time, stay within its limits and give valid UTF-8 with link ranges inside their blocks.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvane/platform/LinuxPlatform.h"
#include "linux/LinuxInternal.h"

namespace {

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::platform::HtmlLimits limits;
  limits.maxTextBytes = 4096;
  limits.maxBlockBytes = 1024;
  limits.maxBlocks = 64;
  limits.maxLinks = 16;
  const auto doc = kelvane::platform::webDocumentFromHTML(std::string_view(reinterpret_cast<const char*>(data), size),
                                                          "https://pages.example.com/a/b.html", limits);
  std::size_t total = 0, links = 0;
  for (const auto& block : doc.blocks) {
    total += block.text.size();
    links += block.links.size();
    if (block.text.empty() || block.text.size() > limits.maxBlockBytes || !validUtf8(block.text)) std::abort();
    for (const auto& link : block.links)
      if (link.begin >= link.end || link.end > block.text.size()) std::abort();
  }
  if (total > limits.maxTextBytes || doc.blocks.size() > limits.maxBlocks || links > limits.maxLinks ||
      !validUtf8(doc.title))
    std::abort();
  return 0;
}
