/*
 * Turns a raw delivery body into a checked message record, and a message into the user info and
 * text of a local notification. decodeDelivery first runs decodeDeliveryBody (size cap, JSON parse
 * with a nesting cap, object check) and then readMessage, which fills the kind, problem and id.
 * messageProblem calls messageKind, so only a "push" needs "action_tap_perform", and a message
 * without "trigger_type" counts as a trigger rather than a push. No state is shared between calls.
 */
#include "messaging/DeliveryDecoder.h"

#include "core/JsonMember.h"
#include "core/JsonText.h"
#include "model/RecordValues.h"

namespace kelvane::detail {

// Checks run in order (size, parse, object), and the first that fails writes `problem`, so an
// oversized body never reaches the parser.
std::optional<Dictionary> decodeDeliveryBody(std::string_view body, std::string* problem) {
  auto fail = [&](const char* why) -> std::optional<Dictionary> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (body.size() > kMaxDeliveryBytes) return fail("the body is too large");
  Dictionary message;
  switch (parseJsonText(body, message, kMaxMessageDepth)) {
    case JsonTextFault::None:
      // A NUL byte ends the text, but brackets after it still count against the cap.
      if (body.find('\0') != std::string_view::npos && jsonTextDepth(body, kMaxMessageDepth) > kMaxMessageDepth)
        return fail("the body is nested too deeply");
      break;
    case JsonTextFault::TooDeep:
      return fail("the body is nested too deeply");
    case JsonTextFault::NotJson:
      // Brackets past the cap anywhere in the text (before or after what is wrong with it)
      // say "too deep", as for a text that is JSON.
      if (jsonTextDepth(body, kMaxMessageDepth) > kMaxMessageDepth) return fail("the body is nested too deeply");
      return fail("the body is not JSON in UTF-8");
  }
  if (!message.is_object()) return fail("the body is not a JSON object");
  return message;
}

ReceivedMessage readMessage(Dictionary message) {
  ReceivedMessage received;
  received.kind = messageKind(message);
  received.problem = messageProblem(message);
  // The id is read only when messageProblem found none, which means "id" is present and is text or
  // a number; otherwise `id` stays empty.
  if (!received.problem) received.id = messageText(message.at("id"));
  received.message = std::move(message);
  return received;
}

std::optional<ReceivedMessage> decodeDelivery(std::string_view body, std::string* problem) {
  auto message = decodeDeliveryBody(body, problem);
  if (!message) return std::nullopt;
  return readMessage(std::move(*message));
}

bool isTriggerMessage(const Dictionary& message) {
  const Dictionary* trigger = findMember(message, "trigger_type");
  // A missing member counts as a trigger, so {"message_type":"push"} alone has kind "trigger", not
  // "push".
  return !trigger || !trigger->is_null();
}

std::string messageKind(const Dictionary& message) {
  if (isTriggerMessage(message)) return "trigger";
  const Dictionary* type = findMember(message, "message_type");
  // A non-text type, such as {"message_type":3} with a non-null trigger_type, gives the empty
  // kind.
  return type && type->is_string() ? type->get<std::string>() : std::string();
}

std::optional<std::string> messageProblem(const Dictionary& message) {
  if (!message.is_object()) return "the message is not an object";
  const Dictionary* id = findMember(message, "id");
  if (!id || id->is_null()) return "the message has no \"id\"";
  if (!id->is_string() && !id->is_number()) return "the message's \"id\" is neither text nor a number";
  // Only a push acts on its tap action at once; the other kinds read a missing one as none.
  if (messageKind(message) != "push") return std::nullopt;
  const Dictionary* perform = findMember(message, "action_tap_perform");
  if (!perform || perform->is_null()) return "the message has no \"action_tap_perform\"";
  return std::nullopt;
}

std::string messageText(const Dictionary& value) { return textFromPayload(value).value_or(std::string()); }

Dictionary localNotificationUserInfo(const Dictionary& message) {
  Dictionary info = Dictionary::object();
  const Dictionary* perform = findMember(message, "action_tap_perform");
  // An absent perform becomes JSON null, while an absent or null url becomes "".
  info["action_tap_perform"] = perform ? *perform : Dictionary();
  const Dictionary* url = findMember(message, "action_tap_url");
  info["action_tap_url"] = (url && !url->is_null()) ? *url : Dictionary("");
  const Dictionary* id = findMember(message, "id");
  info["id"] = id ? messageText(*id) : std::string();
  return info;
}

std::optional<std::string> notificationText(const Dictionary& message) {
  const Dictionary* text = findMember(message, "content_text");
  if (!text || text->is_null()) return std::nullopt;
  std::string raw = messageText(*text);
  // Without any '%' the text is returned unchanged and no copy is built.
  if (raw.find('%') == std::string::npos) return raw;
  std::string out;
  // Each '%' grows from 1 byte to 3, so the extra 16 bytes cover eight of them before a
  // reallocation; "50% off" (7 bytes) becomes 9 bytes.
  out.reserve(raw.size() + 16);
  // No byte of a multi-byte UTF-8 sequence equals '%', so a byte-by-byte scan replaces only real
  // percent signs.
  for (char c : raw) {
    if (c == '%') {
      out += "\xEF\xBC\x85";  // U+FF05 FULLWIDTH PERCENT SIGN
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvane::detail
