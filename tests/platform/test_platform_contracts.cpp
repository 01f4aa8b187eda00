// The fakes and the Linux defaults honour the same contracts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/Archive.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "model/KelvaneTag.h"
#include "platform/Log.h"
#include "store/KelvaneStoreController.h"
#include "support/Fakes.h"
#include "support/CaseName.h"
#include "support/TestEnvironment.h"

using namespace kelvane;
using namespace kelvane::platform;
namespace fs = std::filesystem;

namespace {

// mkdtemp fills the six trailing X in place with a unique suffix and creates the folder with mode
// 0700; the path is read back from tmpl's buffer.
fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-platform-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// One named way to build a SecureStorage in a folder; PrintTo and CaseName put that name into
// output and test names.
struct SecureStorageCase {
  const char* name;
  std::function<std::shared_ptr<SecureStorage>(const fs::path&)> make;
};

void PrintTo(const SecureStorageCase& c, std::ostream* os) { *os << c.name; }

class SecureStorageContract : public ::testing::TestWithParam<SecureStorageCase> {
 protected:
  // Each parameterised run gets a fresh temporary folder, removed in TearDown.
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

const SecureItemQuery kItem{"genp", "udidString", "svc", "ak"};

}  // namespace

// Trace: find and update on a missing item give ItemNotFound; the first add succeeds; a second add
// gives DuplicateItem and keeps {1,2,3}. Updating to empty bytes succeeds, and find then returns
// an empty value rather than ItemNotFound. A second remove gives ItemNotFound.
TEST_P(SecureStorageContract, AddFindUpdateRemove) {
  auto storage = GetParam().make(dir / "keychain");
  Bytes out;
  EXPECT_EQ(storage->find(kItem, &out), SecureStatus::ItemNotFound);
  EXPECT_EQ(storage->update(kItem, {1}), SecureStatus::ItemNotFound);
  EXPECT_EQ(storage->add(kItem, {1, 2, 3}), SecureStatus::Success);
  EXPECT_EQ(storage->add(kItem, {9}), SecureStatus::DuplicateItem);
  ASSERT_EQ(storage->find(kItem, &out), SecureStatus::Success);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  // Another account or service is another item; so is an item with other accessibility.
  auto other = kItem;
  other.account = "uuidString";
  // find is passed a null output here, to test for presence only.
  EXPECT_EQ(storage->find(other, nullptr), SecureStatus::ItemNotFound);

  EXPECT_EQ(storage->update(kItem, {}), SecureStatus::Success);
  ASSERT_EQ(storage->find(kItem, &out), SecureStatus::Success);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(storage->remove(kItem), SecureStatus::Success);
  EXPECT_EQ(storage->remove(kItem), SecureStatus::ItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, SecureStorageContract,
    ::testing::Values(SecureStorageCase{"fake",
                                        [](const fs::path&) { return std::make_shared<test::FakeSecureStorage>(); }},
                      SecureStorageCase{"file", [](const fs::path& d) { return makeFileSecureStorage(d); }}),
    kelvane::test::CaseName());

// Every folder the SDK makes on the way is the owner's only, whatever the umask; so is every file.
static void expectPrivateTree(const fs::path& root, const fs::path& leaf) {
  // Climbs from leaf up to, but not including, root, so leaf must lie under root; each folder must
  // be exactly 0700. Then each regular file anywhere under root must be 0600.
  struct stat st {};
  for (fs::path p = leaf; p != root; p = p.parent_path()) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
  }
}

// Two separate storage objects on one path: the second finds what the first wrote, so items
// persist on disk. The keychain sits under a data folder that does not exist yet, so the storage
// must create it privately.
TEST(FileSecureStorage, ItemsArePrivateFilesThatOutliveTheProcess) {
  auto dir = makeTempDir();
  const fs::path keychain = dir / "data" / "keychain";
  Bytes value(256);
  for (int i = 0; i < 256; ++i) value[i] = static_cast<std::uint8_t>(i);  // every byte value survives
  ASSERT_EQ(makeFileSecureStorage(keychain)->add(kItem, value), SecureStatus::Success);

  Bytes out;
  ASSERT_EQ(makeFileSecureStorage(keychain)->find(kItem, &out), SecureStatus::Success);
  EXPECT_EQ(out, value);
  expectPrivateTree(dir, keychain);
  fs::remove_all(dir);
}

// The same steps run on the fake and the file version: a key set and then removed reads as absent,
// and synchronize returns true. Reopening the file shows popup was written out; the nested path
// checks that missing folders are created 0700.
TEST(UserDefaultsContract, FakeAndFileKeepValuesAndTheFileSurvivesReopen) {
  auto dir = makeTempDir();
  std::vector<std::shared_ptr<UserDefaults>> impls = {std::make_shared<test::FakeUserDefaults>(),
                                                      makeFileUserDefaults(dir / "Preferences.json")};
  for (auto& d : impls) {
    EXPECT_FALSE(d->objectForKey("popup"));
    d->setObject("popup", "{\"id\":1}");
    d->setObject("other", 5);
    d->removeObject("other");
    EXPECT_EQ(d->objectForKey("popup"), Dictionary("{\"id\":1}"));
    EXPECT_FALSE(d->objectForKey("other"));
    EXPECT_TRUE(d->synchronize());
  }
  auto reopened = makeFileUserDefaults(dir / "Preferences.json");
  EXPECT_EQ(reopened->objectForKey("popup"), Dictionary("{\"id\":1}"));

  auto nested = makeFileUserDefaults(dir / "data" / "prefs" / "Preferences.json");
  nested->setObject("popup", 1);
  EXPECT_TRUE(nested->synchronize());
  expectPrivateTree(dir, dir / "data" / "prefs");
  fs::remove_all(dir);
}

// The Linux platform's Documents folder, made by the first store or archive that needs it, and the
// data folder above it are the owner's only, like everything else the SDK writes.
TEST(LinuxFileLocations, TheDocumentsFolderIsTheOwnersOnly) {
  ::umask(022);
  // Under umask 022 new folders would normally be 0755, so this checks that the SDK sets 0700
  // itself.
  auto dir = makeTempDir();
  LinuxPlatformOptions options;
  options.bundleDirectory = dir;
  options.dataDirectory = dir / "app" / "data";
  ASSERT_TRUE(Platform::install(makeLinuxPlatform(options)));
  const fs::path documents = Platform::current().files->documentsDirectory();
  ASSERT_EQ(documents, options.dataDirectory / "Documents");
  // Opening the store and saving an archive create Documents and Documents/Kelvane, which are then
  // checked along with the sqlite file.
  ASSERT_TRUE(KelvaneStoreController::sharedInstance().isAvailable());
  detail::archiveSave(Dictionary("kept"), "probe");
  ASSERT_TRUE(fs::exists(documents / "kelvanesdk.sqlite"));
  expectPrivateTree(dir, documents);
  expectPrivateTree(dir, documents / "Kelvane");
  fs::remove_all(dir);
}

// Text that is not valid JSON reads as empty. After a set and a synchronize, a fresh reader finds
// the new value, so the bad file has been replaced.
TEST(FileUserDefaults, ACorruptFileReadsAsEmptyAndIsReplacedOnFlush) {
  auto dir = makeTempDir();
  std::ofstream(dir / "Preferences.json") << "{not json";
  auto d = makeFileUserDefaults(dir / "Preferences.json");
  EXPECT_FALSE(d->objectForKey("popup"));
  d->setObject("popup", "x");
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(makeFileUserDefaults(dir / "Preferences.json")->objectForKey("popup"), Dictionary("x"));
  fs::remove_all(dir);
}

// infoString reads string keys from Info.plist and gives nullopt for an absent key.
// pathForResource joins name and extension inside the bundle folder and gives nullopt when no such
// file exists.
TEST(DirectoryBundle, ReadsItsInformationAndResources) {
  auto dir = makeTempDir();
  std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                       "<key>CFBundleShortVersionString</key><string>3.1</string></dict></plist>";
  std::ofstream(dir / "KelvaneConfig.plist") << "x";
  auto bundle = makeDirectoryBundle(dir);
  EXPECT_EQ(bundle->infoString("CFBundleShortVersionString"), std::optional<std::string>("3.1"));
  EXPECT_FALSE(bundle->infoString("CFBundleName"));
  EXPECT_EQ(bundle->pathForResource("KelvaneConfig", "plist"), dir / "KelvaneConfig.plist");
  EXPECT_FALSE(bundle->pathForResource("embedded", "mobileprovision"));
  fs::remove_all(dir);
}

TEST(LinuxDeviceInfo, LanguagesComeFromTheLocaleEnvironment) {
  ::setenv("LANGUAGE", "", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "", 1);
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // LANGUAGE, LC_ALL and LC_MESSAGES are emptied so LANG decides; zh_CN.UTF-8 becomes zh-CN. These
  // variables stay changed for later tests in the process.
  auto info = makeLinuxDeviceInfo();
  ASSERT_FALSE(info->preferredLanguages().empty());
  EXPECT_EQ(info->preferredLanguages().front(), "zh-CN");
  EXPECT_FALSE(info->machine().empty());
  EXPECT_FALSE(info->localTimeZoneName().empty());
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesWhileBeingCalled) {
  auto center = makeNotificationCenter();
  int calls = 0;
  NotificationCenter::Token token = 0;
  // token is captured by reference, so the callback reads the value assigned after addObserver
  // returns. The first post calls it and removes it, the second finds no observer, and "other" has
  // none.
  token = center->addObserver("kInboxUpdated", [&](const std::string&, const Dictionary&) {
    ++calls;
    center->removeObserver(token);
  });
  center->post("kInboxUpdated");
  center->post("kInboxUpdated");
  center->post("other");
  EXPECT_EQ(calls, 1);
}

// Accepted: http and https in any case, and the registered myapp. Refused: other schemes, no
// scheme, a leading space, a missing //, a space in the host, and an empty host. openURL returns
// false for a refused URL as well.
TEST(LinuxUrlOpener, OpensOnlyWebAndRegisteredSchemes) {
  LinuxPlatformOptions options;
  options.urlSchemes = {"myapp"};
  options.bundleDirectory = fs::temp_directory_path();
  options.dataDirectory = fs::temp_directory_path() / "kelvane-unused";
  auto urls = makeLinuxPlatform(options).urls;
  for (const char* ok : {"https://example.com/a", "HTTP://example.com", "myapp://inbox/3"})
    EXPECT_TRUE(urls->canOpenURL(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "otherapp://x", "no-scheme", ":empty",
                         " https://example.com", "https:example.com", "https://exa mple.com", "https://"})
    EXPECT_FALSE(urls->canOpenURL(no)) << no;
  EXPECT_FALSE(urls->openURL("file:///etc/passwd"));
}

TEST(LinuxUrlOpener, LeavesNoZombieBehind) {
  // A stand-in xdg-open that records its argument, so no browser starts.
  fs::path dir = makeTempDir();
  // A script named xdg-open writes its first argument to opened. The folder goes first on PATH, so
  // the opener finds this script, and PATH is restored right after.
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\necho \"$1\" > \"" << (dir / "opened").string() << "\"\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  LinuxPlatformOptions options;
  options.urlSchemes = {"myapp"};
  options.bundleDirectory = dir;
  options.dataDirectory = dir / "data";
  EXPECT_TRUE(makeLinuxPlatform(options).urls->openURL("myapp://inbox/3"));
  ::setenv("PATH", oldPath.c_str(), 1);
  // Every child the opener made has been reaped: none is left to collect, now or later.
  for (int i = 0; i < 200 && !fs::exists(dir / "opened"); ++i) ::usleep(10'000);
  int status = 0;
  // The wait above polls up to 200 × 10ms for the script's output. With WNOHANG, waitpid gives 0
  // while a child is still running and -1 when none is left; a positive pid would mean an unreaped
  // child.
  EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
  EXPECT_TRUE(fs::exists(dir / "opened"));
  fs::remove_all(dir);
}

namespace {

// One local-notification service under test, with the means to let time pass for it.
struct LocalNotificationRig {
  // The service uses this clock too, so the test moves its time only by advance; settle and
  // shownBodies let one contract test drive either implementation.
  std::shared_ptr<kelvane::test::FakeClock> clock = std::make_shared<kelvane::test::FakeClock>();
  std::shared_ptr<LocalNotifications> service;
  std::function<void()> settle;  // deliver what is due now
  std::function<std::vector<std::string>()> shownBodies;
};

LocalNotificationRig fakeRig() {
  LocalNotificationRig rig;
  auto fake = std::make_shared<kelvane::test::FakeLocalNotifications>(rig.clock);
  rig.service = fake;
  // For the fake, settle fires whatever is due, and shownBodies reads the bodies of what it has
  // shown.
  rig.settle = [fake] { fake->fireDue(); };
  rig.shownBodies = [fake] {
    std::vector<std::string> out;
    for (auto& n : fake->shown()) out.push_back(n.alertBody);
    return out;
  };
  return rig;
}

LocalNotificationRig linuxRig() {
  LocalNotificationRig rig;
  // The Linux service schedules onto a loop on the shared fake clock, adopted for this thread.
  // settle runs the ready tasks, and the callback collects shown bodies in a shared vector.
  auto loop = std::make_shared<LoopExecutor>(rig.clock);
  loop->adoptCurrentThread();
  auto shown = std::make_shared<std::vector<std::string>>();
  auto console = std::make_shared<kelvane::test::RecordingConsole>();
  rig.service = makeLocalNotifications(rig.clock, loop, console,
                                       [shown](const LocalNotification& n) { shown->push_back(n.alertBody); });
  rig.settle = [loop] { loop->runReady(); };
  rig.shownBodies = [shown] { return *shown; };
  return rig;
}

}  // namespace

// Trace: the present-now notification and the -5s one show at the first settle, in that order. The
// 30s one stays scheduled until the clock moves 30s. The 10s one is cancelled before its time, so
// the shown count stays at 3.
TEST(LocalNotificationsContract, ShowNowOrAtTheirDateAndCancelWhatIsPending) {
  for (auto [name, make] : {std::pair{"fake", &fakeRig}, std::pair{"linux", &linuxRig}}) {
    SCOPED_TRACE(name);
    auto rig = make();
    auto at = [&](int seconds) {
      LocalNotification n;
      n.alertBody = "in " + std::to_string(seconds);
      // fireDate is relative to the rig clock's now, so negative seconds give a past date.
      n.fireDate = rig.clock->now() + std::chrono::seconds(seconds);
      return n;
    };
    LocalNotification now;
    now.alertBody = "now";
    now.soundName = kLocalNotificationDefaultSoundName;
    now.userInfo = {{"id", "7"}};
    rig.service->presentLocalNotificationNow(now);
    rig.service->scheduleLocalNotification(at(-5));  // a past date shows at once
    rig.service->scheduleLocalNotification(at(30));
    rig.settle();
    EXPECT_EQ(rig.shownBodies(), (std::vector<std::string>{"now", "in -5"}));
    ASSERT_EQ(rig.service->scheduledLocalNotifications().size(), 1u);
    EXPECT_EQ(rig.service->scheduledLocalNotifications()[0].alertBody, "in 30");

    rig.clock->advance(std::chrono::seconds(30));
    rig.settle();
    EXPECT_EQ(rig.shownBodies().back(), "in 30");
    EXPECT_TRUE(rig.service->scheduledLocalNotifications().empty());

    rig.service->scheduleLocalNotification(at(10));
    rig.service->cancelAllLocalNotifications();
    rig.clock->advance(std::chrono::seconds(10));
    rig.settle();
    EXPECT_EQ(rig.shownBodies().size(), 3u);
  }
}

// Lines up to kMaxLogLineBytes come back unchanged. Longer ones are cut to between half and all of
// the limit, with a marker and the original size as "(N bytes)". kept is where the marker starts:
// the text before it must match the input, it must be a whole number of characters, and capping
// again changes nothing.
TEST(LogLines, ALongLineIsCutAtACharacterWithItsLength) {
  struct Case {
    const char* name;
    std::string line;
    bool whole;
    std::size_t characterBytes = 1;
  };
  std::string euros;
  while (euros.size() < 2 * kMaxLogLineBytes) euros += "\xE2\x82\xAC";
  const Case cases[] = {
      {"short", "Tag name refused: abc", true},
      {"exactly the limit", std::string(kMaxLogLineBytes, 'a'), true},
      {"one byte over", std::string(kMaxLogLineBytes + 1, 'a'), false},
      {"a megabyte", std::string(1 << 20, 'x'), false},
      {"three-byte characters", euros, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = cappedLogLine(c.line);
    if (c.whole) {
      EXPECT_EQ(out, c.line);
      continue;
    }
    EXPECT_LE(out.size(), kMaxLogLineBytes);
    EXPECT_GT(out.size(), kMaxLogLineBytes / 2);
    EXPECT_NE(out.find("(" + std::to_string(c.line.size()) + " bytes)"), std::string::npos);
    const std::size_t kept = out.find("\xE2\x80\xA6 (");
    EXPECT_EQ(out.compare(0, kept, c.line, 0, kept), 0);
    EXPECT_EQ(kept % c.characterBytes, 0u);  // no character is split
    EXPECT_EQ(cappedLogLine(out), out);  // capping twice changes nothing
  }
}

TEST(LogLines, TheSdkLogsAHugeMessageIdCapped) {
  test::TestEnvironment env;
  env.install();
  // The 1 MiB id is refused as a tag name; each line the console recorded, the refusal included,
  // must stay within the limit.
  const std::string id(1 << 20, '#');  // not a valid tag name: the refusal is logged
  EXPECT_FALSE(KelvaneTag::messageTag("delivery", id));
  ASSERT_TRUE(env.console->contains("Can't report delivery"));
  for (const auto& line : env.console->lines()) EXPECT_LE(line.size(), kMaxLogLineBytes);
}
