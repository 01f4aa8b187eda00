// URLs opened by the desktop: GIO asks the desktop's handler of the URL's scheme (inside a
// Flatpak sandbox GIO goes through the OpenURI portal). What may be opened stays the xdg-open
// opener's decision, and xdg-open is used when GIO cannot open the URL.

#include "linux/DesktopServices.h"
#include "platform/Log.h"

namespace kelvane::platform::desktop {

namespace {

class DesktopUrlOpener final : public UrlOpener {
 public:
  DesktopUrlOpener(std::shared_ptr<DesktopBus> bus, std::shared_ptr<UrlOpener> fallback)
      : bus_(std::move(bus)), fallback_(std::move(fallback)) {}

  bool canOpenURL(const std::string& url) const override { return fallback_->canOpenURL(url); }

  /// Hands the URL on and returns at once: the handler starts on the bus thread.
  bool openURL(const std::string& url) override {
    if (!canOpenURL(url)) return false;
    auto fallback = fallback_;
    auto logged = logged_;
    bus_->invoke([url, fallback, logged] {
      GError* raw = nullptr;
      const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
      GErrorPtr error(raw);
      if (opened) return;
      logOnce(*logged, std::string("URLs: the desktop has no handler (") + (error ? error->message : "unknown") +
                           "); using xdg-open");
      fallback->openURL(url);
    });
    return true;
  }

 private:
  std::shared_ptr<DesktopBus> bus_;
  std::shared_ptr<UrlOpener> fallback_;
  std::shared_ptr<std::atomic<bool>> logged_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<UrlOpener> makeDesktopUrlOpener(std::shared_ptr<DesktopBus> bus, std::shared_ptr<UrlOpener> fallback) {
  return std::make_shared<DesktopUrlOpener>(std::move(bus), std::move(fallback));
}

}  // namespace kelvane::platform::desktop
