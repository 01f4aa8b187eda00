#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/ui/Control.h"
#include "kelvane/ui/ScrollView.h"
#include "kelvane/ui/Swipe.h"

namespace kelvane::ui {

class TableView;

/// A row's place: its section and its row within the section.
struct KELVANE_API IndexPath {
  std::size_t section = 0;
  std::size_t row = 0;
  static IndexPath indexPathForRow(std::size_t row, std::size_t section = 0) { return {section, row}; }
  bool operator==(const IndexPath& o) const { return section == o.section && row == o.row; }
  bool operator!=(const IndexPath& o) const { return !(*this == o); }
  bool operator<(const IndexPath& o) const { return section != o.section ? section < o.section : row < o.row; }
};

enum class TableViewCellEditingStyle { None, Delete, Insert };
enum class TableViewCellSelectionStyle { None, Default };

/// One row of a table: a content view that holds what the row shows, a separator line at its
/// bottom and, after a swipe to the left, a "Delete" button at its right end.
class KELVANE_API TableViewCell : public View {
 public:
  static constexpr double kDeleteButtonWidth = 82;

  explicit TableViewCell(std::string reuseIdentifier = {}, Rect frame = {0, 0, 320, 44});
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  void setReuseIdentifier(std::string id) { reuseIdentifier_ = std::move(id); }
  /// The row's content; put subviews here.
  std::shared_ptr<View> contentView() const { return content_; }
  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle s) { selectionStyle_ = s; }
  bool isSelected() const { return selected_; }
  void setSelected(bool s) {
    if (s == selected_) return;
    selected_ = s;
    markNeedsDisplay();
  }
  /// Called by the table before it hands the row out again.
  virtual void prepareForReuse() {}

  bool showsDeleteConfirmation() const { return confirming_; }
  void setShowsDeleteConfirmation(bool show);
  /// The "Delete" button (created on first use).
  std::shared_ptr<Button> deleteConfirmationButton();

  std::optional<Color> separatorColor() const { return separatorColor_; }
  void setSeparatorColor(std::optional<Color> c) {
    separatorColor_ = c;
    markNeedsDisplay();
  }
  double separatorInset() const { return separatorInset_; }
  void setSeparatorInset(double inset) {
    separatorInset_ = inset;
    markNeedsDisplay();
  }

  void layoutSubviews() override;
  void draw(GraphicsContext& context) const override;
  /// A list item, focusable, named by the texts of its labels; Enter taps it.
  AccessibilityRole effectiveAccessibilityRole() const override;
  std::string effectiveAccessibilityLabel() const override;
  bool canBecomeFocused() const override;
  bool accessibilityActivate() override;

 private:
  friend class TableView;
  std::string reuseIdentifier_;
  std::shared_ptr<View> content_;
  std::shared_ptr<Button> deleteButton_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
  bool selected_ = false;
  bool confirming_ = false;
  std::optional<Color> separatorColor_;
  double separatorInset_ = 15;
  bool wired_ = false;  // the table's tap recognizer and delete action are in place
};

/// What a table shows. Everything here runs on the main thread.
class KELVANE_API TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual std::size_t numberOfSectionsInTableView(TableView& tableView) { return 1; }
  virtual std::size_t numberOfRowsInSection(TableView& tableView, std::size_t section) = 0;
  /// The row to show: a row taken with dequeueReusableCellWithIdentifier, or a new one.
  virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) = 0;
  /// Whether a swipe may offer to delete the row.
  virtual bool canEditRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) { return false; }
  /// The user confirmed an edit of the row (Delete: its "Delete" button was pressed).
  virtual void commitEditingStyle(TableView& tableView, TableViewCellEditingStyle style, const IndexPath& indexPath) {}
};

/// What a table reports and asks about its rows.
class KELVANE_API TableViewDelegate {
 public:
  virtual ~TableViewDelegate() = default;
  /// The row's height; the default is the table's rowHeight.
  virtual double heightForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath);
  virtual void didSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {}
};

/// A scrolling list of rows in sections. Only the rows on screen exist as views: a row that
/// scrolls away goes to a pool by its reuse identifier and is handed out again by
/// dequeueReusableCellWithIdentifier. A tap on a row selects it; a swipe to the left offers
/// to delete it, a swipe to the right or a tap elsewhere withdraws the offer; a vertical
/// swipe scrolls.
class KELVANE_API TableView : public ScrollView, public SwipeHandler {
 public:
  explicit TableView(Rect frame = {});

  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource) { dataSource_ = std::move(dataSource); }
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate) { delegate_ = std::move(delegate); }
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double h);
  std::optional<Color> separatorColor() const { return separatorColor_; }
  void setSeparatorColor(std::optional<Color> c) {
    separatorColor_ = c;
    markNeedsDisplay();
  }
  /// Shown below the last row; an empty view ends the list without further separators.
  std::shared_ptr<View> tableFooterView() const { return footer_; }
  void setTableFooterView(std::shared_ptr<View> footer);
  bool allowsMultipleSelectionDuringEditing() const { return multipleSelectionDuringEditing_; }
  void setAllowsMultipleSelectionDuringEditing(bool a) { multipleSelectionDuringEditing_ = a; }

  /// Asks the data source again for the rows and shows them.
  void reloadData();
  std::size_t numberOfSections() const { return sectionStarts_.size(); }
  std::size_t numberOfRowsInSection(std::size_t section) const;
  /// A row from the reuse pool with `identifier`, ready to be filled, or none.
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);
  /// The row on screen at `indexPath`, if it is on screen.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& indexPath) const;
  std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleRows() const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  /// The row's rectangle in the table's content.
  Rect rectForRowAtIndexPath(const IndexPath& indexPath) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point point) const;
  /// Scrolls so that the row is on screen (at the bottom when it was below).
  void scrollToRowAtIndexPath(const IndexPath& indexPath);
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRowAtIndexPath(const IndexPath& indexPath);
  void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated = false);
  /// The row offering to delete itself, if any.
  std::optional<IndexPath> indexPathOfDeleteConfirmation() const;

  /// What a tap on the row does: selects it and tells the delegate (or withdraws a delete offer).
  void tapRowAtIndexPath(const IndexPath& indexPath);
  /// What a swipe to the left on the row does: offers to delete it when the data source allows.
  void swipeRowAtIndexPath(const IndexPath& indexPath);

  bool handleSwipe(Point from, Point to) override;
  void setFrame(Rect frame) override;
  void layoutSubviews() override;
  AccessibilityRole effectiveAccessibilityRole() const override { return AccessibilityRole::List; }

 private:
  void computeRows();
  void tileRows();
  void recycle(const IndexPath& indexPath);
  void wire(const std::shared_ptr<TableViewCell>& cell);
  void hideDeleteConfirmation();
  std::size_t flatIndex(const IndexPath& p) const { return sectionStarts_[p.section] + p.row; }
  bool valid(const IndexPath& p) const;

  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  double rowHeight_ = 44;
  std::optional<Color> separatorColor_ = Color::white(0.78);
  std::shared_ptr<View> footer_;
  bool multipleSelectionDuringEditing_ = false;
  // Row geometry: rows of all sections in one list; offsets_[i] is row i's top.
  std::vector<std::size_t> sectionStarts_;
  std::vector<std::size_t> sectionCounts_;
  std::vector<double> offsets_;
  std::vector<IndexPath> paths_;
  std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
  std::optional<IndexPath> selected_;
  bool tiling_ = false;
};

}  // namespace kelvane::ui
