// The URL reader and the window system: fakes and Linux defaults honour the same contracts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <thread>

#include "kelvane/platform/LinuxPlatform.h"
#include "kelvane/sys/ui/AlertController.h"
#include "kelvane/sys/ui/ViewController.h"
#include "kelvane/sys/ui/Window.h"
#include "support/Fakes.h"
#include "support/UiFakes.h"
#include "support/CaseName.h"

using namespace kelvane;
using namespace kelvane::platform;
namespace fs = std::filesystem;

namespace {

// Where a loader finds content: `place` makes a URL that serves the bytes.
struct LoaderCase {
  // Label for the case; PrintTo prints it, so it appears in test names and failure messages.
  const char* name;
  // Builds a fresh loader for each test, so no state carries over from one case to the next.
  std::function<std::shared_ptr<UrlLoader>()> make;
  // Makes the bytes readable under `name` and returns the URL that reaches them. `dir` is the
  // test's own temporary directory, and only cases that need real files use it.
  std::function<std::string(UrlLoader&, const fs::path& dir, const std::string& name, const Bytes&)> place;
};
// gtest calls this to print a parameter; without it the struct would be printed as raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class UrlLoaderContract : public ::testing::TestWithParam<LoaderCase> {
 protected:
  // Each test gets a new, empty directory, so files placed by one case never show up in another.
  void SetUp() override {
    // mkdtemp rewrites the trailing six X characters in place, so it needs the writable buffer of
    // `tmpl` rather than a temporary string.
    std::string tmpl = (fs::temp_directory_path() / "kelvane-loader-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  // Removes the directory together with every file that `place` wrote into it.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

// Content of 5000 bytes is read with no cap, with a cap equal to its size, and with a cap one byte
// too small. The cap is an upper bound on accepted length: too much content yields nullopt, never
// a cut-off prefix.
TEST_P(UrlLoaderContract, ReadsWhatIsThereAndNothingElseOrBeyondTheCap) {
  auto loader = GetParam().make();
  Bytes content(5000);
  // The byte pattern i*7 wraps modulo 256 (i = 37 gives 259, stored as 3), so a shifted, repeated
  // or partial read compares unequal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  std::string url = GetParam().place(*loader, dir, "picture.png", content);
  EXPECT_EQ(loader->contentsOfURL(url), content);
  // A cap equal to the content size admits the content, so the bound is inclusive.
  EXPECT_EQ(loader->contentsOfURL(url, 5000), content);
  EXPECT_EQ(loader->contentsOfURL(url, 4999), std::nullopt);
  std::string empty = GetParam().place(*loader, dir, "empty.bin", {});
  // Empty content reads as an empty Bytes, not nullopt; nullopt is kept for content that is absent
  // or refused.
  EXPECT_EQ(loader->contentsOfURL(empty), Bytes{});
  EXPECT_EQ(loader->contentsOfURL(url + ".missing"), std::nullopt);
}

// Runs the same contract against the in-memory fake and against the curl loader reading real files
// through file URLs.
INSTANTIATE_TEST_SUITE_P(
    Loaders, UrlLoaderContract,
    ::testing::Values(
        LoaderCase{"Fake", [] { return std::make_shared<test::FakeUrlLoader>(); },
                   [](UrlLoader& l, const fs::path&, const std::string& name, const Bytes& b) {
                     // The fake never reaches a network; the URL is only the key under which serve
                     // stores the bytes.
                     std::string url = "https://images.example.com/" + name;
                     // The downcast holds because `make` for this case builds a FakeUrlLoader.
                     static_cast<test::FakeUrlLoader&>(l).serve(url, b);
                     return url;
                   }},
        LoaderCase{"LinuxFileUrl", [] { return makeCurlUrlLoader(nullptr); },
                   [](UrlLoader&, const fs::path& dir, const std::string& name, const Bytes& b) {
                     // The temporary stream is flushed and closed at the end of this statement,
                     // before the returned URL is read.
                     std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                      static_cast<std::streamsize>(b.size()));
                     return "file://" + (dir / name).string();
                   }}),
    kelvane::test::CaseName());

// A loopback HTTP server answers with content, with a 404, with a redirect to a file URL, and not
// at all. The loader must return only the first and must give up on the silent route within its
// time limits.
TEST(CurlUrlLoader, ReadsHttpWithinItsTimeAndNeverStraysToOtherSchemes) {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  server.Get("/picture", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3000, 'x'), "image/png");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  // Blocks until `done` is set at the end of the test; wait releases the mutex while it sleeps.
  server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // Answers nothing until the test is over.
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return done; });
    res.set_content("late", "text/plain");
  });
  // Binding to any free port lets parallel test runs share the machine without colliding.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop is called, so it runs on its own thread.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto loader = makeCurlUrlLoader(nullptr, UrlLoaderTimeouts{std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(400)});
  EXPECT_EQ(loader->contentsOfURL(base + "/picture"), Bytes(3000, 'x'));
  // The 3000-byte body exceeds the cap of 100, so the whole read is refused.
  EXPECT_EQ(loader->contentsOfURL(base + "/picture", 100), std::nullopt);
  EXPECT_EQ(loader->contentsOfURL(base + "/missing"), std::nullopt);
  // The redirect points at a file URL; the loader must not follow it into another scheme.
  EXPECT_EQ(loader->contentsOfURL(base + "/to-file"), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader->contentsOfURL(base + "/silent"), std::nullopt);
  // The silent server never answers, so only the loader's own limits can end this read; five
  // seconds leaves wide room above them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // read reports the HTTP status of a failed answer in errorStatus.
  EXPECT_EQ(loader->read(base + "/missing", 1000, nullptr).errorStatus, 404);
  // Stays 0 even though the 3000-byte body exceeds the cap of 1000, so an oversize body is not
  // reported as an HTTP status.
  EXPECT_EQ(loader->read(base + "/picture", 1000, nullptr).errorStatus, 0);
  // A read called off ends long before its time limit.
  auto patient = makeCurlUrlLoader(nullptr, UrlLoaderTimeouts{std::chrono::milliseconds(1000),
                                                              std::chrono::milliseconds(20000)});
  // Set from another thread after 200 ms; the callback given to read returns it, so the read can
  // see that it was called off.
  std::atomic<bool> callOff{false};
  std::thread caller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    callOff = true;
  });
  start = std::chrono::steady_clock::now();
  // The patient loader's 20000 ms limit is far beyond the five-second bound checked next, so
  // ending in time depends on the callback alone.
  EXPECT_EQ(patient->read(base + "/silent", 1000, [&] { return callOff.load(); }).content, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Joined only after the read, so the flag is set while the read is still waiting.
  caller.join();
  // Every scheme here besides http, as well as an empty string and plain text, must yield nullopt,
  // with no request made.
  for (const char* url : {"ftp://127.0.0.1/x", "dict://127.0.0.1/x", "gopher://127.0.0.1/", "javascript:alert(1)",
                          "data:image/png;base64,AAAA", "", "not a url"})
    EXPECT_EQ(loader->contentsOfURL(url), std::nullopt) << url;

  {
    // `done` is changed under the mutex so that a handler between its check and its wait cannot
    // miss the notification.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  // The handlers still blocked on /silent are released before stop, so the serving thread can
  // finish and join returns.
  released.notify_all();
  server.stop();
  serving.join();
}

// A file URL naming a FIFO would block the read beyond any time limit: only regular files are read.
TEST(CurlUrlLoader, AFileUrlReadsOnlyARegularFile) {
  // A FIFO in a fresh temporary directory, named like a picture, is read through a file URL.
  std::string tmpl = (fs::temp_directory_path() / "kelvane-fifo-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path pipe = dir / "picture.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto loader = makeCurlUrlLoader(nullptr);
  // The read runs on its own thread, so a read that blocks on the FIFO cannot stall the test.
  auto pending = std::async(std::launch::async, [&] { return loader->contentsOfURL("file://" + pipe.string()); });
  const bool ended = pending.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Opening the FIFO for writing and closing it gives a blocked reader end-of-file. Without this,
  // get() and the destructor of a future from std::async would wait forever.
  if (!ended) ::close(::open(pipe.c_str(), O_WRONLY));  // lets the blocked read end
  EXPECT_TRUE(ended);
  // A FIFO yields nullopt, not the empty content a read that hit end-of-file would give.
  EXPECT_EQ(pending.get(), std::nullopt);
  fs::remove_all(dir);
}

TEST(WindowSystemContract, TheKeyWindowIsAmongTheWindowsAndTheDefaultHasAScreenSizedOne) {
  // The fake starts with no windows and no key window; setWindows supplies both the list and the
  // key.
  test::FakeWindowSystem fake;
  EXPECT_EQ(fake.keyWindow(), nullptr);
  EXPECT_TRUE(fake.windows().empty());
  auto w = std::make_shared<Window>(ui::Rect{0, 0, 10, 10});
  fake.setWindows({w}, w);
  EXPECT_EQ(fake.keyWindow(), w);

  // The Linux default: one normal-level window of the screen's size with a root screen.
  auto linux = makeLinuxPlatform({});
  ASSERT_TRUE(Platform::install(linux));  // its window reads the platform's main thread
  auto key = linux.windows->keyWindow();
  ASSERT_TRUE(key);
  // Exactly one window, and it is the key window.
  EXPECT_EQ(linux.windows->windows(), std::vector<std::shared_ptr<Window>>{key});
  EXPECT_EQ(linux.windows->keyWindow(), key);  // the same window every time
  auto screen = linux.device->screenBounds();
  // The frame starts at the origin and takes its size from the device's screen bounds.
  EXPECT_EQ(key->frame(), (ui::Rect{0, 0, screen.width, screen.height}));
  EXPECT_EQ(key->windowLevel(), Window::kLevelNormal);
  ASSERT_TRUE(key->rootViewController());
  // The root controller's view sits directly in the window, not inside some intermediate view.
  EXPECT_EQ(key->rootViewController()->view()->superview(), key);
  // The host may set its own root.
  auto mine = std::make_shared<ViewController>();
  key->setRootViewController(mine);
  // The window system keeps returning the same window object, so a root set on it is visible
  // through keyWindow.
  EXPECT_EQ(linux.windows->keyWindow()->rootViewController(), mine);
}

// A burst of alerts (a chain of trigger messages fires thousands) shows one at a time, in its
// order, rather than a screen per alert stacked over the window.
TEST(LinuxAlerts, ABurstShowsOneAlertAtATimeInItsOrder) {
  // The platform is built by hand: a system clock, then a loop executor adopted as the main
  // thread, with the remaining Linux defaults filled in afterwards.
  Platform p;
  p.clock = makeSystemClock();
  auto main = std::make_shared<LoopExecutor>(p.clock);
  // Makes the test's thread the loop's own thread, so the runFor calls below run the queued
  // main-thread work here.
  main->adoptCurrentThread();
  p.mainThread = main;
  fillLinuxDefaults(p, {});
  ASSERT_TRUE(Platform::install(p));
  std::vector<int> pressed;
  for (int i = 0; i < 3; ++i)
    p.alerts->show({"Alert " + std::to_string(i), "", {"OK"}}, [&pressed, i](std::size_t) { pressed.push_back(i); });
  auto root = p.windows->keyWindow()->rootViewController();
  for (int i = 0; i < 3; ++i) {
    // Running the main loop for 400 ms lets the present animation and any queued work finish
    // before the check.
    main->runFor(std::chrono::milliseconds(400));
    // dynamic_pointer_cast yields null when nothing is presented or when the presented controller
    // is not an alert.
    auto shown = std::dynamic_pointer_cast<ui::AlertController>(root->presentedViewController());
    ASSERT_TRUE(shown) << "alert " << i << " is not shown";
    EXPECT_EQ(shown->alertTitle(), "Alert " + std::to_string(i));
    // An alert presenting another controller would mean the next alert was stacked over it instead
    // of waiting its turn.
    EXPECT_FALSE(shown->presentedViewController()) << "alerts stacked over each other";
    // Tapping the only button runs that alert's callback and dismisses it, which lets the next
    // queued alert show.
    shown->buttonForAction(0)->sendActionsForControlEvents(ui::kControlEventTouchUpInside);
  }
  main->runFor(std::chrono::milliseconds(400));
  EXPECT_FALSE(root->presentedViewController());
  // The callbacks ran once each, in the order in which the alerts were shown.
  EXPECT_EQ(pressed, (std::vector<int>{0, 1, 2}));
}

TEST(LinuxUrlOpener, NeverOpensScriptsLocalFilesOrDataEvenWhenRegistered) {
  LinuxPlatformOptions options;
  // Registers javascript (in mixed case), file and data alongside an app scheme, to show that
  // registration does not unlock them.
  options.urlSchemes = {"myapp", "JavaScript", "file", "data"};
  auto urls = makeLinuxPlatform(options).urls;
  EXPECT_TRUE(urls->canOpenURL("myapp://offer/7"));
  // FILE in upper case is refused as well, so the check ignores the case of the scheme.
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>", "FILE:///etc/passwd"})
    EXPECT_FALSE(urls->canOpenURL(url)) << url;
  // openURL refuses what canOpenURL refuses.
  EXPECT_FALSE(urls->openURL("javascript:alert(1)"));
}
