#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/platform/WebPageLoader.h"
#include "kelvane/ui/Control.h"
#include "kelvane/ui/ScrollView.h"
#include "kelvane/ui/Swipe.h"

namespace kelvane::ui {

class WebView;

enum class WebViewNavigationType { LinkClicked, Other };

/// What a web view tells and asks its owner. Called on the main thread.
class KELVANE_API WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  /// Whether to go ahead with a load or a tapped link. A link the delegate lets through goes
  /// by the view's own rule (see WebView).
  virtual bool shouldStartLoadWithRequest(WebView& webView, const std::string& url, WebViewNavigationType type) {
    return true;
  }
  virtual void webViewDidStartLoad(WebView& webView) {}
  virtual void webViewDidFinishLoad(WebView& webView) {}
  virtual void didFailLoadWithError(WebView& webView, const std::string& error) {}
};

/// Shows a web page: the platform's page loader reads it on the background queue and the view
/// draws its text, block by block, scrolling vertically. A tapped link opens only through the
/// platform's URL opener after its can-open check; script, data and about addresses never
/// open, and file addresses load in the view itself (the loader serves only the app's own
/// files).
class KELVANE_API WebView : public ScrollView, public SwipeHandler {
 public:
  explicit WebView(Rect frame = {});

  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  /// Starts loading `url`, replacing any load in progress; the delegate hears of the start, and
  /// later of the end (finish or failure) on the main thread.
  void loadRequest(const std::string& url);
  /// Shows `document` at once, as a finished load.
  void loadDocument(platform::WebDocument document);
  void stopLoading();
  bool isLoading() const { return loading_; }
  /// The address of the last load asked for.
  const std::string& request() const { return request_; }
  const std::optional<platform::WebDocument>& document() const { return document_; }

  Color textColor() const { return textColor_; }
  void setTextColor(Color c) {
    textColor_ = c;
    markNeedsDisplay();
  }
  Color linkColor() const { return linkColor_; }
  void setLinkColor(Color c) {
    linkColor_ = c;
    markNeedsDisplay();
  }

  /// The invisible controls over the links, in document order (for taps).
  const std::vector<std::shared_ptr<Control>>& linkControls() const { return linkControls_; }
  /// What a tap on a link to `url` does.
  void activateLink(const std::string& url);

  bool handleSwipe(Point from, Point to) override;
  void setFrame(Rect frame) override;
  void layoutSubviews() override;
  void draw(GraphicsContext& context) const override;
  /// The page's text, readable by a screen reader.
  AccessibilityRole effectiveAccessibilityRole() const override { return AccessibilityRole::Text; }
  std::string effectiveAccessibilityLabel() const override;

 private:
  struct Placed {
    std::size_t block;
    Rect rect;
  };
  void relayout();
  void finish(std::uint64_t generation, platform::WebLoadResult result);

  std::weak_ptr<WebViewDelegate> delegate_;
  std::optional<platform::WebDocument> document_;
  std::vector<Placed> placed_;
  std::vector<std::shared_ptr<Control>> linkControls_;
  std::string request_;
  bool loading_ = false;
  std::uint64_t generation_ = 0;
  double laidOutWidth_ = -1;
  Color textColor_ = Color::white(0.13);
  Color linkColor_ = Color::rgba(0.0, 0.478, 1.0);
};

}  // namespace kelvane::ui
