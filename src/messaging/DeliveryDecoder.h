#pragma once

// Turning a broker delivery into a message and a message into what the SDK shows. Pure
// functions of their input, so the fuzz target can drive them.

#include <optional>
#include <string>
#include <string_view>

#include "core/JsonDepth.h"
#include "kelvane/Types.h"

namespace kelvane::detail {

/// The largest delivery body the consumer reads; a larger one is acknowledged and dropped.
inline constexpr std::size_t kMaxDeliveryBytes = 1024 * 1024;

/// The message in a delivery body: a JSON object in UTF-8. Nothing, with the reason in
/// `problem`, for any other body.
std::optional<Dictionary> decodeDeliveryBody(std::string_view body, std::string* problem = nullptr);

/// A message as the consumer reads it, once: the JSON object, what it is and its id, and why it
/// cannot be acted on, if it cannot. Everything after the decoder reads these fields rather
/// than working them out again.
struct ReceivedMessage {
  Dictionary message;                  // the JSON object
  std::string kind;                    // messageKind(message)
  std::string id;                      // the "id" as text (empty when there is none)
  std::optional<std::string> problem;  // messageProblem(message)
  /// "trigger message 12", "inbox message 12", "message 12" (no kind)
  std::string describe() const { return (kind.empty() ? std::string("message") : kind + " message") + " " + id; }
};

/// Reads what a message is (its kind, id and problem).
ReceivedMessage readMessage(Dictionary message);

/// decodeDeliveryBody and readMessage: the record of a delivery body, or nothing (the reason in
/// `problem`) when it is not a message.
std::optional<ReceivedMessage> decodeDelivery(std::string_view body, std::string* problem = nullptr);

/// Whether a message waits for a trigger: its "trigger_type" is absent or not null.
bool isTriggerMessage(const Dictionary& message);

/// What a message is, for recognising it by its id: "trigger" for a message waiting for a
/// trigger, otherwise its "message_type" ("push", "inbox", "popup"...; empty when not text).
std::string messageKind(const Dictionary& message);

/// Why a message cannot be acted on (no "id"; a "push" without "action_tap_perform"); nothing
/// when it can.
std::optional<std::string> messageProblem(const Dictionary& message);

/// The text form of a message value, as the message record reads it (a number in decimal);
/// empty for null.
std::string messageText(const Dictionary& value);

/// The user info of the local notification made for a message:
/// {"action_tap_perform", "action_tap_url" (empty text when null or absent), "id" (as text)}.
Dictionary localNotificationUserInfo(const Dictionary& message);

/// The text a message shows: "content_text" with every "%" replaced by the full-width
/// percent sign (U+FF05); nothing when it is null or absent.
std::optional<std::string> notificationText(const Dictionary& message);

}  // namespace kelvane::detail
