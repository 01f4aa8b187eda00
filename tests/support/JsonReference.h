#pragma once

// For the tests and the fuzz target of the delivery decoder: the decoder as it was built on
// nlohmann-json's own parser, and a comparison of values that tells apart what nlohmann's ==
// takes as equal (a signed 0, an unsigned 0 and 0.0; 0.0 and -0.0).

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/JsonDepth.h"
#include "kelvane/Types.h"
#include "messaging/DeliveryDecoder.h"

namespace kelvane::test {

/// decodeDeliveryBody on nlohmann-json's parser: the reference the decoder is held to.
inline std::optional<Dictionary> referenceDecodeDeliveryBody(std::string_view body, std::string* problem) {
  auto fail = [&](const char* why) -> std::optional<Dictionary> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (body.size() > detail::kMaxDeliveryBytes) return fail("the body is too large");
  if (detail::jsonTextDepth(body, detail::kMaxMessageDepth) > detail::kMaxMessageDepth)
    return fail("the body is nested too deeply");
  Dictionary message = Dictionary::parse(body.begin(), body.end(), nullptr, false);
  if (message.is_discarded()) return fail("the body is not JSON in UTF-8");
  if (!message.is_object()) return fail("the body is not a JSON object");
  return message;
}

/// Whether two values are the same value of the same type, all the way down (doubles bit for bit).
inline bool sameJson(const Dictionary& a, const Dictionary& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Dictionary::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !sameJson(*i, *j)) return false;
      return true;
    }
    case Dictionary::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameJson(a[i], b[i])) return false;
      return true;
    }
    case Dictionary::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace kelvane::test
