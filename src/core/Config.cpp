#include "core/Config.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "kelvane/platform/Platform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::detail {

std::optional<std::string> configString(const std::string& key) {
  auto path = platform::Platform::current().mainBundle->pathForResource("KelvaneConfig", "plist");
  if (!path) return std::nullopt;
  auto data = platform::readWholeFile(*path);
  if (!data || data->empty() || data->size() > UINT32_MAX) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  std::unique_ptr<void, void (*)(plist_t)> root(raw, plist_free);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  if (!s) return std::nullopt;
  std::string value(s);
  std::free(s);
  return value;
}

}  // namespace kelvane::detail
