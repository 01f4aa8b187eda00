// The popups a user would see, drawn into PNG files: a card for each layout with one and two
// buttons, a dialog alert and the picture popup. Every screen is closed again by a tap, the
// way a person would close it.

#include <kelvane/KLPopupViewController.h>
#include <kelvane/Kelvane.h>
#include <kelvane/KelvanePopupManager.h>
#include <kelvane/KelvanePopupViewController.h>
#include <kelvane/sys/ui/UI.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include "demo_support.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace std::chrono_literals;

namespace {


bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (onMain(done)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::shared_ptr<ui::ViewController> screenRoot() {
  return platform::Platform::current().windows->keyWindow()->rootViewController();
}

// Checked on the main thread (through waitFor).
bool nothingPresented() { return screenRoot()->presentedViewController() == nullptr; }

// A product picture, drawn once and kept as a file of the app's bundle, where the cards may load
// it from by URL (a file URL outside the bundle is not read).
std::string makeHeroPicture(const fs::path& dir) {
  auto image = ui::Image::drawn({750, 500}, 1, [](ui::GraphicsContext& g) {
    for (int i = 0; i < 50; ++i)
      g.fillRect({0, i * 10.0, 750, 10}, ui::Color::rgba(1.0, 0.55 + i * 0.006, 0.25 + i * 0.01));
    g.fillEllipse({500, 40, 160, 160}, ui::Color::rgba(1, 0.95, 0.6));
    g.fillRoundedRect({225, 160, 300, 180}, 24, ui::Color::rgba(0.11, 0.15, 0.22));
    g.drawText("SALE", {ui::Font::boldSystemFontOfSize(96), ui::TextAlignment::Center, 1}, ui::Color::whiteColor(),
               {225, 180, 300, 140});
  });
  auto path = dir / "hero.png";
  ui::writePNG(*image->bitmap(), path);
  return "file://" + path.string();
}

// The host app's own screen under the popups: a title bar and a list.
void showAppScreen() {
  auto window = platform::Platform::current().windows->keyWindow();
  auto app = std::make_shared<ui::ViewController>(ui::ViewController::Kind::Other, "ShopScreen");
  auto root = app->view();
  root->setBackgroundColor(ui::Color::rgba(0.95, 0.96, 0.98));
  const double w = window->bounds().width();
  auto bar = std::make_shared<ui::Label>(ui::Rect{0, 0, w, 64});
  bar->setBackgroundColor(ui::Color::rgba(0.04, 0.52, 1.0));
  bar->setText("My Shop");
  bar->setTextColor(ui::Color::whiteColor());
  bar->setFont(ui::Font::boldSystemFontOfSize(20));
  bar->setTextAlignment(ui::TextAlignment::Center);
  root->addSubview(bar);
  const char* rows[] = {"Running shoes", "Rain jackets", "Backpacks", "Water bottles", "Sunglasses", "Caps"};
  for (int i = 0; i < 6; ++i) {
    auto row = std::make_shared<ui::Label>(ui::Rect{16, 84 + i * 72.0, w - 32, 60});
    row->setBackgroundColor(ui::Color::whiteColor());
    row->setCornerRadius(10);
    row->setText(std::string("   ") + rows[i]);
    row->setFont(ui::Font::systemFontOfSize(17));
    root->addSubview(row);
  }
  window->setRootViewController(app);
}

Dictionary card(const std::string& layout, int buttons, const std::string& picture) {
  return {{"id", "demo-" + layout + "-" + std::to_string(buttons)},
          {"message_type", "popup"},
          {"content_title", "Summer sale: 20% off"},
          {"content_text", "Everything in the shop is 20% off this weekend.\\nOnly in the app, until Sunday night."},
          {"content_image", picture},
          {"action_button_one_url", "https://shop.example.com/sale"},
          {"action_button_two_url", "https://shop.example.com/later"},
          {"appearance",
           {{"popup_size", "large"},
            {"popup_layout", layout},
            {"background_color", "#fff7ea"},
            {"image_alignment", "fill"},
            {"title_color", "#1d2739"},
            {"title_alignment", "center"},
            {"title_size", 24},
            {"message_color", "#3b4252"},
            {"message_alignment", "center"},
            {"message_size", 16},
            {"message_buttons", buttons},
            {"button_one_label", "Shop the sale"},
            {"button_one_background_color", "#0a84ff"},
            {"button_one_border_color", "#0a84ff"},
            {"button_one_color", "#ffffff"},
            {"button_one_size", 18},
            {"button_two_label", "Maybe later"},
            {"button_two_background_color", "#ffffff"},
            {"button_two_border_color", "#d0d7e2"},
            {"button_two_color", "#0a84ff"},
            {"button_two_size", 18}}}};
}

void shoot(const fs::path& file) {
  onMain([&] { return ui::writeScreenPNG(file); });
  std::cout << "  " << file.filename().string() << std::endl;
}

}  // namespace

void demoPopups(const fs::path& outDir) {
  std::cout << "== Popups (drawn as a user would see them)" << std::endl;
  fs::create_directories(outDir);
  const fs::path bundle = platform::Platform::current().mainBundle->bundlePath();
  const std::string hero = makeHeroPicture(fs::absolute(bundle));
  onMain([] {
    showAppScreen();
    return 0;
  });
  auto& manager = KelvanePopupManager::sharedManager();

  for (const char* layout : {"more_text", "more_image", "text_only", "image_only"}) {
    for (int buttons : {1, 2}) {
      onMain([&] {
        auto payload = card(layout, buttons, hero);
        if (buttons == 1) payload["appearance"]["popup_size"] = "medium";  // the app shows around it
        manager.presentPushCardForRemoteNotificationPayload(payload);
        return 0;
      });
      waitFor([&] {
        auto c = manager.currentPopupViewController();
        return c && !c->isBeingPresented() && !c->imageView()->activityIndicatorView()->isAnimating();
      });
      shoot(outDir / ("card-" + std::string(layout) + "-" + std::to_string(buttons) + "-button" +
                      (buttons > 1 ? "s" : "") + ".png"));
      // Close it with the cross, as a person would.
      onMain([&] {
        auto cross = manager.currentPopupViewController()->dismissButton();
        auto window = platform::Platform::current().windows->keyWindow();
        return ui::tapScreen(cross->convertPointToView({8, 8}, window.get()));
      });
      waitFor(nothingPresented);
    }
  }

  // A dialog: the same message as a system alert with its two buttons.
  auto dialog = card("more_text", 2, hero);
  dialog["appearance"]["popup_size"] = "dialog";
  onMain([&] {
    manager.presentPushCardForRemoteNotificationPayload(dialog);
    return 0;
  });
  // Alerts show one at a time: one the app showed before (a push's) is answered first.
  // On the main thread.
  auto tapButton = [](const std::shared_ptr<ui::AlertController>& shown, std::size_t index) {
    auto button = shown->buttonForAction(index);
    if (!button) return false;
    auto window = platform::Platform::current().windows->keyWindow();
    return ui::tapScreen(button->convertPointToView(button->bounds().center(), window.get()));
  };
  std::shared_ptr<ui::AlertController> alert;
  waitFor([&] {
    alert = std::dynamic_pointer_cast<ui::AlertController>(screenRoot()->presentedViewController());
    if (!alert || alert->isBeingPresented()) return false;
    if (alert->alertTitle() == dialog.value("content_title", "")) return true;
    tapButton(alert, 0);
    return false;
  });
  shoot(outDir / "dialog.png");
  if (alert) {
    onMain([&] { return tapButton(alert, 1); });
    waitFor(nothingPresented);
  }

  // The picture popup, with a real picture the system ships when there is one.
  std::string picture = hero;
  for (const char* candidate : {"/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png",
                                "/usr/share/doc/nodejs/full-white-stripe.jpg"})
    if (fs::exists(candidate)) {
      // Shipped with the app: copied into its bundle.
      std::error_code ec;
      const fs::path copy = fs::absolute(bundle) / fs::path(candidate).filename();
      if (!fs::copy_file(candidate, copy, fs::copy_options::overwrite_existing, ec)) continue;
      picture = "file://" + copy.string();
      break;
    }
  auto popup = onMain([&] {
    auto p = KLPopupViewController::initWithURL(picture);
    screenRoot()->presentViewController(p, true);
    return p;
  });
  waitFor([&] { return !popup->activityIndicatorView()->isAnimating() && !popup->isBeingPresented(); });
  std::this_thread::sleep_for(300ms);  // the zoom-in
  shoot(outDir / "image-popup.png");
  onMain([] { return ui::tapScreen({12, 12}); });  // outside the picture
  waitFor(nothingPresented);
  std::cout << "  popups drawn into " << fs::absolute(outDir).string() << std::endl;
}
