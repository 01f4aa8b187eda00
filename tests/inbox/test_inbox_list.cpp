// The inbox list: what it shows, opening, deleting, live updates and closing, driven by taps
// and swipes on a rendered screen.

#include <fstream>
#include <thread>

#include "inbox/InboxFixture.h"
#include "store/KelvaneNotificationsController.h"
#include "kelvane/KelvaneSDK.h"
#include "kelvane/sys/ui/Swipe.h"

using namespace kelvane;
using namespace kelvane::test;

namespace {
// These are the rendered title colours. Blue is used for the bar title and unread rows, grey for
// read rows.
constexpr int kBlue[] = {81, 164, 255};
constexpr int kGrey[] = {87, 87, 87};
}  // namespace

// Ages are in minutes: 60 * 30 = 1800 minutes is 30 hours, which reads "Yesterday"; 90 reads "An
// hour ago"; 5 reads "5 minutes ago". The rows sort by smallest age first.
TEST_F(InboxTest, ListShowsMessagesNewestFirstWithTheUnreadHeaderAndColours) {
  store("1", "Oldest", 60 * 30, /*read=*/true);
  store("2", "Middle", 90);
  store("3", "Newest", 5);
  present();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Newest", "Middle", "Oldest"}));
  // Only "Oldest" was stored read, which leaves two unread.
  EXPECT_EQ(list->unread_count(), 2);
  EXPECT_EQ(list->unreadViewLabel()->text(), "2 Unread");
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 40);
  EXPECT_TRUE(list->noMessagePlaceholderLabel()->isHidden());
  EXPECT_EQ(row(0)->dateLabel()->text(), "5 minutes ago");
  EXPECT_EQ(row(1)->dateLabel()->text(), "An hour ago");
  EXPECT_EQ(row(2)->dateLabel()->text(), "Yesterday");
  EXPECT_EQ(row(1)->alertLabel()->text(), "Text of Middle");
  // Rows show no selection highlight when tapped.
  EXPECT_EQ(row(0)->selectionStyle(), ui::TableViewCellSelectionStyle::None);

  // The bar: white, title "Inbox" in the accent blue, a cross on the right.
  auto bar = nav->navigationBar();
  EXPECT_FALSE(bar->isTranslucent());
  EXPECT_EQ(bar->titleLabel()->text(), "Inbox");
  EXPECT_EQ(bar->titleTextColor(), KelvaneInboxColors::accentBlue());
  EXPECT_EQ(bar->tintColor(), KelvaneInboxColors::accentBlue());
  EXPECT_FALSE(bar->rightButton()->isHidden());

  auto image = render();
  // The point at y 30 lies inside the bar, which ends at 64. The bar is opaque, so the pixel is
  // plain white.
  EXPECT_TRUE(near(pixel(image, 5, 30), 255, 255, 255));
  EXPECT_TRUE(showsColour(image, bar->titleLabel(), kBlue[0], kBlue[1], kBlue[2]));
  EXPECT_TRUE(showsColour(image, row(0)->titleLabel(), kBlue[0], kBlue[1], kBlue[2]));
  // Checking for the absence of the other colour makes sure the title is not drawn in both.
  EXPECT_FALSE(showsColour(image, row(0)->titleLabel(), kGrey[0], kGrey[1], kGrey[2]));
  EXPECT_TRUE(showsColour(image, row(2)->titleLabel(), kGrey[0], kGrey[1], kGrey[2]));
  EXPECT_FALSE(showsColour(image, row(2)->titleLabel(), kBlue[0], kBlue[1], kBlue[2]));
  // The header sits under the bar and above the first row.
  EXPECT_EQ(centreOf(list->unreadViewLabel()).y, 64 + 20);
  // The first row starts under the header at 104 and is 81 points tall, so its centre is at 104 +
  // 40.5.
  EXPECT_EQ(rowCentre(0).y, 64 + 40 + 40.5);
}

TEST_F(InboxTest, AnEmptyInboxShowsThePlaceholderAndNoHeader) {
  present();
  EXPECT_FALSE(list->noMessagePlaceholderLabel()->isHidden());
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 0);
  // With nothing unread the label carries no number.
  EXPECT_EQ(list->unreadViewLabel()->text(), "Unread");
  EXPECT_EQ(table()->visibleCells().size(), 0u);
  window->layoutIfNeeded();
  // The table's top, in window coordinates, sits right at the bar's bottom edge.
  EXPECT_EQ(table()->convertRectToView(table()->bounds(), nullptr).y(), 64);  // no room for a header
}

TEST_F(InboxTest, OpeningAMessageMarksItReadAndLowersTheCountOnReturn) {
  store("1", "Read before", 10, /*read=*/true);
  store("2", "Unread one", 5);
  present();
  ASSERT_EQ(list->unread_count(), 1);

  // Row 0 is "Unread one", which at 5 minutes is newer than the read message at 10.
  ASSERT_TRUE(ui::sendTap(*window, rowCentre(0)));
  advance(300);
  auto content = contentScreen();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->titleLabel()->text(), "Unread one");
  EXPECT_EQ(content->dateLabel()->text(), "5 minutes ago");
  EXPECT_EQ(list->selectedNotification()->notification_id(), std::optional<std::string>("2"));
  // Opening the message updates the store's unread count and the list's own counter at once. Only
  // the header text waits for the list to reappear.
  EXPECT_EQ(KelvaneNotificationsController::getUnreadNotificationsCount(), 0u);
  EXPECT_EQ(list->unread_count(), 0);
  EXPECT_EQ(list->unreadViewLabel()->text(), "1 Unread");  // refreshed when the list reappears
  auto bar = nav->navigationBar();
  // On the message screen the bar shows a back button titled with the list's name and an empty
  // title.
  EXPECT_EQ(bar->leftButton()->currentTitle(), "\u2039 Inbox");
  EXPECT_EQ(bar->titleLabel()->text(), "");

  window->layoutIfNeeded();
  ASSERT_TRUE(ui::sendTap(*window, centreOf(bar->leftButton())));
  advance(300);
  EXPECT_EQ(nav->topViewController(), list);
  // Back on the list, the header refresh finds nothing unread and collapses the header to zero
  // height.
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 0);
  auto image = render();
  EXPECT_TRUE(showsColour(image, row(0)->titleLabel(), kGrey[0], kGrey[1], kGrey[2]));
  EXPECT_FALSE(showsColour(image, row(0)->titleLabel(), kBlue[0], kBlue[1], kBlue[2]));

  // Opening a message that was read changes no count.
  store("3", "Another unread", 1);
  list->reloadTable();
  waitForList();
  ASSERT_EQ(list->unread_count(), 1);
  // The new message, at 1 minute, is now row 0. Row 2 is "Read before", so opening it leaves the
  // count at 1.
  ASSERT_TRUE(ui::sendTap(*window, rowCentre(2)));
  advance(300);
  EXPECT_EQ(list->unread_count(), 1);
}

TEST_F(InboxTest, SwipingDeletesAMessageAndTheLastOneLeavesThePlaceholder) {
  store("1", "First", 10, /*read=*/true);
  store("2", "Second", 5);
  present();
  // A 200-point leftward swipe from the row's centre reveals that row's delete button. Layout then
  // places the button so it can be tapped.
  auto swipeLeft = [&](std::size_t i) {
    ui::Point c = rowCentre(i);
    ASSERT_TRUE(ui::sendSwipe(*window, c, {c.x - 200, c.y}));
    window->layoutIfNeeded();
  };
  swipeLeft(0);
  auto button = row(0)->deleteConfirmationButton();
  ASSERT_FALSE(button->isHidden());
  ASSERT_TRUE(ui::sendTap(*window, centreOf(button)));
  // "Second" was row 0, so deleting it leaves "First" both on screen and in the store.
  EXPECT_EQ(titles(), (std::vector<std::string>{"First"}));
  EXPECT_EQ(KelvaneStoreController::sharedInstance().getNotifications().size(), 1u);
  // The deleted message was unread: the header no longer counts it.
  EXPECT_EQ(list->unread_count(), 0);
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 0);
  // One row remains, so the placeholder stays hidden.
  EXPECT_TRUE(list->noMessagePlaceholderLabel()->isHidden());

  swipeLeft(0);
  ASSERT_TRUE(ui::sendTap(*window, centreOf(row(0)->deleteConfirmationButton())));
  EXPECT_TRUE(list->notificationsArray().empty());
  EXPECT_TRUE(KelvaneStoreController::sharedInstance().getNotifications().empty());
  EXPECT_FALSE(list->noMessagePlaceholderLabel()->isHidden());
  auto image = render();
  // The placeholder is drawn in its own grey once it is visible.
  EXPECT_TRUE(showsColour(image, list->noMessagePlaceholderLabel(), 142, 142, 147));
}

TEST_F(InboxTest, MessagesArrivingOnAnotherThreadAppearOnTheMainThread) {
  present();
  ASSERT_FALSE(list->noMessagePlaceholderLabel()->isHidden());
  // The store write and the update post happen on another thread. join() guarantees both are done
  // before the checks.
  std::thread consumer([&] {
    store("9", "Fresh", 0);
    platform::Platform::current().notificationCenter->post("kInboxUpdated");
  });
  consumer.join();
  EXPECT_TRUE(list->notificationsArray().empty());  // nothing changes off the main thread
  // Running the main queue delivers the update. waitForList then lets the off-main read finish and
  // show the rows.
  env.pumpMain();
  waitForList();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Fresh"}));
  window->layoutIfNeeded();
  EXPECT_EQ(row(0)->titleLabel()->text(), "Fresh");
  // An age of 0 minutes reads "Just now".
  EXPECT_EQ(row(0)->dateLabel()->text(), "Just now");
  // The placeholder does not hide the new message, and the header counts it.
  EXPECT_TRUE(list->noMessagePlaceholderLabel()->isHidden());
  EXPECT_EQ(list->unreadViewLabel()->text(), "1 Unread");

  // A closed inbox stops listening.
  std::weak_ptr<KelvaneAppInboxTableViewController> weak = list;
  // Once the presentation and the test's own references are dropped, the list can expire only if
  // nothing else owns it.
  root->dismissPresentedViewController();
  nav.reset();
  list.reset();
  env.pumpMain();
  EXPECT_TRUE(weak.expired());
  // This post comes after the list is gone. It has no expectation, so the test only requires that
  // it runs through without the list.
  platform::Platform::current().notificationCenter->post("kInboxUpdated");
  env.pumpMain();
}

// Opening the inbox reads no message on the main thread: with its read queue held, the
// screen comes up empty (no header, no placeholder claiming there is nothing), and the rows come
// when the read has run.
TEST_F(InboxTest, TheListIsReadOffTheMainThreadAndShownWhenItArrives) {
  store("1", "Older", 10, /*read=*/true);
  store("2", "Newer", 5);
  // The returned hold keeps the read queue blocked until release().
  auto hold = holdReads();
  // Waiting for rows here would block on the held read, so presenting does not wait.
  present(/*waitForRows=*/false);
  env.pumpMain();
  EXPECT_TRUE(list->isLoading());
  EXPECT_TRUE(list->notificationsArray().empty()) << "the main thread read the store";
  EXPECT_EQ(table()->visibleCells().size(), 0u);
  // While the read is pending, both the placeholder and the header stay out of sight.
  EXPECT_TRUE(list->noMessagePlaceholderLabel()->isHidden());
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 0);

  hold->release();
  waitForList();
  window->layoutIfNeeded();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Newer", "Older"}));
  EXPECT_EQ(row(0)->titleLabel()->text(), "Newer");
  EXPECT_EQ(list->unreadViewLabel()->text(), "1 Unread");
  EXPECT_EQ(list->unreadViewHeightConstraint()->constant(), 40);
  EXPECT_TRUE(list->noMessagePlaceholderLabel()->isHidden());
}

// The inbox closed before its rows arrive: the read does not keep the screen alive, and its
// result finds nothing to update.
TEST_F(InboxTest, AnInboxClosedBeforeItsRowsArriveIsLeftAlone) {
  store("1", "Never shown", 1);
  // The read is held so the screen can be closed while the read is still pending.
  auto hold = holdReads();
  present(/*waitForRows=*/false);
  std::weak_ptr<KelvaneAppInboxTableViewController> weak = list;
  root->dismissPresentedViewController();
  nav.reset();
  list.reset();
  env.pumpMain();
  EXPECT_TRUE(weak.expired()) << "the pending read holds the screen";
  hold->release();
  // drainReads lets the released read finish. Its result is then delivered to the main queue with
  // no screen left.
  drainReads();
  env.pumpMain();
  EXPECT_TRUE(weak.expired());
}

// A read that was taken before a row was deleted (or opened) must not bring the row back: the
// screen reads again and shows only what the store holds after the change.
TEST_F(InboxTest, ARowDeletedWhileAReadIsInFlightStaysDeleted) {
  store("1", "Kept", 10, /*read=*/true);
  store("2", "Deleted", 5);
  present();
  // The extra reload's result is computed from both rows and queued on the main thread before the
  // delete below.
  list->reloadTable();
  drainReads();  // the read ran; its rows wait on the main thread
  // The index path is section 0, row 0, which is "Deleted" (5 minutes, the newest).
  list->commitEditingStyle(*table(), ui::TableViewCellEditingStyle::Delete, {0, 0});
  waitForList();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
  // The deleted row was the only unread one, so the count drops to 0.
  EXPECT_EQ(list->unread_count(), 0);
  EXPECT_EQ(KelvaneStoreController::sharedInstance().getNotifications().size(), 1u);
}

TEST_F(InboxTest, TheCrossClosesTheWholeInboxFromEitherScreen) {
  store("1", "Hello", 1);
  present();
  ASSERT_TRUE(ui::sendTap(*window, rowCentre(0)));
  advance(300);
  ASSERT_TRUE(contentScreen());
  window->layoutIfNeeded();
  // The cross on the message screen dismisses the whole navigation stack, not just the top screen.
  ASSERT_TRUE(ui::sendTap(*window, centreOf(nav->navigationBar()->rightButton())));
  advance(300);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  // The stack's view has also been taken out of the window.
  EXPECT_EQ(nav->view()->superview(), nullptr);

  // The inbox is presented again to check the cross on the list screen itself.
  present();
  window->layoutIfNeeded();
  ASSERT_TRUE(ui::sendTap(*window, centreOf(nav->navigationBar()->rightButton())));
  advance(300);
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(InboxTest, ScrollingThroughManyMessagesReusesRows) {
  // Message i is i minutes old, so row i holds "Message i".
  for (int i = 0; i < 300; ++i) store(std::to_string(i), "Message " + std::to_string(i), i);
  present();
  const std::size_t visible = table()->visibleCells().size();
  // 563 / 81 ≈ 6.95: six full rows take 486 points and a seventh is partly visible, so 7 cells.
  EXPECT_EQ(visible, 7u);  // 563 points of 81-point rows under the header
  table()->scrollToRowAtIndexPath({0, 299});
  window->layoutIfNeeded();
  EXPECT_EQ(row(299)->titleLabel()->text(), "Message 299");
  // Twenty upward swipes scroll the table back through many rows. The number of loaded cells must
  // stay within two of what fits on screen.
  for (int i = 0; i < 20; ++i) ui::sendSwipe(*window, {200, 600}, {200, 400});
  EXPECT_LE(list->loadedCellCount(), visible + 2);
}

TEST_F(InboxTest, TheAppsResourceBundleRestylesTheScreensAndABrokenFileFallsBack) {
  auto bundle = env.bundleDir / "KelvaneSDKResources.bundle";
  std::filesystem::create_directories(bundle);
  // The layout file replaces the list screen's layout with a 50-point orange header above the
  // table and placeholder, bound to the same outlets.
  std::ofstream(bundle / "KelvaneAppInboxTableViewController.json") << R"({
    "root": {"type": "View", "layout": "column", "frame": [0, 0, 375, 603], "subviews": [
      {"type": "View", "outlet": "header", "frame": [0, 0, 375, 50], "backgroundColor": "#FF8800",
       "subviews": [{"type": "Label", "outlet": "unreadViewLabel", "frame": [10, 0, 300, 50]}]},
      {"type": "View", "fill": true, "frame": [0, 50, 375, 553], "subviews": [
        {"type": "TableView", "outlet": "kelvaneAppInboxTableView", "frame": [0, 0, 375, 553],
         "autoresizing": ["flexibleWidth", "flexibleHeight"]},
        {"type": "Label", "outlet": "noMessagePlaceholderLabel", "frame": [0, 100, 375, 40], "text": "Nothing here"}]}]},
    "constraints": [{"outlet": "unreadViewHeightConstraint", "view": "header", "attribute": "height", "constant": 50}]
  })";
  // The row layout names an unknown view type, so it cannot be built.
  std::ofstream(bundle / "KelvaneAppInboxTableViewCell.json") << R"({"root": {"type": "Nonsense"}})";
  store("1", "Styled", 1);
  present();
  EXPECT_EQ(list->noMessagePlaceholderLabel()->text(), "Nothing here");
  auto image = render();
  // The point at (350, 69) lies inside the new header just below the bar, and #FF8800 is 255, 136,
  // 0.
  EXPECT_TRUE(near(pixel(image, 350, 64 + 5), 255, 136, 0));
  // The row file was unusable: the SDK's own row is used, and the console says so.
  ASSERT_TRUE(row(0));
  EXPECT_EQ(row(0)->titleLabel()->text(), "Styled");
  bool logged = false;
  // Any console line that names the broken row file counts as the log.
  for (auto& line : env.console->lines()) logged |= line.find("KelvaneAppInboxTableViewCell.json") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(InboxTest, TheFacadeGivesTheInboxInItsNavigationStack) {
  auto inbox = KelvaneSDK::sharedInstance().getAppInbox();
  // The facade's result has to be the SDK's navigation controller, with the list as its top
  // screen.
  auto stack = std::dynamic_pointer_cast<KelvaneNavigationController>(inbox);
  ASSERT_TRUE(stack);
  EXPECT_TRUE(std::dynamic_pointer_cast<KelvaneAppInboxTableViewController>(stack->topViewController()));
}

TEST(KelvaneUtils, TimeAgoFollowsItsTable) {
  const Date now = Date(std::chrono::seconds(1'700'000'000));
  struct Case {
    double seconds;
    const char* text;
  };
  const double minute = 60, hour = 3600, day = 86400;
  const Case cases[] = {
      {0, "Just now"},
      {4.9, "Just now"},
      {5, "5 seconds ago"},
      {59.9, "59 seconds ago"},
      {60, "A minute ago"},
      {119, "A minute ago"},
      {120, "2 minutes ago"},
      {59 * minute, "59 minutes ago"},
      {90 * minute, "An hour ago"},
      {2 * hour, "2 hours ago"},
      {23.99 * hour, "23 hours ago"},
      {47 * hour, "Yesterday"},
      {48 * hour, "2 days ago"},
      {6.9 * day, "6 days ago"},
      {7 * day, "Last week"},
      {13 * day, "Last week"},
      {14 * day, "2 weeks ago"},
      {30.9 * day, "4 weeks ago"},
      {31 * day, "Last month"},
      {40 * day, "Last month"},
      {61 * day, "2 months ago"},
      {365 * day, "12 months ago"},
      {365.25 * day, "Last year"},
      {400 * day, "Last year"},
      {731 * day, "2 years ago"},
      {3650 * day, "10 years ago"},
  };
  for (const auto& c : cases) {
    // The double seconds are converted into the clock's own duration, so fractions like 4.9 s
    // survive into the date difference.
    const auto offset =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(c.seconds));
    // Counts are floored: 59.9 s gives 59 seconds, 23.99 h gives 23 hours, and 30.9 days / 7 gives
    // 4 weeks. Exactly 365 days still counts in months (12), and 365.25 days becomes "Last year".
    EXPECT_EQ(KelvaneUtils::timeAgoSinceDate(now - offset, now), c.text) << c.seconds;
  }
  // The future reads like the past; no date reads "Just now"; extremes do not overflow.
  EXPECT_EQ(KelvaneUtils::timeAgoSinceDate(now + std::chrono::minutes(10), now), "10 minutes ago");
  EXPECT_EQ(KelvaneUtils::timeAgoSinceDate(std::nullopt, now), "Just now");
  // The span from the minimum to the maximum date is the largest possible. Only the first two
  // characters are compared, so any result that does not read like "Just now" passes.
  EXPECT_EQ(KelvaneUtils::timeAgoSinceDate(Date::max(), Date::min()).substr(0, 2) != "Ju", true);
}
