// A small shop window that shows the SDK's popups and inbox over its own content
// (the README's "Desktop apps" example; the tests compile it).
//
//   gtk_shop [bundle directory] [data directory] [extra CA file]
//
// The bundle directory holds KelvaneConfig.plist and Info.plist (default: the executable's).
// A button whose URL is "kelvane-shop://inbox" opens the inbox; other URLs are printed.
#include <gtk/gtk.h>
#include <kelvane/Kelvane.h>
#include <kelvane/gtk/KelvaneGtk.h>

#include <chrono>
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
    if (url == "kelvane-shop://inbox") presentInbox();
    return true;
  }

  // On the SDK's main thread (GTK's): the inbox over the window, once the card whose button
  // led here has closed (for at most two seconds).
  static void presentInbox(int attempt = 0) {
    const auto& platform = kelvane::platform::Platform::current();
    auto root = platform.windows->keyWindow()->rootViewController();
    if (root->presentedViewController()) {
      if (attempt < 40)
        platform.mainThread->postAfter(std::chrono::milliseconds(50), [attempt] { presentInbox(attempt + 1); });
      return;
    }
    root->presentViewController(kelvane::KelvaneSDK::sharedInstance().getAppInbox(), true);
    std::cout << "shop: inbox opened" << std::endl;
  }
};

GtkWidget* shopContent() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size='xx-large' weight='bold'>Kelvane Shop</span>");
  gtk_box_append(GTK_BOX(box), title);
  for (const char* product : {"Trail running shoes — €89", "Rain jacket — €120", "Water bottle — €15"}) {
    GtkWidget* row = gtk_button_new_with_label(product);
    g_signal_connect(row, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                       std::cout << "shop: " << gtk_button_get_label(b) << " added to the basket" << std::endl;
                       kelvane::KelvaneSDK::sharedInstance().addEvent("add_to_basket");
                     }),
                     nullptr);
    gtk_box_append(GTK_BOX(box), row);
  }
  GtkWidget* inbox = gtk_button_new_with_label("Messages");
  g_signal_connect(inbox, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { ShopUrls::presentInbox(); }),
                   nullptr);
  gtk_box_append(GTK_BOX(box), inbox);
  return box;
}

struct Arguments {
  std::string bundle, data, trustedCA;
};

// The folders from the command line; a CA given there is trusted too (a backend on loopback,
// whose broker is reached as message.127.0.0.1).
kelvane::gtk::AttachOptions shopOptions(const Arguments& args) {
  kelvane::gtk::AttachOptions options;
  options.linuxOptions.bundleDirectory = args.bundle;
  options.linuxOptions.dataDirectory = args.data;
  if (!args.trustedCA.empty()) {
    options.linuxOptions.extraCertificateAuthorities = {args.trustedCA};
    options.linuxOptions.hostAddresses = {{"message.127.0.0.1", "127.0.0.1"}};
  }
  return options;
}

void activate(GtkApplication* app, gpointer data) {
  auto* args = static_cast<Arguments*>(data);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Kelvane Shop");
  gtk_window_set_default_size(GTK_WINDOW(window), 375, 667);
  gtk_window_set_child(GTK_WINDOW(window), shopContent());

  // The SDK in the shop's window: attach before the first SDK call, then use the SDK as usual.
  kelvane::gtk::AttachOptions options = shopOptions(*args);  // bundle and data folders
  options.platform.urls = std::make_shared<ShopUrls>();
  kelvane::gtk::attach(GTK_WINDOW(window), options);
  auto& sdk = kelvane::KelvaneSDK::sharedInstance();
  sdk.initializeSDKWithCompletionBlock([](bool ok, const kelvane::Dictionary& ids) {
    std::cout << "shop: " << (ok ? "registered " + ids.dump() : std::string("offline")) << std::endl;
  });
  sdk.registerContact("shopper-0042");

  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args{argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : ""};
  GtkApplication* app = gtk_application_new("com.example.KelvaneShop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), &args);
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
