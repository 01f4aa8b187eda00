/*
 * Launches a private Xvfb child that reports the display it picked through a pipe, and gives tests
 * an Xlib connection of their own to read pixels back and inject pointer and key input through
 * XTest. start() sets DISPLAY, and XClient::open() connects to whatever DISPLAY holds, so the
 * server must be started first. Each input call flushes or syncs its own connection so the request
 * is on its way when it returns; spinUntil then turns the toolkit's loop until the effect shows.
 * Pixels travel as 0xRRGGBB words, which screenshot() fills, nearColor() compares and writePNG()
 * saves.
 */
#include "support/XServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// The process environment, handed unchanged to execve so Xvfb inherits it.
extern char** environ;

namespace kelvane::test {

namespace {

// The executable's full path on PATH, empty when there is none.
std::string onPath(const char* name) {
  const char* path = std::getenv("PATH");
  // With PATH unset, a two-entry default list is searched instead.
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The loop runs while start <= size so an empty last entry is still tried: "/a:" gives
  // "/a/Xvfb", then "/Xvfb".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The header stores the connection as void*, so each method converts it back here.
Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

std::unique_ptr<XServer> XServer::start(std::string* whyNot, int width, int height) {
  const std::string xvfb = onPath("Xvfb");
  if (xvfb.empty()) {
    if (whyNot) *whyNot = "Xvfb is not installed (Debian package xvfb; ./run installs it)";
    return nullptr;
  }
  int fds[2];
  // Close-on-exec on both ends keeps the pipe out of the exec'd program except where the child
  // clears it on descriptor 3.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (whyNot) *whyNot = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The server writes the display number it took to the pipe once it is ready for clients. It
  // ends with this process even when a test crashes (no server left behind), and it keeps away
  // from the test's output (a runner waiting for that output to close would wait for it).
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // WIDTHxHEIGHTxDEPTH, e.g. "1280x1024x24" with the defaults; the 24-bit depth is what the
  // 0xffffff masks below rely on.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd 3 makes Xvfb choose a free display and write its number to descriptor 3, the pipe's
  // write end in the child; -noreset keeps it from resetting when the last client leaves, and
  // +extension XTEST enables the input XClient needs.
  std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                "+extension", "XTEST"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent is already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers a parent dying after prctl; if it died between fork and here,
    // the child's parent differs and it quits instead.
    if (::getppid() != parent) ::_exit(127);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    if (fds[1] == 3)
      ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    else
      ::dup2(fds[1], 3);
    ::execve(xvfb.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // Saved at once because the close() calls below may overwrite errno before a fork failure is
  // reported.
  const int forkError = errno;
  // The parent drops /dev/null and its copy of the write end, so the read loop below gets
  // end-of-file if Xvfb exits without writing instead of blocking.
  if (devnull >= 0) ::close(devnull);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    if (whyNot) *whyNot = std::string("Xvfb did not start: ") + std::strerror(forkError);
    return nullptr;
  }
  // Reads byte by byte up to the newline: "99\n" yields "99" and display ":99".
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // No number means Xvfb ended or closed the pipe first; it is signalled and reaped so no zombie
  // remains.
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (whyNot) *whyNot = "Xvfb exited without a display";
    return nullptr;
  }
  std::unique_ptr<XServer> server(new XServer());
  server->pid_ = pid;
  server->display_ = ":" + number;
  ::setenv("DISPLAY", server->display_.c_str(), 1);
  return server;
}

XServer::~XServer() {
  // pid_ is set only after a successful start; waitpid makes the destructor return once Xvfb has
  // exited.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool XPixels::writePNG(const std::filesystem::path& path) const {
  if (width <= 0 || height <= 0) return false;
  // Three bytes per pixel in R, G, B order, as PNG_FORMAT_RGB expects: 0x336699 becomes 0x33,
  // 0x66, 0x99.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    bytes[i * 3] = static_cast<unsigned char>(rgb[i] >> 16);
    bytes[i * 3 + 1] = static_cast<unsigned char>(rgb[i] >> 8);
    bytes[i * 3 + 2] = static_cast<unsigned char>(rgb[i]);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // Row stride 0 lets libpng derive it from width and format, width * 3 bytes here.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// Each of the three channels is compared separately: 0x102030 against 0x162030 differs by 6 in red
// and passes the default tolerance, a difference of 7 fails.
bool nearColor(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    const int ca = static_cast<int>((a >> shift) & 0xff), cb = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

std::unique_ptr<XClient> XClient::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int event, error, major, minor;
  // A server without XTest is refused and its connection closed, since the input methods depend on
  // it.
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return nullptr;
  }
  std::unique_ptr<XClient> client(new XClient());
  client->display_ = d;
  return client;
}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

XPixels XClient::screenshot() {
  Display* d = dpy(display_);
  // Syncs first so earlier requests on this connection, such as moves and maps, are applied before
  // the image is taken.
  XSync(d, False);
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attributes;
  XGetWindowAttributes(d, root, &attributes);
  XPixels out;
  // The whole root window in one request; masking with 0xffffff leaves the 0xRRGGBB value of the
  // 24-bit screen.
  XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  // On failure width and height stay 0, which writePNG refuses.
  if (!image) return out;
  out.width = attributes.width;
  out.height = attributes.height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(x)] =
          static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return out;
}

std::uint32_t XClient::pixel(int x, int y) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // A failed read returns 0, the same value as black.
  if (!image) return 0;
  const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return value;
}

unsigned long XClient::findWindow(const std::string& title) {
  Display* d = dpy(display_);
  XSync(d, False);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned count = 0;
  // root is reused as the out-parameter for the tree's root; children come bottom to top in
  // stacking order.
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
  unsigned long found = 0;
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  // Walks from the last child to the first, so the topmost match wins, and stops at the first one.
  for (unsigned i = count; i-- > 0 && !found;) {
    XWindowAttributes a;
    // Unviewable windows are skipped, so a window unmapped with setMapped(false) is not found.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    // _NET_WM_NAME is tried first as UTF8_STRING; WM_NAME through XFetchName is only read when
    // that did not match.
    if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &value) ==
            Success &&
        value) {
      if (title == reinterpret_cast<char*>(value)) found = children[i];
      XFree(value);
    }
    char* name = nullptr;
    if (!found && XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool XClient::geometry(unsigned long window, int* x, int* y, int* width, int* height) {
  Display* d = dpy(display_);
  XWindowAttributes a;
  if (!window || !XGetWindowAttributes(d, window, &a)) return false;
  Window child;
  int rx = 0, ry = 0;
  // The window's own origin (0, 0) translated to root coordinates gives its position on the
  // screen.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
  *x = rx;
  *y = ry;
  *width = a.width;
  *height = a.height;
  return true;
}

void XClient::focus(unsigned long window) {
  Display* d = dpy(display_);
  // Window 0 gives focus to None, so no window holds it; XSync waits until the server has applied
  // the change.
  XSetInputFocus(d, window ? window : None, RevertToNone, CurrentTime);
  XSync(d, False);
}

void XClient::setMapped(unsigned long window, bool mapped) {
  Display* d = dpy(display_);
  if (mapped)
    XMapWindow(d, window);
  else
    XUnmapWindow(d, window);
  XSync(d, False);
}

void XClient::moveWindow(unsigned long window, int x, int y) {
  Display* d = dpy(display_);
  XMoveWindow(d, window, x, y);
  XSync(d, False);
}

void XClient::moveTo(int x, int y) {
  Display* d = dpy(display_);
  // Screen -1 means the pointer's current screen.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void XClient::click(int x, int y, unsigned button) {
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  // The release goes 20 ms after the press, so the two events carry different times.
  XTestFakeButtonEvent(d, button, False, 20);
  XFlush(d);
}

void XClient::drag(int x0, int y0, int x1, int y1) {
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x0, y0, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  // Eight motions 15 ms apart: from (0, 0) to (80, 40) the pointer passes (10, 5), (20, 10) … (80,
  // 40) before the release.
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i)
    XTestFakeMotionEvent(d, -1, x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps, 15);
  XTestFakeButtonEvent(d, 1, False, 15);
  XFlush(d);
}

void XClient::key(unsigned long keysym) {
  Display* d = dpy(display_);
  // The keycode the keysym has in the server's current keyboard map.
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, 20);
  XFlush(d);
}

// done is checked before each step; at the deadline it is checked once more, so a result from the
// last step still counts, while a step that blocks delays the deadline check.
bool spinUntil(const std::function<void()>& step, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    step();
  }
  return true;
}

}  // namespace kelvane::test
