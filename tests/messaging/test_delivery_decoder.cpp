// What the consumer accepts as a message, and what it makes of one.

#include <gtest/gtest.h>

#include "messaging/BrokerSettings.h"
#include "messaging/DeliveryDecoder.h"

#include "core/JsonDepth.h"
#include "support/JsonReference.h"

using namespace kelvane;
using namespace kelvane::detail;

TEST(DeliveryDecoder, AcceptsJsonObjectsOnly) {
  // Sixty-five opening brackets then sixty-five closing ones, with no value inside; wrapped in the
  // object below, this makes 66 levels, which is past the cap that TextsAndValuesShareOneDepthCap
  // places between 64 and 65 levels.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // The 200 brackets sit inside a string value, so the depth check must follow quoting. Accepting
  // this body shows that brackets inside text are not counted as nesting.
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
  // The last case is too large by the eight bytes of its wrapper alone: the string alone already
  // holds kMaxDeliveryBytes characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    std::string problem;
    // The decoder gives back an optional value and writes its reason into the string it is handed,
    // but only when it rejects the body.
    auto message = decodeDeliveryBody(c.body, &problem);
    EXPECT_EQ(message.has_value(), c.problem == nullptr);
    // The problem text is compared only on rejection. An accepted body may leave `problem` holding
    // anything.
    if (c.problem) { EXPECT_EQ(problem, c.problem); }
  }
}

// The decoder reads bodies in one pass of its own; what it makes of a body (the record, or the
// reason for refusing it) is what nlohmann-json's parser made of it, value type for value type.
TEST(DeliveryDecoder, DecodesEveryBodyAsNlohmannDid) {
  using namespace std::string_literals;
  // Wraps a single 1 in `levels` arrays. nest(70) is far past the cap and is used to hide depth
  // behind NUL bytes and broken text.
  auto nest = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  // A full inbox message with a long text, an escaped quote, a date string and a custom object
  // holding every JSON scalar type. Whole records are compared on it, not just accept or reject.
  const std::string inbox =
      R"({"id":12345,"message_type":"inbox","trigger_type":null,"action_tap_perform":"open_inbox",)"
      R"("action_tap_url":null,"content_title":"Hello \"you\"","content_text":")" + std::string(900, 'x') +
      R"(","expires_at":"2016-05-01T12:00:00.000+0000","custom":{"a":[1,2.5,-3,true,false,null,{}]}})";
  // The entries using the "s literal keep their embedded NUL bytes. A plain literal would turn
  // into a std::string that ends at the first \0, and that case would go untested.
  const std::string bodies[] = {
      // real-shaped messages
      inbox,
      R"({"id":"pp-1","message_type":"popup","trigger_type":null,"action_tap_perform":"close","appearance":{"popup_size":"dialog","buttons":[{"title":"OK","action":"close"}]}})",
      R"({"id":"p-1","message_type":"push","trigger_type":null,"contact_id":null,"action_tap_perform":"deep_link","action_tap_url":"https://kelvane.test/a?b=1&c=%20","content_title":"Sale","content_text":"100% off","alert":{"title":"Sale","body":"Now","buttons":["Yes","No"]}})",
      R"({"id":"g-1","message_type":"push","trigger_type":"enter_location","action_tap_perform":"open_app","trigger_geo_fence":{"geo_fence_type":"circle","dot_latitude":52.37,"dot_longitude":4.89,"radius":100}})",
      R"({"id":7,"message_type":"push","trigger_type":null})",  // a push without its tap action
      R"({"message_type":"inbox"})",                              // no id
      R"({"id":[1],"message_type":"inbox"})",                     // an id of the wrong type
      R"({"id":{"x":1},"message_type":7,"trigger_type":false,"content_text":["a"]})",
      // texts: escapes, UTF-8, surrogates
      R"({"t":"\"\\\/\b\f\n\r\t","u":"\u00e9\u20AC\ud83d\ude00\u0000x","k\u0041":1})",
      "{\"t\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf \x7f\"}",
      R"({"t":"\ud800"})", R"({"t":"\udc00"})", R"({"t":"\ud800\u0041"})", R"({"t":"\ud800\\"})",
      R"({"t":"\u12"})", R"({"t":"\u12G4"})", R"({"t":"\x"})", R"({"t":"\)",
      "{\"t\":\"\xc3\x28\"}", "{\"t\":\"\xc0\x80\"}", "{\"t\":\"\xe0\x80\xaf\"}", "{\"t\":\"\xed\xa0\x80\"}",
      "{\"t\":\"\xf0\x8f\xbf\xbf\"}", "{\"t\":\"\xf4\x90\x80\x80\"}", "{\"t\":\"\xf5\x80\x80\x80\"}",
      "{\"t\":\"\x80\"}", "{\"t\":\"\xe2\x82\"}", "{\"t\":\"\xe2\x82", "{\"t\":\"a\tb\"}", "{\"\xff\":1}",
      // numbers: signed, unsigned, overflowing into floating point, out of range
      R"({"a":0,"b":-0,"c":-1,"d":18446744073709551615,"e":18446744073709551616,"f":-9223372036854775808})",
      R"({"g":-9223372036854775809,"h":1.5E+3,"i":1e-400,"j":-1e-400,"k":4e-320,"l":0.1,"m":123456789012345678901234567890})",
      R"({"a":1e400})", R"({"a":-1e400})", R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":.5})", R"({"a":1e})",
      R"({"a":1e+})", R"({"a":+1})", R"({"a":0x10})", R"({"a":-01})", R"({"a":2.})",
      // structure, whitespace, literals
      R"({"a":1,"a":{"b":2}})", R"({"a":{"b":1},"a":3,"c":[],"c":[4]})",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n", "{}", "[]", "1", "\"x\"", "null", "true", "",
      "   ", R"({"a":1,})", R"({"a":1 "b":2})", R"([1,])", R"({"a"})", R"({a:1})", R"({"a":tru})",
      R"({"a":nul})", R"({"a":True})", "{}}", "{} {}", "{}\f", R"({"a":[1,2)", "{\"a\":1}x",
      // a byte-order mark, and NUL bytes
      "\xef\xbb\xbf{\"a\":1}", "\xef\xbb{\"a\":1}", " \xef\xbb\xbf{}", "{\"a\":1}\0garbage"s, "{\"a\":1} \0]"s,
      "\0{}"s, "{\"a\":\0}"s, "{\"a\":1\0}"s, "{\"a\":\"\0\"}"s, "{\"a\":1}\0"s + nest(70), "0\0"s + nest(70),
      // nesting: at the cap, past it, past it in a text that is broken before or after
      "{\"a\":" + nest(63) + "}", "{\"a\":" + nest(64) + "}", "{\"a\":" + nest(64) + "x",
      "{\"a\":x," + nest(70) + "}", "{\"a\":\"" + std::string(200, '[') + "\"}", "]]]]" + nest(63),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body.substr(0, 80)));
    std::string problem, expectedProblem;
    const auto decoded = decodeDeliveryBody(body, &problem);
    // The reference decoder sits in test support. It sets the expected answer for every body:
    // whether it is accepted, the problem text, and the value.
    const auto expected = test::referenceDecodeDeliveryBody(body, &expectedProblem);
    // This is an ASSERT so that a disagreement ends the test before a missing value is
    // dereferenced below.
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << problem << " / " << expectedProblem;
    if (!expected) {
      EXPECT_EQ(problem, expectedProblem);
      continue;
    }
    // sameJson compares the two decoded values. Both dumps are printed so that a difference can be
    // located.
    EXPECT_TRUE(test::sameJson(*decoded, *expected)) << decoded->dump() << "\n" << expected->dump();
    // decodeDelivery works from the raw body. It must succeed for any body the decoder accepted,
    // and its kind, id and problem must match readMessage applied to the reference's value.
    const auto received = decodeDelivery(body);
    ASSERT_TRUE(received);
    const auto reference = readMessage(*expected);
    EXPECT_EQ(received->kind, reference.kind);
    EXPECT_EQ(received->id, reference.id);
    EXPECT_EQ(received->problem, reference.problem);
  }
  // Escapes and UTF-8 read as their characters (not only as the reference reads them).
  auto t = decodeDeliveryBody(R"({"t":"a\u00e9\ud83d\ude00\n\u0000b"})");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["t"].get<std::string>(), "a\xc3\xa9\xf0\x9f\x98\x80\n\0b"s);
  // A negative zero written without a fraction stays an integer rather than turning into a
  // floating-point value.
  EXPECT_EQ(decodeDeliveryBody(R"({"b":-0,"c":0})")->at("b").type(), Dictionary::value_t::number_integer);
}

// Every cut of a message and every byte of it swapped for one that matters to a parser: the
// decoder and the reference agree on each.
TEST(DeliveryDecoder, CutAndDamagedBodiesAsNlohmannDid) {
  // Holds escapes, a surrogate pair, raw multi-byte UTF-8, a number too large for 64 bits and
  // nested containers, so every kind of token is cut somewhere.
  const std::string body =
      R"({"id":"p-1","message_type":"push","trigger_type":null,"n":[-1.5e3,0,18446744073709551616],)"
      R"("action_tap_perform":"deep_link","content_title":"abcdefghijklmnopqrstuvwxyz 0123456789",)"
      R"("content_text":"caf\u00e9 \ud83d\ude00 )"
      "\xe2\x82\xac"
      R"( \"q\"","x":{"y":[true,false,{}]}})";
  // Each swap byte is a quote, an escape, a control byte, a non-ASCII byte, structure, part of a
  // number, or whitespace.
  const char swaps[] = {'"', '\\', '\0', '\x1f', '\x7f', '\x80', '\xff', '{', '}', '[', ']', ',', ':', '0', '-', 'e', 'u', ' '};
  std::vector<std::string> variants;
  // Every prefix from the empty string to the whole body, which gives size + 1 variants.
  for (std::size_t i = 0; i <= body.size(); ++i) variants.push_back(body.substr(0, i));
  // Each position gets each of the 18 swap bytes, which gives size × 18 damaged bodies.
  for (std::size_t i = 0; i < body.size(); ++i)
    for (char c : swaps) {
      std::string damaged = body;
      damaged[i] = c;
      variants.push_back(damaged);
    }
  // ASSERTs stop at the first disagreement and print only that variant, rather than thousands of
  // lines.
  for (const auto& v : variants) {
    std::string problem, expectedProblem;
    const auto decoded = decodeDeliveryBody(v, &problem);
    const auto expected = test::referenceDecodeDeliveryBody(v, &expectedProblem);
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << testing::PrintToString(v);
    if (expected) {
      ASSERT_TRUE(test::sameJson(*decoded, *expected)) << testing::PrintToString(v);
    } else {
      ASSERT_EQ(problem, expectedProblem) << testing::PrintToString(v);
    }
  }
}

TEST(DeliveryDecoder, TextsAndValuesShareOneDepthCap) {
  // Opens `levels` times with `open`, puts 1 in the middle, then closes the same number of times.
  // One call can therefore nest arrays, objects or pairs of both.
  auto nest = [](int levels, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  // An outer array holding 5001 inner arrays. It has many members but only two levels.
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i) wide += "[1],";
  wide += "[]]";
  struct Case {
    const char* name;
    std::string text;
    bool tooDeep;
  };
  // In the object cases the outer object counts as one level, so nest(63) inside it makes 64
  // levels. In the mixed case, 64 repetitions of the array-and-object pair make 128 levels under
  // the outer object.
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
    // With no callback and exceptions turned off, nlohmann's parse does not throw on error.
    const Dictionary value = Dictionary::parse(c.text, nullptr, false);
    // The check on a parsed value and the scan of the raw text must both reach the same verdict on
    // every case.
    EXPECT_EQ(nestedDeeperThan(value), c.tooDeep);
    EXPECT_EQ(jsonTextDepth(c.text) > kMaxMessageDepth, c.tooDeep);
  }
}

TEST(DeliveryDecoder, UserInfoTextAndProblems) {
  Dictionary m = {{"id", 12345}, {"action_tap_perform", "deep_link"}, {"action_tap_url", nullptr},
                  {"content_text", "100% sure, 5%"}};
  // Only id, tap action and tap URL are kept, as text. The numeric id becomes "12345", the null
  // URL becomes "", and content_text is left out.
  EXPECT_EQ(localNotificationUserInfo(m),
            (Dictionary{{"action_tap_perform", "deep_link"}, {"action_tap_url", ""}, {"id", "12345"}}));
  // Both '%' signs in the text are replaced by the same three-byte sequence, so the replacement is
  // not limited to the first one.
  EXPECT_EQ(notificationText(m), std::optional<std::string>("100\xEF\xBC\x85 sure, 5\xEF\xBC\x85"));
  EXPECT_EQ(messageProblem(m), std::nullopt);
  m.erase("action_tap_url");  // absent like null: an empty URL
  EXPECT_EQ(localNotificationUserInfo(m)["action_tap_url"], "");
  // A null text gives no notification text at all, rather than an empty one.
  m["content_text"] = nullptr;
  EXPECT_EQ(notificationText(m), std::nullopt);
  // A message without "id" is refused before its tap action is looked at. Here the action is
  // present, and the id problem is what gets reported.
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
  // Each case is taken by value so that it can be changed below without touching `cases`.
  for (auto c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(messageProblem(c.message),
              c.needsAction ? std::optional<std::string>("the message has no \"action_tap_perform\"") : std::nullopt);
    c.message["action_tap_perform"] = nullptr;  // null like absent
    // Setting the action to null keeps the push's problem and adds no problem to the others.
    EXPECT_EQ(messageProblem(c.message).has_value(), c.needsAction);
  }
}

// The host comes out without the scheme, user info, port, path, query or fragment, and an IPv6
// literal loses its brackets. A URL without a scheme still yields a host, while text with no host
// gives nullopt.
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

// True and false are read from booleans, from the integers 1 and 0, and from the strings shown in
// either case. Other numbers, a floating-point 1.0, other or empty strings, and arrays give
// nullopt.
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
