// The Linux default web page loader: fetches pages and reads their text with libxml2's HTML
// parser.

#include "kelvane/platform/LinuxPlatform.h"
#include "linux/LinuxInternal.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace kelvane::platform {

namespace fs = std::filesystem;

namespace {

// Deleters so libxml2 objects are freed by their own release functions on every return path.
struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct HtmlParserDeleter {
  void operator()(htmlParserCtxt* p) const { htmlFreeParserCtxt(p); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* c) const { xmlFree(c); }
};

// Checks only the structure: the lead byte gives the length and each following byte must match
// 10xxxxxx. For example, 0xC3 0xA9 gives (0xC3 >> 5) == 6, so n = 2, and 0xA9 & 0xC0 == 0x80
// passes; a lead of 0xF8 or above gives n = 0 and fails.
bool validUtf8(std::string_view s) {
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

// `s` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD: the parser
// passes through bytes a page's declared encoding does not allow.
std::string repairedUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Advancing one byte means each byte after a bad lead is judged again on its own: "\xC3A"
      // becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Drops a UTF-8 sequence cut short at the end of `s`.
void trimIncompleteUtf8(std::string& s) {
  // Walks back over at most four continuation bytes to find the lead byte. For "ab\xE2\x82": one
  // continuation byte, lead 0xE2 needs 2, so the string is cut to "ab".
  std::size_t i = s.size();
  std::size_t continuation = 0;
  while (i > 0 && continuation < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  // Nothing but continuation bytes remained, so no character can be kept.
  if (i == 0) {
    s.clear();
    return;
  }
  const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  const std::size_t need = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : 0;
  // Complete sequences and ASCII are left as they are; only a lead byte with too few followers is
  // dropped, together with those followers.
  if (lead >= 0x80 && continuation < need) s.resize(i - 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool nameIs(const xmlNode* n, const char* name) {
  return n->name && xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

bool nameIn(const xmlNode* n, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (nameIs(n, name)) return true;
  return false;
}

// Elements whose content is not text a reader sees.
bool skipped(const xmlNode* n) {
  // Returning false from enter drops the whole subtree, including any text inside; the title
  // inside head is read separately by titleOf.
  return nameIn(n, {"script", "style", "head", "noscript", "template", "iframe", "object", "embed", "svg", "math",
                    "select", "textarea", "button", "input", "canvas", "audio", "video", "map"});
}

bool isBlock(const xmlNode* n) {
  // Entering and leaving each of these flushes the pending text into its own block; body and html
  // are included, so loose text ends at their edges.
  return nameIn(n,
                {"p",       "div",        "section", "article", "header", "footer", "main",     "nav",     "aside",
                 "h1",      "h2",         "h3",      "h4",      "h5",     "h6",     "li",       "dt",      "dd",
                 "pre",     "ul",         "ol",      "dl",      "table",  "tr",     "hr",       "figure",  "figcaption",
                 "address", "blockquote", "body",    "html",    "center", "form",   "fieldset", "caption", "tbody",
                 "thead",   "tfoot",      "details", "summary", "menu",   "legend"});
}

// Walks the parsed tree, gathering inline text in `current_` and turning it into WebBlocks at
// block boundaries, with link spans as offsets into each block's text; once a limit sets `full_`,
// the walk stops.
class Extractor {
 public:
  Extractor(const std::string& base, const HtmlLimits& limits, WebDocument& doc)
      : base_(base), limits_(limits), doc_(doc) {}

  void run(xmlNode* root) {
    // Depth-first without recursion: markup may nest arbitrarily deep.
    struct Frame {
      xmlNode* node;
      bool entered;
    };
    std::vector<Frame> stack;
    // The root and its siblings are pushed, then reversed so that the first sibling is popped
    // first.
    for (xmlNode* n = root; n; n = n->next) stack.push_back({n, false});
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty() && !full_) {
      Frame& top = stack.back();
      xmlNode* n = top.node;
      // Second visit, after all children are done.
      if (top.entered) {
        stack.pop_back();
        leave(n);
        continue;
      }
      // Set before pushing children: push_back may reallocate the vector and leave `top` dangling.
      top.entered = true;
      if (!enter(n)) {
        stack.pop_back();
        continue;
      }
      std::vector<xmlNode*> children;
      for (xmlNode* c = n->children; c; c = c->next) children.push_back(c);
      // Pushed in reverse so the first child is on top and the document order is kept.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
    }
    // Also runs after a limit stopped the walk, so text gathered so far becomes a block (or sets
    // truncated).
    flush();
  }

 private:
  // The kind and heading level given to the blocks flushed inside the innermost block element.
  struct Context {
    WebBlock::Kind kind;
    int level;
  };

  // Returns whether to visit the node's children.
  bool enter(xmlNode* n) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) append(reinterpret_cast<const char*>(n->content));
      return false;
    }
    if (n->type != XML_ELEMENT_NODE) return false;
    // The title is not page text; titleOf reads it.
    if (nameIs(n, "title")) return false;
    if (skipped(n)) return false;
    if (nameIs(n, "br")) {
      lineBreak();
      return false;
    }
    if (nameIs(n, "img")) {
      if (auto alt = attribute(n, "alt"); alt && !alt->empty()) append(*alt);
      return false;
    }
    // Cells get a pending space on entry and on exit, so "<td>a</td><td>b</td>" reads "a b" rather
    // than "ab".
    if (nameIn(n, {"td", "th"})) pendingSpace_ = true;
    if (isBlock(n)) {
      flush();
      // Inherits the enclosing block's kind: a <p> inside a <blockquote> stays a Quote, and a
      // <div> inside an <li> stays a ListItem.
      Context c = contexts_.empty() ? Context{WebBlock::Kind::Paragraph, 0} : contexts_.back();
      // `| 0x20` lowercases the letter, so "H3" and "h3" both give a Heading of level 3.
      if (n->name && std::strlen(reinterpret_cast<const char*>(n->name)) == 2 && (n->name[0] | 0x20) == 'h' &&
          n->name[1] >= '1' && n->name[1] <= '6') {
        c = {WebBlock::Kind::Heading, n->name[1] - '0'};
      } else if (nameIs(n, "li")) {
        c = {WebBlock::Kind::ListItem, 0};
        // Makes the first character written into an empty block be preceded by "• ".
        bullet_ = true;
      } else if (nameIs(n, "pre")) {
        c = {WebBlock::Kind::Preformatted, 0};
      } else if (nameIs(n, "blockquote")) {
        c = {WebBlock::Kind::Quote, 0};
      }
      contexts_.push_back(c);
    }
    if (nameIs(n, "a")) {
      // An anchor without an href pushes an empty target, so leave still pops the matching entry;
      // the span begins at the first character written inside.
      links_.push_back(resolve(attribute(n, "href")));
      linkStart_ = std::string::npos;
    }
    return true;
  }

  void leave(xmlNode* n) {
    if (n->type != XML_ELEMENT_NODE) return;
    if (nameIs(n, "a") && !links_.empty()) {
      closeLink();
      links_.pop_back();
    }
    if (nameIn(n, {"td", "th"})) pendingSpace_ = true;
    if (isBlock(n)) {
      flush();
      if (!contexts_.empty()) contexts_.pop_back();
      // Cleared so an empty <li> does not leave its bullet for the next block.
      if (nameIs(n, "li")) bullet_ = false;
    }
  }

  std::optional<std::string> attribute(xmlNode* n, const char* name) {
    std::unique_ptr<xmlChar, XmlCharDeleter> v(xmlGetProp(n, reinterpret_cast<const xmlChar*>(name)));
    if (!v) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v.get()));
  }

  // Whitespace is trimmed, then the href is resolved against the page URL; if libxml2 cannot build
  // a URI, the trimmed href is kept as written.
  std::optional<std::string> resolve(const std::optional<std::string>& href) {
    if (!href) return std::nullopt;
    std::string h = *href;
    // Trim the white space an attribute may carry.
    while (!h.empty() && isSpace(h.back())) h.pop_back();
    std::size_t i = 0;
    while (i < h.size() && isSpace(h[i])) ++i;
    h.erase(0, i);
    // An empty href or one over 8192 bytes gives no link.
    if (h.empty() || h.size() > 8192) return std::nullopt;
    std::unique_ptr<xmlChar, XmlCharDeleter> r(
        xmlBuildURI(reinterpret_cast<const xmlChar*>(h.c_str()), reinterpret_cast<const xmlChar*>(base_.c_str())));
    return r ? std::string(reinterpret_cast<const char*>(r.get())) : h;
  }

  bool preformatted() const { return !contexts_.empty() && contexts_.back().kind == WebBlock::Kind::Preformatted; }

  void append(const std::string& raw) {
    const bool pre = preformatted();
    const std::string text = repairedUtf8(raw);
    for (char c : text) {
      if (full_) return;
      // Outside pre, every run of whitespace becomes one pending space, written only before the
      // next visible character.
      if (!pre && isSpace(c)) {
        pendingSpace_ = true;
        continue;
      }
      if (current_.empty() && bullet_) {
        current_ = "\u2022 ";
        bullet_ = false;
      }
      // No space at the start of a block or after a newline or space: "  a \n b " gives "a b".
      if (!pre && pendingSpace_ && !current_.empty() && current_.back() != '\n' && current_.back() != ' ') put(' ');
      pendingSpace_ = false;
      // The span starts after any pending space, so the space is not part of the link text.
      if (!links_.empty() && links_.back() && linkStart_ == std::string::npos) linkStart_ = current_.size();
      // In pre, "\r\n" becomes two newlines.
      put(c == '\r' ? '\n' : c);
    }
  }

  void put(char c) {
    // The block limit only drops characters from this block, and text continues in the next one;
    // the total limit sets `full_` and ends the walk. For example, maxTextBytes 100, total_ 90 and
    // current_ 10 means full.
    if (current_.size() >= limits_.maxBlockBytes || total_ + current_.size() >= limits_.maxTextBytes) {
      doc_.truncated = true;
      if (total_ + current_.size() >= limits_.maxTextBytes) full_ = true;
      return;
    }
    current_.push_back(c);
  }

  void lineBreak() {
    // A break at the start of a block or after another break adds nothing.
    if (!current_.empty() && current_.back() != '\n') put('\n');
    pendingSpace_ = false;
  }

  void closeLink() {
    // Only a non-empty span inside an anchor with a target is recorded.
    if (linkStart_ != std::string::npos && !links_.empty() && links_.back() && linkStart_ < current_.size()) {
      if (linkCount_ < limits_.maxLinks) {
        pendingLinks_.push_back({linkStart_, current_.size(), *links_.back()});
        ++linkCount_;
      } else {
        doc_.truncated = true;
      }
    }
    linkStart_ = std::string::npos;
  }

  // Trailing spaces and newlines are trimmed; text that ends up empty makes no block, and its
  // links are discarded with it.
  void flush() {
    closeLink();
    while (!current_.empty() && (current_.back() == '\n' || current_.back() == ' ')) current_.pop_back();
    if (!current_.empty()) {
      if (doc_.blocks.size() >= limits_.maxBlocks) {
        doc_.truncated = true;
        full_ = true;
      } else {
        WebBlock block;
        const Context c = contexts_.empty() ? Context{WebBlock::Kind::Paragraph, 0} : contexts_.back();
        block.kind = c.kind;
        block.level = c.level;
        // put can stop in the middle of a character at a limit; the trimmed length `keep` also
        // clips link spans, so none points past the text.
        trimIncompleteUtf8(current_);
        const std::size_t keep = current_.size();
        block.text = current_;
        for (auto& link : pendingLinks_)
          if (link.begin < keep) block.links.push_back({link.begin, std::min(link.end, keep), link.href});
        // `total_` counts only flushed text; put adds `current_` to it when checking the total
        // limit.
        total_ += block.text.size();
        doc_.blocks.push_back(std::move(block));
      }
    }
    current_.clear();
    pendingLinks_.clear();
    pendingSpace_ = false;
  }

  // References only: the Extractor must not outlive the base URL, the limits or the document it
  // fills.
  const std::string& base_;
  const HtmlLimits& limits_;
  WebDocument& doc_;
  std::vector<Context> contexts_;
  std::vector<std::optional<std::string>> links_;  // the enclosing anchors' targets
  // npos while no span is open.
  std::size_t linkStart_ = std::string::npos;
  std::vector<WebLink> pendingLinks_;
  std::size_t linkCount_ = 0;
  std::string current_;
  std::size_t total_ = 0;
  bool pendingSpace_ = false;
  bool bullet_ = false;
  bool full_ = false;
};

// The collapsed text of the document's first <title>.
std::string titleOf(xmlNode* root, std::size_t maxBytes) {
  std::vector<xmlNode*> stack;
  for (xmlNode* n = root; n; n = n->next) stack.push_back(n);
  std::size_t visited = 0;
  // Visits at most 100000 nodes and gives an empty title when none is found.
  while (!stack.empty() && ++visited < 100000) {
    xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_ELEMENT_NODE && nameIs(n, "title")) {
      std::unique_ptr<xmlChar, XmlCharDeleter> content(xmlNodeGetContent(n));
      const std::string text = repairedUtf8(content ? reinterpret_cast<const char*>(content.get()) : "");
      std::string out;
      bool space = false;
      // Leading whitespace is dropped, runs become one space and trailing whitespace is never
      // written: "  My \n Page " gives "My Page".
      for (const char* p = text.c_str(); *p; ++p) {
        if (isSpace(*p)) {
          space = !out.empty();
          continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(*p);
        // May stop in the middle of a character; the trim below removes the partial sequence.
        if (out.size() >= maxBytes) break;
      }
      trimIncompleteUtf8(out);
      return out;
    }
    // Body content is not searched for a title.
    if (n->type == XML_ELEMENT_NODE && nameIs(n, "body")) continue;
    for (xmlNode* c = n->children; c; c = c->next) stack.push_back(c);
  }
  return {};
}

class LinuxWebPageLoader final : public WebPageLoader {
 public:
  LinuxWebPageLoader(std::shared_ptr<UrlLoader> reader, fs::path bundle, std::size_t maxBytes)
      : reader_(std::move(reader)), bundle_(std::move(bundle)), maxBytes_(maxBytes) {}

  // http and https go through the URL reader, file URLs only to files inside the bundle, and any
  // other scheme gets an error message instead of a document.
  WebLoadResult loadPage(const std::string& url) override {
    const std::string scheme = urlScheme(url);
    std::optional<std::string> body;
    if (scheme == "http" || scheme == "https") {
      if (!reader_) return {std::nullopt, "no URL reader"};
      auto bytes = reader_->contentsOfURL(url, maxBytes_);
      if (!bytes) return {std::nullopt, "The page could not be loaded: " + url};
      body = std::string(bytes->begin(), bytes->end());
    } else if (scheme == "file") {
      auto path = bundleFile(url);
      if (!path) return {std::nullopt, "Only files of the app's bundle may be shown: " + url};
      body = readCapped(*path);
      if (!body) return {std::nullopt, "The page could not be loaded: " + url};
    } else {
      return {std::nullopt, "Unsupported address: " + url};
    }
    return {webDocumentFromHTML(*body, url), {}};
  }

 private:
  // The file a file URL names, when it lies inside the bundle.
  std::optional<fs::path> bundleFile(const std::string& url) const {
    std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> uri(xmlParseURI(url.c_str()), xmlFreeURI);
    if (!uri || !uri->path) return std::nullopt;
    // Only an empty host or localhost names a local file.
    if (uri->server && *uri->server && std::strcmp(uri->server, "localhost") != 0) return std::nullopt;
    std::unique_ptr<xmlChar, XmlCharDeleter> decoded(
        reinterpret_cast<xmlChar*>(xmlURIUnescapeString(uri->path, 0, nullptr)));
    if (!decoded) return std::nullopt;
    std::error_code ec;
    // weakly_canonical resolves ".." and symlinks in the parts that exist, so a path that climbs
    // out of the bundle fails the prefix test below.
    fs::path file = fs::weakly_canonical(fs::path(reinterpret_cast<const char*>(decoded.get())), ec);
    if (ec) return std::nullopt;
    fs::path root = fs::weakly_canonical(bundle_, ec);
    if (ec || root.empty()) return std::nullopt;
    // A component-wise prefix test: for /app/bundle and /app/bundle2/x, "bundle" and "bundle2"
    // differ, so the file is refused.
    auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r != root.end()) return std::nullopt;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
  }

  // Reads one byte more than the cap to detect a file that is too large: with maxBytes 10, an
  // 11-byte read is refused and a 10-byte file is accepted.
  std::optional<std::string> readCapped(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(maxBytes_ + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > maxBytes_) return std::nullopt;
    data.resize(n);
    return data;
  }

  std::shared_ptr<UrlLoader> reader_;
  fs::path bundle_;
  std::size_t maxBytes_;
};

}  // namespace

WebDocument webDocumentFromHTML(std::string_view html, const std::string& baseURL, const HtmlLimits& limits) {
  WebDocument doc;
  doc.url = baseURL;
  if (html.size() > limits.maxInputBytes) {
    html = html.substr(0, limits.maxInputBytes);
    doc.truncated = true;
  }
  if (html.empty()) return doc;
  // Undeclared text that is valid UTF-8 is read as UTF-8 (the parser would guess Latin-1).
  const char* encoding = validUtf8(html) ? "UTF-8" : nullptr;
  // RECOVER keeps the parser going through broken markup, and NONET keeps it from fetching
  // anything over the network.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  std::unique_ptr<htmlParserCtxt, HtmlParserDeleter> parser(htmlNewParserCtxt());
  if (!parser) return doc;
  std::unique_ptr<xmlDoc, DocDeleter> parsed(htmlCtxtReadMemory(parser.get(), html.data(), static_cast<int>(html.size()),
                                                                baseURL.c_str(), encoding, options));
  // The parser stops for good at markup nested deeper than its limit (or when memory runs out)
  // and keeps only what came before: the page is not complete.
  if (parser->disableSAX) doc.truncated = true;
  if (!parsed) return doc;
  xmlNode* root = xmlDocGetRootElement(parsed.get());
  if (!root) return doc;
  doc.title = titleOf(root, limits.maxTitleBytes);
  // The temporary Extractor holds references to baseURL, limits and doc, all of which outlive it
  // here.
  Extractor(baseURL, limits, doc).run(root);
  return doc;
}

std::shared_ptr<WebPageLoader> makeLinuxWebPageLoader(std::shared_ptr<UrlLoader> reader, fs::path bundleDirectory,
                                                      std::size_t maxPageBytes) {
  return std::make_shared<LinuxWebPageLoader>(std::move(reader), std::move(bundleDirectory), maxPageBytes);
}

}  // namespace kelvane::platform
