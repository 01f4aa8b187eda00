// The web view: pages read by the platform's page loader, drawn as text with Pango.

#include "kelvane/ui/WebView.h"

#include <algorithm>
#include <cmath>

#include "kelvane/platform/Platform.h"
#include "ui/CairoSupport.h"

namespace kelvane::ui {

namespace {

using platform::WebBlock;

// Margin on every side of the page; a view no wider than twice this lays out no blocks.
constexpr double kPagePadding = 12;
constexpr double kBlockSpacing = 10;

// How one block kind is drawn: its text style, its extra left indent past the page margin, and
// whether its text is greyed.
struct BlockStyle {
  TextStyle text;
  double indent = 0;
  bool dim = false;
};

BlockStyle styleFor(const WebBlock& block) {
  BlockStyle s;
  s.text.lines = 0;
  s.text.font = Font::systemFontOfSize(15);
  switch (block.kind) {
    case WebBlock::Kind::Heading:
      s.text.font = Font::boldSystemFontOfSize(block.level <= 1 ? 22 : block.level == 2 ? 19 : 17);
      break;
    case WebBlock::Kind::ListItem:
      s.indent = 12;
      break;
    case WebBlock::Kind::Preformatted:
      s.text.font = Font{13, false, "DejaVu Sans Mono"};
      break;
    case WebBlock::Kind::Quote:
      s.indent = 16;
      s.dim = true;
      break;
    case WebBlock::Kind::Paragraph:
      break;
  }
  return s;
}

void setUpLayout(PangoLayout* layout, const WebBlock& block, const BlockStyle& style, double width, Color link) {
  configureLayout(layout, block.text, style.text, width, 0);
  PangoAttrList* attrs = pango_attr_list_new();
  // Maps a 0..1 colour component to Pango's 16-bit range, clamping first, so 0.5 becomes 32767.
  const auto channel = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535); };
  for (const auto& l : block.links) {
    // Ranges are byte offsets into block.text. Empty, reversed or out-of-range links are skipped,
    // and an end past the text is cut to its length.
    if (l.begin >= l.end || l.begin >= block.text.size()) continue;
    PangoAttribute* color = pango_attr_foreground_new(channel(link.red), channel(link.green), channel(link.blue));
    color->start_index = static_cast<guint>(l.begin);
    color->end_index = static_cast<guint>(std::min(l.end, block.text.size()));
    pango_attr_list_insert(attrs, color);
    PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    underline->start_index = color->start_index;
    underline->end_index = color->end_index;
    pango_attr_list_insert(attrs, underline);
  }
  // The layout keeps its own reference to the list, so dropping ours here frees nothing it needs.
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
}

// A tappable overlay placed over one line of a link; it adds nothing to Control.
class LinkControl : public Control {
 public:
  explicit LinkControl(Rect frame) : Control(frame) {}
};

}  // namespace

WebView::WebView(Rect frame) : ScrollView(frame) {
  setBackgroundColor(Color::whiteColor());
  setAlwaysBounceVertical(true);
}

void WebView::loadRequest(const std::string& url) {
  auto delegate = delegate_.lock();
  // The delegate may veto; a vetoed request changes no state.
  if (delegate && !delegate->shouldStartLoadWithRequest(*this, url, WebViewNavigationType::Other)) return;
  request_ = url;
  loading_ = true;
  // Each load gets a new generation, and finish ignores any result whose generation is no longer
  // current.
  const std::uint64_t generation = ++generation_;
  if (delegate) delegate->webViewDidStartLoad(*this);
  std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
  const auto& p = platform::Platform::current();
  p.backgroundQueue->post([weak, generation, url] {
    platform::WebLoadResult result;
    // Any exception from the loader becomes an error string, so the main thread always gets a
    // result.
    try {
      const auto& loader = platform::Platform::current().webPages;
      result = loader ? loader->loadPage(url) : platform::WebLoadResult{std::nullopt, "no page loader"};
    } catch (const std::exception& e) {
      result = {std::nullopt, e.what()};
    } catch (...) {
      result = {std::nullopt, "the page loader failed"};
    }
    platform::Platform::current().mainThread->post([weak, generation, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->finish(generation, std::move(result));
    });
  });
}

void WebView::finish(std::uint64_t generation, platform::WebLoadResult result) {
  if (generation != generation_ || !loading_) return;  // replaced or stopped meanwhile
  loading_ = false;
  auto delegate = delegate_.lock();
  // A failed load leaves the current document in place and only tells the delegate, substituting a
  // default message for an empty error.
  if (result.document) {
    document_ = std::move(result.document);
    laidOutWidth_ = -1;
    setContentOffset({0, 0});
    relayout();
    if (delegate) delegate->webViewDidFinishLoad(*this);
  } else if (delegate) {
    delegate->didFailLoadWithError(*this, result.error.empty() ? "The page could not be loaded." : result.error);
  }
}

void WebView::loadDocument(platform::WebDocument document) {
  // Bumping the generation cancels any load still in flight. Unlike loadRequest, this path does
  // not consult the delegate.
  ++generation_;
  loading_ = false;
  request_ = document.url;
  document_ = std::move(document);
  laidOutWidth_ = -1;
  setContentOffset({0, 0});
  relayout();
  if (auto delegate = delegate_.lock()) delegate->webViewDidFinishLoad(*this);
}

void WebView::stopLoading() {
  ++generation_;
  loading_ = false;
}

void WebView::activateLink(const std::string& url) {
  const std::string scheme = platform::urlScheme(url);
  // Refuses links that have no scheme or a script, data, about or blob scheme, before the delegate
  // is asked.
  if (scheme.empty() || scheme == "javascript" || scheme == "vbscript" || scheme == "data" || scheme == "about" ||
      scheme == "blob")
    return;
  auto delegate = delegate_.lock();
  if (delegate && !delegate->shouldStartLoadWithRequest(*this, url, WebViewNavigationType::LinkClicked)) return;
  if (scheme == "file") {
    // loadRequest asks the delegate again, this time with navigation type Other.
    loadRequest(url);  // the page loader serves only the app's own files
    return;
  }
  const auto& urls = platform::Platform::current().urls;
  // Other schemes go to the platform's URL opener; if it is absent or declines, the tap does
  // nothing.
  if (urls && urls->canOpenURL(url)) urls->openURL(url);
}

void WebView::relayout() {
  for (auto& c : linkControls_) c->removeFromSuperview();
  linkControls_.clear();
  placed_.clear();
  const double width = frame().width();
  laidOutWidth_ = width;
  double y = kPagePadding;
  if (document_ && width > 2 * kPagePadding) {
    GObjectPtr<PangoLayout> layout(pango_layout_new(measuringContext()));
    for (std::size_t i = 0; i < document_->blocks.size(); ++i) {
      const WebBlock& block = document_->blocks[i];
      const BlockStyle style = styleFor(block);
      const double x = kPagePadding + style.indent;
      // Text width leaves the margin on both sides plus the indent. At width 320, a list item
      // starts at x 24 and is 284 wide.
      const double w = std::max(1.0, width - kPagePadding - x);
      setUpLayout(layout.get(), block, style, w, linkColor_);
      PangoRectangle logical;
      pango_layout_get_extents(layout.get(), nullptr, &logical);
      // Pango reports in its own units; dividing by PANGO_SCALE and rounding up gives whole
      // points.
      const double h = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
      placed_.push_back({i, {x, y, w, h}});
      // Controls over the links, one per line a link spans.
      for (const auto& link : block.links) {
        if (link.begin >= link.end || link.begin >= block.text.size()) continue;
        const int start = static_cast<int>(link.begin);
        const int end = static_cast<int>(std::min(link.end, block.text.size()));
        PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
        // Walks every line of the block. A continue inside this do-while still reaches the advance
        // in the condition, so lines outside the link are skipped rather than looped on.
        do {
          PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
          if (!line || line->start_index >= end || line->start_index + line->length <= start) continue;
          PangoRectangle lineRect;
          pango_layout_iter_get_line_extents(iter, nullptr, &lineRect);
          int* ranges = nullptr;
          int count = 0;
          // The x ranges come back relative to the layout's left edge, one pair per run. A link
          // wrapping onto two lines therefore yields at least two controls.
          pango_layout_line_get_x_ranges(line, std::max(start, line->start_index),
                                         std::min(end, line->start_index + line->length), &ranges, &count);
          for (int r = 0; r < count; ++r) {
            const double x0 = static_cast<double>(ranges[2 * r]) / PANGO_SCALE;
            const double x1 = static_cast<double>(ranges[2 * r + 1]) / PANGO_SCALE;
            if (x1 <= x0) continue;
            auto control =
                std::make_shared<LinkControl>(Rect{x + x0, y + static_cast<double>(lineRect.y) / PANGO_SCALE, x1 - x0,
                                                   static_cast<double>(lineRect.height) / PANGO_SCALE});
            std::string href = link.href;
            control->setAccessibilityRole(AccessibilityRole::Link);
            control->setAccessibilityLabel(block.text.substr(link.begin, static_cast<std::size_t>(end) - link.begin));
            control->setAccessibilityHint(href);
            // The handler holds the view weakly, since the view owns the control through
            // linkControls_ and as a subview.
            std::weak_ptr<WebView> weak = std::static_pointer_cast<WebView>(shared_from_this());
            control->addTarget(
                this,
                [weak, href](Control&) {
                  if (auto self = weak.lock()) self->activateLink(href);
                },
                kControlEventTouchUpInside);
            linkControls_.push_back(control);
          }
          g_free(ranges);
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
      }
      y += h + kBlockSpacing;
    }
  }
  for (auto& c : linkControls_) addSubview(c);
  // Content height ends with the last block's spacing plus the bottom padding. Blocks 20 and 30
  // high are placed at y 12 and 42, giving a content height of 94.
  setContentSize({width, y + kPagePadding});
  markNeedsDisplay();
}

void WebView::setFrame(Rect frame) {
  ScrollView::setFrame(frame);
  // Only a width change affects wrapping, so height changes skip the relayout, which waits for
  // layoutSubviews.
  if (frame.width() != laidOutWidth_) setNeedsLayout();
}

void WebView::layoutSubviews() {
  if (frame().width() != laidOutWidth_) relayout();
  ScrollView::layoutSubviews();
}

void WebView::draw(GraphicsContext& context) const {
  if (!document_) return;
  const Rect visible = bounds();
  cairo_t* cr = context.impl().cr;
  for (const Placed& p : placed_) {
    if (p.rect.maxY() < visible.minY() || p.rect.minY() > visible.maxY()) continue;
    const WebBlock& block = document_->blocks[p.block];
    const BlockStyle style = styleFor(block);
    // Layouts are rebuilt on each draw on the drawing context, with the width used in relayout.
    GObjectPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
    applyTextOptions(pango_layout_get_context(layout.get()));
    pango_layout_context_changed(layout.get());
    setUpLayout(layout.get(), block, style, p.rect.width(), linkColor_);
    cairo_save(cr);
    if (block.kind == WebBlock::Kind::Quote) {
      setSourceColor(cr, Color::white(0.8));
      // Quotes get a 3-point bar 10 points left of their text, which the 16-point indent keeps
      // past the page margin.
      cairo_rectangle(cr, p.rect.x() - 10, p.rect.y(), 3, p.rect.height());
      cairo_fill(cr);
    }
    cairo_move_to(cr, p.rect.x(), p.rect.y());
    setSourceColor(cr, style.dim ? Color::white(0.4) : textColor_);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
  }
}

std::string WebView::effectiveAccessibilityLabel() const {
  // An explicit label wins; otherwise the non-empty block texts are joined by newlines.
  if (accessibilityLabel()) return *accessibilityLabel();
  std::string out;
  if (document_)
    for (const auto& block : document_->blocks) {
      if (block.text.empty()) continue;
      if (!out.empty()) out += "\n";
      out += block.text;
    }
  return out;
}

bool WebView::handleSwipe(Point from, Point to) {
  const double dy = to.y - from.y;
  // Only mostly vertical swipes are taken; returning false leaves horizontal ones to others.
  // Dragging from y 300 to 200 gives dy -100, so an offset of 50 becomes 150 before clamping, and
  // x is reset to 0.
  if (!std::isfinite(dy) || std::fabs(dy) < std::fabs(to.x - from.x)) return false;
  setContentOffset({0, contentOffset().y - dy});
  return true;
}

}  // namespace kelvane::ui
