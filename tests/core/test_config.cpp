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
  plist_to_bin(dict, &bin, &len);
  std::ofstream(env.bundleDir / "KelvaneConfig.plist", std::ios::binary).write(bin, len);
  free(bin);
  plist_free(dict);
  EXPECT_EQ(detail::configString("serverUrl"), std::optional<std::string>("https://binary.example/"));
  EXPECT_FALSE(detail::configString("apiKey"));

  for (const char* junk : {"", "bplist00", "<plist><array>", "not a plist at all"}) {
    std::ofstream(env.bundleDir / "KelvaneConfig.plist", std::ios::binary) << junk;
    EXPECT_FALSE(detail::configString("serverUrl")) << junk;
  }
}
