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
    char text[qv::Uuid::kTextSize];
    id.write_text(text);
    writer.plain_string(std::string_view(text, sizeof text));  // hexadecimal digits and hyphens
  }
};
