#include <gtest/gtest.h>

#include "core/TextRules.h"
#include "kelvane/KelvaneSDK.h"
#include "model/KelvaneTag.h"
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

// ASCII names are checked without the expression: every ASCII character, at either end and
// in between, and the length limits must be judged as the expression judges them.
TEST(NameRules, AsciiNamesAreJudgedAsTheExpressionJudgesThem) {
  const char* pattern = "^[\\w\\d_\\-]{1}[\\w\\d_\\-\\s]{1,126}[\\w\\d_\\-]{1}$";
  std::vector<std::string> names = {"", "ab", std::string(128, 'y'), std::string(129, 'y'), "a b", "a  b", "-_-"};
  for (int c = 0; c < 128; ++c) {
    const std::string ch(1, static_cast<char>(c));
    for (const auto& name : {ch + "bc", "a" + ch + "c", "ab" + ch, ch + ch + ch, "x" + ch + ch + "y"}) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) {
    EXPECT_EQ(detail::isValidTagName(name), detail::matchesPattern(name, pattern))
        << "name of " << name.size() << " bytes with " << static_cast<int>(name.empty() ? 0 : name[1 % name.size()]);
  }
}
