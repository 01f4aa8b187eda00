// A small shop window that shows the SDK's popups and inbox over its own content
// (the README's "Desktop apps" example for Qt; the tests compile it).
//
//   qt_shop [bundle directory] [data directory]
//
// The bundle directory holds KelvaneConfig.plist and Info.plist (default: the executable's).
// A button whose URL is "kelvane-shop://inbox" opens the inbox; other URLs are printed.
#include <kelvane/Kelvane.h>
#include <kelvane/qt/KelvaneQt.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>
#include <memory>
#include <string>

namespace {

// Where the SDK's buttons lead: the shop's own links open its screens, web links are printed.
class ShopUrls : public kelvane::platform::UrlOpener {
 public:
  bool canOpenURL(const std::string& url) const override {
    return url.rfind("kelvane-shop://", 0) == 0 || url.rfind("https://", 0) == 0;
  }
  bool openURL(const std::string& url) override {
    std::cout << "shop: opening " << url << std::endl;
    if (url == "kelvane-shop://inbox") {
      auto& sdk = kelvane::KelvaneSDK::sharedInstance();
      auto window = kelvane::platform::Platform::current().windows->keyWindow();
      window->rootViewController()->presentViewController(sdk.getAppInbox(), true);
      std::cout << "shop: inbox opened" << std::endl;
    }
    return true;
  }
};

void addShopContent(QWidget& window) {
  auto* layout = new QVBoxLayout(&window);
  auto* title = new QLabel("<b style='font-size:x-large'>Kelvane Shop</b>");
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  for (const char* product : {"Trail running shoes — €89", "Rain jacket — €120", "Water bottle — €15"}) {
    auto* row = new QPushButton(QString::fromUtf8(product));
    QObject::connect(row, &QPushButton::clicked, [row] {
      std::cout << "shop: " << row->text().toStdString() << " added to the basket" << std::endl;
      kelvane::KelvaneSDK::sharedInstance().addEvent("add_to_basket");
    });
    layout->addWidget(row);
  }
  auto* inbox = new QPushButton("Messages");
  QObject::connect(inbox, &QPushButton::clicked, [] { ShopUrls().openURL("kelvane-shop://inbox"); });
  layout->addWidget(inbox);
  layout->addStretch();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("Kelvane Shop");
  window.resize(375, 667);
  addShopContent(window);

  // The SDK in the shop's window: attach before the first SDK call, then use the SDK as usual.
  kelvane::qt::AttachOptions options;
  options.linuxOptions.bundleDirectory = argc > 1 ? argv[1] : "";
  options.linuxOptions.dataDirectory = argc > 2 ? argv[2] : "";
  options.platform.urls = std::make_shared<ShopUrls>();
  kelvane::qt::attach(&window, options);
  auto& sdk = kelvane::KelvaneSDK::sharedInstance();
  sdk.initializeSDKWithCompletionBlock([](bool ok, const kelvane::Dictionary& ids) {
    std::cout << "shop: " << (ok ? "registered " + ids.dump() : std::string("offline")) << std::endl;
  });
  sdk.registerContact("shopper-0042");

  window.show();
  return app.exec();
}
