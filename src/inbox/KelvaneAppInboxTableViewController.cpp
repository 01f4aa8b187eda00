// The inbox list screen, its rows and its navigation stack.

#include <cstdio>
#include <exception>
#include <utility>

#include "inbox/InboxQueue.h"
#include "inbox/InterfaceFile.h"
#include "kelvane/KelvaneAppInbox.h"
#include "platform/Log.h"
#include "store/KelvaneNotificationsController.h"

namespace kelvane {

platform::ThreadExecutor& inbox::readQueue() {
  static auto* queue = new platform::ThreadExecutor("kl-inbox");  // never destroyed: rows may be freed at exit
  return *queue;
}

namespace {

constexpr const char* kInboxUpdated = "kInboxUpdated";
constexpr const char* kListInterface = "KelvaneAppInboxTableViewController";
constexpr const char* kCellInterface = "KelvaneAppInboxTableViewCell";

// Ten thousand messages take tens of milliseconds to free: rows the screen lets go of are
// freed on the inbox's queue, not on the main thread.
void releaseInBackground(std::vector<KLNotification>&& rows) {
  if (rows.empty()) return;
  auto held = std::make_shared<std::vector<KLNotification>>(std::move(rows));
  rows.clear();
  inbox::readQueue().post([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace

// --- KelvaneNavigationController -------------------------------------------------------------

KelvaneNavigationController::KelvaneNavigationController(std::shared_ptr<ui::ViewController> root)
    : ui::NavigationController(std::move(root)) {
  setTitle("KelvaneNavigationController");
}

void KelvaneNavigationController::viewDidLoad() {
  auto bar = navigationBar();
  bar->setBarTintColor(ui::Color::whiteColor());
  bar->setTintColor(KelvaneInboxColors::accentBlue());
}

// --- KelvaneAppInboxTableViewCell ------------------------------------------------------------

const std::string& KelvaneAppInboxTableViewCell::classReuseIdentifier() {
  static const std::string id = "notificationCell";
  return id;
}

KelvaneAppInboxTableViewCell::KelvaneAppInboxTableViewCell(ui::Rect frame)
    : ui::TableViewCell(classReuseIdentifier(), frame) {}

void KelvaneAppInboxTableViewCell::setLabels(std::shared_ptr<ui::Label> title, std::shared_ptr<ui::Label> alert,
                                             std::shared_ptr<ui::Label> date) {
  titleLabel_ = std::move(title);
  alertLabel_ = std::move(alert);
  dateLabel_ = std::move(date);
}

namespace {

// A row made from the row description: its cell's look and subviews move into an inbox row.
std::shared_ptr<KelvaneAppInboxTableViewCell> loadCell() {
  auto interface = inbox::loadInterface(kCellInterface, [](const inbox::Interface& i) {
    return i.outlet<ui::TableViewCell>("kelvaneAppInboxTableViewCell") && i.outlet<ui::Label>("titleLabel") &&
           i.outlet<ui::Label>("alertLabel") && i.outlet<ui::Label>("dateLabel");
  });
  auto described = interface.outlet<ui::TableViewCell>("kelvaneAppInboxTableViewCell");
  auto cell = std::make_shared<KelvaneAppInboxTableViewCell>(described ? described->frame() : ui::Rect{0, 0, 375, 81});
  if (described) {
    cell->setBackgroundColor(described->backgroundColor());
    auto subviews = described->contentView()->subviews();
    for (auto& v : subviews) cell->contentView()->addSubview(v);
  }
  auto label = [&](const char* name) {
    auto l = interface.outlet<ui::Label>(name);
    return l ? l : std::make_shared<ui::Label>();
  };
  cell->setLabels(label("titleLabel"), label("alertLabel"), label("dateLabel"));
  return cell;
}

}  // namespace

// --- KelvaneAppInboxTableViewController ------------------------------------------------------

KelvaneAppInboxTableViewController::KelvaneAppInboxTableViewController()
    : ui::ViewController(Kind::Other, "KelvaneAppInboxTableViewController") {}

std::shared_ptr<KelvaneAppInboxTableViewController> KelvaneAppInboxTableViewController::create() {
  return std::shared_ptr<KelvaneAppInboxTableViewController>(new KelvaneAppInboxTableViewController());
}

KelvaneAppInboxTableViewController::~KelvaneAppInboxTableViewController() {
  if (observer_) platform::Platform::current().notificationCenter->removeObserver(*observer_);
  releaseInBackground(std::move(notificationsArray_));
}

void KelvaneAppInboxTableViewController::loadView() {
  auto interface = inbox::loadInterface(kListInterface, [](const inbox::Interface& i) {
    return i.outlet<ui::TableView>("kelvaneAppInboxTableView") && i.outlet<ui::Label>("unreadViewLabel") &&
           i.outlet<ui::Label>("noMessagePlaceholderLabel") && i.constraint("unreadViewHeightConstraint");
  });
  tableView_ = interface.outlet<ui::TableView>("kelvaneAppInboxTableView");
  unreadViewLabel_ = interface.outlet<ui::Label>("unreadViewLabel");
  placeholder_ = interface.outlet<ui::Label>("noMessagePlaceholderLabel");
  unreadHeight_ = interface.constraint("unreadViewHeightConstraint");
  // The last resort of an unusable description still gives a working screen.
  if (!tableView_) {
    tableView_ = std::make_shared<ui::TableView>(interface.root->bounds());
    tableView_->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
    interface.root->addSubview(tableView_);
  }
  if (!unreadViewLabel_) unreadViewLabel_ = std::make_shared<ui::Label>();
  if (!placeholder_) placeholder_ = std::make_shared<ui::Label>();
  if (!unreadHeight_)
    unreadHeight_ =
        std::make_shared<ui::LayoutConstraint>(unreadViewLabel_, ui::LayoutConstraint::Attribute::Height, 0);
  interface.root->setAutoresizingMask(ui::kFlexibleWidth | ui::kFlexibleHeight);
  setView(interface.root);
}

void KelvaneAppInboxTableViewController::viewDidLoad() {
  setupNavigationBar();
  auto self = std::static_pointer_cast<KelvaneAppInboxTableViewController>(shared_from_this());
  tableView_->setDataSource(std::static_pointer_cast<ui::TableViewDataSource>(self));
  tableView_->setDelegate(std::static_pointer_cast<ui::TableViewDelegate>(self));
  tableView_->setRowHeight(kRowHeight);
  tableView_->setTableFooterView(std::make_shared<ui::View>());
  tableView_->setAllowsMultipleSelectionDuringEditing(false);
  // The messages are read on the inbox's queue (thousands of them take tens of milliseconds);
  // until they arrive the list is empty, with neither the header nor the placeholder.
  readNotifications();
  checkUnread();
  checkMessageCount();

  // Messages arrive on the consumer's thread; the list changes on the main thread only.
  std::weak_ptr<KelvaneAppInboxTableViewController> weak = self;
  observer_ = platform::Platform::current().notificationCenter->addObserver(
      kInboxUpdated, [weak](const std::string&, const Dictionary&) {
        platform::Platform::current().mainThread->post([weak] {
          if (auto screen = weak.lock()) screen->reloadTable();
        });
      });
}

void KelvaneAppInboxTableViewController::readNotifications() {
  // Each read supersedes the one before: only the latest one's rows are shown, so a read that
  // started before a delete or an update cannot bring back what the screen already changed.
  const std::uint64_t generation = ++readGeneration_;
  loading_ = true;
  std::weak_ptr<KelvaneAppInboxTableViewController> weak =
      std::static_pointer_cast<KelvaneAppInboxTableViewController>(shared_from_this());
  std::shared_ptr<platform::Executor> mainThread = platform::Platform::current().mainThread;
  inbox::readQueue().post([weak, generation, mainThread] {
    // The screen may be gone already; it is not touched here, only its generation is passed on.
    struct Read {
      std::vector<KLNotification> messages;
      long unread = 0;
    };
    auto read = std::make_shared<Read>();
    try {
      read->messages = KelvaneNotificationsController::getNotifications();
      read->unread = static_cast<long>(KelvaneNotificationsController::getUnreadNotificationsCount());
    } catch (const std::exception& e) {
      platform::logLine(std::string("Kelvane: the inbox could not read its messages: ") + e.what());
      read->messages.clear();
      read->unread = 0;
    }
    mainThread->post([weak, generation, read] {
      auto screen = weak.lock();
      // A screen that went, or a read superseded by a later one: the rows are not shown.
      if (!screen || generation != screen->readGeneration_) return releaseInBackground(std::move(read->messages));
      screen->showNotifications(std::move(read->messages), read->unread);
    });
  });
}

void KelvaneAppInboxTableViewController::showNotifications(std::vector<KLNotification> messages, long unread) {
  loading_ = false;
  std::swap(notificationsArray_, messages);
  releaseInBackground(std::move(messages));  // the rows shown before
  unread_count_ = unread;
  tableView_->reloadData();
  // The header and the placeholder follow at once: a message arriving in an empty inbox must
  // not stay hidden behind the placeholder until the screen appears again.
  checkUnread();
  checkMessageCount();
}

void KelvaneAppInboxTableViewController::viewDidAppear(bool) {
  checkUnread();
  checkMessageCount();
}

void KelvaneAppInboxTableViewController::setupNavigationBar() {
  setTitle("Inbox");
  auto nav = ui::navigationControllerOf(*this);
  if (!nav) return;
  nav->navigationBar()->setTranslucent(false);
  auto item = nav->navigationItemFor(*this);
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  item->setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(ui::BarButtonItem::SystemItem::Stop, [weak] {
    if (auto self = std::static_pointer_cast<KelvaneAppInboxTableViewController>(weak.lock())) self->dismiss();
  }));
  item->setTitle("Inbox");
  // Like the platform's appearance proxy, this colours the titles of every bar of the app.
  ui::NavigationBar::appearance().titleTextColor = KelvaneInboxColors::accentBlue();
  item->setExtendsUnderOpaqueBars(false);
}

void KelvaneAppInboxTableViewController::reloadTable() {
  // The rows on screen stay until the new ones arrive.
  if (isViewLoaded()) readNotifications();
}

void KelvaneAppInboxTableViewController::checkUnread() {
  if (unread_count_ >= 1) {
    unreadHeight_->setConstant(kUnreadHeaderHeight);
    char text[48];
    std::snprintf(text, sizeof text, "%ld Unread", unread_count_);
    unreadViewLabel_->setText(text);
  } else {
    unreadHeight_->setConstant(0);
    unreadViewLabel_->setText("Unread");
  }
  if (isViewLoaded()) view()->setNeedsLayout();
}

void KelvaneAppInboxTableViewController::checkMessageCount() {
  // While the messages are being read, the inbox is not known to be empty.
  placeholder_->setHidden(loading_ || !notificationsArray_.empty());
}

void KelvaneAppInboxTableViewController::dismiss() {
  // The inbox is presented as its navigation stack; dismiss that.
  auto nav = navigationController();
  (nav ? nav : shared_from_this())->dismissViewControllerAnimated(true);
}

std::size_t KelvaneAppInboxTableViewController::numberOfRowsInSection(ui::TableView&, std::size_t) {
  return notificationsArray_.size();
}

std::shared_ptr<ui::TableViewCell> KelvaneAppInboxTableViewController::cellForRowAtIndexPath(
    ui::TableView& tableView, const ui::IndexPath& indexPath) {
  if (indexPath.row >= notificationsArray_.size()) return nullptr;
  const KLNotification& message = notificationsArray_[indexPath.row];
  auto cell = std::dynamic_pointer_cast<KelvaneAppInboxTableViewCell>(
      tableView.dequeueReusableCellWithIdentifier(KelvaneAppInboxTableViewCell::classReuseIdentifier()));
  if (!cell) {
    cell = loadCell();
    ++loadedCells_;
  }
  cell->setSelectionStyle(ui::TableViewCellSelectionStyle::None);
  cell->titleLabel()->setTextColor(message.is_read() ? KelvaneInboxColors::readGrey()
                                                     : KelvaneInboxColors::accentBlue());
  cell->titleLabel()->setText(message.content_title().value_or(""));

  cell->alertLabel()->setText(message.content_text().value_or(""));
  cell->dateLabel()->setText(KelvaneUtils::timeAgoSinceDate(message.deliver_at()));
  cell->setAccessibilityRead(message.is_read());
  // Read out as title, text, time.
  cell->setAccessibilityLabel(cell->titleLabel()->text() + ", " + cell->alertLabel()->text() + ", " +
                              cell->dateLabel()->text());
  return cell;
}

void KelvaneAppInboxTableViewController::didSelectRowAtIndexPath(ui::TableView& tableView,
                                                                 const ui::IndexPath& indexPath) {
  if (indexPath.row >= notificationsArray_.size()) return;
  KLNotification& message = notificationsArray_[indexPath.row];
  if (!message.is_read() && unread_count_ > 0) --unread_count_;
  message.setIs_read(true);
  selectedNotification_ = message;
  tableView.reloadData();
  // A read in flight may have been taken before this change: read again.
  if (loading_) readNotifications();

  auto content = KelvaneAppInboxContentViewController::create();
  content->setSelectedNotification(*selectedNotification_);
  if (auto nav = navigationController()) nav->pushViewController(content, true);
}

void KelvaneAppInboxTableViewController::commitEditingStyle(ui::TableView& tableView,
                                                            ui::TableViewCellEditingStyle style,
                                                            const ui::IndexPath& indexPath) {
  if (style != ui::TableViewCellEditingStyle::Delete || indexPath.row >= notificationsArray_.size()) return;
  KLNotification message = notificationsArray_[indexPath.row];
  notificationsArray_.erase(notificationsArray_.begin() + static_cast<std::ptrdiff_t>(indexPath.row));
  tableView.reloadData();
  message.remove();
  // A read in flight may have been taken before this delete: read again.
  if (loading_) readNotifications();
  // An unread message that is deleted is no longer waiting to be read.
  if (!message.is_read() && unread_count_ > 0) {
    --unread_count_;
    checkUnread();
  }
  checkMessageCount();
}

}  // namespace kelvane
