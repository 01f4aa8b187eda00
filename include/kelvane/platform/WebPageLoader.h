#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/Export.h"
#include "kelvane/platform/UrlLoader.h"

namespace kelvane::platform {

/// A link inside a block of text: bytes [begin, end) of the block's text lead to `href`
/// (an absolute URL when it could be resolved against the page's address).
struct KELVANE_API WebLink {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string href;
  bool operator==(const WebLink& o) const { return begin == o.begin && end == o.end && href == o.href; }
};

/// One block of a page's text: a heading, a paragraph, a list item, preformatted text or a
/// quotation. Text is UTF-8 with white space collapsed (kept in preformatted text); a line
/// break of the page is a '\n'.
struct KELVANE_API WebBlock {
  enum class Kind { Heading, Paragraph, ListItem, Preformatted, Quote };
  Kind kind = Kind::Paragraph;
  int level = 0;  // headings: 1 to 6
  std::string text;
  std::vector<WebLink> links;
};

/// What a web view shows of a page: its title and its text, block by block.
struct KELVANE_API WebDocument {
  std::string url;
  std::string title;
  std::vector<WebBlock> blocks;
  /// The page was larger than the limits and was cut.
  bool truncated = false;
};

/// The outcome of loading a page: the document, or a description of the failure.
struct KELVANE_API WebLoadResult {
  std::optional<WebDocument> document;
  std::string error;
};

/// Loads pages for web views. Called on the background queue; it blocks until the page has
/// arrived and been read, or failed. Thread-safe.
class KELVANE_API WebPageLoader {
 public:
  virtual ~WebPageLoader() = default;
  virtual WebLoadResult loadPage(const std::string& url) = 0;
};

/// The lower-case scheme of `url` ("https" for "HTTPS://x"), or empty when it has none.
KELVANE_API std::string urlScheme(std::string_view url);

}  // namespace kelvane::platform
