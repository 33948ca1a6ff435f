// base/json/include/quarvelline/base/json/uuid_codec.h
#pragma once

#include <string>
#include <string_view>

#include "quarvelline/base/json/codec_base.h"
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
};
