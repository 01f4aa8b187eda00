// Archive files are read back from disk, where anything may have happened to them.

#include <cstdint>
#include <string>

#include "core/Archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto value = kelvane::detail::archiveDecode(bytes)) {
    // What decodes must encode again to the same value.
    auto again = kelvane::detail::archiveEncode(*value);
    if (!again || kelvane::detail::archiveDecode(*again) != value) __builtin_trap();
  }
  return 0;
}
