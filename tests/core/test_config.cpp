/*
 * Checks that detail::configString reads a key from KelvaneConfig.plist in the bundle directory on
 * each call, so rewriting the file between calls changes the answer. It covers no file, an XML
 * file written by the environment, a binary file built with libplist, a binary string holding a
 * NUL character and files that are not a valid property list; each case without a readable string
 * value must give nothing rather than an error.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>

#include "core/Config.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

TEST(Config, ReadFromAnXmlOrABinaryPropertyListOnEveryCall) {
  test::TestEnvironment env;
  env.install();
  EXPECT_FALSE(detail::configString("serverUrl"));  // no file: nothing, no complaint

  env.writeConfig("https://xml.example/", "xml-key");
  EXPECT_EQ(detail::configString("serverUrl"), std::optional<std::string>("https://xml.example/"));
  EXPECT_EQ(detail::configString("apiKey"), std::optional<std::string>("xml-key"));
  EXPECT_FALSE(detail::configString("missing"));

  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "serverUrl", plist_new_string("https://binary.example/"));
  plist_dict_set_item(dict, "apiKey", plist_new_uint(42));  // not a string: nothing
  char* bin = nullptr;
  uint32_t len = 0;
  // plist_to_bin allocates the output, which the caller releases with free.
  plist_to_bin(dict, &bin, &len);
  std::ofstream(env.bundleDir / "KelvaneConfig.plist", std::ios::binary).write(bin, len);
  free(bin);
  plist_free(dict);
  EXPECT_EQ(detail::configString("serverUrl"), std::optional<std::string>("https://binary.example/"));
  EXPECT_FALSE(detail::configString("apiKey"));

  // A binary string holding a NUL character reads as nothing (it stopped the process before).
  // Written as UTF-16 (it is not ASCII), its "b" becomes U+0000.
  plist_t withNul = plist_new_dict();
  plist_dict_set_item(withNul, "serverUrl", plist_new_string("https://b\xC3\xA9nary.example/"));
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(withNul, &binary, &length);
  plist_free(withNul);
  std::string bytes(binary, length);
  free(binary);
  const auto at = bytes.find(std::string("\0b\0\xE9", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\0';
  // The bytes keep their length, so the binary's offsets still hold and only the character
  // changes.
  std::ofstream(env.bundleDir / "KelvaneConfig.plist", std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(detail::configString("serverUrl"));
  // configValue also gives nothing, not only the string reader.
  EXPECT_FALSE(detail::configValue("serverUrl"));

  for (const char* junk : {"", "bplist00", "<plist><array>", "not a plist at all"}) {
    // Each junk file replaces the last one, and none may yield a value.
    std::ofstream(env.bundleDir / "KelvaneConfig.plist", std::ios::binary) << junk;
    EXPECT_FALSE(detail::configString("serverUrl")) << junk;
  }
}
