// Tables, navigation stacks, column layout and swipes.

#include <gtest/gtest.h>

#include "kelvane/sys/ui/LayoutConstraint.h"
#include "kelvane/sys/ui/NavigationController.h"
#include "kelvane/sys/ui/Swipe.h"
#include "kelvane/sys/ui/TableView.h"
#include "ui/UiTestSupport.h"

using namespace kelvane;
using namespace kelvane::ui;
using namespace kelvane::test;

namespace {

// Rows "row 0", "row 1"... made on demand, counting how many were made.
class Rows : public TableViewDataSource, public TableViewDelegate {
 public:
  // Fills names with "row 0" to "row n-1". Row count and cell text are both read from names, so a
  // test can resize or erase names directly and then call reloadData.
  explicit Rows(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) names.push_back("row " + std::to_string(i));
  }
  // The count is the live size of names and the section is ignored, so the table has a single
  // section whose length follows names.
  std::size_t numberOfRowsInSection(TableView&, std::size_t) override { return names.size(); }
  // Reuses a cell dequeued under "row" when there is one. Only when there is none does it build a
  // cell with a label tagged 7 and increment made. So made counts cells built, not rows asked for,
  // and the scrolling test bounds it at 12 even though there are 500 rows.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, const IndexPath& p) override {
    auto cell = table.dequeueReusableCellWithIdentifier("row");
    if (!cell) {
      cell = std::make_shared<TableViewCell>("row");
      auto label = std::make_shared<Label>(Rect{15, 0, 200, 44});
      label->setTag(7);
      cell->contentView()->addSubview(label);
      ++made;
    }
    // Tag 7 is the only link to the label, and textOf looks it up the same way. The cast assumes
    // the tagged view is a Label, which holds because only this method builds cells.
    std::static_pointer_cast<Label>(cell->contentView()->viewWithTag(7))->setText(names[p.row]);
    return cell;
  }
  // Row 1 refuses editing, so a left swipe on it must produce no delete offer.
  bool canEditRowAtIndexPath(TableView&, const IndexPath& p) override { return p.row != 1; }
  // Logs the row, erases its name, then reloads, so later rows move up one. After deleting row 4,
  // index 4 shows "row 5". The style is not read.
  void commitEditingStyle(TableView& table, TableViewCellEditingStyle style, const IndexPath& p) override {
    committed.push_back(p.row);
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(p.row));
    table.reloadData();
  }
  // Selection log. The second test checks that a tap which only withdraws a delete offer adds
  // nothing here.
  void didSelectRowAtIndexPath(TableView&, const IndexPath& p) override { selected.push_back(p.row); }

  std::vector<std::string> names;
  std::vector<std::size_t> committed, selected;
  int made = 0;
};

// Returns "(none)" for a null cell, so a failed lookup prints readably instead of dereferencing
// null.
std::string textOf(const std::shared_ptr<TableViewCell>& cell) {
  return cell ? std::static_pointer_cast<Label>(cell->contentView()->viewWithTag(7))->text() : "(none)";
}

// Each test gets a 500-row table placed at y 100 in the root view, with one Rows object as both
// data source and delegate.
struct TableTest : UiFixture {
  void SetUp() override {
    UiFixture::SetUp();
    // 440 / 44 = 10 rows fit, which is why visibleCells() is expected to hold 10.
    table = std::make_shared<TableView>(Rect{0, 100, 375, 440});  // ten rows of 44 on screen
    rows = std::make_shared<Rows>(500);
    table->setDataSource(rows);
    table->setDelegate(rows);
    root->view()->addSubview(table);
    // Loads once here, so cells exist before any test body queries them.
    table->reloadData();
  }
  // Converts the row's rect out of the table into the space that passing nullptr selects, which is
  // where the taps and swipes are sent. It reads the current scroll position, so call it again
  // after scrolling.
  Point rowCentre(std::size_t row) {
    Rect r = table->convertRectToView(table->rectForRowAtIndexPath({0, row}), nullptr);
    return r.center();
  }
  std::shared_ptr<TableView> table;
  std::shared_ptr<Rows> rows;
};

}  // namespace

// Content height is 500 × 44 = 22000. Scrolled to the end, the offset is 22000 − 440 = 21560,
// showing rows 490–499, so row 3 has no cell. A 220-point drag down gives offset 21340, and 21340
// / 44 = 485 is now visible. made ≤ 12 shows the cells were reused.
TEST_F(TableTest, OnlyVisibleRowsExistAndScrollingReusesThem) {
  EXPECT_EQ(table->visibleCells().size(), 10u);
  EXPECT_EQ(textOf(table->cellForRowAtIndexPath({0, 3})), "row 3");
  EXPECT_EQ(table->contentSize().height, 500 * 44);
  table->scrollToRowAtIndexPath({0, 499});
  EXPECT_EQ(textOf(table->cellForRowAtIndexPath({0, 499})), "row 499");
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 3}), nullptr);
  // Swipe back up half a screen.
  sendSwipe(*window, {100, 200}, {100, 420});
  EXPECT_EQ(textOf(table->cellForRowAtIndexPath({0, 485})), "row 485");
  EXPECT_LE(rows->made, 12);
  // A shorter list scrolls back within its content.
  rows->names.resize(3);
  table->reloadData();
  EXPECT_EQ(table->contentOffset().y, 0);
  EXPECT_EQ(table->visibleCells().size(), 3u);
  EXPECT_EQ(table->indexPathForRowAtPoint({10, 200}), std::nullopt);
}

// A tap selects row 2. A 150-point left swipe on row 4 offers Delete, and tapping the button
// commits it. Row 1 refuses the offer. A right swipe, or a tap elsewhere, withdraws an open offer
// without selecting or deleting.
TEST_F(TableTest, TapsSelectAndSwipesOfferToDelete) {
  EXPECT_TRUE(sendTap(*window, rowCentre(2)));
  EXPECT_EQ(rows->selected, (std::vector<std::size_t>{2}));
  EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 2}));

  // A swipe to the left shows the Delete button; a tap on the button deletes the row.
  EXPECT_TRUE(sendSwipe(*window, rowCentre(4), {rowCentre(4).x - 150, rowCentre(4).y}));
  auto cell = table->cellForRowAtIndexPath({0, 4});
  ASSERT_TRUE(cell->showsDeleteConfirmation());
  // Lays out first, so the delete button has its final frame before its centre is read and the
  // image is rendered.
  window->layoutIfNeeded();
  auto button = cell->deleteConfirmationButton();
  auto image = render();
  Point at = button->convertRectToView(button->bounds(), nullptr).center();
  // Samples the button's fill at an offset from its centre. The streamed pixel shows what was
  // actually drawn if the check fails.
  EXPECT_TRUE(near(pixel(image, at.x - 30, at.y - 15), 255, 59, 48, 3)) << pixel(image, at.x - 30, at.y - 15);
  EXPECT_TRUE(sendTap(*window, at));
  EXPECT_EQ(rows->committed, (std::vector<std::size_t>{4}));
  // commitEditingStyle reloaded after erasing, so index 4 now holds the old row 5.
  EXPECT_EQ(textOf(table->cellForRowAtIndexPath({0, 4})), "row 5");

  // A row the data source keeps cannot be offered; a swipe right or a tap withdraws an offer.
  sendSwipe(*window, rowCentre(1), {rowCentre(1).x - 150, rowCentre(1).y});
  EXPECT_EQ(table->indexPathOfDeleteConfirmation(), std::nullopt);
  sendSwipe(*window, rowCentre(3), {rowCentre(3).x - 150, rowCentre(3).y});
  EXPECT_EQ(table->indexPathOfDeleteConfirmation(), (IndexPath{0, 3}));
  sendSwipe(*window, rowCentre(3), {rowCentre(3).x + 150, rowCentre(3).y});
  EXPECT_EQ(table->indexPathOfDeleteConfirmation(), std::nullopt);
  sendSwipe(*window, rowCentre(3), {rowCentre(3).x - 150, rowCentre(3).y});
  // The offer on row 3 is open, so this tap on row 6 only closes it: selected stays {2} and
  // committed keeps one entry.
  sendTap(*window, rowCentre(6));
  EXPECT_EQ(table->indexPathOfDeleteConfirmation(), std::nullopt);
  EXPECT_EQ(rows->selected, (std::vector<std::size_t>{2}));  // that tap only withdrew the offer
  EXPECT_EQ(rows->committed.size(), 1u);
}

namespace {

// A screen that records its appearance calls.
class Screen : public ViewController {
 public:
  // Writes "<title> load", "will appear", "appeared" and "disappeared" into a log the test owns.
  // There is no will-disappear hook, so those calls leave no entry.
  Screen(std::string name, std::vector<std::string>& log) : ViewController(Kind::Other, name), log_(log) {}
  void viewDidLoad() override { log_.push_back(title() + " load"); }
  void viewWillAppear(bool) override { log_.push_back(title() + " will appear"); }
  void viewDidAppear(bool) override { log_.push_back(title() + " appeared"); }
  void viewDidDisappear(bool) override { log_.push_back(title() + " disappeared"); }

 private:
  // A reference, so the log must outlive every Screen that writes to it.
  std::vector<std::string>& log_;
};

}  // namespace

// The opaque bar, together with the first screen opting out of extending under opaque bars, places
// that screen's view at y 64. A push shows a back button titled from the first screen and hides
// the first screen's Stop item. Tapping back pops after 300 ms. Stop runs its closure, and popping
// the root returns null.
TEST_F(UiFixture, NavigationStacksPushAndPopUnderTheirBar) {
  std::vector<std::string> log;
  auto first = std::make_shared<Screen>("first", log);
  auto nav = std::make_shared<NavigationController>(first);
  bool closed = false;
  nav->navigationItemFor(*first)->setRightBarButtonItem(
      std::make_shared<BarButtonItem>(BarButtonItem::SystemItem::Stop, [&] { closed = true; }));
  nav->navigationItemFor(*first)->setExtendsUnderOpaqueBars(false);
  EXPECT_EQ(first->navigationController(), nav);
  EXPECT_EQ(navigationControllerOf(*first), nav);
  nav->navigationBar()->setTranslucent(false);
  // Presents unanimated, then pumps the main queue so the queued appearance hooks have run before
  // the log is checked.
  root->presentViewController(nav, false);
  env.pumpMain();
  EXPECT_EQ(log, (std::vector<std::string>{"first load", "first will appear", "first appeared"}));
  auto bar = nav->navigationBar();
  EXPECT_EQ(bar->titleLabel()->text(), "first");
  window->layoutIfNeeded();
  EXPECT_EQ(first->view()->frame().y(), 64);  // below an opaque bar

  auto second = std::make_shared<Screen>("second", log);
  nav->pushViewController(second, true);
  EXPECT_EQ(nav->topViewController(), second);
  // The push is animated, and "second appeared" is logged only once the 300 ms have been advanced.
  advance(300);
  EXPECT_EQ(log.back(), "second appeared");
  ASSERT_FALSE(bar->leftButton()->isHidden());
  EXPECT_EQ(bar->leftButton()->currentTitle(), "\u2039 first");
  EXPECT_TRUE(bar->rightButton()->isHidden());  // that item belongs to the first screen

  window->layoutIfNeeded();
  EXPECT_TRUE(sendTap(*window, bar->leftButton()->convertRectToView(bar->leftButton()->bounds(), nullptr).center()));
  advance(300);
  EXPECT_EQ(nav->topViewController(), first);
  // A popped controller loses its navigation controller.
  EXPECT_EQ(second->navigationController(), nullptr);
  EXPECT_EQ(log.back(), "first appeared");
  EXPECT_TRUE(bar->leftButton()->isHidden());
  window->layoutIfNeeded();
  EXPECT_TRUE(sendTap(*window, bar->rightButton()->convertRectToView(bar->rightButton()->bounds(), nullptr).center()));
  EXPECT_TRUE(closed);
  EXPECT_EQ(nav->popViewControllerAnimated(), nullptr);  // the root stays
}

// The bar's own tint gives a white background, and the title colour comes from the shared
// appearance.
TEST_F(UiFixture, BarColoursFollowTheBarThenTheAppWideAppearance) {
  auto nav =
      std::make_shared<NavigationController>(std::make_shared<ViewController>(ViewController::Kind::Other, "Title"));
  root->presentViewController(nav, false);
  env.pumpMain();
  auto bar = nav->navigationBar();
  // NavigationBar::appearance() is process-wide state. The reset at the end is reached even if an
  // EXPECT fails, because EXPECT does not return early, so later tests do not inherit red.
  NavigationBar::appearance().titleTextColor = Color::rgba(1, 0, 0);
  bar->setBarTintColor(Color::whiteColor());
  bar->setNeedsLayout();
  auto image = render();
  EXPECT_TRUE(near(pixel(image, 5, 30), 255, 255, 255));
  // Some pixel of the title is pure red.
  Rect t = bar->titleLabel()->convertRectToView(bar->titleLabel()->bounds(), nullptr);
  bool red = false;
  // Scans the title's rect in half-point steps and stops at the first pixel near pure red. One
  // such pixel is enough.
  for (double x = t.x(); x < t.maxX() && !red; x += 0.5)
    for (double y = t.y(); y < t.maxY() && !red; y += 0.5) red = near(pixel(image, x, y), 255, 0, 0, 8);
  EXPECT_TRUE(red);
  // A colour set on the bar itself overrides the appearance value.
  bar->setTitleTextColor(Color::black());
  EXPECT_EQ(bar->titleTextColor(), Color::black());
  NavigationBar::appearance().titleTextColor.reset();
}

// The header is held to 40 high and the body fills the rest: y 40, height 500 − 40 = 460. At
// constant 0 the header collapses and the body spans all 500. A negative constant is clamped to 0.
TEST_F(UiFixture, ColumnsCloseUpAroundAConstrainedView) {
  auto column = std::make_shared<ColumnView>(Rect{0, 0, 300, 500});
  auto header = std::make_shared<View>(Rect{0, 0, 300, 40});
  auto body = std::make_shared<View>(Rect{0, 0, 300, 10});
  column->addSubview(header);
  column->addSubview(body);
  column->setFills(body, true);
  LayoutConstraint height(header, LayoutConstraint::Attribute::Height, 40);
  column->layoutIfNeeded();
  EXPECT_EQ(body->frame(), (Rect{0, 40, 300, 460}));
  height.setConstant(0);
  column->layoutIfNeeded();
  EXPECT_EQ(body->frame(), (Rect{0, 0, 300, 500}));
  height.setConstant(-5);  // never negative
  EXPECT_EQ(height.constant(), 0);
}
