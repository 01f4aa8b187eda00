// Tables: rows made on demand and reused, selection by tap, delete offers by swipe.

#include "kelvane/ui/TableView.h"
#include "ui/MainThread.h"

#include <algorithm>
#include <cmath>

namespace kelvane::ui {

namespace {
const Color kDeleteRed = Color::rgba(1.0, 0.231, 0.188);
const Color kSelectionGrey = Color::white(0.85);
// Minimum horizontal travel, in points, for handleSwipe to treat a mostly horizontal move as a
// swipe.
constexpr double kSwipeThreshold = 20;
}  // namespace

// --- TableViewCell -----------------------------------------------------------------------------

TableViewCell::TableViewCell(std::string reuseIdentifier, Rect frame)
    : View(frame), reuseIdentifier_(std::move(reuseIdentifier)) {
  setBackgroundColor(Color::whiteColor());
  // Clipping to bounds hides the content as it slides left while the delete button shows.
  setClipsToBounds(true);
  // The content view spans the cell and, with flexible width and height, follows the cell when it
  // is resized.
  content_ = std::make_shared<View>(Rect{0, 0, frame.width(), frame.height()});
  content_->setAutoresizingMask(kFlexibleWidth | kFlexibleHeight);
  content_->setOpaque(false);
}

std::shared_ptr<Button> TableViewCell::deleteConfirmationButton() {
  // Made on first request and kept hidden until setShowsDeleteConfirmation shows it.
  // layoutSubviews adds it to the cell once it exists.
  if (!deleteButton_) {
    deleteButton_ = std::make_shared<Button>();
    deleteButton_->setTitle(std::string("Delete"));
    deleteButton_->setTitleColor(Color::whiteColor());
    deleteButton_->setBackgroundColor(kDeleteRed);
    deleteButton_->setHidden(true);
  }
  return deleteButton_;
}

void TableViewCell::setShowsDeleteConfirmation(bool show) {
  // An unchanged value does nothing. Otherwise the button's visibility follows, and a new layout
  // slides the content.
  if (confirming_ == show) return;
  confirming_ = show;
  deleteConfirmationButton()->setHidden(!show);
  markNeedsDisplay();
  setNeedsLayout();
}

void TableViewCell::layoutSubviews() {
  // The content view is added on first layout so that a subclass's subviews stay above it.
  if (content_->superview().get() != this) insertSubviewAtIndex(content_, 0);
  const Rect b = bounds();
  // While confirming, the content slides left by the button's width, uncovering the button pinned
  // to the right edge.
  const double shift = confirming_ ? kDeleteButtonWidth : 0;
  content_->setFrame({-shift, 0, b.width(), b.height()});
  if (deleteButton_) {
    if (deleteButton_->superview().get() != this) addSubview(deleteButton_);
    deleteButton_->setFrame({b.width() - kDeleteButtonWidth, 0, kDeleteButtonWidth, b.height()});
  }
  View::layoutSubviews();
}

void TableViewCell::draw(GraphicsContext& context) const {
  const Rect b = bounds();
  if (selected_ && selectionStyle_ != TableViewCellSelectionStyle::None) context.fillRect(b, kSelectionGrey);
  // Draws a 0.5-point line along the bottom, from the separator inset to the right edge. It is
  // skipped when the inset reaches the width.
  if (separatorColor_ && b.width() > separatorInset_)
    context.fillRect({separatorInset_, b.height() - 0.5, b.width() - separatorInset_, 0.5}, *separatorColor_);
}

AccessibilityRole TableViewCell::effectiveAccessibilityRole() const {
  if (accessibilityRole() != AccessibilityRole::Automatic) return accessibilityRole();
  return AccessibilityRole::ListItem;
}

namespace {
// The texts of the labels in `v`, in order, joined by ", ".
void collectTexts(const View& v, std::string& out, int depth) {
  // Hidden views and their subtrees are left out, and recursion stops past depth 32. A label with
  // text contributes its accessibility label, not its raw text.
  if (v.isHidden() || depth > 32) return;
  if (auto* label = dynamic_cast<const Label*>(&v); label && !label->text().empty()) {
    if (!out.empty()) out += ", ";
    out += label->effectiveAccessibilityLabel();
  }
  for (const auto& sub : v.subviews()) collectTexts(*sub, out, depth + 1);
}
}  // namespace

std::string TableViewCell::effectiveAccessibilityLabel() const {
  if (accessibilityLabel()) return *accessibilityLabel();
  std::string out;
  collectTexts(*this, out, 0);
  return out;
}

bool TableViewCell::canBecomeFocused() const {
  // Only a cell placed directly in a TableView can take focus.
  return !isHidden() && isUserInteractionEnabled() && std::dynamic_pointer_cast<TableView>(superview()) != nullptr;
}

bool TableViewCell::accessibilityActivate() {
  auto table = std::dynamic_pointer_cast<TableView>(superview());
  if (!table) return false;
  // A cell off screen has no index path, so only visible cells can be activated. Activation takes
  // the same path as a tap.
  auto path = table->indexPathForCell(*this);
  if (!path) return false;
  table->tapRowAtIndexPath(*path);
  return true;
}

// --- TableView ---------------------------------------------------------------------------------

double TableViewDelegate::heightForRowAtIndexPath(TableView& tableView, const IndexPath&) {
  return tableView.rowHeight();
}

TableView::TableView(Rect frame) : ScrollView(frame) {
  setBackgroundColor(Color::whiteColor());
  setAlwaysBounceVertical(true);
}

void TableView::setRowHeight(double h) {
  // A non-finite, zero or negative height falls back to 44. Every change reloads the table.
  rowHeight_ = std::isfinite(h) && h > 0 ? h : 44;
  reloadData();
}

void TableView::setTableFooterView(std::shared_ptr<View> footer) {
  if (footer_) footer_->removeFromSuperview();
  footer_ = std::move(footer);
  if (footer_) addSubview(footer_);
  reloadData();
}

std::size_t TableView::numberOfRowsInSection(std::size_t section) const {
  return section < sectionCounts_.size() ? sectionCounts_[section] : 0;
}

bool TableView::valid(const IndexPath& p) const {
  return p.section < sectionCounts_.size() && p.row < sectionCounts_[p.section];
}

// Flattens every section into paths_ and offsets_. offsets_ holds one entry more than there are
// rows: the top of each row, then the end. Three 44-point rows give 0, 44, 88, 132.
void TableView::computeRows() {
  sectionStarts_.clear();
  sectionCounts_.clear();
  offsets_.clear();
  paths_.clear();
  auto source = dataSource_.lock();
  auto delegate = delegate_.lock();
  double y = 0;
  if (source) {
    const std::size_t sections = source->numberOfSectionsInTableView(*this);
    for (std::size_t s = 0; s < sections; ++s) {
      const std::size_t rows = source->numberOfRowsInSection(*this, s);
      sectionStarts_.push_back(paths_.size());
      sectionCounts_.push_back(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        offsets_.push_back(y);
        paths_.push_back({s, r});
        double h = delegate ? delegate->heightForRowAtIndexPath(*this, {s, r}) : rowHeight_;
        // A NaN, infinite or negative height from the delegate is replaced by rowHeight_.
        y += std::isfinite(h) && h >= 0 ? h : rowHeight_;
      }
    }
  }
  offsets_.push_back(y);  // the end of the last row
  double footerHeight = 0;
  if (footer_) {
    // The footer sits right under the last row, and the content height covers both.
    footer_->setFrame({0, y, frame().width(), footer_->frame().height()});
    footerHeight = footer_->frame().height();
  }
  setContentSize({frame().width(), y + footerHeight});
}

void TableView::reloadData() {
  KELVANE_ASSERT_MAIN_THREAD();
  hideDeleteConfirmation();
  // Iterates over a copy because recycle erases from visible_. The delete offer is hidden first,
  // while its cell is still visible.
  for (auto& [path, cell] : std::map<IndexPath, std::shared_ptr<TableViewCell>>(visible_)) recycle(path);
  // The selection is cleared, so no selected path outlives the reload.
  selected_.reset();
  computeRows();
  setContentOffset(contentOffset());  // back within the content when it shrank
  tileRows();
}

void TableView::recycle(const IndexPath& path) {
  auto it = visible_.find(path);
  if (it == visible_.end()) return;
  auto cell = it->second;
  visible_.erase(it);
  // A recycled cell leaves the table unselected and without a delete offer, so it starts plain
  // when reused. A cell with an empty reuse identifier is not pooled and is dropped.
  cell->removeFromSuperview();
  cell->setSelected(false);
  cell->setShowsDeleteConfirmation(false);
  if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
  auto it = pool_.find(identifier);
  if (it == pool_.end() || it->second.empty()) return nullptr;
  // Pooled cells are handed out last in, first out, after prepareForReuse. Returns null when none
  // is pooled, so the data source must make one.
  auto cell = it->second.back();
  it->second.pop_back();
  cell->prepareForReuse();
  return cell;
}

void TableView::wire(const std::shared_ptr<TableViewCell>& cell) {
  // Cells come back from the pool through tileRows, so each cell gets its recognizer and button
  // action only once.
  if (cell->wired_) return;
  cell->wired_ = true;
  std::weak_ptr<TableView> weakTable = std::static_pointer_cast<TableView>(shared_from_this());
  std::weak_ptr<TableViewCell> weakCell = cell;
  // Both closures hold the table and the cell weakly, and look up the row only when they run,
  // since a reused cell may show another row.
  cell->addGestureRecognizer(std::make_shared<GestureRecognizer>([weakTable, weakCell](GestureRecognizer&) {
    auto table = weakTable.lock();
    auto c = weakCell.lock();
    if (!table || !c) return;
    if (auto path = table->indexPathForCell(*c)) table->tapRowAtIndexPath(*path);
  }));
  cell->deleteConfirmationButton()->addTarget(
      this,
      [weakTable, weakCell](Control&) {
        auto table = weakTable.lock();
        auto c = weakCell.lock();
        if (!table || !c) return;
        auto path = table->indexPathForCell(*c);
        // The delete offer is taken down before the data source is told to delete the row.
        c->setShowsDeleteConfirmation(false);
        auto source = table->dataSource_.lock();
        if (path && source) source->commitEditingStyle(*table, TableViewCellEditingStyle::Delete, *path);
      },
      kControlEventTouchUpInside);
}

void TableView::tileRows() {
  // tiling_ stops reentry while cells are created, framed and inserted during a pass.
  if (tiling_) return;
  tiling_ = true;
  const Rect b = bounds();
  const std::size_t count = paths_.size();
  std::size_t first = 0, last = 0;  // visible flat rows: [first, last)
  if (count > 0 && b.height() > 0) {
    // The first row whose bottom is below the top edge, up to the first whose top is at or
    // beyond the bottom edge.
    first = static_cast<std::size_t>(std::upper_bound(offsets_.begin() + 1, offsets_.end(), b.y()) -
                                     (offsets_.begin() + 1));
    // With offsets 0, 44, 88, 132 and bounds from y 50 to 110, first is 1 and last is 3, so rows 1
    // and 2 show.
    last =
        static_cast<std::size_t>(std::lower_bound(offsets_.begin(), offsets_.end() - 1, b.maxY()) - offsets_.begin());
    first = std::min(first, count);
    last = std::max(first, std::min(last, count));
  }
  // Rows that left the screen go to the pool first, so that new ones can reuse them.
  for (auto& [path, cell] : std::map<IndexPath, std::shared_ptr<TableViewCell>>(visible_)) {
    // Paths that are no longer valid after a reload map to count, so they are always recycled.
    const std::size_t i = valid(path) ? flatIndex(path) : count;
    if (i < first || i >= last) recycle(path);
  }
  auto source = dataSource_.lock();
  for (std::size_t i = first; i < last && source; ++i) {
    const IndexPath path = paths_[i];
    auto& slot = visible_[path];
    if (!slot) {
      slot = source->cellForRowAtIndexPath(*this, path);
      // If the data source returns no cell, that row stays empty.
      if (!slot) {
        visible_.erase(path);
        continue;
      }
      wire(slot);
      slot->setSelected(selected_ && *selected_ == path);
      slot->setSeparatorColor(separatorColor_);
      // New cells go to index 0, beneath every other subview, including the footer.
      if (slot->superview().get() != this) insertSubviewAtIndex(slot, 0);
    }
    // Every visible cell is framed again on each pass, so width changes reach cells already on
    // screen.
    slot->setFrame({0, offsets_[i], b.width(), offsets_[i + 1] - offsets_[i]});
  }
  tiling_ = false;
}

void TableView::setFrame(Rect frame) {
  const Size old = this->frame().size;
  ScrollView::setFrame(frame);
  // Only a size change carries the footer's width and the content width along with it.
  if (old != frame.size) {
    if (footer_)
      footer_->setFrame({0, offsets_.empty() ? 0 : offsets_.back(), frame.width(), footer_->frame().height()});
    setContentSize({frame.width(), contentSize().height});
  }
}

void TableView::layoutSubviews() {
  tileRows();
  ScrollView::layoutSubviews();
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& indexPath) const {
  auto it = visible_.find(indexPath);
  return it == visible_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
  std::vector<std::shared_ptr<TableViewCell>> out;
  for (auto& [path, cell] : visible_) out.push_back(cell);
  return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
  std::vector<IndexPath> out;
  for (auto& [path, cell] : visible_) out.push_back(path);
  return out;
}

// A linear search of the visible cells. A cell that is off screen or in the pool gives no path.
std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  for (auto& [path, c] : visible_)
    if (c.get() == &cell) return path;
  return std::nullopt;
}

Rect TableView::rectForRowAtIndexPath(const IndexPath& p) const {
  if (!valid(p)) return {};
  const std::size_t i = flatIndex(p);
  return {0, offsets_[i], frame().width(), offsets_[i + 1] - offsets_[i]};
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) const {
  // `point` is in content coordinates, and a NaN y fails the first test. With offsets 0, 44, 88,
  // 132, y 50 finds 88 at index 2 and gives row 1.
  if (paths_.empty() || !(point.y >= 0) || point.y >= offsets_.back()) return std::nullopt;
  auto it = std::upper_bound(offsets_.begin(), offsets_.end(), point.y);
  return paths_[static_cast<std::size_t>(it - offsets_.begin()) - 1];
}

void TableView::scrollToRowAtIndexPath(const IndexPath& p) {
  if (!valid(p)) return;
  Rect r = rectForRowAtIndexPath(p);
  const Rect b = bounds();
  // Scrolls as little as possible: a row above is aligned to the top, a row below to the bottom,
  // and a visible row is left alone.
  if (r.y() < b.y())
    setContentOffset({0, r.y()});
  else if (r.maxY() > b.maxY())
    setContentOffset({0, r.maxY() - b.height()});
  tileRows();
}

void TableView::selectRowAtIndexPath(const IndexPath& p) {
  if (!valid(p)) return;
  // Single selection: the old row is deselected first. A row off screen is marked when tileRows
  // makes its cell.
  if (selected_) deselectRowAtIndexPath(*selected_);
  selected_ = p;
  if (auto cell = cellForRowAtIndexPath(p)) cell->setSelected(true);
}

void TableView::deselectRowAtIndexPath(const IndexPath& p, bool) {
  if (auto cell = cellForRowAtIndexPath(p)) cell->setSelected(false);
  if (selected_ && *selected_ == p) selected_.reset();
}

std::optional<IndexPath> TableView::indexPathOfDeleteConfirmation() const {
  for (auto& [path, cell] : visible_)
    if (cell->showsDeleteConfirmation()) return path;
  return std::nullopt;
}

void TableView::hideDeleteConfirmation() {
  for (auto& [path, cell] : visible_) cell->setShowsDeleteConfirmation(false);
}

void TableView::tapRowAtIndexPath(const IndexPath& p) {
  if (!valid(p)) return;
  // While a delete offer shows, a tap only dismisses it, without selecting the row or telling the
  // delegate.
  if (indexPathOfDeleteConfirmation()) {
    hideDeleteConfirmation();
    return;
  }
  selectRowAtIndexPath(p);
  if (auto delegate = delegate_.lock()) delegate->didSelectRowAtIndexPath(*this, p);
}

void TableView::swipeRowAtIndexPath(const IndexPath& p) {
  if (!valid(p)) return;
  auto source = dataSource_.lock();
  hideDeleteConfirmation();
  if (!source || !source->canEditRowAtIndexPath(*this, p)) return;
  // Scrolls the row into view first so that its cell exists to show the offer.
  scrollToRowAtIndexPath(p);
  if (auto cell = cellForRowAtIndexPath(p)) cell->setShowsDeleteConfirmation(true);
}

bool TableView::handleSwipe(Point from, Point to) {
  const double dx = to.x - from.x, dy = to.y - from.y;
  if (!std::isfinite(dx) || !std::isfinite(dy)) return false;
  // A mostly horizontal move is a swipe. Leftward by 20 points or more offers delete on the row
  // under its start; rightward only dismisses an offer that is showing.
  if (std::fabs(dx) > std::fabs(dy)) {
    if (dx <= -kSwipeThreshold) {
      auto path = indexPathForRowAtPoint(from);
      if (!path) return false;
      swipeRowAtIndexPath(*path);
      return true;
    }
    if (dx >= kSwipeThreshold && indexPathOfDeleteConfirmation()) {
      hideDeleteConfirmation();
      return true;
    }
    return false;
  }
  hideDeleteConfirmation();
  // Otherwise the move scrolls: a drag 30 points upward raises the content offset's y by 30.
  setContentOffset({contentOffset().x, contentOffset().y - dy});
  tileRows();
  return true;
}

// --- swipes ---------------------------------------------------------------------------------

bool sendSwipe(Window& window, Point from, Point to) {
  auto hit = window.hitTest(from);
  for (auto v = hit; v; v = v->superview()) {
    // From the hit view upward, each SwipeHandler gets the points converted into its own bounds.
    // The first one that accepts ends the search; if none accepts, the result is false.
    if (auto* handler = dynamic_cast<SwipeHandler*>(v.get())) {
      const Point a = v->convertPointFromView(from, nullptr);
      const Point b = v->convertPointFromView(to, nullptr);
      if (handler->handleSwipe(a, b)) return true;
    }
  }
  return false;
}

}  // namespace kelvane::ui
