#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/KelvaneNotification.h"
#include "kelvane/Types.h"
#include "kelvane/platform/Platform.h"
#include "kelvane/sys/ui/ActivityIndicatorView.h"
#include "kelvane/sys/ui/ImageView.h"
#include "kelvane/sys/ui/Label.h"
#include "kelvane/sys/ui/LayoutConstraint.h"
#include "kelvane/sys/ui/NavigationController.h"
#include "kelvane/sys/ui/TableView.h"
#include "kelvane/sys/ui/WebView.h"

/// The app inbox: a navigation stack with the list of the current contact's messages and the
/// screen of one message. KelvaneSDK::getAppInbox builds it; the host presents it. Its layout
/// comes from the interface descriptions "KelvaneAppInboxTableViewController",
/// "KelvaneAppInboxTableViewCell" and "KelvaneAppInboxContentViewController": those of the
/// app's "KelvaneSDKResources" bundle when it has the bundle, else the SDK's own. Everything
/// here runs on the main thread.
namespace kelvane {

/// Relative times for the inbox ("Just now", "5 minutes ago", "Yesterday", "3 weeks ago").
class KELVANE_API KelvaneUtils {
 public:
  /// The time between `date` and now (the platform clock), in words; a future date reads like
  /// a past one and no date reads "Just now".
  static std::string timeAgoSinceDate(const std::optional<Date>& date);
  static std::string timeAgoSinceDate(const std::optional<Date>& date, Date now);
  KelvaneUtils() = delete;
};

/// The inbox's colours.
struct KELVANE_API KelvaneInboxColors {
  static ui::Color accentBlue() { return ui::Color::rgba(81 / 256.0, 164 / 256.0, 255 / 256.0, 1.0); }
  static ui::Color readGrey() { return ui::Color::rgba(87 / 256.0, 87 / 256.0, 87 / 256.0, 1.0); }
};

/// The inbox's navigation stack: a white bar with blue items.
class KELVANE_API KelvaneNavigationController : public ui::NavigationController {
 public:
  explicit KelvaneNavigationController(std::shared_ptr<ui::ViewController> root);
  void viewDidLoad() override;
};

/// One row of the list: title, message text and relative date.
class KELVANE_API KelvaneAppInboxTableViewCell : public ui::TableViewCell {
 public:
  /// The rows' reuse identifier, "notificationCell".
  static const std::string& classReuseIdentifier();
  explicit KelvaneAppInboxTableViewCell(ui::Rect frame = {0, 0, 375, 81});
  std::shared_ptr<ui::Label> titleLabel() const { return titleLabel_; }
  std::shared_ptr<ui::Label> alertLabel() const { return alertLabel_; }
  std::shared_ptr<ui::Label> dateLabel() const { return dateLabel_; }
  void setLabels(std::shared_ptr<ui::Label> title, std::shared_ptr<ui::Label> alert, std::shared_ptr<ui::Label> date);

 private:
  std::shared_ptr<ui::Label> titleLabel_, alertLabel_, dateLabel_;
};

/// The screen of one message: title, relative date, and its content: the page of an HTML
/// message in a web view (with a spinner until it has loaded, and a notice when it fails),
/// the text of any other message, and the picture of an image message.
class KELVANE_API KelvaneAppInboxContentViewController : public ui::ViewController, public ui::WebViewDelegate {
 public:
  /// A screen laid out by the interface description "KelvaneAppInboxContentViewController".
  static std::shared_ptr<KelvaneAppInboxContentViewController> create();

  const std::optional<KLNotification>& selectedNotification() const { return selectedNotification_; }
  /// The message to show; set before the screen loads.
  void setSelectedNotification(KLNotification notification) { selectedNotification_ = std::move(notification); }

  std::shared_ptr<ui::Label> titleLabel() const { return titleLabel_; }
  std::shared_ptr<ui::Label> contentLabel() const { return contentLabel_; }
  std::shared_ptr<ui::Label> dateLabel() const { return dateLabel_; }
  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView() const { return activityIndicatorView_; }
  std::shared_ptr<ui::ImageView> contentImageView() const { return contentImageView_; }
  std::shared_ptr<ui::WebView> contentWebView() const { return contentWebView_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewDidLayoutSubviews() override;
  void setupNavigationBar();
  /// Closes the whole inbox.
  void dismiss();
  /// Escape closes the inbox as the close button does.
  bool handleEscape() override {
    dismiss();
    return true;
  }

  void webViewDidFinishLoad(ui::WebView& webView) override;
  void didFailLoadWithError(ui::WebView& webView, const std::string& error) override;

  /// The notice shown in the page area when a page cannot be shown.
  static constexpr const char* kPageFailedText = "This message could not be loaded.";

 private:
  KelvaneAppInboxContentViewController() = default;
  void showText(const std::string& text);
  void loadImage(const std::string& url);

  std::optional<KLNotification> selectedNotification_;
  std::shared_ptr<ui::Label> titleLabel_, contentLabel_, dateLabel_;
  std::shared_ptr<ui::ActivityIndicatorView> activityIndicatorView_;
  std::shared_ptr<ui::ImageView> contentImageView_;
  std::shared_ptr<ui::WebView> contentWebView_;
};

/// The list screen: the current contact's messages, newest first, under a header with the
/// number of unread messages. A tap opens a message (marking it read), a swipe to the left
/// offers to delete it, and "kInboxUpdated" (posted on any thread) reloads the list.
/// The messages are read on a thread of the inbox's own and shown on the main thread when they
/// arrive: a newly loaded screen is empty, with neither header nor placeholder, until then
/// (isLoading()). A screen closed before they arrive is simply not updated.
class KELVANE_API KelvaneAppInboxTableViewController : public ui::ViewController,
                                                       public ui::TableViewDataSource,
                                                       public ui::TableViewDelegate {
 public:
  /// The height of the unread header when there are unread messages.
  static constexpr double kUnreadHeaderHeight = 40;
  static constexpr double kRowHeight = 81;

  /// A screen laid out by the interface description "KelvaneAppInboxTableViewController".
  static std::shared_ptr<KelvaneAppInboxTableViewController> create();
  ~KelvaneAppInboxTableViewController() override;

  const std::vector<KLNotification>& notificationsArray() const { return notificationsArray_; }
  const std::optional<KLNotification>& selectedNotification() const { return selectedNotification_; }
  long unread_count() const { return unread_count_; }
  std::shared_ptr<ui::TableView> kelvaneAppInboxTableView() const { return tableView_; }
  std::shared_ptr<ui::LayoutConstraint> unreadViewHeightConstraint() const { return unreadHeight_; }
  std::shared_ptr<ui::Label> unreadViewLabel() const { return unreadViewLabel_; }
  std::shared_ptr<ui::Label> noMessagePlaceholderLabel() const { return placeholder_; }
  /// How many rows were made from the row description so far (rows are reused after that).
  std::size_t loadedCellCount() const { return loadedCells_; }
  /// True from a read of the messages (the screen's load, reloadTable) until its rows are shown.
  bool isLoading() const { return loading_; }

  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void setupNavigationBar();
  /// Reads the messages and the unread count again (off the main thread) and shows them
  /// when they arrive; the rows on screen stay until then.
  void reloadTable();
  void checkUnread();
  void checkMessageCount();
  /// Closes the inbox.
  void dismiss();
  bool handleEscape() override {
    dismiss();
    return true;
  }

  std::size_t numberOfRowsInSection(ui::TableView& tableView, std::size_t section) override;
  std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView,
                                                           const ui::IndexPath& indexPath) override;
  bool canEditRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override { return true; }
  void commitEditingStyle(ui::TableView& tableView, ui::TableViewCellEditingStyle style,
                          const ui::IndexPath& indexPath) override;
  double heightForRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override {
    return kRowHeight;
  }
  void didSelectRowAtIndexPath(ui::TableView& tableView, const ui::IndexPath& indexPath) override;

 private:
  KelvaneAppInboxTableViewController();
  /// Starts a read of the messages off the main thread; its rows replace the list's
  /// unless a later read started meanwhile.
  void readNotifications();
  void showNotifications(std::vector<KLNotification> messages, long unread);

  std::vector<KLNotification> notificationsArray_;
  std::optional<KLNotification> selectedNotification_;
  long unread_count_ = 0;
  std::shared_ptr<ui::TableView> tableView_;
  std::shared_ptr<ui::LayoutConstraint> unreadHeight_;
  std::shared_ptr<ui::Label> unreadViewLabel_, placeholder_;
  std::size_t loadedCells_ = 0;
  bool loading_ = false;
  std::uint64_t readGeneration_ = 0;
  std::optional<platform::NotificationCenter::Token> observer_;
};

}  // namespace kelvane
