#include <gtest/gtest.h>

#include "kelvane/KelvaneSDK.h"
#include "kelvane/KelvaneTag.h"
#include "support/TestEnvironment.h"

using namespace kelvane;

namespace {
struct NameCase {
  std::string name;
  bool tag;
  bool social;
};
}  // namespace

TEST(NameRules, TagAndSocialRules) {
  test::TestEnvironment env;
  env.install();
  auto& sdk = KelvaneSDK::sharedInstance();
  const std::vector<NameCase> cases = {
      {"ab", false, true},
      {"abc", true, true},
      {"a b", true, true},
      {"a", false, true},
      {"with-hyphen_and under", true, true},
      {std::string(128, 'x'), true, true},
      {std::string(129, 'x'), false, false},
      {" abc", false, false},
      {"abc ", false, true},  // a trailing space is allowed for social names only
      {"a.bc", false, false},
      {"me@home", false, false},
      {"日本語", true, true},
      {"Ελληνικά", true, true},
      {"١٢٣", true, true},  // Arabic-Indic digits
      {"ab\tc", true, true},
      {"", false, false},
      // A character outside the basic plane counts as two UTF-16 units.
      {std::string(126, 'x') + "\xF0\x9D\x90\x80", true, true},    // 128 units, a math letter
      {std::string(127, 'x') + "\xF0\x9D\x90\x80", false, false},  // 129 units
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk.validateTagName(c.name), c.tag) << "tag: " << c.name;
    EXPECT_EQ(sdk.validateSocialName(c.name), c.social) << "social: " << c.name;
    EXPECT_EQ(KelvaneTag::isValidName(c.name), c.tag) << c.name;
  }
  EXPECT_FALSE(sdk.validateTagName(std::nullopt));
  EXPECT_FALSE(sdk.validateSocialName(std::nullopt));
}

TEST(NameRules, TheTagRecordRefusesABadNameAndKeepsTheOldOne) {
  KelvaneTag tag("custom", "good name");
  try {
    tag.setName(" bad");
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), KelvaneTag::kInvalidNameMessage);
  }
  EXPECT_EQ(tag.name(), std::optional<std::string>("good name"));
  EXPECT_THROW(KelvaneTag("custom", "x"), std::invalid_argument);
}
