// The JSON reader the consumer decodes deliveries with, alone and at speed: for any bytes it
// gives what nlohmann-json's parser gives (the same value, type for type, or a refusal), and
// the delivery decoder built on it gives the same record or reason as the one built on
// nlohmann-json.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/JsonDepth.h"
#include "core/JsonText.h"
#include "messaging/DeliveryDecoder.h"
#include "support/JsonReference.h"

using namespace kelvane;

namespace {
[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "the reader and nlohmann-json differ: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem, expectedProblem;
  const auto decoded = detail::decodeDeliveryBody(text, &problem);
  const auto expected = test::referenceDecodeDeliveryBody(text, &expectedProblem);
  if (decoded.has_value() != expected.has_value()) differ("accepted by one only");
  if (expected ? !test::sameJson(*decoded, *expected) : problem != expectedProblem) differ("the record or the reason");
  // Any value at the top, not only objects (nlohmann-json itself has no depth cap: compared
  // only within the reader's).
  if (detail::jsonTextDepth(text) <= detail::kMaxMessageDepth) {
    Dictionary value;
    const auto fault = detail::parseJsonText(text, value);
    const Dictionary reference = Dictionary::parse(text.begin(), text.end(), nullptr, false);
    if ((fault == detail::JsonTextFault::None) == reference.is_discarded()) differ("a value accepted by one only");
    if (fault == detail::JsonTextFault::TooDeep) differ("too deep within the cap");
    if (fault == detail::JsonTextFault::None && !test::sameJson(value, reference)) differ("the value");
  }
  return 0;
}
