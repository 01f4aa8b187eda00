#include "core/Archive.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/FileUtil.h"
#include "core/Plist.h"
#include "core/TextRules.h"
#include "platform/PlatformInternal.h"

namespace kelvane::detail {

namespace fs = std::filesystem;

namespace {
fs::path archiveDirectory() { return platform::Platform::current().files->documentsDirectory() / "Kelvane"; }

// The first use of the archive folder in a process clears what a crash left behind.
void tidyOnce() {
  static std::once_flag once;
  std::call_once(once, [] { archiveRemoveStaleTemporaries(); });
}
void forgetLoaded(const std::string& key);
}  // namespace

std::optional<std::string> archiveEncode(const ArchiveValue& value) {
  PlistPtr node;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // A property-list string ends at its first NUL: a text holding one is kept whole as data.
    if (text.find('\0') != std::string::npos)
      node.reset(plist_new_data(text.data(), text.size()));
    else
      node.reset(plist_new_string(text.c_str()));
  } else if (value.is_boolean()) {
    node.reset(plist_new_bool(value.get<bool>() ? 1 : 0));
  } else if (value.is_number_integer()) {
    node.reset(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
  } else if (value.is_number()) {
    node.reset(plist_new_real(value.get<double>()));
  } else {
    return std::nullopt;
  }
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node.get(), &bin, &len);
  if (!bin) return std::nullopt;
  std::string out(bin, len);
  std::free(bin);
  return out;
}

std::optional<ArchiveValue> archiveDecode(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return std::nullopt;
  switch (plist_get_node_type(root.get())) {
    case PLIST_STRING: {
      auto text = plistString(root.get());
      if (!text) return std::nullopt;
      if (!isValidUtf8(*text)) return std::nullopt;  // damaged: reads as nothing
      return ArchiveValue(std::move(*text));
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t length = 0;
      plist_get_data_val(root.get(), &d, &length);
      if (!d) return std::nullopt;
      std::string text(d, length);
      std::free(d);
      if (!isValidUtf8(text)) return std::nullopt;
      return ArchiveValue(text);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(root.get(), &b);
      return ArchiveValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(root.get(), &v);
      return ArchiveValue(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(root.get(), &v);
      return ArchiveValue(v);
    }
    default:
      return std::nullopt;
  }
}

void archiveSave(const ArchiveValue& value, const std::string& key) {
  tidyOnce();
  auto data = archiveEncode(value);
  if (!data) return;
  const fs::path dir = archiveDirectory();
  platform::createPrivateDirectories(dir);
  platform::writeFileAtomically(dir / key, *data, 0600);
  forgetLoaded(key);
}

namespace {

// The values read lately, by file, with what identified the file they were read from: a file
// is replaced by a rename at every write, so a file that still looks the same (same inode,
// size and times) holds the same value and need not be read and decoded again. Values are
// read on every use (the current contact at every enqueue); a stat costs far less.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified == o.modified && changed == o.changed;
  }
};
struct LoadedValue {
  FileIdentity identity;
  std::optional<ArchiveValue> value;
};
std::mutex gLoadedMutex;
std::map<std::string, LoadedValue>& loadedValues() {
  static auto* values = new std::map<std::string, LoadedValue>();  // never destroyed
  return *values;
}

std::optional<FileIdentity> identify(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// The file of `key`, as text: the path of the folder is put together once per documents folder.
std::string archiveFile(const std::string& key) {
  static std::mutex mutex;
  static auto& folders = *new std::map<std::string, std::string>();  // documents folder -> archive folder + "/"
  std::string documents = platform::Platform::current().files->documentsDirectory().string();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = folders.find(documents);
  if (it == folders.end()) {
    if (folders.size() >= 8) folders.clear();
    const std::string folder = (fs::path(documents) / "Kelvane").string() + "/";
    it = folders.emplace(std::move(documents), folder).first;
  }
  return it->second + key;
}

void forgetLoaded(const std::string& key) {
  const std::string file = archiveFile(key);
  std::lock_guard<std::mutex> lock(gLoadedMutex);
  loadedValues().erase(file);
}

}  // namespace

std::optional<ArchiveValue> archiveLoad(const std::string& key) {
  tidyOnce();
  const std::string file = archiveFile(key);
  const auto before = identify(file);
  if (before) {
    std::lock_guard<std::mutex> lock(gLoadedMutex);
    auto it = loadedValues().find(file);
    if (it != loadedValues().end() && it->second.identity == *before) return it->second.value;
  }
  auto data = platform::readWholeFile(file);
  std::optional<ArchiveValue> value;
  if (data) value = archiveDecode(*data);
  // Kept only when the file did not change while it was read.
  if (before && data && identify(file) == before) {
    std::lock_guard<std::mutex> lock(gLoadedMutex);
    if (loadedValues().size() >= 64) loadedValues().clear();  // a handful of keys in use
    loadedValues()[file] = LoadedValue{*before, value};
  }
  return value;
}

void archiveRemove(const std::string& key) {
  std::error_code ec;
  const fs::path file = archiveDirectory() / key;
  fs::remove(file, ec);
  forgetLoaded(key);
}

bool archiveExists(const std::string& key) {
  // A file that cannot be read back (damaged, truncated) counts as absent, so a first-writer-
  // wins setter may replace it instead of being blocked by it for ever.
  return archiveLoad(key).has_value();
}

void archiveRemoveStaleTemporaries() {
  // A crash between writing a temporary file and renaming it leaves "<key>.tmp.<pid>.<n>".
  std::error_code ec;
  for (fs::directory_iterator it(archiveDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp.") != std::string::npos) fs::remove(it->path(), ec);
  }
}

}  // namespace kelvane::detail
