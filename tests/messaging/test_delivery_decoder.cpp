// What the consumer accepts as a message, and what it makes of one.

#include <gtest/gtest.h>

#include "messaging/BrokerSettings.h"
#include "messaging/DeliveryDecoder.h"

#include "core/JsonDepth.h"

using namespace kelvane;
using namespace kelvane::detail;

TEST(DeliveryDecoder, AcceptsJsonObjectsOnly) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string deepButQuoted = "{\"a\":\"" + std::string(200, '[') + "\"}";
  struct Case {
    std::string body;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"{\"id\":1}", nullptr},
      {deepButQuoted, nullptr},  // brackets inside strings do not count
      {"", "the body is not JSON in UTF-8"},
      {"[1]", "the body is not a JSON object"},
      {"\"text\"", "the body is not a JSON object"},
      {"{\"a\":\"\xc3\x28\"}", "the body is not JSON in UTF-8"},
      {"{\"a\":" + deep + "}", "the body is nested too deeply"},
      {"{\"a\":\"" + std::string(kMaxDeliveryBytes, 'x') + "\"}", "the body is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    std::string problem;
    auto message = decodeDeliveryBody(c.body, &problem);
    EXPECT_EQ(message.has_value(), c.problem == nullptr);
    if (c.problem) { EXPECT_EQ(problem, c.problem); }
  }
}

TEST(DeliveryDecoder, TextsAndValuesShareOneDepthCap) {
  auto nest = [](int levels, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i) wide += "[1],";
  wide += "[]]";
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;
  };
  const Case cases[] = {
      {"a number", "1", false},
      {"64 arrays", nest(64, "[", "]"), false},
      {"65 arrays", nest(65, "[", "]"), true},
      {"64 objects", "{\"a\":" + nest(63, "{\"a\":", "}") + "}", false},
      {"65 objects", "{\"a\":" + nest(64, "{\"a\":", "}") + "}", true},
      {"mixed, deep in a late member", "{\"a\":1,\"b\":[2,3],\"c\":" + nest(64, "[{\"x\":", "}]") + "}", true},
      {"wide, not deep", wide, false},
      {"100,000 levels", nest(100000, "[", "]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dictionary value = Dictionary::parse(c.text, nullptr, false);
    EXPECT_EQ(nestedDeeperThan(value), c.tooDeep);
    EXPECT_EQ(jsonTextDepth(c.text) > kMaxMessageDepth, c.tooDeep);
  }
}

TEST(DeliveryDecoder, UserInfoTextAndProblems) {
  Dictionary m = {{"id", 12345}, {"action_tap_perform", "deep_link"}, {"action_tap_url", nullptr},
                  {"content_text", "100% sure, 5%"}};
  EXPECT_EQ(localNotificationUserInfo(m),
            (Dictionary{{"action_tap_perform", "deep_link"}, {"action_tap_url", ""}, {"id", "12345"}}));
  EXPECT_EQ(notificationText(m), std::optional<std::string>("100\xEF\xBC\x85 sure, 5\xEF\xBC\x85"));
  EXPECT_EQ(messageProblem(m), std::nullopt);
  m.erase("action_tap_url");  // absent like null: an empty URL
  EXPECT_EQ(localNotificationUserInfo(m)["action_tap_url"], "");
  m["content_text"] = nullptr;
  EXPECT_EQ(notificationText(m), std::nullopt);
  EXPECT_EQ(messageProblem(Dictionary{{"action_tap_perform", "x"}}), "the message has no \"id\"");
  EXPECT_EQ(messageProblem(Dictionary{{"id", {1}}, {"action_tap_perform", "x"}}),
            "the message's \"id\" is neither text nor a number");
  // Only a push needs its tap action; a trigger message (any "message_type", "trigger_type"
  // absent or set) and the other kinds do without.
  struct Case {
    Dictionary message;
    bool needsAction;
  };
  const std::vector<Case> cases = {
      {{{"id", "a"}, {"message_type", "push"}, {"trigger_type", nullptr}}, true},
      {{{"id", "a"}, {"message_type", "push"}, {"trigger_type", "set_tag"}}, false},
      {{{"id", "a"}, {"message_type", "push"}}, false},
      {{{"id", "a"}, {"message_type", "inbox"}, {"trigger_type", nullptr}}, false},
      {{{"id", "a"}, {"message_type", "popup"}, {"trigger_type", nullptr}}, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(messageProblem(c.message),
              c.needsAction ? std::optional<std::string>("the message has no \"action_tap_perform\"") : std::nullopt);
    c.message["action_tap_perform"] = nullptr;  // null like absent
    EXPECT_EQ(messageProblem(c.message).has_value(), c.needsAction);
  }
}

TEST(BrokerSettings, TheHostOfTheServerUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {{"https://api.kelvane.test/v1/", "api.kelvane.test"},
               {"https://127.0.0.1:8443/", "127.0.0.1"},
               {"https://user:pw@h.test:1/x?y#z", "h.test"},
               {"https://[::1]:8443/", "::1"},
               {"api.kelvane.test/v1/", "api.kelvane.test"},
               {"no url", std::nullopt},
               {"https:///path", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(hostOfUrl(c.url), c.host) << c.url;
}

TEST(BrokerSettings, BooleansAreReadAsPropertyListsWriteThem) {
  struct Case {
    Dictionary value;
    std::optional<bool> read;
  } cases[] = {
      {true, true},      {false, false},   {1, true},         {0, false},          {"YES", true},
      {"yes", true},     {"NO", false},    {"true", true},    {"False", false},    {"1", true},
      {"0", false},      {2, std::nullopt}, {-1, std::nullopt}, {1.0, std::nullopt}, {"maybe", std::nullopt},
      {"", std::nullopt}, {Dictionary::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plistBoolean(c.value), c.read) << c.value.dump();
}
