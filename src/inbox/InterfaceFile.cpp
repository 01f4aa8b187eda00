/*
 * Turns JSON view descriptions into view trees for the inbox screens. loadInterface first tries
 * the app's file in the resource bundle: readDescription caps its size and parses it, then
 * instantiateInterface checks the root and format and has a Builder build the views depth first,
 * registering named outlets. The description's constraints are then looked up by outlet name and
 * applied. A file that fails any step, or whose views fail the caller's usable check, is logged
 * and replaced by the compiled-in description; if that fails too, the result is a bare view with
 * no outlets.
 */
#include "inbox/InterfaceFile.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "inbox/InboxResources.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/Label.h"
#include "kelvane/sys/ui/TableView.h"
#include "kelvane/sys/ui/WebView.h"

namespace kelvane::inbox {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Looked up through the main bundle as a resource of type "bundle"; the app's description files
// sit inside it as <name>.json.
constexpr const char* kResourceBundleName = "KelvaneSDKResources";
// Checked against the size on disk before anything is read, so a larger file is refused unread.
constexpr std::size_t kMaxFileBytes = 256 * 1024;
// The root is built at depth 0 and a view at depth 32 is still accepted, so a tree may have 33
// levels.
constexpr int kMaxDepth = 32;
// Counted over every view the builder enters, across the whole tree; the 501st fails the
// description.
constexpr std::size_t kMaxViews = 500;

/// A label whose text starts at its top (a long text area) rather than at its middle.
class TopAlignedLabel : public ui::Label {
 public:
  using Label::Label;
  // The text is drawn into a rectangle cut to the height it needs, so it begins at the top edge:
  // with bounds 200 high and text needing 40, it fills the top 40. Empty text or bounds without
  // area draw nothing.
  void draw(ui::GraphicsContext& context) const override {
    const ui::Rect b = bounds();
    if (text().empty() || b.width() <= 0 || b.height() <= 0) return;
    const ui::Size need = ui::measureText(text(), textStyle(), b.width());
    context.drawText(text(), textStyle(), textColor(), {b.x(), b.y(), b.width(), std::min(need.height, b.height())});
  }
};

// One Builder serves one description: build fills `out` with the tree and its outlets, `views`
// counts views against kMaxViews, and `error` keeps the reason for the first failure.
struct Builder {
  Interface out;
  std::size_t views = 0;
  std::string error;

  // Only the first reason is kept, so enclosing calls failing as the error unwinds leave it alone;
  // returning false lets callers write `return fail(...), nullptr`, where the comma yields null.
  bool fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }

  // A missing key, a non-number, and a number that is not finite or lies beyond ±100000 all read
  // as absent rather than as an error.
  static std::optional<double> number(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 100000) return std::nullopt;
    return v;
  }

  // A string goes to colorFromHexString; an array of three or four numbers gives red, green, blue
  // and alpha, each clamped to 0..1, alpha 1 when omitted: [2, 0.5, -1] becomes rgba(1, 0.5, 0,
  // 1). Anything else reads as no color.
  static std::optional<ui::Color> color(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_string()) return ui::Color::colorFromHexString(it->get<std::string>());
    if (it->is_array() && (it->size() == 3 || it->size() == 4)) {
      double c[4] = {0, 0, 0, 1};
      for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_number()) return std::nullopt;
        c[i] = std::clamp((*it)[i].get<double>(), 0.0, 1.0);
      }
      return ui::Color::rgba(c[0], c[1], c[2], c[3]);
    }
    return std::nullopt;
  }

  static std::optional<std::string> text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  static bool flag(const json& j, const char* key, bool fallback = false) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
  }

  // Starts from the view's current font and overrides only what the "font" object gives; a size
  // must be positive and is capped at 200, so 300 becomes 200.
  static ui::Font font(const json& j, ui::Font fallback) {
    auto it = j.find("font");
    if (it == j.end() || !it->is_object()) return fallback;
    if (auto size = number(*it, "size"); size && *size > 0) fallback.size = std::min(*size, 200.0);
    fallback.bold = flag(*it, "bold", fallback.bold);
    if (auto family = text(*it, "family")) fallback.family = *family;
    return fallback;
  }

  // Maps a type name to a new view; an unknown name gives null, which build reports as an unknown
  // view type. Unrecognised option strings take the default branch.
  std::shared_ptr<ui::View> make(const std::string& type, const json& j, ui::Rect frame) {
    if (type == "View") {
      if (text(j, "layout").value_or("") == "column") return std::make_shared<ui::ColumnView>(frame);
      return std::make_shared<ui::View>(frame);
    }
    if (type == "Label") {
      std::shared_ptr<ui::Label> label =
          flag(j, "alignTop") ? std::make_shared<TopAlignedLabel>(frame) : std::make_shared<ui::Label>(frame);
      label->setText(text(j, "text").value_or(""));
      if (auto c = color(j, "textColor")) label->setTextColor(*c);
      label->setFont(font(j, label->font()));
      const std::string align = text(j, "alignment").value_or("left");
      label->setTextAlignment(align == "center"  ? ui::TextAlignment::Center
                              : align == "right" ? ui::TextAlignment::Right
                                                 : ui::TextAlignment::Left);
      if (auto lines = number(j, "lines")) label->setNumberOfLines(static_cast<int>(std::clamp(*lines, 0.0, 1000.0)));
      return label;
    }
    if (type == "ImageView") {
      auto image = std::make_shared<ui::ImageView>(frame);
      const std::string mode = text(j, "contentMode").value_or("scaleToFill");
      image->setContentMode(mode == "scaleAspectFit"    ? ui::ContentMode::ScaleAspectFit
                            : mode == "scaleAspectFill" ? ui::ContentMode::ScaleAspectFill
                            : mode == "center"          ? ui::ContentMode::Center
                                                        : ui::ContentMode::ScaleToFill);
      return image;
    }
    if (type == "ActivityIndicator") {
      const std::string style = text(j, "style").value_or("gray");
      auto spinner = std::make_shared<ui::ActivityIndicatorView>(
          style == "whiteLarge" ? ui::ActivityIndicatorView::Style::WhiteLarge
          : style == "white"    ? ui::ActivityIndicatorView::Style::White
                                : ui::ActivityIndicatorView::Style::Gray);
      spinner->setFrame(frame);
      if (auto c = color(j, "color")) spinner->setColor(*c);
      return spinner;
    }
    if (type == "TableView") {
      auto table = std::make_shared<ui::TableView>(frame);
      if (auto h = number(j, "rowHeight"); h && *h > 0) table->setRowHeight(*h);
      if (j.contains("separatorColor")) table->setSeparatorColor(color(j, "separatorColor"));
      return table;
    }
    if (type == "WebView") return std::make_shared<ui::WebView>(frame);
    if (type == "TableViewCell") {
      auto cell = std::make_shared<ui::TableViewCell>(text(j, "reuseIdentifier").value_or(""), frame);
      return cell;
    }
    return nullptr;
  }

  // Checks run in order: object, depth, then the view count, raised before the type is read. Any
  // failure returns null through every enclosing call, so a partly built tree is dropped and only
  // the first reason survives.
  std::shared_ptr<ui::View> build(const json& j, int depth, ui::ColumnView* column) {
    if (!j.is_object()) return fail("a view is not an object"), nullptr;
    if (depth > kMaxDepth) return fail("views nest too deeply"), nullptr;
    if (++views > kMaxViews) return fail("too many views"), nullptr;
    auto type = text(j, "type");
    if (!type) return fail("a view has no type"), nullptr;
    ui::Rect frame;
    if (auto it = j.find("frame"); it != j.end()) {
      if (!it->is_array() || it->size() != 4) return fail("a frame is not [x, y, width, height]"), nullptr;
      double f[4];
      for (std::size_t i = 0; i < 4; ++i) {
        if (!(*it)[i].is_number()) return fail("a frame is not [x, y, width, height]"), nullptr;
        f[i] = (*it)[i].get<double>();
        if (!std::isfinite(f[i]) || std::fabs(f[i]) > 100000) return fail("a frame is out of range"), nullptr;
      }
      // Negative sizes become 0: [10, 20, -5, 30] gives a frame 0 wide and 30 high; x and y keep
      // their sign.
      frame = {f[0], f[1], std::max(0.0, f[2]), std::max(0.0, f[3])};
    }
    auto view = make(*type, j, frame);
    if (!view) return fail("unknown view type " + *type), nullptr;
    if (auto bg = color(j, "backgroundColor")) view->setBackgroundColor(*bg);
    if (auto it = j.find("autoresizing"); it != j.end() && it->is_array()) {
      unsigned mask = 0;
      for (const auto& m : *it) {
        const std::string s = m.is_string() ? m.get<std::string>() : "";
        if (s == "flexibleLeftMargin") mask |= ui::kFlexibleLeftMargin;
        if (s == "flexibleWidth") mask |= ui::kFlexibleWidth;
        if (s == "flexibleRightMargin") mask |= ui::kFlexibleRightMargin;
        if (s == "flexibleTopMargin") mask |= ui::kFlexibleTopMargin;
        if (s == "flexibleHeight") mask |= ui::kFlexibleHeight;
        if (s == "flexibleBottomMargin") mask |= ui::kFlexibleBottomMargin;
      }
      view->setAutoresizingMask(mask);
    }
    view->setHidden(flag(j, "hidden", view->isHidden()));
    if (auto a = number(j, "alpha")) view->setAlpha(*a);
    if (auto r = number(j, "cornerRadius")) view->setCornerRadius(std::max(0.0, *r));
    view->setClipsToBounds(flag(j, "clipsToBounds", view->clipsToBounds()));
    if (auto t = number(j, "tag")) view->setTag(static_cast<int>(*t));
    if (auto outlet = text(j, "outlet")) out.outlets[*outlet] = view;
    // "fill" only has an effect for a direct child of a column view; elsewhere `column` is null
    // and the key is ignored.
    if (column && flag(j, "fill")) column->setFills(view, true);

    if (auto it = j.find("subviews"); it != j.end()) {
      if (!it->is_array()) return fail("subviews is not a list"), nullptr;
      // Children of a table cell go into its content view; childColumn is null unless this view is
      // a column, so the children's "fill" keys then do nothing.
      auto* childColumn = dynamic_cast<ui::ColumnView*>(view.get());
      auto cell = std::dynamic_pointer_cast<ui::TableViewCell>(view);
      auto parent = cell ? cell->contentView() : view;
      for (const auto& sub : *it) {
        auto child = build(sub, depth + 1, childColumn);
        if (!child) return nullptr;
        parent->addSubview(child);
      }
    }
    return view;
  }
};

// The error texts continue a sentence that starts with the file's path in loadInterface's log
// line. Parsing with exceptions off yields a discarded value on malformed JSON instead of
// throwing.
std::optional<json> readDescription(const fs::path& path, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = "cannot be read";
    return std::nullopt;
  }
  if (size > kMaxFileBytes) {
    error = "is too large";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) {
    error = "is not JSON";
    return std::nullopt;
  }
  return j;
}

}  // namespace

// A "format" key may be left out; when present it must be the number 1. Constraints come after the
// whole tree so they can name any outlet: a non-object entry is skipped, but one naming no known
// view, lacking a name or constant, or setting anything but height or width fails the description.
// Each is applied at once.
std::optional<Interface> instantiateInterface(const json& description, std::string& error) {
  if (!description.is_object() || !description.contains("root")) {
    error = "has no root view";
    return std::nullopt;
  }
  if (auto it = description.find("format"); it != description.end() && (!it->is_number() || it->get<double>() != 1)) {
    error = "has a format this SDK does not read";
    return std::nullopt;
  }
  Builder b;
  b.out.root = b.build(description["root"], 0, nullptr);
  if (!b.out.root) {
    error = b.error;
    return std::nullopt;
  }
  if (auto it = description.find("constraints"); it != description.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      auto name = Builder::text(c, "outlet");
      auto viewName = Builder::text(c, "view");
      auto attribute = Builder::text(c, "attribute");
      auto constant = Builder::number(c, "constant");
      auto view = viewName ? b.out.outlets.find(*viewName) : b.out.outlets.end();
      if (!name || view == b.out.outlets.end() || !attribute || !constant ||
          (*attribute != "height" && *attribute != "width")) {
        error = "has a constraint it cannot apply";
        return std::nullopt;
      }
      auto constraint = std::make_shared<ui::LayoutConstraint>(
          view->second,
          *attribute == "height" ? ui::LayoutConstraint::Attribute::Height : ui::LayoutConstraint::Attribute::Width,
          *constant);
      constraint->apply();
      b.out.constraints[*name] = constraint;
    }
  }
  return std::move(b.out);
}

// The embedded texts are parsed once, at the first call; this parse is not told to skip errors, so
// malformed text throws. A repeated name keeps the last entry.
const json* builtInInterface(const std::string& name) {
  // Parsed once, on first use.
  static const std::map<std::string, json> parsed = [] {
    std::map<std::string, json> m;
    for (const auto& entry : detail::kEmbeddedInterfaces) m[entry.name] = json::parse(entry.json);
    return m;
  }();
  auto it = parsed.find(name);
  return it == parsed.end() ? nullptr : &it->second;
}

// When the bundle lacks the file, the SDK's own is used without a log line; a file that exists but
// fails is logged. An empty `usable` accepts any tree. The last resort has no outlets, so callers
// must cope with null outlet lookups.
Interface loadInterface(const std::string& name, const std::function<bool(const Interface&)>& usable) {
  const auto& p = platform::Platform::current();
  std::optional<fs::path> bundle;
  if (p.mainBundle) bundle = p.mainBundle->pathForResource(kResourceBundleName, "bundle");
  if (bundle) {
    const fs::path file = *bundle / (name + ".json");
    std::string error;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      if (auto description = readDescription(file, error)) {
        if (auto built = instantiateInterface(*description, error)) {
          if (!usable || usable(*built)) return std::move(*built);
          error = "lacks a view the screen needs";
        }
      }
      platform::logLine("Kelvane: the interface " + file.string() + " " + error + "; using the SDK's own");
    }
  }
  std::string error;
  const json* own = builtInInterface(name);
  if (own)
    if (auto built = instantiateInterface(*own, error)) return std::move(*built);
  // The SDK's own descriptions are checked by its tests; an empty screen is the last resort.
  platform::logLine("Kelvane: no usable interface " + name + (error.empty() ? "" : ": " + error));
  Interface empty;
  empty.root = std::make_shared<ui::View>();
  return empty;
}

}  // namespace kelvane::inbox
