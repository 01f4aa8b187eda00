#include "core/Archive.h"

#include <plist/plist.h>

#include <mutex>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "core/TextRules.h"
#include "core/FileUtil.h"
#include "platform/PlatformInternal.h"
#include "core/Plist.h"

namespace kelvane::detail {

namespace fs = std::filesystem;

namespace {
fs::path archiveDirectory() { return platform::Platform::current().files->documentsDirectory() / "Kelvane"; }

// The first use of the archive folder in a process clears what a crash left behind.
void tidyOnce() {
  static std::once_flag once;
  std::call_once(once, [] { archiveRemoveStaleTemporaries(); });
}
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
}

std::optional<ArchiveValue> archiveLoad(const std::string& key) {
  tidyOnce();
  auto data = platform::readWholeFile(archiveDirectory() / key);
  if (!data) return std::nullopt;
  return archiveDecode(*data);
}

void archiveRemove(const std::string& key) {
  std::error_code ec;
  fs::remove(archiveDirectory() / key, ec);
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
