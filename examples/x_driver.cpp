// A person's eyes and hands on the demo's X display: screenshots read back from the X server,
// pointer moves and clicks through XTest. Coordinates are the window's points (times SCALE).
//
//   x_driver wait <title>                 waits (20 s) until the window is mapped
//   x_driver shot <title> <file.png>      writes the window's area of the screen
//   x_driver pixel <title> <x> <y>        prints the colour there as RRGGBB
//   x_driver wait-colour <title> <x> <y> <RRGGBB>   waits (20 s) until it shows there
//   x_driver click <title> <x> <y>        a left click there
//   x_driver activate <title>             the window loses the focus and gets it back
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/XServer.h"

using kelvane::test::XClient;
using kelvane::test::XPixels;

namespace {

struct Target {
  XClient* x;
  unsigned long window = 0;
  int wx = 0, wy = 0, w = 0, h = 0;
  double scale = 1;
  bool find(const std::string& title) {
    window = x->findWindow(title);
    return window && x->geometry(window, &wx, &wy, &w, &h);
  }
  int sx(double px) const { return wx + static_cast<int>(px * scale); }
  int sy(double py) const { return wy + static_cast<int>(py * scale); }
};

bool waitUntil(const std::function<bool()>& done) {
  return kelvane::test::spinUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, done,
                                  std::chrono::seconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_driver <wait|shot|pixel|wait-colour|click|activate> <title> ...\n");
    return 2;
  }
  const std::string command = argv[1], title = argv[2];
  auto x = XClient::open();
  if (!x) {
    std::fprintf(stderr, "x_driver: no X display with XTest\n");
    return 1;
  }
  Target t{x.get()};
  if (const char* s = std::getenv("SCALE")) t.scale = std::atof(s) > 0 ? std::atof(s) : 1;
  if (!waitUntil([&] { return t.find(title); })) {
    std::fprintf(stderr, "x_driver: no window \"%s\"\n", title.c_str());
    return 1;
  }
  auto colourAt = [&](double px, double py) {
    const XPixels shot = x->screenshot();
    const int cx = t.sx(px), cy = t.sy(py);
    return (cx >= 0 && cy >= 0 && cx < shot.width && cy < shot.height) ? shot.at(cx, cy) : 0u;
  };
  if (command == "wait") return 0;
  if (command == "shot" && argc == 4) {
    const XPixels screen = x->screenshot();
    XPixels out;
    out.width = std::min(t.w, screen.width - t.wx);
    out.height = std::min(t.h, screen.height - t.wy);
    for (int yy = 0; yy < out.height; ++yy)
      for (int xx = 0; xx < out.width; ++xx) out.rgb.push_back(screen.at(t.wx + xx, t.wy + yy));
    return out.writePNG(argv[3]) ? 0 : 1;
  }
  if ((command == "pixel" && argc == 5) || (command == "wait-colour" && argc == 6)) {
    const double px = std::atof(argv[3]), py = std::atof(argv[4]);
    if (command == "pixel") {
      std::printf("%06x\n", colourAt(px, py));
      return 0;
    }
    const auto want = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 16));
    return waitUntil([&] { return kelvane::test::nearColor(colourAt(px, py), want, 8); }) ? 0 : 1;
  }
  if (command == "click" && argc == 5) {
    x->click(t.sx(std::atof(argv[3])), t.sy(std::atof(argv[4])));
    return 0;
  }
  if (command == "activate") {
    x->focus(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x->focus(t.window);
    return 0;
  }
  std::fprintf(stderr, "x_driver: unknown command\n");
  return 2;
}
