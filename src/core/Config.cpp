/*
 * Reads configuration values from a property list in the main bundle's resources, parsing the file
 * again on every lookup. loadConfig finds, reads and parses the file and accepts it only when its
 * root is a dictionary, reporting each kind of failure through reportUnreadable. configString
 * returns one string item, and configValue turns a boolean, unsigned integer or string item into
 * JSON.
 */
#include "core/Config.h"
#include "platform/Log.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "kelvane/platform/Platform.h"
#include "core/FileUtil.h"
#include "platform/PlatformInternal.h"
#include "core/Plist.h"

namespace kelvane::detail {

namespace {
// Says once per process (per problem) why the configuration could not be read, naming the
// file and where it was looked for: otherwise the only trace would be a URL error later.
void reportUnreadable(const std::string& why) {
  static std::mutex mutex;
  // The set is allocated and never freed, so it stays usable during static destruction.
  static std::set<std::string>* reported = new std::set<std::string>();
  const auto& p = platform::Platform::current();
  const std::string line = "KelvaneConfig.plist " + why + " (looked for in " + p.mainBundle->bundlePath().string() +
                           "): the SDK has no serverUrl or apiKey";
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert().second is false for a line already logged, so each distinct message, which includes
    // the bundle path, is logged once; the log call itself runs outside the lock.
    if (!reported->insert(line).second) return;
  }
  platform::logLine(line);
}

PlistPtr loadConfig() {
  auto path = platform::Platform::current().mainBundle->pathForResource("KelvaneConfig", "plist");
  if (!path) {
    reportUnreadable("is missing");
    return PlistPtr();
  }
  auto data = platform::readWholeFile(*path);
  // An empty file is refused before parsing, and the size cap is needed because plist_from_memory
  // takes a 32-bit length.
  if (!data || data->empty() || data->size() > UINT32_MAX) {
    reportUnreadable("cannot be read");
    return PlistPtr();
  }
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  PlistPtr root(raw);
  // A root that parses as an array or a scalar is refused too, so callers can look keys up on the
  // root.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    reportUnreadable("is not a property list holding a dictionary");
    return PlistPtr();
  }
  return root;
}
}  // namespace

std::optional<std::string> configString(const std::string& key) {
  auto root = loadConfig();
  if (!root) return std::nullopt;
  return plistString(plist_dict_get_item(root.get(), key.c_str()));
}

std::optional<nlohmann::json> configValue(const std::string& key) {
  auto root = loadConfig();
  if (!root) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), key.c_str());
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return nlohmann::json(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // An unsigned integer becomes an unsigned JSON number, so a value above INT64_MAX keeps its
      // magnitude.
      return nlohmann::json(v);
    }
    case PLIST_STRING: {
      auto text = plistString(node);
      if (!text) return std::nullopt;
      return nlohmann::json(std::move(*text));
    }
    // Real, date, data, array and dictionary items give nothing.
    default:
      return std::nullopt;
  }
}

}  // namespace kelvane::detail
