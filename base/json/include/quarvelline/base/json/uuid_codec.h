#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/uuid.h"

// Identifiers in records: read from any UUID text form, written hyphenated in lower case.
// Text that is no UUID fails with "UUID parsing failed: {reason}"; another JSON type with
// "invalid type: {found}, expected a formatted UUID string".
template <>
struct qv::json::TextCodec<qv::Uuid> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static qv::Result<qv::Uuid> parse(std::string_view text) {
    auto id = qv::Uuid::parse(text);
    if (!id) return qv::fail("UUID parsing failed: {}", id.error().message());
    return *id;
  }
  static std::string format(const qv::Uuid& id) { return id.to_string(); }
  // Written from the bytes without a string of its own: replies carry ids by the hundred thousand.
  static void write(qv::json::Writer& writer, const qv::Uuid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[36];
    std::size_t k = 0;
    const auto& bytes = id.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text[k++] = '-';
      text[k++] = kDigits[bytes[i] >> 4];
      text[k++] = kDigits[bytes[i] & 0x0F];
    }
    writer.plain_string(std::string_view(text, sizeof text));  // hexadecimal digits and hyphens
  }
};
